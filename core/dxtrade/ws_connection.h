// WsConnection: one open DXtrade WebSocket (plain or TLS), and how to open it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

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

}  // namespace quillon::dxtrade
