// The simulator's sockets: an HTTP session per connection (TLS when configured), and
// the Atmosphere WebSocket it may upgrade to. All of it runs on the io thread.
#include <deque>

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server_impl.h"

namespace quillon::sim {

namespace websocket = beast::websocket;

using detail::kSocketPath;
using detail::to_http_in;

namespace {

// A WebSocket session over either plain TCP or a TLS stream, kept alive by the shared_ptr copies
// held in its pending handlers. Outgoing frames queue and are written one at a time. close and
// freeze change what happens to that queue and to the socket. Impl learns of the socket once the
// accept succeeds and again when the session is destroyed.
template <class Stream>
class WsSession : public Peer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, DxtradeSim::Impl& impl) : ws_(std::move(stream)), impl_(impl) {}
  // opened_ is set only in on_accept, so a session whose handshake failed never reports a close
  // that was not matched by socket_opened.
  ~WsSession() override {
    if (opened_) impl_.socket_closed();
  }

  void run(http::request<http::string_body> req) {
    // This clears the 120-second expiry left on the stream from HTTP reading. The WebSocket
    // timeouts take over: 30 s to finish the handshake, no idle limit, and no automatic pings, so
    // the only pings sent are those from ping().
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dxtrade-sim"); }));
    // Messages up to 16 MiB are read. A larger one ends the read with an error, which marks the
    // session closing.
    ws_.read_message_max(16 * 1024 * 1024);
    // Every ping and pong payload that the reads receive is appended to Impl's records while
    // holding rec_mu.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lk(impl_.rec_mu);
      if (kind == websocket::frame_type::pong) impl_.pong_records.emplace_back(payload);
      if (kind == websocket::frame_type::ping) impl_.ping_records.emplace_back(payload);
    });
    // The session must already be owned by a shared_ptr, as upgrade does with make_shared. The
    // handler's copy keeps it alive through the handshake.
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) { self->on_accept(ec); });
  }

  // Frames are dropped once the session is closing or frozen. Otherwise writing starts only when
  // none is under way, so at most one async_write is ever pending.
  void send(std::string frame) override {
    if (closing_ || frozen_) return;
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  // A repeated graceful close is ignored, but a close while frozen still goes on to the reset.
  // With linger 0 the close sends a reset and no close frame. A graceful close waits for
  // write_next to empty the queue, since send accepts nothing more once closing_ is set.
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

  // Only one ping is in flight at a time; a ping asked for while another is pending is dropped,
  // not queued.
  void ping(const std::string& payload) override {
    if (closing_ || pinging_ || frozen_) return;
    pinging_ = true;
    auto self = this->shared_from_this();
    ws_.async_ping(websocket::ping_data(payload.c_str()),
                   [self](beast::error_code) { self->pinging_ = false; });
  }

 private:
  // On a failed handshake no handler holds self any more, so the session is destroyed with opened_
  // still false. Reading is skipped if freeze came during the handshake.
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

  // Any read error, including the cancel from freeze, stops reading and marks the session closing.
  // With no read pending, the session ends once its writes and ping complete.
  void on_read(beast::error_code ec) {
    if (ec) {
      closing_ = true;
      return;
    }
    // Binary messages are read and discarded. A text "X" is echoed before the market sees it when
    // echo_keepalive is set. Replies the market gathers into out go out through dispatch, using
    // the session that upgrade assigned before run.
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buf_.data());
      impl_.record_ws(text);
      if (text == "X" && impl_.opts.echo_keepalive) send("X");
      Outbox out;
      impl_.market.on_socket_text(session, text, out);
      impl_.dispatch(out);
    }
    // Emptying the buffer keeps the next message from being appended to this one.
    buf_.consume(buf_.size());
    read_next();
  }

  // Each message is sent as text, starting from the front of the queue, and the completion handler
  // loops back here. When the queue is empty, writing stops; if a graceful close was requested
  // meanwhile, it starts now, so no queued frame is cut off.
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
      // The front is popped only if it is still there. On an error the rest of the queue is
      // discarded and the session counts as closing.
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

  // close_started_ makes the close handshake begin only once. Frames not yet written are
  // discarded.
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

// Serves one accepted connection, reading requests one after another while keep-alive holds. Impl
// decides each answer; the session then writes it, delays it, breaks it, drops the connection, or
// hands the stream over to a WsSession.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, DxtradeSim::Impl& impl) : stream_(std::move(stream)), impl_(impl) {}

  void run() {
    // Over TLS the handshake must finish within 30 s before the first request is read. If it
    // fails, nothing holds self and the session is destroyed.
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
    // Each request gets a fresh parser, since a Beast parser parses a single message. buf_
    // persists, so bytes read past one request begin the next. Each request may take 120 s to
    // arrive and may carry a body of up to 16 MiB.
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
    // The query string is ignored when matching the socket path. An upgrade request for any other
    // path is answered as plain HTTP.
    bool socket_path = target.substr(0, target.find('?')) == kSocketPath;
    if (websocket::is_upgrade(req) && socket_path) return upgrade(std::move(req));
    auto answer = impl_.handle(req, true);
    if (answer.act_after_ms > 0) return act_later(std::move(req), answer.act_after_ms);
    send_answer(std::move(req), std::move(answer));
  }

  void send_answer(http::request<http::string_body> req, DxtradeSim::Impl::Answer answer) {
    // A drop resets the connection without an answer. Otherwise the answer is sent normally,
    // keeping the connection alive if the client asked for that.
    if (answer.drop) return drop();
    if (answer.after) return answer_with_fault(std::move(req), std::move(answer));
    respond(req, answer.out, req.keep_alive());
  }

  // A slow server: the request is served only after the delay, as if it had just come.
  void act_later(http::request<http::string_body> req, int delay_ms) {
    // The timer and the request live in shared_ptrs captured by the handler, so both outlive this
    // call. After the wait, impl_.act builds the answer, which goes through send_answer and so may
    // still drop or fault.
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
        // The status line claims 4096 bytes of body but only the start of a JSON object follows;
        // then the send side is shut down. The response is written raw because a Beast response
        // would set a matching length.
        auto raw = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nServer: dxtrade-sim\r\nContent-Type: application/json\r\n"
            "Content-Length: 4096\r\nConnection: close\r\n\r\n{\"orderId\":");
        auto self = this->shared_from_this();
        net::async_write(stream_, net::buffer(*raw),
                         [self, raw](beast::error_code, size_t) { self->finish(); });
        return;
      }
      case DxtradeSim::AfterFault::Delay: {
        // The normal answer is sent unchanged after delay_ms, keeping the connection alive as the
        // request asked.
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

  // Without a session for the request's cookie, the answer is a 403 and the connection is not kept
  // alive. On success the stream moves into the WsSession, and this HttpSession ends when its last
  // handler reference goes.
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

  // The response uses the request's HTTP version, and prepare_payload sets its length from the
  // body. It lives in a shared_ptr held by the write handler until written. After the write,
  // keep-alive reads the next request; otherwise the send side is shut.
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

  // Closing with linger 0 makes the peer see a connection reset rather than an orderly end.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().set_option(net::socket_base::linger(true, 0), ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  // Only the sending half is shut down. The socket closes when the stream is destroyed along with
  // the session.
  void finish() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  DxtradeSim::Impl& impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Each accepted socket gets Nagle's algorithm turned off. It is then wrapped in TLS when ssl_ctx
// is set, or served as plain TCP. The handler re-arms accept after each connection, so only an
// accept error, such as the acceptor closing, ends the loop.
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

}  // namespace quillon::sim
