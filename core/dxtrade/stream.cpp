#include "core/dxtrade/stream.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/dxtrade/atmosphere.h"
#include "core/owned_thread.h"

namespace quillon::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// What the stream thread keeps between reads.
class StreamLoop {
 public:
  StreamLoop(std::unique_ptr<WsConnection> socket, EventSender tx, SessionRefresher refresher,
             StreamTiming timing, std::shared_ptr<SessionAccount> account,
             std::shared_ptr<UnknownOutcomes> unknown, std::shared_ptr<OrderRows> rows)
      : socket_(std::move(socket)),
        tx_(std::move(tx)),
        refresher_(std::move(refresher)),
        timing_(timing),
        account_(std::move(account)),
        unknown_(std::move(unknown)),
        rows_(std::move(rows)) {}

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
    return on_frame(f) && keep_alive();
  }

  // What one read brought; false when the stream is over.
  bool on_frame(const WsFrame& f) {
    switch (f.kind) {
      case WsFrame::Kind::Timeout:
        return heartbeat_if_due();
      case WsFrame::Kind::Text:
        return forward_messages(f.data);
      case WsFrame::Kind::Ping:
        if (Status s = socket_->send_pong(f.data); !s)
          return lost("could not answer a ping: " + s.error().text());
        return true;
      case WsFrame::Kind::Close:
        log_line("[ws] Server sent Close frame \xE2\x80\x94 stream ending");
        return lost("the server closed the connection");
      case WsFrame::Kind::Error:
        log_line(fmt::format("[ws] Stream error (closing): {}", f.data));
        return lost("the connection failed: " + f.data);
      default:
        return true;
    }
  }

  bool heartbeat_if_due() {
    if (Clock::now() - last_heartbeat_ < timing_.heartbeat) return true;
    last_heartbeat_ = Clock::now();
    return tx_.send(event::Heartbeat{});
  }

  // Every message of a text frame, as broker events in order.
  bool forward_messages(const std::string& text) {
    AtmosphereFrame parsed = parse_atmosphere_frame(text);
    for (DxTradeMessage& m : parsed.messages) {
      if (account_) account_->observe(m);
      if (unknown_) unknown_->observe(m);
      if (rows_) rows_->observe(m);
      for (BrokerEvent& ev : into_broker_events(std::move(m)))
        if (!tx_.send(std::move(ev))) return false;
    }
    return true;
  }

  // Liveness, keep-alive and the session refresh, after every read.
  bool keep_alive() {
    auto now = Clock::now();
    return server_heard(now) && ping_if_silent(now) && keepalive_if_due(now) && refresh_if_due(now);
  }

  bool server_heard(Clock::time_point now) {
    if (now - heard_at() < timing_.idle_bound) return true;
    std::string reason = silence_reason(timing_.idle_bound);
    log_line(fmt::format("[ws] {}: connection lost", reason));
    return lost(reason);
  }

  bool ping_if_silent(Clock::time_point now) {
    if (now - heard_at() < timing_.ping_after || now - last_ping_ < timing_.ping_after) return true;
    last_ping_ = now;
    if (Status s = socket_->send_ping(fmt::format("quillon-{}", ++pings_)); !s)
      return lost("could not send a ping: " + s.error().text());
    return true;
  }

  bool keepalive_if_due(Clock::time_point now) {
    if (now - last_keepalive_ < timing_.keepalive) return true;
    last_keepalive_ = now;
    if (Status s = socket_->send_text("X"); !s) {
      log_line(fmt::format("[ws] keepalive send FAILED: {}", s.error().text()));
      return lost("could not send a keep-alive: " + s.error().text());
    }
    return true;
  }

  bool refresh_if_due(Clock::time_point now) {
    if (now - last_refresh_ < timing_.refresh_interval) return true;
    refresher_.refresh();
    last_refresh_ = Clock::now();
    return true;
  }

  // Waits no longer than the next thing due: a heartbeat, a ping, the idle bound.
  std::chrono::nanoseconds read_timeout() const {
    auto now = Clock::now();
    auto last = heard_at();
    auto next = std::min({last_heartbeat_ + timing_.heartbeat, last + timing_.idle_bound,
                          std::max(last, last_ping_) + timing_.ping_after});
    return std::clamp<std::chrono::nanoseconds>(next - now, std::chrono::milliseconds(1),
                                                timing_.heartbeat);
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
  std::shared_ptr<UnknownOutcomes> unknown_;
  std::shared_ptr<OrderRows> rows_;
  Clock::time_point started_, last_keepalive_, last_heartbeat_, last_ping_, last_refresh_;
  uint64_t pings_ = 0;
  bool dead_ = false;  // the connection is gone: no closing handshake
};

}  // namespace

std::string silence_reason(Millis idle_bound) {
  return fmt::format("no data from the server for {:g} s",
                     std::chrono::duration<double>(idle_bound).count());
}

void apply_message(AppState& state, DxTradeMessage message) {
  for (BrokerEvent& ev : into_broker_events(std::move(message))) state.apply(std::move(ev));
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<WsConnection> socket, SessionRefresher refresher,
                                 StreamTiming timing, std::shared_ptr<SessionAccount> account,
                                 std::shared_ptr<UnknownOutcomes> unknown_outcomes,
                                 std::shared_ptr<OrderRows> order_rows)
    : socket_(std::move(socket)),
      refresher_(std::move(refresher)),
      timing_(timing),
      account_(std::move(account)),
      unknown_(std::move(unknown_outcomes)),
      rows_(std::move(order_rows)) {}

Result<StreamStart> DxTradeStreamer::start() {
  if (!socket_) return Error::websocket("the stream was already started");
  socket_->set_read_timeout(timing_.heartbeat);
  auto [tx, rx] = EventChannel::make();
  StreamStart started{std::move(rx), {}};
  auto reader = OwnedThread::start(
      "stream", [socket = std::move(socket_), tx = std::move(tx), refresher = refresher_,
                 timing = timing_, account = account_, unknown = unknown_, rows = rows_]() mutable {
        StreamLoop(std::move(socket), std::move(tx), std::move(refresher), timing,
                   std::move(account), std::move(unknown), std::move(rows))
            .run();
      });
  if (!reader)
    return Error::websocket(
        fmt::format("could not start the stream thread: {}", reader.error().text()));
  started.reader = std::move(reader).value();
  return started;
}

}  // namespace quillon::dxtrade
