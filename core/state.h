// AppState: the in-memory picture of the connected account, fed by BrokerEvents.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "json.h"
#include "types.h"

namespace quillon {

struct AppState {
  // Written into the snapshot, in this order.
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::map<std::string, PriceQuote> prices;
  bool connected = false;
  std::string status = "Disconnected";
  std::vector<ShortLocateRequest> short_locate_requests;
  // The session was lost and the figures above are frozen until a reconnect
  // replaces them (written into the snapshot after the ten keys above).
  bool stale = false;
  // Internal.
  std::vector<std::string> short_locate_destinations;
  std::map<std::string, AccountMetrics> metrics_by_account;
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, std::vector<Order>> pending_orders;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  // Rejections whose order row has not arrived yet (newest last, a few dozen at
  // most); a row that arrives later still gets its reason.
  std::vector<event::OrderRejection> unmatched_rejections;

  // Applies one event; true when the page-visible state changed.
  bool apply(BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True when no account is current; otherwise only for the current, non-empty id.
  bool is_current_account(const std::string& account_id) const;
  // Whether the user's settings hold a default stock route for the current account.
  bool has_user_route() const;

  // The ten-key snapshot the page renders.
  Json snapshot() const;
};

}  // namespace quillon
