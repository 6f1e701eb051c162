// IbkrOptions: the time bounds and periods of one Interactive Brokers session.
// Defaults are the production values; tests pass short ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "core/ibkr/tws/connection.h"

namespace quillon::ibkr {

struct IbkrOptions {
  tws::ClientOptions client;
  // TWS refusing the run's client id as in use may not have noticed yet that the
  // run's previous connection is gone: the connect asks for the id this many times
  // in all, this long apart, before it takes the next free id (and tells the trader
  // so), and then tries at most spare_client_ids ids after it, once each.
  int client_id_tries = 3;
  std::chrono::milliseconds client_id_retry_wait{2000};
  int spare_client_ids = 10;
  // How long cancel_order waits for TWS to confirm.
  std::chrono::milliseconds cancel_timeout{10000};
  // Positions are polled every poll_ticks * poll_tick. Every streaming thread waits
  // at most one tick at a time, so each notices the shutdown flag within a tick.
  std::chrono::milliseconds poll_tick{1000};
  int poll_ticks = 10;
  // A server silent this long is taken for dead: the stream reports
  // ConnectionLost and ends. The client pings an idle server well within it.
  std::chrono::milliseconds liveness_timeout{20000};
  // Pauses before renewing a P&L subscription TWS ended with an error, one per
  // consecutive failure; the last repeats until a renewal delivers an update.
  std::vector<std::chrono::milliseconds> pnl_retry_delays{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(10), std::chrono::seconds(30)};
  // A status for an order not known yet is held; the order stream then asks for
  // the open orders, at most once per this interval, so that it finds its order.
  std::chrono::milliseconds held_status_fetch_interval{5000};
  // After close_position sends a closing order, another close of that symbol is
  // refused until the position shows the change or this long has passed, so that
  // a repeated click never turns the position around.
  std::chrono::milliseconds close_guard{10000};
  // TWS takes one tick-by-tick request per instrument in this interval; a request
  // that would come sooner waits until it may go.
  std::chrono::milliseconds tick_by_tick_interval{15000};
  // Market-data lines TWS lets one session hold at a time.
  size_t market_data_lines = 100;
  // Market-data messages kept while nothing reads them (no stream started, or a
  // stalled one); past it the oldest go.
  size_t market_data_backlog = 100'000;
};

}  // namespace quillon::ibkr
