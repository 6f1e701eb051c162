// HttpAgent: the browser-like HTTP client of one DXtrade session (libcurl underneath).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillon::dxtrade {

// Request or response headers, in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The final response of a request (after redirects).
struct HttpResponse {
  long status = 0;
  std::string url;  // the final URL
  Headers headers;  // headers of the final response only
  // Where a redirect (3xx) that was not followed points, as an absolute URL; empty
  // when the answer names no place.
  std::string location;
  std::string body;
  // Set when the body could not be read completely (time-out, bad encoding, ...).
  std::optional<std::string> body_error;

  // The first value of the header `name` (any case); absent when there is none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the `set-cookie` headers, in order.
  std::vector<std::string> set_cookies() const;
  // The body, or the empty text when it could not be read.
  std::string body_text() const { return body_error ? std::string() : body; }
};

// What a request came to: a transport failure (no status), or a response whose status
// may still be an error (400 and above).
struct HttpResult {
  std::optional<std::string> transport_error;
  HttpResponse response;
  // The connection was up and the request was being written: the server may have
  // received it (and acted on it) even when no answer came back.
  bool request_sent = false;
  // The request ran out of time (connecting, waiting for the answer, or reading it).
  bool timed_out = false;

  bool transport_failed() const { return transport_error.has_value(); }
  bool status_failed() const { return !transport_error && response.status >= 400; }
  bool ok() const { return !transport_error && response.status < 400; }
  // Http error: the transport description, or "HTTP {status} from {url}: {body}".
  Error to_error() const;
  // The failure's description as it appears inside that error.
  std::string failure_text() const { return to_error().text(); }
};

struct HttpAgentOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{30000};          // whole request
  std::chrono::milliseconds connect_timeout{30000};  // name resolution, TCP and TLS
  long max_redirects = 5;
};

// The most an answer's body may hold, after decoding; a longer one is cut off and the
// body counts as unreadable. Each kind of request gets room for the largest real answer
// of its kind several times over, and no more.
// The login page: one HTML document with its inline scripts.
inline constexpr size_t kMaxPageBytes = 4u << 20;
// JSON answers about one thing: login, account switch, order, pre-check, cancel, close,
// short locates, settings, subscriptions, and error answers.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;
// Look-ups whose answer is a list: symbol search, instrument info with its dividends.
inline constexpr size_t kMaxLookupBytes = 8u << 20;
// All header lines of one response together (the body caps do not count them).
inline constexpr size_t kMaxHeaderBytes = 256u << 10;

// What one request may cost.
struct RequestLimits {
  size_t max_body = kMaxAnswerBytes;
  std::optional<std::chrono::milliseconds> timeout;  // whole request; the agent's when absent
  // Redirects are followed within the request's own origin only (scheme, host and
  // port): the headers carry the session's cookies and CSRF token, which no other host
  // may see.
  bool follow_redirects = true;
};

// One client agent: connections, DNS answers and TLS sessions are shared between all
// requests made through it. Usable from several threads at once. TLS is always
// verified against the system store plus the file named by SSL_CERT_FILE.
class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Sends one request. Headers go out in list order after Host and User-Agent; a
  // header with an empty value is sent empty. `body` absent sends no body. An answer
  // longer than `limits.max_body` bytes is cut off and its body counts as unreadable.
  // Name resolution counts against the connect time-out; the time-out bounds all
  // redirects together. A redirect to another origin is not followed but fails, as
  // does one more than `max_redirects`; a 301, 302 or 303 answer to a POST continues
  // as a GET without the body, as a browser does.
  HttpResult send(const std::string& method, const std::string& url, const Headers& headers,
                  const std::optional<std::string>& body = std::nullopt,
                  const RequestLimits& limits = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP connection to host:port (a name or an address), with name resolution and
// connecting bounded together by `timeout`: the look-up goes through the same resolver
// as every HTTP request, which is abandoned rather than waited for when time runs out.
// Returns the connected socket, which the caller owns, or the failure's description.
Result<int> connect_tcp(const std::string& host, const std::string& port,
                        std::chrono::milliseconds timeout);

// The browser identity every request carries.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

}  // namespace quillon::dxtrade
