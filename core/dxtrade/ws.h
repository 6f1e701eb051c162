// The DXtrade push channel: WebSocket connection, Atmosphere frame cutting, the opening
// handshake with its initial read, and the stream thread (DxTradeStreamer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker.h"
#include "core/connect.h"
#include "core/dxtrade/account.h"
#include "core/dxtrade/auth.h"
#include "core/dxtrade/types.h"
#include "core/error.h"
#include "core/state.h"

namespace quillon::dxtrade {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// What one read of the socket produced.
struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, Timeout, Error };
  Kind kind = Kind::Timeout;
  std::string data;  // text/binary payload, ping/pong payload, close reason or error text
};

// An open WebSocket (plain or TLS). A read that times out leaves the read pending, so
// the next read continues it and a time-out never cuts a frame in two. Used by one
// thread at a time; the connection owns its own I/O context.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Waits at most the read time-out for the next message.
  virtual WsFrame read() = 0;
  virtual void set_read_timeout(std::chrono::nanoseconds timeout) = 0;
  virtual Status send_text(const std::string& text) = 0;
  virtual Status send_ping(const std::string& payload) = 0;
  virtual Status send_pong(const std::string& payload) = 0;
  // The liveness clock: when the last byte from the server arrived (any frame, a pong
  // or part of a message still coming in).
  virtual SteadyTime last_byte() const = 0;
  // Sends a close frame without status code (once) and shuts the connection; errors
  // are ignored.
  virtual void close() = 0;
  // Drops the connection at once, without the closing handshake a dead peer would never
  // finish.
  virtual void abort() = 0;
};

// Sets a socket's read time-out.
void set_read_timeout(WsConnection& socket, uint64_t seconds, uint32_t nanoseconds);

// The Atmosphere connector URL for a base URL (https -> wss, http -> ws).
std::string ws_url(const std::string& base_url);

// Opens the socket: resolve, TCP (each address in turn, no Nagle), TLS for wss
// (verified, SNI), then the WebSocket upgrade with the browser's Cookie and Origin.
Result<std::unique_ptr<WsConnection>> open_ws(const std::string& base_url,
                                              const std::string& cookie_header,
                                              Millis connect_timeout = Millis(30000));

// A frame cut into messages, and the tracking id it carried (if any).
struct AtmosphereFrame {
  std::optional<std::string> tracking_id;
  std::vector<DxTradeMessage> messages;
};

// Cuts one text frame. Messages are "length|message" pieces, several may share a frame;
// a JSON message ends where its JSON value ends. The first 36-character id made of
// hexadecimal digits and "-" is the tracking id. Pieces that are not envelopes are
// dropped. Never fails.
AtmosphereFrame parse_atmosphere_frame(std::string_view text);

// Applies the broker events of one message to a state store, in order.
void apply_message(AppState& state, DxTradeMessage message);

struct HandshakeTiming {
  Millis initial_wait{12000};    // the initial read phase ends after this ...
  Millis accounts_grace{3000};   // ... or this long after the first ACCOUNTS message
  Millis read_timeout{15000};    // the socket's read time-out during and after
  Millis connect_timeout{30000};
};

struct HandshakeResult {
  AppState state;
  std::string tracking_id;  // empty when the server sent none
  std::unique_ptr<WsConnection> socket;
};

// Opens the socket and reads the first messages into a fresh state store.
// With `cancel`, the initial read checks it often and ends with Error::cancelled(),
// the socket dropped, once it is set.
Result<HandshakeResult> handshake(const std::string& base_url, const std::string& cookie_header,
                                  const HandshakeTiming& timing = {}, const CancelToken* cancel = nullptr);

// {"body":{"settings":{key:value}},"type":"SAVE_USER_SETTINGS"}.
std::string user_setting_message(const std::string& key, const std::string& value);
Status send_user_setting(WsConnection& socket, const std::string& key, const std::string& value);

// Keeps the HTTP session alive from the stream thread.
struct SessionRefresher {
  std::string base_url;
  std::string csrf_token;
  std::string tracking_id;
  std::shared_ptr<CookieCell> cookies;
  Millis request_timeout{10000};

  // GET /api/users/settings with the session cookies; merges the cookies it returns.
  void refresh() const;
};

struct StreamTiming {
  Millis heartbeat{5000};         // read time-out; each one yields a Heartbeat event
  Millis keepalive{15000};        // "X" after this long without one
  Millis refresh_interval{120000};
  Millis first_refresh{105000};   // the first refresh comes this long after start
  Millis refresh_request_timeout{10000};
  // The server is taken as gone after this long without a byte from it (configured as
  // broker.liveness_timeout_secs).
  Millis idle_bound{20000};
  Millis ping_after{5000};        // a ping when the server has been silent this long, and again each time
};

// The event that ends a stream whose server fell silent: "no data from the server for 20 s".
std::string silence_reason(Millis idle_bound);

// Starts the stream thread over the connected socket. The thread ends when the
// receiver is gone, or - after sending event::ConnectionLost with the reason - when the
// server closes the socket, the connection fails, or the server stays silent past the
// idle bound although pinged.
class DxTradeStreamer : public BrokerStreamer {
 public:
  // `account`, when given, learns from every message (switch confirmations, routes).
  DxTradeStreamer(std::unique_ptr<WsConnection> socket, SessionRefresher refresher,
                  StreamTiming timing = {}, std::shared_ptr<SessionAccount> account = nullptr);
  Result<StreamStart> start() override;

 private:
  std::unique_ptr<WsConnection> socket_;
  SessionRefresher refresher_;
  StreamTiming timing_;
  std::shared_ptr<SessionAccount> account_;
};

}  // namespace quillon::dxtrade
