// The DXtrade push channel: the opening handshake with its initial read, and the user
// settings written over the socket. The connection, the frame cutting, the stream
// thread and the session refresher have their own headers, included here.
#pragma once

#include <memory>
#include <string>

#include "core/connect.h"
#include "core/dxtrade/atmosphere.h"
#include "core/dxtrade/session_refresher.h"
#include "core/dxtrade/stream.h"
#include "core/dxtrade/ws_connection.h"
#include "core/error.h"
#include "core/state.h"

namespace quillon::dxtrade {

struct HandshakeTiming {
  Millis initial_wait{12000};   // the initial read phase ends after this ...
  Millis accounts_grace{3000};  // ... or this long after the first ACCOUNTS message
  Millis read_timeout{15000};   // the socket's read time-out during and after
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
                                  const HandshakeTiming& timing = {},
                                  const CancelToken* cancel = nullptr);

// {"body":{"settings":{key:value}},"type":"SAVE_USER_SETTINGS"}.
std::string user_setting_message(const std::string& key, const std::string& value);
Status send_user_setting(WsConnection& socket, const std::string& key, const std::string& value);

}  // namespace quillon::dxtrade
