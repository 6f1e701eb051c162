#include "core/dxtrade/ws.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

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
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug.h"
#include "core/dxtrade/http.h"
#include "core/dxtrade/util.h"
#include "core/json.h"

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

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// The largest message the server may send; a longer one fails the read (and ends the
// stream) rather than growing the buffer without end.
constexpr size_t kMaxMessageBytes = 16u << 20;

// TCP keep-alive on the socket: the kernel probes an idle connection and fails it when
// the peer is gone, and unacknowledged writes fail after a bound instead of being
// retried for many minutes.
constexpr int kKeepIdleSecs = 10;
constexpr int kKeepIntervalSecs = 5;
constexpr int kKeepProbes = 3;
constexpr unsigned kUserTimeoutMs = 30000;

// The rate policy of our TCP stream: it limits nothing and notes when bytes arrive,
// which is the connection's liveness clock.
class LivenessClock {
 public:
  Clock::time_point last_byte() const { return last_byte_; }

 private:
  friend class beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return kAll; }
  size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(size_t n) noexcept {
    if (n > 0) last_byte_ = Clock::now();
  }
  void transfer_write_bytes(size_t) noexcept {}
  void on_timer() noexcept {}

  Clock::time_point last_byte_ = Clock::now();
};

using LiveTcp = beast::basic_stream<tcp, net::any_io_executor, LivenessClock>;

// The I/O context and TLS context a connection owns; a base class so that both outlive
// the stream built on them.
struct IoBase {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
};

template <class Next>
class BeastConnection final : private IoBase, public WsConnection {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, LiveTcp>;

  BeastConnection() : ws_(make_stream()) {
    ws_.read_message_max(kMaxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping)
        controls_.push_back({WsFrame::Kind::Ping, std::string(payload)});
      else if (kind == websocket::frame_type::pong)
        controls_.push_back({WsFrame::Kind::Pong, std::string(payload)});
    });
  }

  ~BeastConnection() override { beast::get_lowest_layer(ws_).close(); }

  // Opens TCP, TLS and the WebSocket upgrade; an error text on failure.
  std::optional<std::string> open(const std::string& host, const std::string& port,
                                  const std::string& host_header, const std::string& target,
                                  const std::string& cookie, const std::string& origin,
                                  Millis timeout) {
    auto deadline = Clock::now() + timeout;
    // Resolved and connected by libcurl: its look-up is abandoned on the deadline,
    // where Asio's would hold the I/O context until the system resolver gave up.
    auto fd = connect_tcp(host, port, timeout);
    if (!fd) return fd.error().text();
    error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return ec.message();
    }
    socket.set_option(tcp::no_delay(true), ec);
    keep_alive(socket.native_handle());
    bool done = false;

    if constexpr (kTls) {
      error_code ignored;
      tls.set_default_verify_paths(ignored);
      if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra)
        tls.load_verify_file(extra, ignored);
      auto& stream = ws_.next_layer();
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(host));
      error_code addr_ec;
      net::ip::make_address(host, addr_ec);
      if (addr_ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());  // SNI names only
      done = false;
      stream.async_handshake(ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
      });
      if (!finish(done, deadline, [&] { abort_socket(); })) return "timed out in the TLS handshake";
      if (ec) return ec.message();
    }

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
    done = false;
    ws_.async_handshake(host_header, target, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!finish(done, deadline, [&] { abort_socket(); })) return "timed out in the WebSocket handshake";
    if (ec) return ec.message();
    return std::nullopt;
  }

  WsFrame read() override {
    if (!controls_.empty()) return pop_control();
    if (closed_) return {WsFrame::Kind::Error, "the connection is closed"};
    if (!read_pending_) {
      buffer_.clear();
      read_done_ = false;
      read_pending_ = true;
      ws_.async_read(buffer_, [this](error_code e, size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    run_until([&] { return read_done_ || !controls_.empty(); }, Clock::now() + read_timeout_);
    if (!controls_.empty()) return pop_control();
    if (!read_done_) return {WsFrame::Kind::Timeout, {}};
    read_pending_ = false;
    if (read_ec_ == websocket::error::closed) {
      closed_ = true;
      return {WsFrame::Kind::Close, std::string(ws_.reason().reason.c_str())};
    }
    if (read_ec_) {
      closed_ = true;
      return {WsFrame::Kind::Error, read_ec_.message()};
    }
    WsFrame f{ws_.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
              beast::buffers_to_string(buffer_.data())};
    buffer_.clear();
    return f;
  }

  void set_read_timeout(std::chrono::nanoseconds timeout) override {
    read_timeout_ = std::max(timeout, std::chrono::nanoseconds(0));
  }

  Status send_text(const std::string& text) override {
    if (closed_) return Error::websocket("the connection is closed");
    out_ = text;
    ws_.text(true);
    return write([&](auto handler) { ws_.async_write(net::buffer(out_), handler); });
  }

  Status send_ping(const std::string& payload) override {
    if (closed_) return Error::websocket("the connection is closed");
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    return write([&](auto handler) { ws_.async_ping(data, handler); });
  }

  SteadyTime last_byte() const override { return beast::get_lowest_layer(ws_).rate_policy().last_byte(); }

  Status send_pong(const std::string& payload) override {
    if (closed_) return Error::websocket("the connection is closed");
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    return write([&](auto handler) { ws_.async_pong(data, handler); });
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    bool done = false;
    ws_.async_close(websocket::close_reason(websocket::close_code::none), [&](error_code) { done = true; });
    if (!run_until([&] { return done; }, Clock::now() + kCloseTimeout)) abort_socket();
    // Let every cancelled operation finish before the stream goes away.
    run_until([&] { return done && (!read_pending_ || read_done_); }, Clock::now() + kCloseTimeout);
    beast::get_lowest_layer(ws_).close();
  }

  void abort() override {
    closed_ = true;
    abort_socket();
    // Let the cancelled read finish before the stream goes away.
    run_until([&] { return !read_pending_ || read_done_; }, Clock::now() + kCloseTimeout);
  }

 private:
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

  void abort_socket() {
    beast::get_lowest_layer(ws_).cancel();
    beast::get_lowest_layer(ws_).close();
  }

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
    while (!done()) {
      if (ioc.stopped()) ioc.restart();
      if (Clock::now() >= deadline) return false;
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && Clock::now() < deadline)
        return done();  // nothing left that could complete
    }
    return true;
  }

  // Waits for one operation; on the deadline cancels it and lets its handler run.
  template <class Cancel>
  bool finish(bool& done, Clock::time_point deadline, Cancel cancel) {
    if (run_until([&] { return done; }, deadline)) return true;
    cancel();
    run_until([&] { return done; }, Clock::now() + kCloseTimeout);
    return false;
  }

  template <class Start>
  Status write(Start start) {
    bool done = false;
    error_code ec;
    start([&](error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    if (!finish(done, Clock::now() + kWriteTimeout, [&] { abort_socket(); })) {
      closed_ = true;
      return Error::websocket("timed out writing to the socket");
    }
    if (ec) return Error::websocket(ec.message());
    return {};
  }

  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<WsFrame> controls_;
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(15);
  std::string out_;
  bool read_pending_ = false;
  bool read_done_ = false;
  error_code read_ec_;
  bool closed_ = false;
};

bool has_line_break(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// --- Frame cutting ---

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tracking_id(std::string_view s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The byte position `units` UTF-16 code units after `pos` (a length prefix counts the
// message as the server's JavaScript client does).
size_t advance_utf16(std::string_view text, size_t pos, uint64_t units) {
  while (units > 0 && pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    for (size_t k = 1; k < len; ++k)
      if (pos + k >= text.size() || (static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) len = 1;
    uint64_t count = len == 4 ? 2 : 1;
    pos += len;
    units -= std::min(count, units);
  }
  return std::min(pos, text.size());
}

// Cutting stays linear in the frame's size whatever the server sends. Looking for the
// end of a JSON value runs to the end of the frame when the value never closes, and a
// hostile frame can open many such values; so each frame gets a budget of scanning steps
// in proportion to its size. A real frame needs about one step per byte. Once the budget
// is spent, the rest of the frame is cut at its lengths and at "|" only.
constexpr size_t kScanStepsPerByte = 4;
constexpr size_t kScanStepsFloor = 1u << 16;

class FrameCutter {
 public:
  explicit FrameCutter(size_t frame_size) : budget_(frame_size * kScanStepsPerByte + kScanStepsFloor) {}

  AtmosphereFrame out;
  size_t skipped = 0;      // pieces that looked like JSON messages and could not be read
  std::string skip_reason;  // why the first of them was skipped
  bool budget_spent = false;

  void frame(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '|' || is_space(c)) {
        ++pos;
        continue;
      }
      if (c >= '0' && c <= '9') {
        size_t digits_end = pos;
        while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
        if (digits_end == text.size()) break;  // a lone length at the end
        if (text[digits_end] == '|') {
          uint64_t length = 0;
          for (size_t i = pos; i < digits_end; ++i)
            length = std::min<uint64_t>(length * 10 + static_cast<uint64_t>(text[i] - '0'), UINT64_MAX / 16);
          size_t start = digits_end + 1;
          size_t end = advance_utf16(text, start, length);
          if (start < text.size() && (text[start] == '{' || text[start] == '[')) {
            size_t json_end = json_value_end(text, start);
            if (json_end != std::string_view::npos) {
              envelope(text.substr(start, json_end - start));
              pos = json_end;
              continue;
            }
          }
          unprefixed(text.substr(start, end - start));
          pos = end;
          continue;
        }
      }
      pos = unprefixed_piece(text, pos);
    }
  }

 private:
  // The end of the JSON object or array that starts at `pos`, or npos when it does not
  // close (or the frame's scanning budget is spent).
  size_t json_value_end(std::string_view text, size_t pos) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = pos; i < text.size(); ++i) {
      if (budget_ == 0) {
        budget_spent = true;
        return std::string_view::npos;
      }
      --budget_;
      char c = text[i];
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // Text without a length of its own: "|"-separated pieces, where a JSON value is cut at
  // its own end rather than at a "|".
  void unprefixed(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      if (text[pos] == '|' || is_space(text[pos])) {
        ++pos;
        continue;
      }
      pos = unprefixed_piece(text, pos);
    }
  }

  // Handles the piece at `pos` and returns where the next one starts.
  size_t unprefixed_piece(std::string_view text, size_t pos) {
    if (text[pos] == '{' || text[pos] == '[') {
      size_t json_end = json_value_end(text, pos);
      if (json_end != std::string_view::npos) {
        envelope(text.substr(pos, json_end - pos));
        return json_end;
      }
    }
    size_t bar = text.find('|', pos);
    size_t end = bar == std::string_view::npos ? text.size() : bar;
    piece(text.substr(pos, end - pos));
    return end;
  }

  void piece(std::string_view p) {
    if (p.empty() || is_digits(p)) return;
    if (!out.tracking_id && is_tracking_id(p)) {
      out.tracking_id = std::string(p);
      return;
    }
    envelope(p);
  }

  void envelope(std::string_view text) {
    // Padding and other plain pieces are expected and dropped; a piece that opens like a
    // message and cannot be read is a message lost, and is counted.
    bool message_like = text.front() == '{' || text.front() == '[';
    if (message_like) {
      size_t last = text.find_last_not_of(" \t\r\n");
      if (text[last] != (text.front() == '{' ? '}' : ']')) return skip("a message that does not close");
    }
    auto value = parse_json_bounded(text);
    if (!value) {
      if (message_like) skip(value.error().text());
      return;
    }
    if (auto env = WsEnvelope::from_json(*value)) out.messages.push_back(std::move(*env).into_message());
  }

  void skip(const std::string& reason) {
    if (skipped++ == 0) skip_reason = reason;
  }

  size_t budget_;
};

// What the stream thread keeps between reads.
class StreamLoop {
 public:
  StreamLoop(std::unique_ptr<WsConnection> socket, EventSender tx, SessionRefresher refresher, StreamTiming timing,
             std::shared_ptr<SessionAccount> account)
      : socket_(std::move(socket)),
        tx_(std::move(tx)),
        refresher_(std::move(refresher)),
        timing_(timing),
        account_(std::move(account)) {}

  void run() {
    auto now = Clock::now();
    started_ = last_keepalive_ = last_heartbeat_ = last_ping_ = now;
    last_refresh_ = now - (timing_.refresh_interval - timing_.first_refresh);
    while (step()) {
    }
    if (dead_)
      socket_->abort();
    else
      socket_->close();
  }

 private:
  // One read and what follows from it; false when the stream is over.
  bool step() {
    // Pings and other control traffic never reach the channel, so check for a gone
    // receiver here too rather than only when an event is sent.
    if (!tx_.receiver_alive()) return false;
    socket_->set_read_timeout(read_timeout());
    WsFrame f = socket_->read();
    switch (f.kind) {
      case WsFrame::Kind::Timeout:
        if (Clock::now() - last_heartbeat_ >= timing_.heartbeat) {
          last_heartbeat_ = Clock::now();
          if (!tx_.send(event::Heartbeat{})) return false;
        }
        break;
      case WsFrame::Kind::Text: {
        AtmosphereFrame parsed = parse_atmosphere_frame(f.data);
        for (DxTradeMessage& m : parsed.messages) {
          if (account_) account_->observe(m);
          for (BrokerEvent& ev : into_broker_events(std::move(m)))
            if (!tx_.send(std::move(ev))) return false;
        }
        break;
      }
      case WsFrame::Kind::Ping:
        if (Status s = socket_->send_pong(f.data); !s) return lost("could not answer a ping: " + s.error().text());
        break;
      case WsFrame::Kind::Close:
        log_line("[ws] Server sent Close frame \xE2\x80\x94 stream ending");
        return lost("the server closed the connection");
      case WsFrame::Kind::Error:
        log_line(fmt::format("[ws] Stream error (closing): {}", f.data));
        return lost("the connection failed: " + f.data);
      default:
        break;
    }
    return keep_alive();
  }

  // Liveness, keep-alive and the session refresh, after every read.
  bool keep_alive() {
    auto now = Clock::now();
    auto silent = now - heard_at();
    if (silent >= timing_.idle_bound) {
      std::string reason = silence_reason(timing_.idle_bound);
      log_line(fmt::format("[ws] {}: connection lost", reason));
      return lost(reason);
    }
    if (silent >= timing_.ping_after && now - last_ping_ >= timing_.ping_after) {
      last_ping_ = now;
      if (Status s = socket_->send_ping(fmt::format("quillon-{}", ++pings_)); !s)
        return lost("could not send a ping: " + s.error().text());
    }
    if (now - last_keepalive_ >= timing_.keepalive) {
      last_keepalive_ = now;
      if (Status s = socket_->send_text("X"); !s) {
        log_line(fmt::format("[ws] keepalive send FAILED: {}", s.error().text()));
        return lost("could not send a keep-alive: " + s.error().text());
      }
    }
    if (now - last_refresh_ >= timing_.refresh_interval) {
      refresher_.refresh();
      last_refresh_ = Clock::now();
    }
    return true;
  }

  // Waits no longer than the next thing due: a heartbeat, a ping, the idle bound.
  std::chrono::nanoseconds read_timeout() const {
    auto now = Clock::now();
    auto last = heard_at();
    auto next = std::min({last_heartbeat_ + timing_.heartbeat, last + timing_.idle_bound,
                          std::max(last, last_ping_) + timing_.ping_after});
    return std::clamp<std::chrono::nanoseconds>(next - now, std::chrono::milliseconds(1), timing_.heartbeat);
  }

  // Where the server's silence counts from: its last byte, but never before this loop
  // began. Until then the connect held the socket without reading or pinging it, so a
  // quiet but healthy server had no reason to send anything.
  Clock::time_point heard_at() const { return std::max(socket_->last_byte(), started_); }

  // Tells the receiver why the stream ends; always false.
  bool lost(std::string reason) {
    dead_ = true;
    (void)tx_.send(event::ConnectionLost{std::move(reason)});
    return false;
  }

  std::unique_ptr<WsConnection> socket_;
  EventSender tx_;
  SessionRefresher refresher_;
  StreamTiming timing_;
  std::shared_ptr<SessionAccount> account_;
  Clock::time_point started_, last_keepalive_, last_heartbeat_, last_ping_, last_refresh_;
  uint64_t pings_ = 0;
  bool dead_ = false;  // the connection is gone: no closing handshake
};

}  // namespace

std::string silence_reason(Millis idle_bound) {
  return fmt::format("no data from the server for {:g} s", std::chrono::duration<double>(idle_bound).count());
}

void set_read_timeout(WsConnection& socket, uint64_t seconds, uint32_t nanoseconds) {
  socket.set_read_timeout(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

std::string ws_url(const std::string& base_url) {
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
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
  std::string url = ws_url(base_url);
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return Error::websocket("Failed to build WS request: no scheme in " + url);
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "ws" && scheme != "wss")
    return Error::websocket("Failed to build WS request: unsupported scheme " + scheme);
  size_t path_start = url.find('/', scheme_end + 3);
  std::string target = url.substr(path_start);

  // The Host header is the base URL's authority.
  size_t base_scheme = base_url.find("://");
  std::string host_header = base_url.substr(base_scheme + 3);
  host_header = host_header.substr(0, host_header.find('/'));
  std::string authority = url.substr(scheme_end + 3, path_start - scheme_end - 3);

  std::string host, port = scheme == "wss" ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error::websocket("Failed to build WS request: bad host " + authority);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return Error::websocket("Failed to build WS request: empty host in " + url);
  if (has_line_break(cookie_header) || has_line_break(base_url))
    return Error::websocket("Failed to build WS request: header value contains a line break");

  std::optional<std::string> failure;
  std::unique_ptr<WsConnection> socket;
  if (scheme == "wss") {
    auto c = std::make_unique<BeastConnection<beast::ssl_stream<LiveTcp>>>();
    failure = c->open(host, port, host_header, target, cookie_header, base_url, connect_timeout);
    socket = std::move(c);
  } else {
    auto c = std::make_unique<BeastConnection<LiveTcp>>();
    failure = c->open(host, port, host_header, target, cookie_header, base_url, connect_timeout);
    socket = std::move(c);
  }
  if (failure) return Error::websocket(*failure);
  return socket;
}

AtmosphereFrame parse_atmosphere_frame(std::string_view text) {
  FrameCutter cutter(text.size());
  cutter.frame(text);
  if (cutter.budget_spent)
    log_line(fmt::format("[ws] frame of {} bytes too costly to cut by its JSON; the rest was cut at lengths and '|'",
                         text.size()));
  if (cutter.skipped > 0)
    log_line(fmt::format("[ws] skipped {} unreadable message(s) of a {}-byte frame: {}", cutter.skipped, text.size(),
                         cutter.skip_reason));
  return std::move(cutter.out);
}

void apply_message(AppState& state, DxTradeMessage message) {
  for (BrokerEvent& ev : into_broker_events(std::move(message))) state.apply(std::move(ev));
}

Result<HandshakeResult> handshake(const std::string& base_url, const std::string& cookie_header,
                                  const HandshakeTiming& timing, const CancelToken* cancel) {
  if (cancel && cancel->cancelled()) return Error::cancelled();
  auto opened = open_ws(base_url, cookie_header, timing.connect_timeout);
  if (!opened) return opened.error();
  std::unique_ptr<WsConnection> socket = std::move(opened).value();

  HandshakeResult result;
  auto deadline = Clock::now() + timing.initial_wait;
  bool accounts_seen = false;
  bool reading = true;
  while (reading && Clock::now() < deadline) {
    if (cancel && cancel->cancelled()) {
      socket->abort();
      return Error::cancelled();
    }
    // Each read is bounded by the time left; a cut read stays pending for later.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    auto bound = std::min<std::chrono::nanoseconds>(timing.read_timeout, left);
    if (cancel) bound = std::min<std::chrono::nanoseconds>(bound, kCancelPoll);
    socket->set_read_timeout(bound);
    WsFrame f = socket->read();
    switch (f.kind) {
      case WsFrame::Kind::Text: {
        AtmosphereFrame parsed = parse_atmosphere_frame(f.data);
        if (parsed.tracking_id && (!accounts_seen || result.tracking_id.empty()))
          result.tracking_id = *parsed.tracking_id;
        bool has_accounts = false;
        for (DxTradeMessage& m : parsed.messages) {
          if (std::holds_alternative<msg::Accounts>(m)) has_accounts = true;
          apply_message(result.state, std::move(m));
        }
        if (has_accounts && !accounts_seen) {
          accounts_seen = true;
          deadline = Clock::now() + timing.accounts_grace;
        }
        break;
      }
      case WsFrame::Kind::Close:
      case WsFrame::Kind::Error:
        reading = false;
        break;
      default:
        break;
    }
  }
  socket->set_read_timeout(timing.read_timeout);
  result.state.status = "Connected";
  result.state.connected = true;
  result.socket = std::move(socket);
  return result;
}

std::string user_setting_message(const std::string& key, const std::string& value) {
  nlohmann::json settings = nlohmann::json::object();
  settings[key] = value;
  nlohmann::json message = nlohmann::json::object();
  message["body"] = {{"settings", settings}};
  message["type"] = "SAVE_USER_SETTINGS";
  return compact_json(message);
}

Status send_user_setting(WsConnection& socket, const std::string& key, const std::string& value) {
  return socket.send_text(user_setting_message(key, value));
}

void SessionRefresher::refresh() const {
  std::string cookie_header;
  {
    std::lock_guard lock(cookies->mu);
    cookie_header = cookies->jar.to_header_string();
  }
  HttpAgent agent({kUserAgent, request_timeout, request_timeout});
  HttpResult r = agent.send("GET", base_url + "/api/users/settings",
                            refresh_headers(csrf_token, tracking_id, cookie_header));
  if (r.transport_failed()) {
    log_always(fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)", *r.transport_error));
    return;
  }
  std::vector<std::string> set_cookies = r.response.set_cookies();
  {
    std::lock_guard lock(cookies->mu);
    cookies->jar.merge_set_cookies(set_cookies);
  }
  if (r.status_failed())
    log_always(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})", r.response.status,
                           !set_cookies.empty()));
  else if (!set_cookies.empty())
    log_always(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", set_cookies.size()));
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsConnection> socket, SessionRefresher refresher,
                                 StreamTiming timing, std::shared_ptr<SessionAccount> account)
    : socket_(std::move(socket)), refresher_(std::move(refresher)), timing_(timing), account_(std::move(account)) {}

Result<StreamStart> DxTradeStreamer::start() {
  if (!socket_) return Error::websocket("the stream was already started");
  socket_->set_read_timeout(timing_.heartbeat);
  auto [tx, rx] = EventChannel::make();
  StreamStart started{std::move(rx), {}};
  auto reader = OwnedThread::start("stream", [socket = std::move(socket_), tx = std::move(tx), refresher = refresher_,
                                              timing = timing_, account = account_]() mutable {
    StreamLoop(std::move(socket), std::move(tx), std::move(refresher), timing, std::move(account)).run();
  });
  if (!reader) return Error::websocket(fmt::format("could not start the stream thread: {}", reader.error().text()));
  started.reader = std::move(reader).value();
  return started;
}

}  // namespace quillon::dxtrade
