// What TWS's notices about the session (its link to IB, the data farms) mean for
// the feeds the screen may trust.
#pragma once

#include <optional>

#include "core/events.h"
#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr {

struct SessionChange {
  // The feed that went down or came back, if the notice says so.
  std::optional<event::FeedStatus> feed;
  // TWS's link came back but its market-data and account subscriptions are gone:
  // everything the session holds must be asked for again.
  bool data_lost = false;
};

// Reads one notice TWS sent with id -1. Notices that only inform (a farm inactive
// but available on demand, the sec-def farm) change nothing.
SessionChange read_session_notice(const tws::Notice& notice);

}  // namespace quillon::ibkr
