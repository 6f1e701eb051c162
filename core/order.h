// OrderRequest: one order as the trader means it, its side, type and time in force
// checked once where the order enters the program (page command, command line).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillon {

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, Stop, StopLimit, Trail, TrailLimit };
enum class TimeInForce { Day, Gtc, Ioc };
enum class PositionEffect { Opening, Closing };

// The words the page and the journal use: "BUY"/"SELL"; "MARKET", "LIMIT", "STOP",
// "STOP_LIMIT", "TRAIL", "TRAIL_LIMIT"; "DAY", "GTC", "IOC"; "OPENING"/"CLOSING".
const char* side_text(Side side);
const char* order_type_text(OrderType type);
const char* tif_text(TimeInForce tif);
const char* position_effect_text(PositionEffect effect);

Side opposite(Side side);
bool needs_limit_price(OrderType type);
bool needs_stop_price(OrderType type);
bool is_trailing(OrderType type);

// Parsers for the words above. With `any_case` the letter case does not matter (the
// command line); otherwise the words must be exact. "STOP_MARKET" is also a stop
// order, "STOP LIMIT" a stop-limit order and "TRAIL LIMIT" a trailing stop-limit. An unknown word
// fails with an Invalid error that names the field and the words it takes; nothing falls back to a
// default.
Result<Side> parse_side(std::string_view text, bool any_case = false);
Result<OrderType> parse_order_type(std::string_view text, bool any_case = false);
Result<TimeInForce> parse_tif(std::string_view text, bool any_case = false);
Result<PositionEffect> parse_position_effect(std::string_view text, bool any_case = false);

// What sent an order, kept with its row so the trader can tune their keys: the
// hotkey's key text ("F1"), "button", "cli", "bracket" (an exit the app placed).
struct OrderOrigin {
  std::string source;
  // When the key or button was pressed (wall clock, ms since the epoch); the
  // acknowledgement and first-fill latencies count from here.
  std::optional<int64_t> pressed_at_ms;
  bool operator==(const OrderOrigin&) const = default;
};

struct OrderRequest {
  std::string symbol;
  Side side = Side::Buy;
  OrderType type = OrderType::Market;
  double quantity = 0;
  std::optional<double> limit_price;  // only for LIMIT and STOP_LIMIT
  std::optional<double> stop_price;   // only for STOP and STOP_LIMIT
  // A trailing stop follows the price by an amount or a percent of it (exactly one
  // is set); a TRAIL_LIMIT's limit stands `limit_offset` beyond its trigger.
  std::optional<double> trail_amount;
  std::optional<double> trail_percent;
  std::optional<double> limit_offset;
  // Exits attached to the entry (a bracket): a stop-loss and a take-profit for the
  // same size on the other side, each cancelling the other. Only for MARKET, LIMIT
  // and STOP entries.
  std::optional<double> stop_loss;
  std::optional<double> take_profit;
  TimeInForce tif = TimeInForce::Day;
  std::optional<PositionEffect> position_effect;
  std::optional<std::string> instrument_id;
  // The account the order was sized and checked for. A handle trading another
  // account by the time it would send the order refuses it; absent: not checked.
  std::optional<std::string> account_id;
  OrderOrigin origin;
  bool has_bracket() const { return stop_loss.has_value() || take_profit.has_value(); }
  bool operator==(const OrderRequest&) const = default;
};

// A change to a working order: a new size (the order's whole quantity, filled
// part included) and/or new prices. Absent values stay as they are.
struct OrderChange {
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  OrderOrigin origin;
  bool empty() const { return !quantity && !limit_price && !stop_price; }
  bool operator==(const OrderChange&) const = default;
};

// The request as it may go to a broker: a symbol; a finite quantity above zero; a
// finite price above zero for each price the order type needs; a trailing stop's
// one distance (amount above zero, or percent in (0, 100)); bracket exits on the
// protective side of the entry's own price (a BUY's stop-loss below it, its
// take-profit above; the other way for a SELL). A value the type does not use is
// dropped, so it can never reach the broker by mistake.
Result<OrderRequest> checked_order(OrderRequest request);

// A change with at least one value, each finite and above zero.
Result<OrderChange> checked_change(OrderChange change);

// The exits of a bracket entry: the protective stop and the target, each for the
// entry's size on the other side, marked CLOSING. Empty for an entry without one.
std::vector<OrderRequest> bracket_exits(const OrderRequest& entry);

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
