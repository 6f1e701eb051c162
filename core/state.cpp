#include "core/state.h"

#include "core/debug.h"

namespace quillon {

namespace {

// Positions without a symbol take it from the known instrument with the same id.
void fill_missing_symbols(std::vector<Position>& positions,
                          const std::vector<Instrument>& instruments) {
  for (auto& p : positions) {
    if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
    for (const auto& inst : instruments) {
      if (inst.id == p.position_key->instrument_id) {
        p.symbol = inst.symbol;
        break;
      }
    }
  }
}

}  // namespace

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

bool AppState::is_current_account(const std::string& account_id) const {
  if (!current_account) return true;
  return !account_id.empty() && account_id == current_account->id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  return user_settings.count("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK") > 0;
}

namespace {

struct Applier {
  AppState& s;

  std::optional<AccountMetrics> cached_metrics(const std::string& id) const {
    auto it = s.metrics_by_account.find(id);
    if (it == s.metrics_by_account.end()) return std::nullopt;
    return it->second;
  }

  bool operator()(event::Accounts& e) {
    auto old_id = s.current_account_id();
    std::optional<std::string> new_id;
    if (e.current_account) new_id = e.current_account->id;
    QUILLON_DEBUG_LOG("[state] ACCOUNTS: old_current={} new_current={} available={}", dbg(old_id),
                      dbg(new_id), e.available_accounts.size());
    if (old_id != new_id) {
      s.metrics = new_id ? cached_metrics(*new_id) : std::nullopt;
      s.positions.clear();
      s.orders.clear();
      QUILLON_DEBUG_LOG("[state] Account changed — metrics_cached={}", s.metrics.has_value());
    }
    s.current_account = std::move(e.current_account);
    s.accounts = std::move(e.available_accounts);
    if (s.current_account) {
      const std::string id = s.current_account->id;
      if (auto it = s.pending_positions.find(id); it != s.pending_positions.end()) {
        auto list = std::move(it->second);
        s.pending_positions.erase(it);
        fill_missing_symbols(list, s.instruments);
        QUILLON_DEBUG_LOG("[state] Applying {} buffered positions for account {}", list.size(), id);
        s.positions = std::move(list);
      }
      if (auto it = s.pending_orders.find(id); it != s.pending_orders.end()) {
        auto list = std::move(it->second);
        s.pending_orders.erase(it);
        QUILLON_DEBUG_LOG("[state] Applying {} buffered orders for account {}", list.size(), id);
        s.orders = std::move(list);
      }
    }
    return true;
  }

  bool operator()(event::AccountSwitched& e) {
    auto old_id = s.current_account_id();
    QUILLON_DEBUG_LOG("[state] ACCOUNT_SWITCHED: old={} new={}", dbg(old_id), e.account_id);
    const Account* found = nullptr;
    for (const auto& a : s.accounts) {
      if (a.id == e.account_id) {
        found = &a;
        break;
      }
    }
    if (!found) {
      QUILLON_DEBUG_LOG("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                        e.account_id);
      return false;
    }
    bool same = old_id && *old_id == e.account_id;
    s.current_account = *found;
    s.metrics = cached_metrics(e.account_id);
    if (!same) {
      s.positions.clear();
      s.orders.clear();
    }
    QUILLON_DEBUG_LOG("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id,
                      same, s.metrics.has_value());
    return true;
  }

  bool operator()(event::AccountMetrics& e) {
    bool matches = s.is_current_account(e.account_id);
    QUILLON_DEBUG_LOG("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                      dbg(e.account_id), dbg(s.current_account_id()), matches);
    if (!e.account_id.empty()) s.metrics_by_account[e.account_id] = e.metrics;
    if (matches) {
      QUILLON_DEBUG_LOG("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                        dbg(e.metrics.equity), dbg(e.metrics.stock_buying_power),
                        dbg(e.metrics.open_pl), dbg(e.metrics.day_closed_pl));
      s.metrics = std::move(e.metrics);
    }
    return matches;
  }

  bool operator()(event::Orders& e) {
    if (!s.current_account && !e.account_id.empty()) {
      s.pending_orders[e.account_id] = std::move(e.orders);
      return false;
    }
    if (!s.is_current_account(e.account_id)) return false;
    s.orders = std::move(e.orders);
    return true;
  }

  bool operator()(event::Positions& e) {
    if (!s.current_account && !e.account_id.empty()) {
      s.pending_positions[e.account_id] = std::move(e.positions);
      return false;
    }
    if (!s.is_current_account(e.account_id)) return false;
    fill_missing_symbols(e.positions, s.instruments);
    s.positions = std::move(e.positions);
    return true;
  }

  bool operator()(event::Instruments& e) {
    for (auto& inst : e.instruments) {
      QUILLON_DEBUG_LOG("[state] INSTRUMENT sym={} additionalFields={}", dbg(inst.symbol),
                        dbg(inst.additional_fields));
      bool replaced = false;
      for (auto& known : s.instruments) {
        if (known.symbol == inst.symbol) {
          known = std::move(inst);
          replaced = true;
          break;
        }
      }
      if (!replaced) s.instruments.push_back(std::move(inst));
    }
    return true;
  }

  bool operator()(event::PriceUpdate& e) {
    const PriceQuote& q = e.quote;
    QUILLON_DEBUG_LOG("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, dbg(q.bid),
                      dbg(q.ask), dbg(q.last));
    auto [it, inserted] = s.prices.try_emplace(q.symbol);
    PriceQuote& stored = it->second;
    if (inserted) stored.symbol = q.symbol;
    if (q.bid) stored.bid = q.bid;
    if (q.ask) stored.ask = q.ask;
    if (q.last) stored.last = q.last;
    if (q.timestamp) stored.timestamp = q.timestamp;
    if (q.volume) stored.volume = q.volume;
    if (q.bid_size) stored.bid_size = q.bid_size;
    if (q.ask_size) stored.ask_size = q.ask_size;
    if (q.last_size) stored.last_size = q.last_size;
    if (q.delayed) stored.delayed = q.delayed;
    return true;
  }

  bool operator()(event::ShortLocateDestinations& e) {
    QUILLON_DEBUG_LOG("[state] SHORT_LOCATE_DESTINATIONS: {}", dbg(e.destinations));
    s.short_locate_destinations = std::move(e.destinations);
    return false;
  }

  bool operator()(event::ShortLocateUpdate& e) {
    QUILLON_DEBUG_LOG("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", e.request.id,
                      e.request.symbol, short_locate_status_name(e.request.status));
    for (auto& r : s.short_locate_requests) {
      if (r.id == e.request.id) {
        r = std::move(e.request);
        return true;
      }
    }
    s.short_locate_requests.push_back(std::move(e.request));
    return true;
  }

  bool operator()(event::OrderRejection& e) {
    QUILLON_DEBUG_LOG("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code,
                      e.symbol, e.reason);
    bool any = false;
    for (auto& o : s.orders) {
      bool by_code =
          !e.order_code.empty() && (o.order_code == e.order_code || o.order_id == e.order_code);
      bool by_symbol = !by_code && !e.symbol.empty() && o.instrument == e.symbol &&
                       o.status == std::optional<std::string>("REJECTED");
      if (by_code || by_symbol) {
        o.reject_reason = e.reason;
        any = true;
      }
    }
    return any;
  }

  bool operator()(event::DefaultRoutes& e) {
    QUILLON_DEBUG_LOG("[state] DEFAULT_ROUTES: {}", dbg(e.routes));
    s.default_routes = std::move(e.routes);
    return false;
  }

  bool operator()(event::UserSettings& e) {
    QUILLON_DEBUG_LOG("[state] USER_SETTINGS: {} keys", e.settings.size());
    s.user_settings = std::move(e.settings);
    return false;
  }

  bool operator()(event::DepthUpdate&) { return false; }
  bool operator()(event::Trade&) { return false; }
  bool operator()(event::Heartbeat&) { return false; }
  bool operator()(event::ConnectionLost&) { return false; }
};

}  // namespace

bool AppState::apply(BrokerEvent event) { return std::visit(Applier{*this}, event); }

Json AppState::snapshot() const {
  Json j = Json::object();
  j["current_account"] = current_account ? Json(*current_account) : Json(nullptr);
  j["accounts"] = Json(accounts);
  j["metrics"] = metrics ? Json(*metrics) : Json(nullptr);
  j["positions"] = Json(positions);
  j["orders"] = Json(orders);
  j["instruments"] = Json(instruments);
  Json p = Json::object();
  for (const auto& [sym, q] : prices) p[sym] = q;
  j["prices"] = std::move(p);
  j["connected"] = connected;
  j["status"] = status;
  j["short_locate_requests"] = Json(short_locate_requests);
  return j;
}

}  // namespace quillon
