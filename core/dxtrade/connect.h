// connect: logs in to a DXtrade server, opens the push channel, settles the account and
// its default stock route, and returns the session.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/broker.h"
#include "core/config.h"
#include "core/connect.h"
#include "core/dxtrade/handle.h"
#include "core/dxtrade/ws.h"

namespace quillon::dxtrade {

// The waits of the connect sequence (defaults are the production values) and an
// optional credentials override.
struct ConnectOptions {
  Millis http_timeout{30000};  // whole REST request
  Millis http_connect_timeout{30000};
  HandshakeTiming handshake;  // initial read: 12 s, 3 s after ACCOUNTS, 15 s reads
  Millis switch_wait{2000};   // after the account switch request
  Millis drain_time{2000};    // reading the messages the switch caused
  Millis drain_read_timeout{500};
  Millis route_wait{500};  // after writing the default route setting
  OrderTiming orders;      // pre-check bound 3 s; an unknown order holds its twin 60 s
  SwitchTiming switching;  // confirmation within 5 s; orders wait at most 10 s for a switch
  StreamTiming stream;     // heartbeat 5 s, keep-alive 15 s, refresh 120 s, idle 20 s
  // User name and password; when absent they come from the keyring.
  std::optional<std::pair<std::string, std::string>> credentials;
  // Steps told: "Signing in", "Opening the stream", "Choosing the account",
  // "Loading positions and orders".
  ConnectProgress progress;
};

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace quillon::dxtrade
