// The trader's risk guard: checks one order against the configured limits before it
// reaches the broker, and answers the refusal the page and the command line show.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"
#include "core/order.h"
#include "core/types.h"

namespace quillon {

// What the guard weighs an order against.
struct RiskView {
  double position = 0;              // shares held in the symbol (signed)
  double closing = 0;               // shares already on their way to reduce the position
  double working_same_side = 0;     // other working shares on the order's side
  std::optional<PriceQuote> quote;  // the symbol's quote, only while it is fresh
  // Set when the symbol's quote cannot price anything: why ("45 s old", or the
  // broker's words for a data feed that is down).
  std::optional<std::string> stale_quote;
  std::optional<double> day_pl;  // realised plus open P&L of the day, if known
};

// Nothing when the order may go; otherwise the refusal ("Blocked: ..."). An order
// that only reduces the position (see order_reduces) passes every limit: the way
// out is never blocked.
std::optional<std::string> risk_refusal(const RiskLimits& limits, const OrderRequest& order,
                                        const RiskView& view);

// The day's P&L from the account's figures: realised plus open of the day, or the
// broker's net of the day; nothing when neither is known (never 0 for unknown).
std::optional<double> day_pl(const std::optional<AccountMetrics>& metrics);

// Whether the order only makes the position smaller (never past flat), counting
// the shares already closing.
bool order_reduces(const OrderRequest& order, const RiskView& view);

// The price the market stands at for the price check: the last trade, else the
// mid; nothing without a usable quote.
std::optional<double> market_reference(const std::optional<PriceQuote>& quote);

// "5,000" / "0.5" shares; "$52,340.00" / "-$512.40".
std::string format_shares(double shares);
std::string format_money(double amount);

}  // namespace quillon
