// DxTradeStreamer: the stream thread of a DXtrade session, which turns the push
// channel's messages into broker events and keeps the connection and session alive.
#pragma once

#include <memory>
#include <string>

#include "core/broker.h"
#include "core/dxtrade/account.h"
#include "core/dxtrade/order_rows.h"
#include "core/dxtrade/session_refresher.h"
#include "core/dxtrade/types.h"
#include "core/dxtrade/unknown_outcomes.h"
#include "core/dxtrade/ws_connection.h"
#include "core/error.h"
#include "core/state.h"

namespace quillon::dxtrade {

// Applies the broker events of one message to a state store, in order.
void apply_message(AppState& state, DxTradeMessage message);

struct StreamTiming {
  Millis heartbeat{5000};   // read time-out; each one yields a Heartbeat event
  Millis keepalive{15000};  // "X" after this long without one
  Millis refresh_interval{120000};
  Millis first_refresh{105000};  // the first refresh comes this long after start
  Millis refresh_request_timeout{10000};
  // The server is taken as gone after this long without a byte from it (configured as
  // broker.liveness_timeout_secs).
  Millis idle_bound{20000};
  Millis ping_after{5000};  // a ping when the server has been silent this long, and again each time
};

// The event that ends a stream whose server fell silent: "no data from the server for 20 s".
std::string silence_reason(Millis idle_bound);

// Starts the stream thread over the connected socket. The thread ends when the
// receiver is gone, or - after sending event::ConnectionLost with the reason - when the
// server closes the socket, the connection fails, or the server stays silent past the
// idle bound although pinged.
class DxTradeStreamer : public BrokerStreamer {
 public:
  // `account`, when given, learns from every message (switch confirmations, routes);
  // so do `unknown_outcomes` (the orders that settle them) and `order_rows` (the rows
  // a change waits on).
  DxTradeStreamer(std::unique_ptr<WsConnection> socket, SessionRefresher refresher,
                  StreamTiming timing = {}, std::shared_ptr<SessionAccount> account = nullptr,
                  std::shared_ptr<UnknownOutcomes> unknown_outcomes = nullptr,
                  std::shared_ptr<OrderRows> order_rows = nullptr);
  Result<StreamStart> start() override;

 private:
  std::unique_ptr<WsConnection> socket_;
  SessionRefresher refresher_;
  StreamTiming timing_;
  std::shared_ptr<SessionAccount> account_;
  std::shared_ptr<UnknownOutcomes> unknown_;
  std::shared_ptr<OrderRows> rows_;
};

}  // namespace quillon::dxtrade
