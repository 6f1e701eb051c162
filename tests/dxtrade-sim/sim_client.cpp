/*
 * Implements the two test clients and the frame splitter. Browser runs each request on a fresh
 * libcurl handle and gathers status, body and a few headers into a Reply. It folds every
 * Set-Cookie back into its cookie map, so a later request or Socket carries the session. Socket
 * connects and handshakes synchronously in its constructor, then a background thread runs the
 * io_context. Its read chain appends each frame to a mutex-guarded list and signals a condition
 * variable that frames, wait_for and closed block on. send and the destructor post their work to
 * that same thread. split_sized and messages turn the "len|text" frames into JSON messages.
 */
#include "sim_client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quillon::simtest {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------------------
// HTTP

namespace {

// libcurl write callback that appends each chunk to the string given as WRITEDATA. It must return
// the full byte count; any other count makes libcurl abort the transfer.
size_t on_body(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// libcurl calls this once per header line, including the status line and the closing blank line,
// which have no colon and are skipped. The name is lower-cased so matching ignores case. The value
// loses its trailing CR/LF and leading spaces, so "Set-Cookie: a=1; Path=/\r\n" gives set-cookie
// and "a=1; Path=/". Every Set-Cookie is kept; for the other headers the last one wins.
size_t on_header(char* p, size_t sz, size_t n, void* ud) {
  std::string line(p, sz * n);
  auto* reply = static_cast<Reply*>(ud);
  size_t colon = line.find(':');
  if (colon == std::string::npos) return sz * n;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string v = line.substr(colon + 1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  if (name == "set-cookie") reply->set_cookies.push_back(v);
  if (name == "content-encoding") reply->content_encoding = v;
  if (name == "location") reply->location = v;
  if (name == "retry-after") reply->retry_after = v;
  return sz * n;
}

}  // namespace

Browser::Browser(std::string base_url, std::string ca_file)
    : base_(std::move(base_url)), ca_(std::move(ca_file)) {}

// Joins the jar as k=v pairs separated by "; " in key order, std::map being sorted; an empty jar
// gives an empty string.
std::string Browser::cookie_header() const {
  std::string out;
  for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// Each call uses a new easy handle, so no curl connection or cookie state carries over; cookies
// travel only through the map.
Reply Browser::request(const std::string& method, const std::string& path, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = base_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // POST and PUT always carry a body, even an empty one. The explicit size spares a strlen, and
  // body stays alive in the caller until perform returns.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  // The Cookie header goes last, after the caller's headers. The list must outlive
  // curl_easy_perform and is freed only after it.
  headers.emplace_back("Cookie", cookie_header());
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // With this set, libcurl sends Accept-Encoding and decodes the answer. body is then plain, while
  // content_encoding still shows what the server used.
  if (!accept_encoding.empty())
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, accept_encoding.c_str());
  // The 10 s cap makes a server that never answers fail the request instead of hanging the test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (!ca_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_.c_str());
  CURLcode rc = curl_easy_perform(c);
  // status is read only when the transfer finished; on a transport failure it stays 0 and error
  // holds libcurl's message.
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  else
    r.error = curl_easy_strerror(rc);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  // Each Set-Cookie updates the jar. The text before the first ';' is split at its first '=', so
  // "JSESSIONID=abc; Path=/" stores abc under JSESSIONID. Attributes are not interpreted, and a
  // pair without '=' is skipped.
  for (const auto& sc : r.set_cookies) {
    std::string pair = sc.substr(0, sc.find(';'));
    size_t eq = pair.find('=');
    if (eq != std::string::npos) cookies[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return r;
}

// The token comes from the login page. After name="csrf", the 9 characters of content=" are
// skipped, and the value runs up to the next quote. With no such tag csrf_ keeps its value, which
// is empty for a new Browser.
bool Browser::login(const std::string& user, const std::string& password) {
  Reply page = request("GET", "/");
  size_t at = page.body.find("name=\"csrf\"");
  if (at != std::string::npos) {
    size_t c = page.body.find("content=\"", at);
    if (c != std::string::npos) {
      c += 9;
      csrf_ = page.body.substr(c, page.body.find('"', c) - c);
    }
  }
  Json creds = Json::object();
  creds["password"] = password;
  creds["username"] = user;
  // Returns true only for a 200 whose body has loginInfoTO.successful true. Cookies set along the
  // way are in the jar afterwards.
  Reply r = request("POST", "/api/auth/login", creds.dump(),
                    {{"Content-Type", "application/json; charset=UTF-8"}});
  Json j = Json::parse(r.body, nullptr, false);
  return r.status == 200 && j.is_object() && j.contains("loginInfoTO") &&
         j["loginInfoTO"].value("successful", false) == true;
}

// ---------------------------------------------------------------------------------------
// WebSocket

struct Socket::Impl {
  // Run by the thread the constructor starts; stream work from other threads is posted to it.
  net::io_context io;
  std::optional<ssl::context> tls;
  // Exactly one of plain and secure is set, chosen by the URL's scheme. tls is filled only for wss
  // and is declared first, so it outlives the stream that refers to it.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  beast::flat_buffer buf;
  std::thread thread;
  // mu guards frames and ended; cv is notified after each frame and when the socket ends.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  bool ended = false;

  // Keeps exactly one read outstanding: each completion stores the frame, empties the buffer and
  // starts the next read. Any error, such as a close or a reset, marks the socket ended and stops
  // the chain. With no work left, io.run can return.
  template <class WS>
  void read_loop(WS& ws) {
    ws.async_read(buf, [this, &ws](beast::error_code ec, size_t) {
      std::lock_guard lk(mu);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      cv.notify_all();
      read_loop(ws);
    });
  }
};

Socket::Socket(const std::string& base_url, const std::string& cookie_header,
               const std::string& ca_file)
    : impl_(std::make_unique<Impl>()) {
  bool secure = base_url.rfind("https://", 0) == 0;
  std::string authority = base_url.substr(base_url.find("://") + 3);
  std::string host = authority.substr(0, authority.find(':'));
  std::string port = authority.substr(authority.find(':') + 1);
  std::string target =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  tcp::resolver resolver(impl_->io);
  auto eps = resolver.resolve(host, port);
  // Adds the session cookie, and the base URL as Origin, to the upgrade request.
  auto decorate = [&](websocket::request_type& req) {
    req.set(beast::http::field::cookie, cookie_header);
    req.set(beast::http::field::origin, base_url);
  };
  // For wss, the TLS handshake, verified against ca_file, comes before the WebSocket handshake.
  if (secure) {
    impl_->tls.emplace(ssl::context::tls_client);
    impl_->tls->load_verify_file(ca_file);
    impl_->tls->set_verify_mode(ssl::verify_peer);
    impl_->secure = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        impl_->io, *impl_->tls);
    auto& ws = *impl_->secure;
    beast::get_lowest_layer(ws).connect(eps);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator(decorate));
    // The handshakes are blocking and throw on failure, such as a refused upgrade, before any
    // thread exists.
    ws.handshake(authority, target);
    impl_->read_loop(ws);
  } else {
    impl_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(impl_->io);
    auto& ws = *impl_->plain;
    beast::get_lowest_layer(ws).connect(eps);
    ws.set_option(websocket::stream_base::decorator(decorate));
    ws.handshake(authority, target);
    impl_->read_loop(ws);
  }
  // Started after the first read is queued, so run has work and does not return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The close runs on the io thread, which owns the stream. It fails the pending read and ends the
// chain, after which run returns and join completes.
Socket::~Socket() {
  net::post(impl_->io, [this] {
    beast::error_code ec;
    if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ec);
    if (impl_->secure) beast::get_lowest_layer(*impl_->secure).socket().close(ec);
  });
  impl_->thread.join();
}

// The write is posted to the io thread, and the caller blocks until it has run; that keeps text
// and the promise alive for the lambda that captures them by reference. Write errors are ignored.
void Socket::send(const std::string& text) {
  std::promise<void> done;
  net::post(impl_->io, [&] {
    beast::error_code ec;
    if (impl_->plain) impl_->plain->write(net::buffer(text), ec);
    if (impl_->secure) impl_->secure->write(net::buffer(text), ec);
    done.set_value();
  });
  done.get_future().wait();
}

// Returns a copy of every frame so far once n have arrived, the socket has ended or the timeout
// has passed. With n = 0 it returns at once, as a snapshot.
std::vector<std::string> Socket::frames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->frames.size() >= n || impl_->ended; });
  return impl_->frames;
}

// Scans from the first frame on every call, so a message that arrived before the call also
// matches. Each frame is decoded with messages, and the first message matching type and pred is
// returned. pred runs with the lock held.
std::optional<Json> Socket::wait_for(const std::string& type, std::chrono::milliseconds timeout,
                                     const std::function<bool(const Json&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  std::unique_lock lk(impl_->mu);
  while (true) {
    for (; seen < impl_->frames.size(); ++seen)
      for (auto& m : messages({impl_->frames[seen]}))
        if (m.value("type", "") == type && (!pred || pred(m))) return m;
    if (impl_->ended) return std::nullopt;
    // Gives up only when the deadline has passed and no unseen frame is left; frames that arrived
    // during the last wait are scanned first.
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
        seen == impl_->frames.size())
      return std::nullopt;
  }
}

// True once the read chain has ended; false if the timeout passes first.
bool Socket::closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended; });
}

// ---------------------------------------------------------------------------------------
// Frames

std::vector<std::string> split_sized(const std::string& frame) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Each piece is a decimal length, a '|' and that many characters: "5|hello3|abc" gives hello and
  // abc. A prefix that is not a number makes stoul throw.
  while (pos < frame.size()) {
    size_t bar = frame.find('|', pos);
    if (bar == std::string::npos) {
      ADD_FAILURE() << "no length prefix at " << pos << " in " << frame;
      break;
    }
    size_t len = std::stoul(frame.substr(pos, bar - pos));
    if (bar + 1 + len > frame.size()) {
      ADD_FAILURE() << "length " << len << " runs past the frame " << frame;
      break;
    }
    out.push_back(frame.substr(bar + 1, len));
    pos = bar + 1 + len;
  }
  return out;
}

// Keep-alive frames "X" are skipped. Pieces that are not JSON objects, such as the tracking-id
// piece, are dropped.
std::vector<Json> messages(const std::vector<std::string>& frames) {
  std::vector<Json> out;
  for (const auto& f : frames) {
    if (f == "X") continue;
    for (auto& piece : split_sized(f)) {
      Json j = Json::parse(piece, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace quillon::simtest
