#include "core/dxtrade/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/debug.h"
#include "core/dxtrade/origin.h"
#include "core/dxtrade/util.h"

namespace quillon::dxtrade {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Without the threaded resolver (and with signals off, as threads need) a name
    // look-up has no time limit at all.
    if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS))
      log_always(
          "[http] this libcurl resolves names synchronously: look-ups are not bounded by the "
          "connect time-out");
  });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// Collects the body and the headers of the latest response while curl runs.
struct Transfer {
  HttpResponse response;
  bool headers_complete = false;
  long last_status = 0;
  size_t max_body = kMaxAnswerBytes;
  size_t header_bytes = 0;
  std::optional<std::string> refused;  // why we stopped reading the answer
};

std::string too_large(size_t limit) {
  return fmt::format("the answer is larger than {} bytes", limit);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->response.body.size() + size * count > t->max_body) {
    t->refused = too_large(t->max_body);
    return 0;  // curl stops the transfer
  }
  t->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += size * count;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->refused = fmt::format("the answer's headers are larger than {} bytes", kMaxHeaderBytes);
    return 0;
  }
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim 1xx): its headers replace any
    // earlier ones, and only its body counts.
    t->response.headers.clear();
    t->response.body.clear();
    t->headers_complete = false;
    t->header_bytes = line.size();
    size_t sp = line.find(' ');
    t->last_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
    return size * count;
  }
  if (line.empty()) {
    if (t->last_status >= 200) t->headers_complete = true;
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return size * count;
}

// Adds the certificates of SSL_CERT_FILE to the system store curl has already loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store && path) X509_STORE_load_file(store, static_cast<const char*>(path));
  return CURLE_OK;
}

// Failures after the final response's headers arrived are failures to read the body.
bool is_body_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      return true;
    default:
      return false;
  }
}

// Owners of curl's easy handle and header list, so that no return leaks either.
struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlListFree>;

// Appends a line to the list; false when curl could not (the list stays as it was).
bool append_line(CurlHeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (!head) return false;
  if (!list) list.reset(head);
  return true;
}

// The header lines of a request, in list order and nothing more: curl would add an
// Accept, a Content-Type and an Expect of its own. False when the list could not be
// made.
bool build_header_list(CurlHeaderList& list, const Headers& headers, const std::string& method,
                       bool has_body) {
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append_line(list, line)) return false;
  }
  if (!find_header(headers, "Accept") && !append_line(list, "Accept:")) return false;
  if (has_body || method == "POST") {
    if (!find_header(headers, "Content-Type") && !append_line(list, "Content-Type:")) return false;
    if (!append_line(list, "Expect:")) return false;
  }
  return true;
}

// Where the request goes and how: the shared caches, protocols, time-outs, redirects,
// TLS verification, and where the answer's headers and body are collected.
void set_transfer_options(CURL* curl, const std::string& url, const HttpAgentOptions& o,
                          CURLSH* share, const RequestLimits& limits, Transfer& transfer,
                          char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (share) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by send() itself, which checks where each one goes.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The threaded resolver honours the connect time-out, but on that time-out curl
  // would still wait for the lookup to finish unless told to abandon it.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(limits.timeout.value_or(o.timeout).count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* extra_ca = std::getenv("SSL_CERT_FILE");
  if (extra_ca && *extra_ca) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_ca);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
}

void set_headers(CURL* curl, const Headers& headers, curl_slist* list) {
  // We send the browser's Accept-Encoding ourselves; telling curl the same list makes
  // it decode whichever of those encodings the server picks.
  if (const std::string* enc = find_header(headers, "Accept-Encoding"))
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, enc->c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
}

void set_method_and_body(CURL* curl, const std::string& method,
                         const std::optional<std::string>& body) {
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl silently re-sends a request whose reused connection died before any answer;
    // a POST (an order) must never go out twice, so it always gets a fresh connection.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  }
}

// What a performed request came to: the final response (its body perhaps unreadable),
// or a transport failure; and whether the request may have reached the server.
HttpResult outcome(CURL* curl, CURLcode rc, Transfer& transfer, const std::string& url,
                   const char* errbuf) {
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  HttpResult result;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  long request_bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  result.request_sent = status > 0 || pretransfer_us > 0 || request_bytes > 0;
  result.timed_out = rc == CURLE_OPERATION_TIMEDOUT;

  std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (transfer.refused) message = *transfer.refused;
  if (rc == CURLE_OK || (transfer.headers_complete && status > 0 && is_body_failure(rc))) {
    result.response = std::move(transfer.response);
    result.response.status = status;
    result.response.url = effective ? effective : url;
    if (location) result.response.location = location;
    if (rc != CURLE_OK) result.response.body_error = message;
  } else {
    result.transport_error = message;
  }
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  if (const std::string* value = find_header(headers, name)) return *value;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::set_cookies() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, "set-cookie")) out.push_back(v);
  return out;
}

Error HttpResult::to_error() const {
  if (transport_error) return Error::http(*transport_error);
  // The final URL may come from a server's redirect, the body is the server's own.
  return Error::http_status(response.status, server_text(response.url),
                            server_text(response.body_text()));
}

struct HttpAgent::Impl {
  HttpAgentOptions options;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

HttpAgent::HttpAgent(HttpAgentOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
}

HttpAgent::~HttpAgent() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

// One request, no redirect followed.
HttpResult send_once(const HttpAgentOptions& options, CURLSH* share, const std::string& method,
                     const std::string& url, const Headers& headers,
                     const std::optional<std::string>& body, const RequestLimits& limits) {
  HttpResult result;
  CurlEasy curl(curl_easy_init());
  CurlHeaderList header_list;
  if (!curl || !build_header_list(header_list, headers, method, body.has_value())) {
    result.transport_error = "could not create an HTTP request";
    return result;
  }
  Transfer transfer;
  transfer.max_body = limits.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transfer_options(curl.get(), url, options, share, limits, transfer, errbuf);
  set_headers(curl.get(), headers, header_list.get());
  set_method_and_body(curl.get(), method, body);
  CURLcode rc = curl_easy_perform(curl.get());
  return outcome(curl.get(), rc, transfer, url, errbuf);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a redirect from `from` to `to` is not followed; nothing when it may be.
std::optional<std::string> redirect_refusal(const std::optional<Origin>& from,
                                            const std::string& to) {
  std::optional<Origin> target = parse_origin(to);
  if (from && from->scheme == "https" && (!target || target->scheme != "https"))
    return "refused a redirect from https to a plain connection";
  if (!from || !target || !(*target == *from))
    return fmt::format(
        "refused a redirect to another host ({}): the session's credentials stay "
        "with {}",
        target ? server_text(target->text()) : server_text(to),
        from ? from->text() : std::string("the server"));
  return std::nullopt;
}

}  // namespace

HttpResult HttpAgent::send(const std::string& method, const std::string& url,
                           const Headers& headers, const std::optional<std::string>& body,
                           const RequestLimits& limits) const {
  const HttpAgentOptions& options = impl_->options;
  auto deadline = std::chrono::steady_clock::now() + limits.timeout.value_or(options.timeout);
  const std::optional<Origin> origin = parse_origin(url);
  std::string verb = method;
  std::string where = url;
  std::optional<std::string> payload = body;
  for (long hops = 0;; ++hops) {
    RequestLimits hop = limits;
    hop.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()));
    HttpResult result = send_once(options, impl_->share, verb, where, headers, payload, hop);
    if (!limits.follow_redirects || !result.ok() || !is_redirect(result.response.status) ||
        result.response.location.empty())
      return result;
    HttpResult refused;
    refused.request_sent = true;
    if (auto why = redirect_refusal(origin, result.response.location)) {
      refused.transport_error = *why;
      return refused;
    }
    if (hops >= options.max_redirects) {
      refused.transport_error = fmt::format("more than {} redirects", options.max_redirects);
      return refused;
    }
    long status = result.response.status;
    if (status == 303 || (verb == "POST" && status != 307 && status != 308)) {
      verb = "GET";
      payload.reset();
    }
    where = result.response.location;
  }
}

}  // namespace quillon::dxtrade

namespace quillon::dxtrade {

Result<int> connect_tcp(const std::string& host, const std::string& port,
                        std::chrono::milliseconds timeout) {
  global_init();
  CurlEasy owner(curl_easy_init());
  CURL* curl = owner.get();
  if (!curl) return Error::io("could not create a connection request");
  bool literal_v6 = host.find(':') != std::string::npos;
  std::string url = "http://" + (literal_v6 ? "[" + host + "]" : host) + ":" + port + "/";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // a direct connection, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  CURLcode rc = curl_easy_perform(curl);
  Result<int> result = Error::io("no connection");
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (rc == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
      sock != CURL_SOCKET_BAD) {
    // curl closes its own descriptor on clean-up; the caller keeps a duplicate.
    int fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0)
      result = fd;
    else
      result = Error::io(std::string("cannot keep the connection: ") + std::strerror(errno));
  } else {
    result = Error::io(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  return result;
}

}  // namespace quillon::dxtrade
