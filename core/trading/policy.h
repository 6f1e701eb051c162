// The trading policy: every rule an order, a close or a flatten must pass before
// it reaches a broker, decided on the account's state and the order desk, and
// shared by the window and the command line so both refuse with the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/config.h"
#include "core/order.h"
#include "core/state.h"
#include "core/trading/order_desk.h"
#include "core/trading/risk_guard.h"

namespace quillon {

// Now, as the rules read it: the desk's clock, and this machine's wall clock for
// the age of quotes.
struct TradingClock {
  OrderDesk::Clock::time_point steady;
  int64_t wall_ms = 0;
  static TradingClock now();
};

// The trader's settings an order is checked against, read when it is checked.
struct TradingRules {
  RiskLimits limits;
  bool allow_live = false;
  static TradingRules from(const std::optional<Config>& config);
};

// A refusal, or what may go.
template <class T>
using Decision = std::variant<std::string, T>;

// The position a close acts on: by symbol, or by the position code that carries it.
const Position* find_position(const AppState& st, const std::string& symbol,
                              const std::string& code = "");
const Instrument* find_instrument(const AppState& st, const std::string& symbol);

// Fills in what the state knows of an order for `symbol` (upper case): the
// instrument id, and CLOSING where the order goes against the position held.
void derive_order_fields(const AppState& st, const std::string& symbol, OrderRequest& order);

// What the guard weighs `order` against on this state and desk.
RiskView risk_view(const AppState& st, OrderDesk& desk, const OrderRequest& order,
                   const RiskLimits& limits, const TradingClock& now);

// Why `order` (its symbol upper case) may not go to the account `st` holds: a live
// account while live trading is off, positions not known, or a risk limit.
std::optional<std::string> order_refusal(const TradingRules& rules, const OrderRequest& order,
                                         const AppState& st, OrderDesk& desk,
                                         const TradingClock& now);

// Checks `order` and, when it may go, names the account on it and books it on the
// desk. Answers the refusal, or the desk's sequence number.
Decision<uint64_t> check_and_book(const TradingRules& rules, OrderRequest& order,
                                  const AppState& st, OrderDesk& desk, const TradingClock& now,
                                  std::optional<int64_t> ticket = std::nullopt);

// A close of `fraction` of the position in `symbol` (upper case), sized from the
// position less what is already on its way to close it, so that no run of presses
// can take it past flat: a market order, or a limit at `price`.
Decision<OrderRequest> close_order(const AppState& st, OrderDesk& desk, const std::string& symbol,
                                   double fraction, std::optional<double> price,
                                   const TradingClock& now);

// The broker-side close of a whole position (the Close button): refused while other
// orders are closing part of it, since together they would reverse it. Answers the
// market order it amounts to, for the desk and the guard.
Decision<OrderRequest> whole_close(const AppState& st, OrderDesk& desk, const std::string& symbol,
                                   const std::string& position_code, const TradingClock& now);

// The working order `id` names (its order id or chain id), if the state holds one.
const Order* working_order(const AppState& st, const std::string& id);

// The order a change would make of a working `row`, as the guard checks it (its
// symbol upper case); nothing when the row does not say what it is.
std::optional<OrderRequest> changed_order(const Order& row, const OrderChange& change);

// Whole shares to close: `fraction` of |quantity| rounded up, at least 1, at most |quantity|.
double close_quantity(double position_quantity, double fraction);

// "Blocked: position unknown for AAPL".
std::string position_unknown(const std::string& symbol);

}  // namespace quillon
