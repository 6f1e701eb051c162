/*
 * Checks an order request against optional risk limits and formats shares and money for the
 * refusal text. risk_refusal runs its checks in a fixed order (order size, notional, resulting
 * position, daily loss) and answers the first refusal, or nothing when the order passes. An unset
 * limit skips its check, and an order that only shrinks the position skips the last two.
 */
#include "gui/risk_guard.h"

#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

constexpr double kEpsilon = 1e-9;

std::string group_thousands(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // A comma goes before each digit with a multiple of three digits to its right, so "1234567"
    // becomes "1,234,567".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// `value` >= 0 with `decimals` places, its whole part grouped by thousands.
std::string grouped(double value, int decimals) {
  std::string text = fmt::format("{:.{}f}", value, decimals);
  // Only the whole part is grouped; the fraction, dot included, is appended unchanged, so 1234.5
  // with 2 places gives "1,234.50".
  auto dot = text.find('.');
  std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot);
  return group_thousands(whole) + frac;
}

double signed_quantity(Side side, double quantity) {
  return side == Side::Buy ? quantity : -quantity;
}

// The price an order is valued at: its own limit (or stop) price, or for a market
// order the quote it would meet.
std::optional<double> order_price(const OrderRequest& order,
                                  const std::optional<PriceQuote>& quote) {
  if (needs_limit_price(order.type) && order.limit_price) return order.limit_price;
  if (needs_stop_price(order.type) && order.stop_price) return order.stop_price;
  if (!quote) return std::nullopt;
  // A buy is valued at the ask and a sell at the bid; if that price is missing, not finite or not
  // positive, the last trade and then the opposite side are used instead.
  const auto& first = order.side == Side::Buy ? quote->ask : quote->bid;
  const auto& other = order.side == Side::Buy ? quote->bid : quote->ask;
  for (const auto* p : {&first, &quote->last, &other})
    if (*p && std::isfinite(**p) && **p > 0) return **p;
  return std::nullopt;
}

}  // namespace

std::string format_shares(double shares) {
  double a = std::fabs(shares);
  // Whole counts print with no decimals; others get four places, then trailing zeros and a bare
  // dot are trimmed: 1234.5 becomes "1,234.5000", then "1,234.5".
  std::string text =
      std::fabs(a - std::round(a)) < kEpsilon ? grouped(std::round(a), 0) : grouped(a, 4);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return shares < 0 ? "-" + text : text;
}

std::string format_money(double amount) {
  // The minus sign goes before the dollar sign: -1234.5 gives "-$1,234.50".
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
  // Quantity already being closed by working orders is subtracted: long 100 with 30 closing, a
  // sell of 70 reduces, but a sell of 71 does not.
  return opposite && order.quantity <= std::fabs(view.position) - view.closing + kEpsilon;
}

std::optional<std::string> risk_refusal(const RiskLimits& limits, const OrderRequest& order,
                                        const RiskView& view) {
  if (limits.max_order_shares && order.quantity > *limits.max_order_shares + kEpsilon)
    return fmt::format("Blocked: order of {} shares exceeds the {}-share limit",
                       format_shares(order.quantity), format_shares(*limits.max_order_shares));

  if (limits.max_order_notional) {
    auto price = order_price(order, view.quote);
    if (!price)
      return fmt::format("Blocked: no price known for {} to check the {} notional limit",
                         order.symbol, format_money(*limits.max_order_notional));
    double notional = *price * order.quantity;
    if (notional > *limits.max_order_notional + kEpsilon)
      return fmt::format("Blocked: order of {} exceeds the {} notional limit",
                         format_money(notional), format_money(*limits.max_order_notional));
  }

  bool reduces = order_reduces(order, view);
  if (limits.max_position_shares && !reduces) {
    // Working orders on the same side count as filled: long 100, buying 50 with 20 more working
    // gives 170, which a 150-share limit refuses.
    double after =
        view.position + signed_quantity(order.side, order.quantity + view.working_same_side);
    if (std::fabs(after) > *limits.max_position_shares + kEpsilon)
      return fmt::format("Blocked: position in {} would be {} shares, over the {}-share limit",
                         order.symbol, format_shares(std::fabs(after)),
                         format_shares(*limits.max_position_shares));
  }

  if (limits.daily_loss_limit && !reduces) {
    if (!view.day_pl)
      return fmt::format(
          "Blocked: day P&L unknown, so the daily loss limit of {} cannot be checked; only closing "
          "orders are "
          "accepted",
          format_money(*limits.daily_loss_limit));
    // Reaching the limit exactly already blocks: with a 500 limit, a day P&L of -500 is refused.
    if (*view.day_pl <= -*limits.daily_loss_limit + kEpsilon)
      return fmt::format(
          "Blocked: daily loss limit of {} reached (day P&L {}); only closing orders are accepted",
          format_money(*limits.daily_loss_limit), format_money(*view.day_pl));
  }
  return std::nullopt;
}

}  // namespace quillon
