// OrderRequest: one order as the trader means it, its side, type and time in force
// checked once where the order enters the program (page command, command line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quillon {

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, Stop, StopLimit };
enum class TimeInForce { Day, Gtc, Ioc };
enum class PositionEffect { Opening, Closing };

// The words the page and the journal use: "BUY"/"SELL"; "MARKET", "LIMIT", "STOP",
// "STOP_LIMIT"; "DAY", "GTC", "IOC"; "OPENING"/"CLOSING".
const char* side_text(Side side);
const char* order_type_text(OrderType type);
const char* tif_text(TimeInForce tif);
const char* position_effect_text(PositionEffect effect);

Side opposite(Side side);
bool needs_limit_price(OrderType type);
bool needs_stop_price(OrderType type);

// Parsers for the words above. With `any_case` the letter case does not matter (the
// command line); otherwise the words must be exact. "STOP_MARKET" is also a stop
// order, and "STOP LIMIT" a stop-limit order. An unknown word fails with an
// Invalid error that names the field and the words it takes; nothing falls back to
// a default.
Result<Side> parse_side(std::string_view text, bool any_case = false);
Result<OrderType> parse_order_type(std::string_view text, bool any_case = false);
Result<TimeInForce> parse_tif(std::string_view text, bool any_case = false);
Result<PositionEffect> parse_position_effect(std::string_view text, bool any_case = false);

struct OrderRequest {
  std::string symbol;
  Side side = Side::Buy;
  OrderType type = OrderType::Market;
  double quantity = 0;
  std::optional<double> limit_price;  // only for LIMIT and STOP_LIMIT
  std::optional<double> stop_price;   // only for STOP and STOP_LIMIT
  TimeInForce tif = TimeInForce::Day;
  std::optional<PositionEffect> position_effect;
  std::optional<std::string> instrument_id;
  // The account the order was sized and checked for. A handle trading another
  // account by the time it would send the order refuses it; absent: not checked.
  std::optional<std::string> account_id;
  bool operator==(const OrderRequest&) const = default;
};

// The request as it may go to a broker: a symbol; a finite quantity above zero; a
// finite price above zero for each price the order type needs. A price the type
// does not use is dropped, so it can never reach the broker by mistake.
Result<OrderRequest> checked_order(OrderRequest request);

// The market order that closes a position of `position_quantity` shares (negative:
// short) in `symbol`: the other side, the whole size, CLOSING.
OrderRequest market_close(const std::string& symbol, double position_quantity);

// One line for diagnostics: "BUY 100 AAPL LIMIT @ 10.5 DAY".
std::string describe(const OrderRequest& request);

// The refusal of a request decided for `decided_for` when the session trades
// `trading_now` ("{what} not sent: account changed from A to B"); nothing when they
// agree or no account was named.
std::optional<Error> account_changed(const std::optional<std::string>& decided_for,
                                     const std::optional<std::string>& trading_now,
                                     std::string_view what = "Order");

}  // namespace quillon
