#include "core/trading/risk_guard.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace quillon {

namespace {

constexpr double kEpsilon = 1e-9;

std::string group_thousands(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// `value` >= 0 with `decimals` places, its whole part grouped by thousands.
std::string grouped(double value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  auto dot = text.find('.');
  std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot);
  return group_thousands(whole) + frac;
}

double signed_quantity(Side side, double quantity) {
  return side == Side::Buy ? quantity : -quantity;
}

bool usable(const std::optional<double>& p) {
  return p && std::isfinite(*p) && *p > 0;
}

// The quote the order would meet: the ask for a buy, the bid for a sell, else the
// last trade or the other side.
std::optional<double> opposing_price(Side side, const std::optional<PriceQuote>& quote) {
  if (!quote) return std::nullopt;
  const auto& first = side == Side::Buy ? quote->ask : quote->bid;
  const auto& other = side == Side::Buy ? quote->bid : quote->ask;
  for (const auto* p : {&first, &quote->last, &other})
    if (usable(*p)) return **p;
  return std::nullopt;
}

// The highest price the order names (limit or stop), if any.
std::optional<double> own_price(const OrderRequest& order) {
  std::optional<double> out;
  for (const auto& p : {order.limit_price, order.stop_price})
    if (usable(p)) out = out ? std::max(*out, *p) : *p;
  return out;
}

// Whether the order's own price caps what it can trade at: a buy with a limit fills
// at or below it, a sell stop triggers at or below its stop. A market order, a sell
// limit (fills at or above) and a buy stop (a market order once triggered) are not.
bool own_price_bounds(const OrderRequest& order) {
  if (order.side == Side::Buy) return order.limit_price.has_value();
  return order.type == OrderType::Stop;
}

// The price the order is valued at: the worse of its own and the quote it would
// meet; its own alone only where that bounds it. Nothing when neither will do.
std::optional<double> valuation_price(const OrderRequest& order,
                                      const std::optional<PriceQuote>& quote) {
  auto own = own_price(order);
  auto market = opposing_price(order.side, quote);
  if (market) return own ? std::max(*own, *market) : *market;
  if (own && own_price_bounds(order)) return own;
  return std::nullopt;
}

// "187.20", "0.01", "0.0015": cents at least, more where the price has them.
std::string price_text(double price) {
  std::string cents = fmt::format("{:.2f}", price);
  std::string shortest = fmt::format("{}", price);
  return std::stod(cents) == price ? cents : shortest;
}

// Why no quote can price the order: stale, or none at all.
std::string quote_problem(const std::string& symbol, const RiskView& view) {
  if (view.stale_quote)
    return fmt::format("the quote for {} is stale ({})", symbol, *view.stale_quote);
  return fmt::format("no quote for {}", symbol);
}

std::optional<std::string> deviation_refusal(double limit_pct, const OrderRequest& order,
                                             const RiskView& view) {
  std::optional<std::pair<const char*, double>> prices[] = {
      order.limit_price ? std::optional(std::pair{"limit", *order.limit_price}) : std::nullopt,
      order.stop_price ? std::optional(std::pair{"stop", *order.stop_price}) : std::nullopt};
  if (!prices[0] && !prices[1]) return std::nullopt;
  auto market = market_reference(view.quote);
  if (!market)
    return fmt::format("Blocked: {}, so the {:g} % price limit cannot be checked",
                       quote_problem(order.symbol, view), limit_pct);
  for (const auto& p : prices) {
    if (!p) continue;
    double pct = std::fabs(p->second - *market) / *market * 100;
    if (pct > limit_pct + kEpsilon)
      return fmt::format("Blocked: {} {} is {:.1f} % from the market", p->first,
                         price_text(p->second), pct);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> market_reference(const std::optional<PriceQuote>& quote) {
  if (!quote) return std::nullopt;
  if (usable(quote->last)) return *quote->last;
  if (usable(quote->bid) && usable(quote->ask)) return (*quote->bid + *quote->ask) / 2;
  return std::nullopt;
}

std::string format_shares(double shares) {
  double a = std::fabs(shares);
  std::string text =
      std::fabs(a - std::round(a)) < kEpsilon ? grouped(std::round(a), 0) : grouped(a, 4);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return shares < 0 ? "-" + text : text;
}

std::string format_money(double amount) {
  std::string text = "$" + grouped(std::fabs(amount), 2);
  return amount < 0 ? "-" + text : text;
}

std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics) {
  if (!metrics) return std::nullopt;
  if (metrics->day_closed_pl && metrics->day_open_pl)
    return *metrics->day_closed_pl + *metrics->day_open_pl;
  return metrics->day_net_pl;
}

bool order_reduces(const OrderRequest& order, const RiskView& view) {
  bool opposite = (view.position > kEpsilon && order.side == Side::Sell) ||
                  (view.position < -kEpsilon && order.side == Side::Buy);
  return opposite && order.quantity <= std::fabs(view.position) - view.closing + kEpsilon;
}

std::optional<std::string> risk_refusal(const RiskLimits& limits, const OrderRequest& order,
                                        const RiskView& view) {
  // The way out: an order that only makes the position smaller is never held back,
  // whatever the trader's limits (a loss past the limit, a position larger than one
  // order may be, no quote to price it).
  if (order_reduces(order, view)) return std::nullopt;

  if (limits.max_order_shares && order.quantity > *limits.max_order_shares + kEpsilon)
    return fmt::format("Blocked: order of {} shares exceeds the {}-share limit",
                       format_shares(order.quantity), format_shares(*limits.max_order_shares));

  if (limits.max_price_deviation_pct)
    if (auto refusal = deviation_refusal(*limits.max_price_deviation_pct, order, view))
      return refusal;

  if (limits.max_order_notional) {
    auto price = valuation_price(order, view.quote);
    if (!price) {
      if (view.stale_quote)
        return fmt::format("Blocked: {}, so the {} notional limit cannot be checked",
                           quote_problem(order.symbol, view),
                           format_money(*limits.max_order_notional));
      return fmt::format("Blocked: no price known for {} to check the {} notional limit",
                         order.symbol, format_money(*limits.max_order_notional));
    }
    double notional = *price * order.quantity;
    if (notional > *limits.max_order_notional + kEpsilon)
      return fmt::format("Blocked: order of {} exceeds the {} notional limit",
                         format_money(notional), format_money(*limits.max_order_notional));
  }

  if (limits.max_position_shares) {
    double after =
        view.position + signed_quantity(order.side, order.quantity + view.working_same_side);
    if (std::fabs(after) > *limits.max_position_shares + kEpsilon)
      return fmt::format("Blocked: position in {} would be {} shares, over the {}-share limit",
                         order.symbol, format_shares(std::fabs(after)),
                         format_shares(*limits.max_position_shares));
  }

  if (limits.daily_loss_limit) {
    if (!view.day_pl)
      return fmt::format(
          "Blocked: day P&L unknown, so the daily loss limit of {} cannot be checked; only closing "
          "orders are accepted",
          format_money(*limits.daily_loss_limit));
    if (*view.day_pl <= -*limits.daily_loss_limit + kEpsilon)
      return fmt::format(
          "Blocked: daily loss limit of {} reached (day P&L {}); only closing orders are accepted",
          format_money(*limits.daily_loss_limit), format_money(*view.day_pl));
  }
  return std::nullopt;
}

}  // namespace quillon
