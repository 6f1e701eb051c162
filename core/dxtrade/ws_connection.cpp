/*
 * Opens and drives one DXtrade WebSocket, plain or TLS, on its own single-threaded Asio context,
 * and turns Beast's asynchronous calls into blocking ones. open_ws checks the base URL and cookie,
 * gets host, port, Host header and target from ws_url and ws_address, and picks the stream type.
 * BeastConnection then connects TCP through connect_tcp, adopts the descriptor, runs the TLS and
 * WebSocket handshakes, and serves reads and writes. Each blocking call starts one async operation
 * and pumps the context with run_until until its handler sets a flag or a deadline passes. Ping
 * and pong frames seen by the control callback are queued, and read returns them ahead of
 * messages.
 */
#include "core/dxtrade/ws_connection.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/dxtrade/http.h"

namespace quillon::dxtrade {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Each send waits at most this long. Past it, the socket is aborted and the connection is marked
// closed.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Bounds each wait in close and abort, and the wait in finish for a cancelled operation's handler.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// The largest message the server may send; a longer one fails the read (and ends the
// stream) rather than growing the buffer without end.
constexpr size_t kMaxMessageBytes = 16u << 20;

// TCP keep-alive on the socket: the kernel probes an idle connection and fails it when
// the peer is gone, and unacknowledged writes fail after a bound instead of being
// retried for many minutes.
constexpr int kKeepIdleSecs = 10;
constexpr int kKeepIntervalSecs = 5;
// With these values the kernel starts probing after 10 s of silence and sends 3 probes 5 s apart,
// so an unanswering peer is dropped after about 10 + 3 × 5 = 25 s.
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMs = 30000;

// The rate policy of our TCP stream: it limits nothing and notes when bytes arrive,
// which is the connection's liveness clock.
class LivenessClock {
 public:
  // Read by last_byte() below through the stream's rate_policy().
  Clock::time_point last_byte() const { return last_byte_; }

 private:
  // basic_stream calls these private hooks through rate_policy_access. Returning the largest
  // size_t from both available_* hooks means reads and writes are never throttled.
  friend class beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return kAll; }
  size_t available_write_bytes() const noexcept { return kAll; }
  // Called with the byte count of each transport read, so the bytes of a message still arriving
  // count as life. A zero-byte transfer leaves the stamp unchanged.
  void transfer_read_bytes(size_t n) noexcept {
    if (n > 0) last_byte_ = Clock::now();
  }
  void transfer_write_bytes(size_t) noexcept {}
  void on_timer() noexcept {}

  // Starts at construction, so a connection that has received nothing yet shows its creation time.
  Clock::time_point last_byte_ = Clock::now();
};

using LiveTcp = beast::basic_stream<tcp, net::any_io_executor, LivenessClock>;

// The I/O context and TLS context a connection owns; a base class so that both outlive
// the stream built on them.
struct IoBase {
  // The concurrency hint is 1: handlers run only on the thread that calls the connection's
  // methods, inside run_until.
  net::io_context ioc{1};
  // Built for plain streams as well, though only the TLS stream uses it.
  ssl::context tls{ssl::context::tls_client};
};

template <class Next>
class BeastConnection final : private IoBase, public WsConnection {
 public:
  // Any Next other than the bare TCP stream is taken as the SSL stream. This selects the TLS
  // handshake in open and the TLS constructor in make_stream.
  static constexpr bool kTls = !std::is_same_v<Next, LiveTcp>;

  // The control callback runs inside the I/O context while a read is in progress. Pings and pongs
  // are queued there and reach the caller through read, even while a data message is still coming
  // in.
  BeastConnection() : ws_(make_stream()) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      // Close frames also reach the callback but are not queued: the read's error code reports
      // them instead.
      if (kind == websocket::frame_type::ping)
        controls_.push_back({WsFrame::Kind::Ping, std::string(payload)});
      else if (kind == websocket::frame_type::pong)
        controls_.push_back({WsFrame::Kind::Pong, std::string(payload)});
    });
  }

  // Closes the raw socket without a closing handshake. ws_ and then the IoBase contexts are
  // destroyed after this body.
  ~BeastConnection() override { beast::get_lowest_layer(ws_).close(); }

  // Opens TCP, TLS and the WebSocket upgrade; an error text on failure.
  std::optional<std::string> open(const std::string& host, const std::string& port,
                                  const std::string& host_header, const std::string& target,
                                  const std::string& cookie, const std::string& origin,
                                  Millis timeout) {
    // The deadline is taken before the TCP connect, so TLS and the upgrade share whatever time the
    // connect leaves. For example, with 30 s and a 4 s connect, both handshakes together get 26 s.
    auto deadline = Clock::now() + timeout;
    if (auto failure = adopt_tcp(host, port, timeout)) return failure;
    if constexpr (kTls) {
      if (auto failure = tls_handshake(host, deadline)) return failure;
    }
    return upgrade(host_header, target, cookie, origin, deadline);
  }

  // Queued control frames come first. Otherwise read starts an async_read only if none is pending,
  // then pumps the context until the message completes, a control frame arrives, or the read
  // time-out passes.
  WsFrame read() override {
    if (!controls_.empty()) return pop_control();
    if (closed_) return {WsFrame::Kind::Error, "the connection is closed"};
    // A read left pending by an earlier time-out keeps running with its buffer, so no partial
    // message is lost or restarted.
    if (!read_pending_) {
      buffer_.clear();
      read_done_ = false;
      read_pending_ = true;
      ws_.async_read(buffer_, [this](error_code e, size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    // A ping arriving in the middle of a message ends the wait early. The data read stays pending
    // for the next call.
    run_until([&] { return read_done_ || !controls_.empty(); }, Clock::now() + read_timeout_);
    if (!controls_.empty()) return pop_control();
    // read_pending_ stays true, so the next call resumes this read rather than starting a second
    // one.
    if (!read_done_) return {WsFrame::Kind::Timeout, {}};
    read_pending_ = false;
    // A close frame from the peer ends the read with websocket::error::closed. The reason text the
    // peer sent is returned.
    if (read_ec_ == websocket::error::closed) {
      closed_ = true;
      return {WsFrame::Kind::Close, std::string(ws_.reason().reason.c_str())};
    }
    // Any other read error, including a message longer than kMaxMessageBytes, marks the connection
    // closed. Later reads then return queued control frames and then an error, and sends fail at
    // once.
    if (read_ec_) {
      closed_ = true;
      return {WsFrame::Kind::Error, read_ec_.message()};
    }
    // got_text tells whether the finished message arrived as text or binary frames.
    WsFrame f{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
              beast::buffers_to_string(buffer_.data())};
    buffer_.clear();
    return f;
  }

  // A negative value becomes zero. With zero, run_until checks the deadline before running any
  // handler, so read returns Timeout unless a control frame or the pending read had already
  // completed.
  void set_read_timeout(std::chrono::nanoseconds timeout) override {
    read_timeout_ = std::max(timeout, std::chrono::nanoseconds(0));
  }

  // The text is copied into out_ because the async write keeps referring to its buffer until the
  // handler runs. ws_.text(true) makes the outgoing frame a text frame.
  Status send_text(const std::string& text) override {
    if (closed_) return Error::websocket("the connection is closed");
    out_ = text;
    ws_.text(true);
    return write([&](auto handler) { ws_.async_write(net::buffer(out_), handler); });
  }

  Status send_ping(const std::string& payload) override {
    if (closed_) return Error::websocket("the connection is closed");
    websocket::ping_data data;
    // Beast's ping_data holds at most 125 bytes, so a longer payload is cut to that size.
    // send_pong does the same.
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    return write([&](auto handler) { ws_.async_ping(data, handler); });
  }

  SteadyTime last_byte() const override {
    return beast::get_lowest_layer(ws_).rate_policy().last_byte();
  }

  Status send_pong(const std::string& payload) override {
    if (closed_) return Error::websocket("the connection is closed");
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    return write([&](auto handler) { ws_.async_pong(data, handler); });
  }

  // async_close sends a close frame with no status code and waits for the peer's reply. If that
  // does not finish within kCloseTimeout, the socket is aborted.
  void close() override {
    if (closed_) return;
    closed_ = true;
    bool done = false;
    ws_.async_close(websocket::close_reason(websocket::close_code::none),
                    [&](error_code) { done = true; });
    if (!run_until([&] { return done; }, Clock::now() + kCloseTimeout)) abort_socket();
    // Let every cancelled operation finish before the stream goes away.
    run_until([&] { return done && (!read_pending_ || read_done_); }, Clock::now() + kCloseTimeout);
    // Runs whether or not the closing handshake succeeded, so the descriptor is released in either
    // case.
    beast::get_lowest_layer(ws_).close();
  }

  // Unlike close, abort sends nothing. Cancelling and closing the socket makes any pending read
  // complete with an error, and the wait below lets that handler run.
  void abort() override {
    closed_ = true;
    abort_socket();
    // Let the cancelled read finish before the stream goes away.
    run_until([&] { return !read_pending_ || read_done_; }, Clock::now() + kCloseTimeout);
  }

 private:
  // Connects TCP and gives the socket to the stream: no Nagle, kernel keep-alive.
  std::optional<std::string> adopt_tcp(const std::string& host, const std::string& port,
                                       Millis timeout) {
    // Resolved and connected by libcurl: its look-up is abandoned on the deadline,
    // where Asio's would hold the I/O context until the system resolver gave up.
    auto fd = connect_tcp(host, port, timeout);
    if (!fd) return fd.error().text();
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // getsockname gives the descriptor's address family. assign needs it so that the protocol
    // object matches the socket.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    // If assign fails, the descriptor has not been handed over and is closed here. Once it is
    // assigned, the stream owns it.
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return ec.message();
    }
    // Disables Nagle so that small frames such as pings and settings go out at once. The error
    // code from this call is not checked.
    socket.set_option(tcp::no_delay(true), ec);
    keep_alive(socket.native_handle());
    return std::nullopt;
  }

  // The TLS handshake: the peer verified against the system store plus SSL_CERT_FILE,
  // SNI for host names.
  std::optional<std::string> tls_handshake(const std::string& host, Clock::time_point deadline) {
    // Errors from loading trust stores are not reported. The verify mode set below still applies
    // to the handshake.
    error_code ignored;
    tls.set_default_verify_paths(ignored);
    if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra)
      tls.load_verify_file(extra, ignored);
    auto& stream = ws_.next_layer();
    // verify_peer makes the handshake fail on a chain that does not verify, and
    // host_name_verification checks the certificate against host.
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    error_code addr_ec;
    // make_address succeeds only for an IP literal, so SNI is sent only when host is a name.
    net::ip::make_address(host, addr_ec);
    if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // SNI names only
    error_code ec;
    bool done = false;
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    // On the deadline, finish aborts the socket and waits for the handshake's handler, which
    // writes done and ec on this stack frame.
    if (!finish(done, deadline, [&] { abort_socket(); })) return "timed out in the TLS handshake";
    if (ec) return ec.message();
    return std::nullopt;
  }

  // The WebSocket upgrade request with the browser's Host, Cookie and Origin.
  std::optional<std::string> upgrade(const std::string& host_header, const std::string& target,
                                     const std::string& cookie, const std::string& origin,
                                     Clock::time_point deadline) {
    // The decorator runs on the upgrade request Beast builds. It keeps only the generated
    // Sec-WebSocket-Key and rebuilds the headers in a fixed order, which drops Beast's User-Agent
    // and any other default field. It captures by value because the stream keeps the decorator.
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      // The browser's header order; the key is the one the stream generated.
      std::string key(req[http::field::sec_websocket_key]);
      req.clear();
      req.set(http::field::host, host_header);
      req.set(http::field::cookie, cookie);
      req.set(http::field::origin, origin);
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, key);
    }));
    error_code ec;
    bool done = false;
    // host_header is passed here as well, but the decorator replaces Host anyway.
    ws_.async_handshake(host_header, target, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!finish(done, deadline, [&] { abort_socket(); }))
      return "timed out in the WebSocket handshake";
    if (ec) return ec.message();
    return std::nullopt;
  }

  websocket::stream<Next> make_stream() {
    if constexpr (kTls)
      return websocket::stream<Next>(ioc, tls);
    else
      return websocket::stream<Next>(ioc);
  }

  WsFrame pop_control() {
    WsFrame f = std::move(controls_.front());
    controls_.pop_front();
    return f;
  }

  // cancel makes pending operations complete with operation_aborted, and close releases the
  // descriptor. Both act on the TCP layer, beneath any TLS stream.
  void abort_socket() {
    beast::get_lowest_layer(ws_).cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // Return values are not checked, so a failure of one option leaves the others in force.
  static void keep_alive(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSecs, sizeof kKeepIdleSecs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSecs, sizeof kKeepIntervalSecs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  }

  // Runs the I/O context until `done()` or the deadline; false on the deadline.
  template <class Pred>
  bool run_until(Pred done, Clock::time_point deadline) {
    // An Asio context stops when it runs out of work and must be restarted before it runs again,
    // so the loop restarts it before each round.
    while (!done()) {
      if (ioc.stopped()) ioc.restart();
      if (Clock::now() >= deadline) return false;
      // run_one_until returns 0 either on the deadline or when the context has no work, and only
      // the second case stops it. Then no handler can set done any more, for example when a read's
      // handler already ran and nothing else is pending.
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && Clock::now() < deadline)
        return done();  // nothing left that could complete
    }
    return true;
  }

  // Waits for one operation; on the deadline cancels it and lets its handler run.
  template <class Cancel>
  bool finish(bool& done, Clock::time_point deadline, Cancel cancel) {
    // After cancel, the pending handler fires with an error, and the second wait gives it up to
    // kCloseTimeout. The result is false even if the operation completed during that wait.
    if (run_until([&] { return done; }, deadline)) return true;
    cancel();
    run_until([&] { return done; }, Clock::now() + kCloseTimeout);
    return false;
  }

  // Runs one async write and blocks on it. The handler accepts and ignores any extra arguments,
  // such as a byte count, so one lambda fits async_write, async_ping and async_pong.
  template <class Start>
  Status write(Start start) {
    bool done = false;
    error_code ec;
    start([&](error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    // On a time-out, the socket has already been aborted and closed_ is set. An ordinary write
    // error leaves closed_ unset and only returns its text.
    if (!finish(done, Clock::now() + kWriteTimeout, [&] { abort_socket(); })) {
      closed_ = true;
      return Error::websocket("timed out writing to the socket");
    }
    if (ec) return Error::websocket(ec.message());
    return {};
  }

  websocket::stream<Next> ws_;
  // Holds the message being read, and is kept across timed-out reads.
  beast::flat_buffer buffer_;
  // Ping and pong frames waiting to be returned by read, oldest first.
  std::deque<WsFrame> controls_;
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(15);
  // Must stay alive while async_write runs; send_text overwrites it for each message.
  std::string out_;
  // read_pending_ is true from the start of an async_read until read returns its result.
  // read_done_ and read_ec_ are written by that read's handler.
  bool read_pending_ = false;
  bool read_done_ = false;
  error_code read_ec_;
  // Set by close, abort, a read error or close frame, and a timed-out write.
  bool closed_ = false;
};

// Looks for CR, LF or NUL. The explicit length 3 is needed because a C string literal would end at
// the NUL. A header value containing any of these could split the request's header lines.
bool has_line_break(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Where the WebSocket of a base URL goes.
struct WsAddress {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;  // the base URL's authority
  std::string target;       // the connector path and query
};

Result<WsAddress> ws_address(const std::string& base_url) {
  std::string url = ws_url(base_url);
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return Error::websocket("Failed to build WS request: no scheme in " + url);
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "wss")
    return Error::websocket("Failed to build WS request: unsupported scheme " + scheme);
  WsAddress address;
  address.tls = scheme == "wss";
  // ws_url always appends a path, so a slash after the authority exists and path_start is never
  // npos.
  size_t path_start = url.find('/', scheme_end + 3);
  address.target = url.substr(path_start);

  // The Host header is the base URL's authority.
  size_t base_scheme = base_url.find("://");
  // base_url contains "://" here, because ws_url keeps that marker and adds none, and the scheme
  // check above found it.
  address.host_header = base_url.substr(base_scheme + 3);
  // Cuts at the first slash. With no slash, find gives npos and the whole rest is kept.
  address.host_header = address.host_header.substr(0, address.host_header.find('/'));
  std::string authority = url.substr(scheme_end + 3, path_start - scheme_end - 3);

  std::string host, port = address.tls ? "443" : "80";
  // A bracketed IPv6 literal: the host is inside the brackets, and a port is taken only after
  // "]:". For example, "[::1]:9000" gives host "::1" and port "9000".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos)
      return Error::websocket("Failed to build WS request: bad host " + authority);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    // Otherwise the last colon splits host from port. With no colon, substr(0, npos) keeps the
    // whole authority and the default port stays.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // Drops any user-info before an "@", so "user@host" gives "host".
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return Error::websocket("Failed to build WS request: empty host in " + url);
  address.host = std::move(host);
  address.port = std::move(port);
  return address;
}

// Builds the connection on the heap and opens it. On failure, the half-opened connection is
// destroyed on return and only its error text is kept.
template <class Next>
Result<std::unique_ptr<WsConnection>> open_beast(const WsAddress& address,
                                                 const std::string& cookie_header,
                                                 const std::string& origin,
                                                 Millis connect_timeout) {
  auto c = std::make_unique<BeastConnection<Next>>();
  if (auto failure = c->open(address.host, address.port, address.host_header, address.target,
                             cookie_header, origin, connect_timeout))
    return Error::websocket(*failure);
  return std::unique_ptr<WsConnection>(std::move(c));
}

}  // namespace

void set_read_timeout(WsConnection& socket, uint64_t seconds, uint32_t nanoseconds) {
  socket.set_read_timeout(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

std::string ws_url(const std::string& base_url) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern
    // cannot loop.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string url = replace_all(replace_all(base_url, "https://", "wss://"), "http://", "ws://");
  return url +
         "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
         "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
         "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
         "&sessionState=dx-new&guest-mode=false";
}

Result<std::unique_ptr<WsConnection>> open_ws(const std::string& base_url,
                                              const std::string& cookie_header,
                                              Millis connect_timeout) {
  auto address = ws_address(base_url);
  if (!address) return address.error();
  // Checked before any socket opens. The base URL is checked too because it is sent as the Origin
  // header and its authority as Host.
  if (has_line_break(cookie_header) || has_line_break(base_url))
    return Error::websocket("Failed to build WS request: header value contains a line break");
  // The Origin header is the base URL itself.
  if (address->tls)
    return open_beast<beast::ssl_stream<LiveTcp>>(*address, cookie_header, base_url,
                                                  connect_timeout);
  return open_beast<LiveTcp>(*address, cookie_header, base_url, connect_timeout);
}

}  // namespace quillon::dxtrade
