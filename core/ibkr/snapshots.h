// The one-shot snapshot fetches of an Interactive Brokers session: account
// summary, positions and open orders, mapped to the shared records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ibkr/tws/client.h"
#include "core/types.h"

namespace quillon::ibkr {

// A failure gives nothing (and a diagnostic line): the figures stay unknown.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account);
// The day's orders (session_orders: open, completed, known from fills), so that the
// orders table is whole after a reconnect or a restart. `known_ids` maps permanent
// ids to the API order ids the session saw. Without the open orders the list would
// hide what is working, so their request failing fails the fetch; the completed
// orders and the fills are history, and a request for them that fails leaves its
// part out (and a diagnostic line).
Result<std::vector<Order>> fetch_session_orders(tws::Client& client, const std::string& account,
                                                const std::map<int64_t, int32_t>& known_ids = {});

// The positions of one account, or TWS's reason when the request failed (a poll
// that got no answer must not look like an empty account).
Result<std::vector<Position>> fetch_positions_or_error(tws::Client& client,
                                                       const std::string& account);

}  // namespace quillon::ibkr
