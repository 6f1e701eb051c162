// The simulator's network side: one loopback port serving HTTP and the Atmosphere
// WebSocket (optionally both over TLS), request and frame records, failure injection and
// the /__sim control endpoints. One io_context thread does all socket work.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "market.h"
#include "sim.h"

namespace quillon::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kSocketPath = "/client/connector";

// "len|text", the Atmosphere TrackMessageSize form.
std::string sized(const std::string& text) {
  return std::to_string(text.size()) + "|" + text;
}

std::string new_tracking_id(std::mt19937& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      s += '-';
    else if (i == 14)
      s += '4';
    else
      s += hex[rng() % 16];
  }
  return s;
}

}  // namespace

namespace detail {

// Compresses with the HTTP content coding `coding`; nullopt when it is not one we know.
std::optional<std::string> encode_body(const std::string& coding, const std::string& in) {
  if (coding == "gzip" || coding == "deflate") {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return std::nullopt;
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
  }
  if (coding == "br") {
    size_t n = BrotliEncoderMaxCompressedSize(in.size());
    std::string out(n ? n : 16, '\0');
    n = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
      return std::nullopt;
    out.resize(n);
    return out;
  }
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  return std::nullopt;
}

bool accepts_coding(const std::string& accept_encoding, const std::string& coding) {
  size_t pos = 0;
  while (pos <= accept_encoding.size()) {
    size_t end = accept_encoding.find(',', pos);
    if (end == std::string::npos) end = accept_encoding.size();
    std::string item = accept_encoding.substr(pos, end - pos);
    item = item.substr(0, item.find(';'));
    size_t a = item.find_first_not_of(' '), b = item.find_last_not_of(' ');
    if (a != std::string::npos && item.substr(a, b - a + 1) == coding) return true;
    pos = end + 1;
  }
  return false;
}

// A rule's path names one path, or every path that starts with it when it ends in "*".
bool path_matches(const std::string& rule, const std::string& path) {
  if (!rule.empty() && rule.back() == '*')
    return path.compare(0, rule.size() - 1, rule, 0, rule.size() - 1) == 0;
  return rule == path;
}

struct FailRule {
  std::string path;
  int status = 500;
  std::string body, content_type;
  int times = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: a Location of this origin followed by the request's own path and query.
  std::string redirect_to;
  // Set: the rule lapses at this moment, however many times are left.
  std::optional<std::chrono::steady_clock::time_point> until;
};

// 429 without acting on the request, with a Retry-After when one is given; for `times`
// requests, or for every request until `for_time` has passed.
FailRule rate_limit_rule(std::string path, std::optional<std::string> retry_after, int times,
                         std::optional<std::chrono::milliseconds> for_time) {
  FailRule r;
  r.path = std::move(path);
  r.status = 429;
  r.body = R"({"errorCode":"TOO_MANY_REQUESTS","message":"Too many requests"})";
  r.content_type = "application/json";
  if (retry_after) r.headers.emplace_back("Retry-After", std::move(*retry_after));
  r.times = times;
  if (for_time) {
    r.times = -1;
    r.until = std::chrono::steady_clock::now() + *for_time;
  }
  return r;
}

// A redirect to the same path and query on the origin `to`, acting on nothing.
FailRule redirect_rule(std::string path, std::string to, int status, int times) {
  FailRule r;
  r.path = std::move(path);
  r.status = status;
  r.content_type = "text/html";
  while (!to.empty() && to.back() == '/') to.pop_back();
  r.redirect_to = std::move(to);
  r.times = times;
  return r;
}

struct AfterRule {
  std::string path;
  DxtradeSim::AfterFault fault = DxtradeSim::AfterFault::Delay;
  int delay_ms = 0;
  int times = 1;
  int status = 502;  // AfterFault::Status
  std::string body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
};

// A live socket as the rest of the server sees it; all calls on the io thread.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(std::string frame) = 0;
  virtual void close(bool abrupt) = 0;
  virtual void ping(const std::string& payload) = 0;
  // Stops reading and writing for good, leaving the connection open.
  virtual void freeze() = 0;
  std::string session;
};

}  // namespace detail

using detail::accepts_coding;
using detail::AfterRule;
using detail::encode_body;
using detail::FailRule;
using detail::path_matches;
using detail::Peer;
using detail::rate_limit_rule;
using detail::redirect_rule;

struct DxtradeSim::Impl {
  explicit Impl(DxSimOptions o) : opts(std::move(o)), market(opts), tracking_rng(opts.seed + 99) {}

  DxSimOptions opts;
  Market market;
  std::mt19937 tracking_rng;
  std::optional<ssl::context> ssl_ctx;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> tick_timer, ping_timer;
  std::thread thread;
  uint16_t bound_port = 0;
  bool running = false;

  mutable std::mutex rec_mu;
  std::vector<RecordedRequest> records;
  std::vector<std::string> ws_records;
  std::vector<std::string> pong_records;
  std::vector<std::string> ping_records;
  int pings_sent = 0;  // io thread only
  std::vector<FailRule> failures;
  std::vector<AfterRule> after_faults;

  std::list<std::weak_ptr<Peer>> peers;       // io thread only
  bool silent = false;                        // io thread only
  std::vector<std::shared_ptr<Peer>> frozen;  // kept open while silent; io thread only
  void set_silent(bool on);
  std::atomic<int> socket_count{0};
  mutable std::mutex count_mu;
  mutable std::condition_variable count_cv;

  void accept();
  void schedule_tick();
  void schedule_ping();
  void dispatch(const Outbox& out);
  void send_messages(Peer& p, const std::vector<std::string>& msgs);
  std::vector<std::shared_ptr<Peer>> live_peers();
  void socket_opened(std::shared_ptr<Peer> p);
  void socket_closed();

  struct Answer {
    HttpOut out;
    bool drop = false;               // close without answering
    std::optional<AfterRule> after;  // a fault on the way back, the request being done
    int act_after_ms = 0;            // > 0: a slow server; act() serves it that much later
  };
  // Records the request and answers it, unless the server is slow to act on it.
  Answer handle(const http::request<http::string_body>& req, bool record);
  // Serves a request: the market acts on it and its messages go out.
  Answer act(const http::request<http::string_body>& req, const HttpIn& in);
  void dispatch_after(Outbox out, int delay_ms);
  std::optional<Answer> control(const HttpIn& in);
  std::optional<FailRule> take_failure(const std::string& path);
  std::optional<AfterRule> take_after_fault(const std::string& path);
  void record_ws(const std::string& text) {
    std::lock_guard lk(rec_mu);
    ws_records.push_back(text);
  }
  // Runs f on the io thread and waits for it.
  template <class F>
  auto on_io(F f) -> decltype(f());
};

namespace {

HttpIn to_http_in(const http::request<http::string_body>& req) {
  HttpIn in;
  in.method = std::string(req.method_string());
  std::string target(req.target());
  size_t q = target.find('?');
  in.path = target.substr(0, q);
  if (q != std::string::npos) in.query = target.substr(q + 1);
  for (const auto& f : req)
    in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  in.body = req.body();
  return in;
}

template <class Stream>
class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, DxtradeSim::Impl& impl) : ws_(std::move(stream)), impl_(impl) {}
  ~WsSession() override {
    if (opened_) impl_.socket_closed();
  }

  void run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dxtrade-sim"); }));
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lk(impl_.rec_mu);
      if (kind == websocket::frame_type::pong) impl_.pong_records.emplace_back(payload);
      if (kind == websocket::frame_type::ping) impl_.ping_records.emplace_back(payload);
    });
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) { self->on_accept(ec); });
  }

  void send(std::string frame) override {
    if (closing_ || frozen_) return;
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void close(bool abrupt) override {
    if (closing_ && !frozen_) return;
    closing_ = true;
    if (abrupt || frozen_) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::linger(true, 0), ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    if (!writing_) start_close();
  }

  void freeze() override {
    if (frozen_) return;
    frozen_ = true;
    // A write under way still reads its frame from the front of the queue.
    if (writing_ && !queue_.empty())
      queue_.erase(std::next(queue_.begin()), queue_.end());
    else
      queue_.clear();
    // Ends the pending read (so pings are no longer answered) and write; the socket
    // itself stays open.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().cancel(ec);
  }

  void ping(const std::string& payload) override {
    if (closing_ || pinging_ || frozen_) return;
    pinging_ = true;
    auto self = this->shared_from_this();
    ws_.async_ping(websocket::ping_data(payload.c_str()),
                   [self](beast::error_code) { self->pinging_ = false; });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    opened_ = true;
    impl_.socket_opened(this->shared_from_this());
    if (!frozen_) read_next();
  }

  void read_next() {
    auto self = this->shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      closing_ = true;
      return;
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buf_.data());
      impl_.record_ws(text);
      if (text == "X" && impl_.opts.echo_keepalive) send("X");
      Outbox out;
      impl_.market.on_socket_text(session, text, out);
      impl_.dispatch(out);
    }
    buf_.consume(buf_.size());
    read_next();
  }

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      if (closing_) start_close();
      return;
    }
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(net::buffer(queue_.front()), [self](beast::error_code ec, size_t) {
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        self->closing_ = true;
        return;
      }
      self->write_next();
    });
  }

  void start_close() {
    if (close_started_) return;
    close_started_ = true;
    queue_.clear();
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
  }

  websocket::stream<Stream> ws_;
  DxtradeSim::Impl& impl_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool writing_ = false, closing_ = false, close_started_ = false, pinging_ = false,
       frozen_ = false;
  bool opened_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, DxtradeSim::Impl& impl) : stream_(std::move(stream)), impl_(impl) {}

  void run() {
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read_next();
      });
    } else {
      read_next();
    }
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->body_limit(size_t{16} * 1024 * 1024);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(120));
    auto self = this->shared_from_this();
    http::async_read(stream_, buf_, *parser_,
                     [self](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish();
    http::request<http::string_body> req = parser_->release();
    std::string target(req.target());
    bool socket_path = target.substr(0, target.find('?')) == kSocketPath;
    if (websocket::is_upgrade(req) && socket_path) return upgrade(std::move(req));
    auto answer = impl_.handle(req, true);
    if (answer.act_after_ms > 0) return act_later(std::move(req), answer.act_after_ms);
    send_answer(std::move(req), std::move(answer));
  }

  void send_answer(http::request<http::string_body> req, DxtradeSim::Impl::Answer answer) {
    if (answer.drop) return drop();
    if (answer.after) return answer_with_fault(std::move(req), std::move(answer));
    respond(req, answer.out, req.keep_alive());
  }

  // A slow server: the request is served only after the delay, as if it had just come.
  void act_later(http::request<http::string_body> req, int delay_ms) {
    auto timer =
        std::make_shared<net::steady_timer>(beast::get_lowest_layer(stream_).get_executor());
    timer->expires_after(std::chrono::milliseconds(delay_ms));
    auto self = this->shared_from_this();
    auto held = std::make_shared<http::request<http::string_body>>(std::move(req));
    timer->async_wait([self, timer, held](beast::error_code ec) {
      if (ec) return;
      auto answer = self->impl_.act(*held, to_http_in(*held));
      self->send_answer(std::move(*held), std::move(answer));
    });
  }

  void answer_with_fault(http::request<http::string_body> req, DxtradeSim::Impl::Answer answer) {
    switch (answer.after->fault) {
      case DxtradeSim::AfterFault::Drop:
        return drop();
      case DxtradeSim::AfterFault::Status: {
        // What a gateway in front of a busy server says after the server took the
        // request: an error page, the order placed all the same.
        HttpOut page;
        page.status = answer.after->status;
        page.content_type = "text/html";
        page.body = answer.after->body;
        return respond(req, page, false);
      }
      case DxtradeSim::AfterFault::BrokenBody: {
        auto raw = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nServer: dxtrade-sim\r\nContent-Type: application/json\r\n"
            "Content-Length: 4096\r\nConnection: close\r\n\r\n{\"orderId\":");
        auto self = this->shared_from_this();
        net::async_write(stream_, net::buffer(*raw),
                         [self, raw](beast::error_code, size_t) { self->finish(); });
        return;
      }
      case DxtradeSim::AfterFault::Delay: {
        auto timer =
            std::make_shared<net::steady_timer>(beast::get_lowest_layer(stream_).get_executor());
        timer->expires_after(std::chrono::milliseconds(answer.after->delay_ms));
        auto self = this->shared_from_this();
        auto held = std::make_shared<http::request<http::string_body>>(std::move(req));
        auto out = std::make_shared<HttpOut>(std::move(answer.out));
        timer->async_wait([self, timer, held, out](beast::error_code ec) {
          if (ec) return;
          self->respond(*held, *out, held->keep_alive());
        });
        return;
      }
    }
  }

  void upgrade(http::request<http::string_body> req) {
    // The upgrade is recorded and may be failed like any other request.
    auto answer = impl_.handle(req, true);
    if (answer.drop) return drop();
    if (answer.out.status != 101) return respond(req, answer.out, false);
    std::string cookie(req[http::field::cookie]);
    auto session = impl_.market.accept_socket(cookie);
    if (!session) {
      HttpOut out;
      out.status = 403;
      out.body = R"({"errorCode":"UNAUTHORIZED","message":"No authenticated session"})";
      return respond(req, out, false);
    }
    auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), impl_);
    ws->session = *session;
    ws->run(std::move(req));
  }

  void respond(const http::request<http::string_body>& req, const HttpOut& out, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), req.version());
    res->set(http::field::server, "dxtrade-sim");
    res->set(http::field::content_type, out.content_type);
    for (const auto& c : out.set_cookies) res->insert(http::field::set_cookie, c);
    if (!out.content_encoding.empty())
      res->set(http::field::content_encoding, out.content_encoding);
    for (const auto& [name, value] : out.headers) res->insert(name, value);
    res->keep_alive(keep_alive);
    res->body() = out.body;
    res->prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->finish();
      self->read_next();
    });
  }

  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().set_option(net::socket_base::linger(true, 0), ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  void finish() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  DxtradeSim::Impl& impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

Json records_json(const std::vector<RecordedRequest>& recs) {
  Json arr = Json::array();
  for (const auto& r : recs) {
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    arr.push_back(Json{{"method", r.method},
                       {"path", r.path},
                       {"query", r.query},
                       {"headers", headers},
                       {"body", r.body}});
  }
  return arr;
}

}  // namespace

template <class F>
auto DxtradeSim::Impl::on_io(F f) -> decltype(f()) {
  using R = decltype(f());
  if (!running || std::this_thread::get_id() == thread.get_id()) return f();
  std::promise<R> done;
  auto fut = done.get_future();
  net::post(*io, [&]() {
    if constexpr (std::is_void_v<R>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return fut.get();
}

void DxtradeSim::Impl::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // closed
    sock.set_option(tcp::no_delay(true), ec);
    if (ssl_ctx) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *ssl_ctx);
      std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), *this)
          ->run();
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), *this)
          ->run();
    }
    accept();
  });
}

void DxtradeSim::Impl::schedule_tick() {
  tick_timer->expires_after(std::chrono::milliseconds(20));
  tick_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    Outbox out;
    market.poll(out);
    dispatch(out);
    schedule_tick();
  });
}

void DxtradeSim::Impl::schedule_ping() {
  if (opts.ping_interval_ms <= 0) return;
  ping_timer->expires_after(std::chrono::milliseconds(opts.ping_interval_ms));
  ping_timer->async_wait([this](beast::error_code ec) {
    if (ec) return;
    std::string payload = "ping-" + std::to_string(++pings_sent);
    for (auto& p : live_peers()) p->ping(payload);
    schedule_ping();
  });
}

std::vector<std::shared_ptr<Peer>> DxtradeSim::Impl::live_peers() {
  std::vector<std::shared_ptr<Peer>> out;
  for (auto it = peers.begin(); it != peers.end();) {
    if (auto p = it->lock()) {
      out.push_back(std::move(p));
      ++it;
    } else {
      it = peers.erase(it);
    }
  }
  return out;
}

void DxtradeSim::Impl::send_messages(Peer& p, const std::vector<std::string>& msgs) {
  size_t per_frame = static_cast<size_t>(std::max(1, opts.batch_messages));
  for (size_t i = 0; i < msgs.size(); i += per_frame) {
    std::string frame;
    for (size_t k = i; k < std::min(msgs.size(), i + per_frame); ++k) frame += sized(msgs[k]);
    p.send(std::move(frame));
  }
}

void DxtradeSim::Impl::dispatch(const Outbox& out) {
  if (out.empty()) return;
  for (auto& p : live_peers()) {
    std::vector<std::string> msgs;
    for (const auto& o : out)
      if (o.session.empty() || o.session == p->session) msgs.push_back(o.text);
    if (!msgs.empty()) send_messages(*p, msgs);
  }
}

void DxtradeSim::Impl::socket_opened(std::shared_ptr<Peer> p) {
  peers.push_back(p);
  {
    std::lock_guard lk(count_mu);
    ++socket_count;
  }
  count_cv.notify_all();
  if (silent) {
    p->freeze();
    frozen.push_back(std::move(p));
    return;
  }
  // Atmosphere's opening frame: tracking id, heartbeat interval and padding.
  std::string uuid = new_tracking_id(tracking_rng);
  p->send(sized(uuid + "|60000|X|"));
  send_messages(*p, market.opening_messages(p->session));
}

void DxtradeSim::Impl::set_silent(bool on) {
  silent = on;
  if (on) {
    for (auto& p : live_peers()) {
      p->freeze();
      frozen.push_back(std::move(p));
    }
    return;
  }
  // The connections that went silent are dead to their clients: reset them.
  for (auto& p : frozen) p->close(true);
  frozen.clear();
}

void DxtradeSim::Impl::socket_closed() {
  {
    std::lock_guard lk(count_mu);
    --socket_count;
  }
  count_cv.notify_all();
}

void DxtradeSim::Impl::dispatch_after(Outbox out, int delay_ms) {
  auto timer = std::make_shared<net::steady_timer>(*io);
  timer->expires_after(std::chrono::milliseconds(delay_ms));
  auto held = std::make_shared<Outbox>(std::move(out));
  timer->async_wait([this, timer, held](beast::error_code ec) {
    if (!ec) dispatch(*held);
  });
}

std::optional<FailRule> DxtradeSim::Impl::take_failure(const std::string& path) {
  std::lock_guard lk(rec_mu);
  auto now = std::chrono::steady_clock::now();
  for (auto it = failures.begin(); it != failures.end();) {
    if (it->until && now >= *it->until) {
      it = failures.erase(it);
      continue;
    }
    if (!path_matches(it->path, path)) {
      ++it;
      continue;
    }
    FailRule r = *it;
    if (it->times > 0 && --it->times == 0) failures.erase(it);
    return r;
  }
  return std::nullopt;
}

std::optional<AfterRule> DxtradeSim::Impl::take_after_fault(const std::string& path) {
  std::lock_guard lk(rec_mu);
  for (auto it = after_faults.begin(); it != after_faults.end(); ++it) {
    if (!path_matches(it->path, path)) continue;
    AfterRule r = *it;
    if (it->times > 0 && --it->times == 0) after_faults.erase(it);
    return r;
  }
  return std::nullopt;
}

DxtradeSim::Impl::Answer DxtradeSim::Impl::handle(const http::request<http::string_body>& req,
                                                  bool record) {
  HttpIn in = to_http_in(req);
  if (in.path.rfind("/__sim/", 0) == 0) {
    if (auto a = control(in)) return *a;
    Answer a;
    a.out.status = 404;
    a.out.body = R"({"message":"unknown control endpoint"})";
    return a;
  }
  if (record) {
    std::lock_guard lk(rec_mu);
    records.push_back(RecordedRequest{in.method, in.path, in.query, in.headers, in.body});
  }
  if (opts.verbose)
    std::cerr << "[dxtrade-sim] " + in.method + " " + in.path + (in.query.empty() ? "" : "?") +
                     in.query + "\n";
  Answer a;
  if (auto rule = take_failure(in.path)) {
    if (rule->status == 0) {
      a.drop = true;
      return a;
    }
    a.out.status = rule->status;
    a.out.body = rule->body;
    a.out.content_type = rule->content_type;
    a.out.headers = rule->headers;
    if (!rule->redirect_to.empty())
      a.out.headers.emplace_back(
          "Location", rule->redirect_to + in.path + (in.query.empty() ? "" : "?" + in.query));
    return a;
  }
  if (in.path == kSocketPath) {
    if (websocket::is_upgrade(req)) {
      a.out.status = 101;  // go ahead
      return a;
    }
    a.out.status = 400;
    a.out.body = R"({"message":"WebSocket upgrade expected"})";
    return a;
  }
  if (int slow = market.pace(in).act_ms; slow > 0) {
    a.act_after_ms = slow;
    return a;
  }
  return act(req, in);
}

DxtradeSim::Impl::Answer DxtradeSim::Impl::act(const http::request<http::string_body>& req,
                                               const HttpIn& in) {
  Answer a;
  int confirm_ms = market.pace(in).confirm_ms;
  Outbox out;
  a.out = market.handle_http(in, out);
  if (confirm_ms > 0)
    dispatch_after(std::move(out), confirm_ms);
  else
    dispatch(out);
  a.after = take_after_fault(in.path);
  if (!opts.compress.empty() && in.path.rfind("/api/", 0) == 0 && !a.out.body.empty() &&
      accepts_coding(std::string(req[http::field::accept_encoding]), opts.compress)) {
    if (auto z = encode_body(opts.compress, a.out.body)) {
      a.out.body = std::move(*z);
      a.out.content_encoding = opts.compress;
    }
  }
  return a;
}

std::optional<DxtradeSim::Impl::Answer> DxtradeSim::Impl::control(const HttpIn& in) {
  Answer a;
  auto ok = [&](const Json& body) {
    a.out.body = body.dump();
    return a;
  };
  auto bad = [&](const std::string& msg) {
    a.out.status = 400;
    a.out.body = Json{{"message", msg}}.dump();
    return a;
  };
  Json body = Json::parse(in.body.empty() ? "{}" : in.body, nullptr, false);
  const std::string& p = in.path;
  if (p == "/__sim/requests") {
    std::lock_guard lk(rec_mu);
    return ok(records_json(records));
  }
  if (p == "/__sim/ws-messages") {
    std::lock_guard lk(rec_mu);
    return ok(Json(ws_records));
  }
  if (p == "/__sim/state") {
    Json s = market.state();
    s["websocketCount"] = socket_count.load();
    return ok(s);
  }
  if (p == "/__sim/ws-pongs") {
    std::lock_guard lk(rec_mu);
    return ok(Json(pong_records));
  }
  if (p == "/__sim/ws-pings") {
    std::lock_guard lk(rec_mu);
    return ok(Json(ping_records));
  }
  if (p == "/__sim/silent") {
    set_silent(!body.is_object() || body.value("silent", true));
    return ok(Json{{"ok", true}, {"silent", silent}});
  }
  if (p == "/__sim/reset") {
    std::lock_guard lk(rec_mu);
    records.clear();
    ws_records.clear();
    pong_records.clear();
    ping_records.clear();
    failures.clear();
    after_faults.clear();
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/clear-failures") {
    std::lock_guard lk(rec_mu);
    failures.clear();
    after_faults.clear();
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/push-raw") {
    for (auto& peer : live_peers()) peer->send(in.body);
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/drop-sockets") {
    bool abrupt = in.query.find("abrupt=true") != std::string::npos ||
                  (body.is_object() && body.value("abrupt", false));
    for (auto& peer : live_peers()) peer->close(abrupt);
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/step") {
    int n = body.is_object() && body["steps"].is_number_integer() ? body["steps"].get<int>() : 1;
    for (int i = 0; i < n; ++i) {
      Outbox out;
      market.step(out);
      dispatch(out);
    }
    return ok(Json{{"ok", true}});
  }
  if (body.is_discarded() || !body.is_object()) return bad("expected a JSON object");
  if (p == "/__sim/fail") {
    if (!body["path"].is_string() || !body["status"].is_number_integer())
      return bad("fail needs path and status");
    FailRule r;
    r.path = body["path"].get<std::string>();
    r.status = body["status"].get<int>();
    r.body = body["body"].is_string() ? body["body"].get<std::string>()
                                      : (body.contains("body") ? body["body"].dump() : "");
    r.content_type = body.value("content_type", std::string("application/json"));
    r.times = body.value("times", -1);
    if (body.contains("headers")) {
      if (!body["headers"].is_object()) return bad("headers must be an object of texts");
      for (auto& [name, value] : body["headers"].items()) {
        if (!value.is_string()) return bad("headers must be an object of texts");
        r.headers.emplace_back(name, value.get<std::string>());
      }
    }
    std::lock_guard lk(rec_mu);
    failures.push_back(r);
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/fault-after") {
    static const std::map<std::string, AfterFault> kinds = {{"delay", AfterFault::Delay},
                                                            {"drop", AfterFault::Drop},
                                                            {"broken-body", AfterFault::BrokenBody},
                                                            {"status", AfterFault::Status}};
    auto kind =
        body["fault"].is_string() ? kinds.find(body["fault"].get<std::string>()) : kinds.end();
    if (!body["path"].is_string() || kind == kinds.end())
      return bad("fault-after needs path and fault (delay, drop, broken-body or status)");
    AfterRule r{body["path"].get<std::string>(), kind->second, body.value("delay_ms", 0),
                body.value("times", 1)};
    if (kind->second == AfterFault::Status) {
      r.status = body["status"].is_number_integer() ? body["status"].get<int>() : 502;
      if (r.status < 400 || r.status > 599) return bad("status must be between 400 and 599");
      if (body["body"].is_string()) r.body = body["body"].get<std::string>();
    }
    std::lock_guard lk(rec_mu);
    after_faults.push_back(r);
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/rate-limit") {
    std::optional<std::string> retry_after;
    if (body["retry_after"].is_number_integer())
      retry_after = std::to_string(body["retry_after"].get<int64_t>());
    else if (body["retry_after"].is_string())
      retry_after = body["retry_after"].get<std::string>();
    std::optional<std::chrono::milliseconds> for_time;
    if (body["for_ms"].is_number_integer())
      for_time = std::chrono::milliseconds(body["for_ms"].get<int64_t>());
    FailRule r = rate_limit_rule(body.value("path", std::string("/api/orders/single")),
                                 std::move(retry_after), body.value("times", 1), for_time);
    std::lock_guard lk(rec_mu);
    failures.push_back(std::move(r));
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/redirect") {
    if (!body["path"].is_string() || !body["to"].is_string())
      return bad("redirect needs path and to");
    int status = body.value("status", 302);
    if (status < 300 || status > 399) return bad("status must be between 300 and 399");
    FailRule r = redirect_rule(body["path"].get<std::string>(), body["to"].get<std::string>(),
                               status, body.value("times", -1));
    std::lock_guard lk(rec_mu);
    failures.push_back(std::move(r));
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/switch-mode") {
    static const std::map<std::string, SwitchMode> modes = {
        {"normal", SwitchMode::Normal},
        {"refuse", SwitchMode::Refuse},
        {"unconfirmed", SwitchMode::Unconfirmed},
        {"slow", SwitchMode::Slow},
        {"late-confirmation", SwitchMode::LateConfirmation}};
    auto mode =
        body["mode"].is_string() ? modes.find(body["mode"].get<std::string>()) : modes.end();
    if (!body["account"].is_string() || mode == modes.end())
      return bad(
          "switch-mode needs account and mode (normal, refuse, unconfirmed, slow or "
          "late-confirmation)");
    bool paced = mode->second == SwitchMode::Slow || mode->second == SwitchMode::LateConfirmation;
    int64_t delay_ms =
        body["delay_ms"].is_number_integer() ? body["delay_ms"].get<int64_t>() : int64_t{0};
    if (paced && (delay_ms <= 0 || delay_ms > 600000))
      return bad("slow and late-confirmation need delay_ms between 1 and 600000");
    market.set_switch_mode(body["account"].get<std::string>(), mode->second,
                           body.value("message", std::string()), static_cast<int>(delay_ms));
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/push") {
    if (!body["type"].is_string()) return bad("push needs type");
    Json acct = nullptr;
    if (body.contains("accountId")) acct = body["accountId"];
    Outbox out{{"", Market::envelope(body["type"].get<std::string>(), acct, body["body"])}};
    dispatch(out);
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/market-data") {
    // {depth_interval_ms, print_interval_ms, burst_interval_ms}: those given are set.
    auto rate = [&](const char* key) {
      return body[key].is_number_integer() ? body[key].get<int>() : -1;
    };
    market.set_market_data_rates(rate("depth_interval_ms"), rate("print_interval_ms"),
                                 rate("burst_interval_ms"));
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/prints") {
    if (!body["symbol"].is_string() || !body["count"].is_number_integer())
      return bad("prints needs symbol and count");
    Outbox out;
    bool done = market.print_burst(body["symbol"].get<std::string>(), body["count"].get<int>(),
                                   body.value("sweep", false), out);
    dispatch(out);
    if (!done) return bad("unknown symbol or a count outside 1..50");
    return ok(Json{{"ok", true}});
  }
  if (p == "/__sim/set-price") {
    if (!body["symbol"].is_string() || !body["bid"].is_number() || !body["ask"].is_number())
      return bad("set-price needs symbol, bid and ask");
    Outbox out;
    bool done = market.set_price(body["symbol"].get<std::string>(), body["bid"].get<double>(),
                                 body["ask"].get<double>(), out);
    dispatch(out);
    if (!done) return bad("unknown symbol or bad prices");
    return ok(Json{{"ok", true}});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

DxtradeSim::DxtradeSim(DxSimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DxtradeSim::~DxtradeSim() {
  stop();
}

uint16_t DxtradeSim::port() const {
  return impl_->bound_port;
}

std::string DxtradeSim::base_url() const {
  return std::string(impl_->ssl_ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->bound_port);
}

void DxtradeSim::start() {
  Impl& m = *impl_;
  if (m.running) return;
  if (m.opts.tls_cert_file && m.opts.tls_key_file) {
    m.ssl_ctx.emplace(ssl::context::tls_server);
    m.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3);
    m.ssl_ctx->use_certificate_chain_file(*m.opts.tls_cert_file);
    m.ssl_ctx->use_private_key_file(*m.opts.tls_key_file, ssl::context::pem);
  }
  m.io = std::make_unique<net::io_context>(1);
  m.acceptor = std::make_unique<tcp::acceptor>(*m.io);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), m.opts.port);
  m.acceptor->open(ep.protocol());
  m.acceptor->set_option(net::socket_base::reuse_address(true));
  m.acceptor->bind(ep);
  m.acceptor->listen();
  m.bound_port = m.acceptor->local_endpoint().port();
  m.tick_timer = std::make_unique<net::steady_timer>(*m.io);
  m.ping_timer = std::make_unique<net::steady_timer>(*m.io);
  m.accept();
  m.schedule_tick();
  m.schedule_ping();
  m.running = true;
  m.thread = std::thread([&m] { m.io->run(); });
}

void DxtradeSim::stop() {
  Impl& m = *impl_;
  if (!m.running) return;
  net::post(*m.io, [&m] {
    beast::error_code ec;
    m.acceptor->close(ec);
    m.tick_timer->cancel();
    m.ping_timer->cancel();
    for (auto& p : m.live_peers()) p->close(true);
    m.io->stop();
  });
  m.thread.join();
  m.running = false;
  m.frozen.clear();
  m.acceptor.reset();
  m.tick_timer.reset();
  m.ping_timer.reset();
  m.peers.clear();
  m.io.reset();  // destroys what is left of the connections
}

std::vector<RecordedRequest> DxtradeSim::requests() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->records;
}

std::vector<std::string> DxtradeSim::ws_messages() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->ws_records;
}

std::vector<std::string> DxtradeSim::ws_pongs() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->pong_records;
}

std::vector<std::string> DxtradeSim::ws_pings() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->ping_records;
}

void DxtradeSim::set_silent(bool silent) {
  impl_->on_io([&] { impl_->set_silent(silent); });
}

void DxtradeSim::clear_records() {
  std::lock_guard lk(impl_->rec_mu);
  impl_->records.clear();
  impl_->ws_records.clear();
  impl_->pong_records.clear();
  impl_->ping_records.clear();
}

void DxtradeSim::fail(const std::string& path, int status, std::string body,
                      std::string content_type, int times,
                      std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(
      FailRule{path, status, std::move(body), std::move(content_type), times, std::move(headers)});
}

void DxtradeSim::rate_limit(const std::string& path, std::optional<std::string> retry_after,
                            int times, std::optional<std::chrono::milliseconds> for_time) {
  FailRule r = rate_limit_rule(path, std::move(retry_after), times, for_time);
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(std::move(r));
}

void DxtradeSim::redirect(const std::string& path, std::string to, int status, int times) {
  FailRule r = redirect_rule(path, std::move(to), status, times);
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(std::move(r));
}

void DxtradeSim::clear_failures() {
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.clear();
  impl_->after_faults.clear();
}

void DxtradeSim::fault_after(const std::string& path, AfterFault fault, int delay_ms, int times,
                             int status) {
  std::lock_guard lk(impl_->rec_mu);
  AfterRule rule{path, fault, delay_ms, times};
  rule.status = status;
  impl_->after_faults.push_back(rule);
}

void DxtradeSim::push(const std::string& type, const Json& body,
                      std::optional<std::string> account_id) {
  Json acct = account_id ? Json(*account_id) : Json(nullptr);
  std::string text = Market::envelope(type, acct, body);
  impl_->on_io([&] { impl_->dispatch(Outbox{{"", text}}); });
}

void DxtradeSim::push_raw(const std::string& frame_text) {
  impl_->on_io([&] {
    for (auto& p : impl_->live_peers()) p->send(frame_text);
  });
}

void DxtradeSim::drop_sockets(bool abrupt) {
  impl_->on_io([&] {
    for (auto& p : impl_->live_peers()) p->close(abrupt);
  });
}

int DxtradeSim::websocket_count() const {
  return impl_->socket_count.load();
}

bool DxtradeSim::wait_websocket_count(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->count_mu);
  return impl_->count_cv.wait_for(lk, timeout, [&] { return impl_->socket_count.load() == n; });
}

void DxtradeSim::step_market(int steps) {
  impl_->on_io([&] {
    for (int i = 0; i < steps; ++i) {
      Outbox out;
      impl_->market.step(out);
      impl_->dispatch(out);
    }
  });
}

bool DxtradeSim::set_price(const std::string& symbol, double bid, double ask) {
  return impl_->on_io([&] {
    Outbox out;
    bool ok = impl_->market.set_price(symbol, bid, ask, out);
    impl_->dispatch(out);
    return ok;
  });
}

void DxtradeSim::set_market_data_rates(int depth_interval_ms, int print_interval_ms,
                                       int burst_interval_ms) {
  impl_->market.set_market_data_rates(depth_interval_ms, print_interval_ms, burst_interval_ms);
}

bool DxtradeSim::print_burst(const std::string& symbol, int count, bool sweep) {
  return impl_->on_io([&] {
    Outbox out;
    bool ok = impl_->market.print_burst(symbol, count, sweep, out);
    impl_->dispatch(out);
    return ok;
  });
}

void DxtradeSim::set_switch_mode(const std::string& account, SwitchMode mode, std::string message,
                                 int delay_ms) {
  impl_->market.set_switch_mode(account, mode, std::move(message), delay_ms);
}

Json DxtradeSim::state() const {
  Json s = impl_->market.state();
  s["websocketCount"] = impl_->socket_count.load();
  return s;
}

}  // namespace quillon::sim
