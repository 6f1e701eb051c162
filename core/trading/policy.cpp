/*
 * Makes the trading decisions taken before an order goes out. order_refusal checks, in order, the
 * broker link, live-account permission, known positions, and then risk limits on a RiskView built
 * from the state and the OrderDesk's working quantities. check_and_book books an order with the
 * desk only once it passes. close_order and whole_close size a close from the held position minus
 * what the desk already has leaving on that side. A Decision carries either the value or a refusal
 * message.
 */
#include "core/trading/policy.h"

#include <cctype>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

constexpr double kEpsilon = 1e-9;

std::string nothing_left(const std::string& symbol, double closing) {
  return fmt::format("Nothing left to close for {}: {} shares already closing", symbol,
                     format_shares(closing));
}

// The held position to close, or why there is none to close.
Decision<double> held_position(const AppState& st, const std::string& symbol,
                               const std::string& code = "") {
  if (!st.positions_known()) return position_unknown(symbol);
  const Position* p = find_position(st, symbol, code);
  if (!p) return fmt::format("No position found for {}", symbol);
  double q = p->quantity.value_or(0);
  if (q == 0) return fmt::format("Position for {} has zero quantity", symbol);
  return q;
}

}  // namespace

TradingClock TradingClock::now() {
  TradingClock c;
  // The steady time drives the desk's timing windows; wall milliseconds measure quote ages and
  // latencies.
  c.steady = OrderDesk::Clock::now();
  c.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return c;
}

TradingRules TradingRules::from(const std::optional<Config>& config) {
  TradingRules r;
  // Without config the defaults apply.
  if (!config) return r;
  r.limits = config->risk;
  r.allow_live = config->account.allow_live;
  return r;
}

// Example: position -7 with fraction 0.5 gives ceil(3.5) = 4. Fraction 0.1 of 3 gives ceil(0.3),
// raised to 1. The result is never below 1 nor above the position, except that a zero position
// still gives 0.
double close_quantity(double position_quantity, double fraction) {
  double q = std::fabs(position_quantity);
  if (fraction >= 1) return q;
  double part = std::ceil(fraction * q);
  // Written as !(part >= 1) so a NaN part also becomes 1.
  if (!(part >= 1)) part = 1;
  return std::min(part, q);
}

std::string position_unknown(const std::string& symbol) {
  return fmt::format("Blocked: position unknown for {}", symbol);
}

const Position* find_position(const AppState& st, const std::string& symbol,
                              const std::string& code) {
  // The first match wins; a non-empty `code` also matches the position code.
  for (const auto& p : st.positions) {
    bool by_symbol = p.symbol && *p.symbol == symbol;
    bool by_code = p.position_key && p.position_key->position_code &&
                   (*p.position_key->position_code == symbol ||
                    (!code.empty() && *p.position_key->position_code == code));
    if (by_symbol || by_code) return &p;
  }
  return nullptr;
}

const Instrument* find_instrument(const AppState& st, const std::string& symbol) {
  for (const auto& i : st.instruments)
    if (i.symbol && *i.symbol == symbol) return &i;
  return nullptr;
}

// Marks the order as closing when its side is opposite the held position. Only the first position
// with this exact symbol is looked at; position codes are not.
void derive_order_fields(const AppState& st, const std::string& symbol, OrderRequest& order) {
  if (const Instrument* i = find_instrument(st, symbol)) order.instrument_id = i->id;
  for (const auto& p : st.positions) {
    if (!p.symbol || *p.symbol != symbol) continue;
    if (p.quantity && ((*p.quantity > 0 && order.side == Side::Sell) ||
                       (*p.quantity < 0 && order.side == Side::Buy)))
      order.position_effect = PositionEffect::Closing;
    break;
  }
}

// `closing` is what is already leaving on the side opposite the position; `working_same_side` is
// what is leaving on the order's side.
RiskView risk_view(const AppState& st, OrderDesk& desk, const OrderRequest& order,
                   const RiskLimits& limits, const TradingClock& now) {
  RiskView v;
  v.position = position_quantity(st, order.symbol);
  if (v.position != 0)
    v.closing = desk.working(st, order.symbol, v.position > 0 ? Side::Sell : Side::Buy, now.steady);
  v.working_same_side = desk.working(st, order.symbol, order.side, now.steady);
  if (auto it = st.prices.find(order.symbol); it != st.prices.end()) {
    auto age = st.quote_age_ms(order.symbol, now.wall_ms);
    double max_age_ms = limits.max_quote_age_secs * 1000;
    // A feed that is not live outweighs age; an unknown age still lets the quote through. With a 5
    // s limit, an age of 7200 ms gives "7 s old".
    if (auto down = st.quotes_not_live())
      v.stale_quote = *down;
    else if (age && static_cast<double>(*age) > max_age_ms)
      v.stale_quote = fmt::format("{:.0f} s old", static_cast<double>(*age) / 1000);
    else
      v.quote = it->second;
  }
  // Figures carried over from before a switch are not today's word on this account.
  if (!st.metrics_from_cache) v.day_pl = day_pl(st.metrics);
  return v;
}

std::optional<std::string> order_refusal(const TradingRules& rules, const OrderRequest& order,
                                         const AppState& st, OrderDesk& desk,
                                         const TradingClock& now) {
  // Without its own link to the broker the gateway would only queue the order.
  if (auto down = st.broker_link_down()) return fmt::format("Blocked: {}", *down);
  // Only paper_money exactly true counts as paper; an unknown flag counts as live.
  if (!rules.allow_live && st.current_account &&
      st.current_account->paper_money != std::optional<bool>(true))
    return fmt::format("Blocked: {} is a live account (enable Allow Live Accounts in config)",
                       st.current_account->id);
  if (!st.positions_known()) return position_unknown(order.symbol);
  return risk_refusal(rules.limits, order, risk_view(st, desk, order, rules.limits, now));
}

// The first refusal is returned; otherwise the account is stamped from the same state and the
// desk's sequence number is returned.
Decision<uint64_t> check_and_book(const TradingRules& rules, OrderRequest& order,
                                  const AppState& st, OrderDesk& desk, const TradingClock& now,
                                  std::optional<int64_t> ticket) {
  if (auto refusal = order_refusal(rules, order, st, desk, now)) return *refusal;
  order.account_id = st.current_account_id();
  return desk.sent(order.symbol, order.side, order.quantity, st, now.steady, ticket, order.origin);
}

// Example: a close order of 100 with 30 already leaving on its side leaves 70; fraction 0.5 then
// sends 35.
Decision<OrderRequest> close_order(const AppState& st, OrderDesk& desk, const std::string& symbol,
                                   double fraction, std::optional<double> price,
                                   const TradingClock& now) {
  auto held = held_position(st, symbol);
  if (auto* refusal = std::get_if<std::string>(&held)) return *refusal;
  OrderRequest order = market_close(symbol, std::get<double>(held));
  double closing = desk.working(st, symbol, order.side, now.steady);
  double left = order.quantity - closing;
  if (left <= kEpsilon) return nothing_left(symbol, closing);
  order.quantity = close_quantity(left, fraction);
  // A price turns the market close into a limit order at that price.
  if (price) {
    order.type = OrderType::Limit;
    order.limit_price = price;
  }
  if (const Instrument* i = find_instrument(st, symbol)) order.instrument_id = i->id;
  auto checked = checked_order(order);
  if (!checked) return checked.error().display();
  return std::move(checked).value();
}

// Unlike close_order, it refuses outright when any part is already closing, and it also finds the
// position by position code.
Decision<OrderRequest> whole_close(const AppState& st, OrderDesk& desk, const std::string& symbol,
                                   const std::string& position_code, const TradingClock& now) {
  auto held = held_position(st, symbol, position_code);
  if (auto* refusal = std::get_if<std::string>(&held)) return *refusal;
  OrderRequest order = market_close(symbol, std::get<double>(held));
  double closing = desk.working(st, symbol, order.side, now.steady);
  if (closing >= order.quantity - kEpsilon) return nothing_left(symbol, closing);
  if (closing > kEpsilon)
    return fmt::format(
        "Close refused for {}: {} of {} shares already closing; cancel those orders first", symbol,
        format_shares(closing), format_shares(order.quantity));
  return order;
}

// Matches by order id or chain id, and only while the order still works.
const Order* working_order(const AppState& st, const std::string& id) {
  for (const Order& o : st.orders)
    if ((o.order_id == id || o.order_chain_id == id) && order_is_working(o)) return &o;
  return nullptr;
}

// Builds the replacement request from the existing row with the change's overrides. Nothing is
// returned when the row lacks an instrument, side or type, or when they do not parse. The symbol
// is upper-cased, and the quantity is a magnitude.
std::optional<OrderRequest> changed_order(const Order& row, const OrderChange& change) {
  if (!row.instrument || !row.side || !row.order_type) return std::nullopt;
  auto side = parse_side(*row.side, true);
  auto type = parse_order_type(*row.order_type, true);
  if (!side || !type) return std::nullopt;
  OrderRequest r;
  r.symbol = *row.instrument;
  for (char& c : r.symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.side = *side;
  r.type = *type;
  r.quantity = change.quantity.value_or(std::fabs(row.quantity.value_or(0)));
  r.limit_price = change.limit_price ? change.limit_price : row.limit_price;
  r.stop_price = change.stop_price ? change.stop_price : row.stop_price;
  r.origin = change.origin;
  return r;
}

}  // namespace quillon
