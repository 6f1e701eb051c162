/*
 * Turns the trader's order words into enums and back, and checks an OrderRequest or OrderChange
 * before it can reach a broker. Each parser compares the text against its accepted words with
 * same_word and, when none matches, returns an Invalid error that names the field and the words it
 * takes. checked_order runs its checks in a fixed order (symbol, quantity, limit price, stop
 * price, then checked_trail, then checked_bracket) and returns the first failure. Along the way it
 * resets the values the order type does not use. bracket_exits and market_close build new requests
 * from an entry or a position, and describe and account_changed produce diagnostic and refusal
 * text.
 */
#include "core/order.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

// The lengths must match first, so "STOP" never matches "STOP_LIMIT". With any_case only `text` is
// upper-cased and `word` is compared as given, so callers pass `word` in upper case. For example,
// "buy" matches "BUY" with any_case and fails without it.
bool same_word(std::string_view text, std::string_view word, bool any_case) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    if (any_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != word[i]) return false;
  }
  return true;
}

// Quoted for the error text, cut so a pasted page of text stays one short line.
std::string quoted(std::string_view text) {
  // The limit counts bytes: a 50-byte input shows its first 40 bytes followed by the ellipsis.
  constexpr size_t kMax = 40;
  if (text.size() > kMax) return fmt::format("\"{}…\"", text.substr(0, kMax));
  return fmt::format("\"{}\"", text);
}

Error unknown_word(const char* field, std::string_view text, const char* expected) {
  return Error::invalid(fmt::format("Invalid {} {}: expected {}", field, quoted(text), expected));
}

// An absent value is not usable, and NaN, infinities, zero and negatives all fail. Callers that
// allow absence test has_value before calling this.
bool usable_price(const std::optional<double>& p) {
  return p && std::isfinite(*p) && *p > 0;
}

// A trailing stop's one distance; other types lose theirs.
std::optional<Error> checked_trail(OrderRequest& r) {
  // Non-trailing types drop all three trailing fields, so a distance typed for another order type
  // is never kept.
  if (!is_trailing(r.type)) {
    r.trail_amount.reset();
    r.trail_percent.reset();
    r.limit_offset.reset();
    return std::nullopt;
  }
  // Both set or both absent gives equal has_value results, so exactly one distance is accepted.
  if (r.trail_amount.has_value() == r.trail_percent.has_value())
    return Error::invalid(
        fmt::format("A {} order needs a trail amount or a trail percent", order_type_text(r.type)));
  if (r.trail_amount && !usable_price(r.trail_amount))
    return Error::invalid(
        fmt::format("Invalid trail amount {}: expected a number above zero", *r.trail_amount));
  // Both bounds are open: 0.5 and 99.9 pass, while 0 and 100 fail.
  if (r.trail_percent &&
      (!std::isfinite(*r.trail_percent) || *r.trail_percent <= 0 || *r.trail_percent >= 100))
    return Error::invalid(fmt::format(
        "Invalid trail percent {}: expected a number above 0 and below 100", *r.trail_percent));
  // A plain TRAIL drops any offset. A TRAIL_LIMIT needs one, and zero is allowed.
  if (r.type == OrderType::Trail) {
    r.limit_offset.reset();
  } else if (!r.limit_offset || !std::isfinite(*r.limit_offset) || *r.limit_offset < 0) {
    return Error::invalid("A TRAIL_LIMIT order needs a limit offset of zero or more");
  }
  return std::nullopt;
}

// Bracket exits on the protective side of the entry: a stop-loss that would fill at
// once, or a target that gains nothing, is a typing mistake, never an order.
std::optional<Error> checked_bracket(const OrderRequest& r) {
  // The entry type is checked first, then each exit's own price, and only then the sides against
  // each other.
  if (!r.has_bracket()) return std::nullopt;
  if (r.type != OrderType::Market && r.type != OrderType::Limit && r.type != OrderType::Stop)
    return Error::invalid(
        fmt::format("A {} order cannot carry a stop-loss or take-profit", order_type_text(r.type)));
  if (r.stop_loss && !usable_price(r.stop_loss))
    return Error::invalid(
        fmt::format("Invalid stop-loss {}: expected a number above zero", *r.stop_loss));
  if (r.take_profit && !usable_price(r.take_profit))
    return Error::invalid(
        fmt::format("Invalid take-profit {}: expected a number above zero", *r.take_profit));
  bool buy = r.side == Side::Buy;
  const char* below_above = buy ? "below" : "above";
  const char* above_below = buy ? "above" : "below";
  // The entry's own price is a LIMIT's limit or a STOP's stop. A MARKET has none, so for it only
  // the stop-loss against take-profit check below applies. Those prices have already passed
  // checked_order's price checks.
  std::optional<double> entry = r.type == OrderType::Limit  ? r.limit_price
                                : r.type == OrderType::Stop ? r.stop_price
                                                            : std::nullopt;
  // With want_below the exit must be strictly below ref; otherwise it must be strictly above, and
  // equality counts as the wrong side. For a BUY LIMIT at 10, a stop-loss of 9.5 passes while 10
  // fails, and a take-profit of 11 passes while 10 fails.
  auto wrong_side = [&](double exit, double ref, bool want_below) {
    return want_below ? exit >= ref : exit <= ref;
  };
  if (entry && r.stop_loss && wrong_side(*r.stop_loss, *entry, buy))
    return Error::invalid(fmt::format("A {} bracket's stop-loss {} must be {} its entry {}",
                                      side_text(r.side), *r.stop_loss, below_above, *entry));
  if (entry && r.take_profit && wrong_side(*r.take_profit, *entry, !buy))
    return Error::invalid(fmt::format("A {} bracket's take-profit {} must be {} its entry {}",
                                      side_text(r.side), *r.take_profit, above_below, *entry));
  // For a BUY the stop-loss must lie strictly below the take-profit, and for a SELL strictly
  // above; this holds even for a MARKET entry.
  if (r.stop_loss && r.take_profit && wrong_side(*r.stop_loss, *r.take_profit, buy))
    return Error::invalid(fmt::format("A {} bracket's stop-loss {} must be {} its take-profit {}",
                                      side_text(r.side), *r.stop_loss, below_above,
                                      *r.take_profit));
  return std::nullopt;
}

}  // namespace

const char* side_text(Side side) {
  return side == Side::Buy ? "BUY" : "SELL";
}

// The switch covers every enumerator; the return after it only answers a value outside the enum.
const char* order_type_text(OrderType type) {
  switch (type) {
    case OrderType::Market:
      return "MARKET";
    case OrderType::Limit:
      return "LIMIT";
    case OrderType::Stop:
      return "STOP";
    case OrderType::StopLimit:
      return "STOP_LIMIT";
    case OrderType::Trail:
      return "TRAIL";
    case OrderType::TrailLimit:
      return "TRAIL_LIMIT";
  }
  return "MARKET";
}

const char* tif_text(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::Day:
      return "DAY";
    case TimeInForce::Gtc:
      return "GTC";
    case TimeInForce::Ioc:
      return "IOC";
  }
  return "DAY";
}

const char* position_effect_text(PositionEffect effect) {
  return effect == PositionEffect::Opening ? "OPENING" : "CLOSING";
}

Side opposite(Side side) {
  return side == Side::Buy ? Side::Sell : Side::Buy;
}

bool needs_limit_price(OrderType type) {
  return type == OrderType::Limit || type == OrderType::StopLimit;
}
bool needs_stop_price(OrderType type) {
  return type == OrderType::Stop || type == OrderType::StopLimit;
}
bool is_trailing(OrderType type) {
  return type == OrderType::Trail || type == OrderType::TrailLimit;
}

Result<Side> parse_side(std::string_view text, bool any_case) {
  if (same_word(text, "BUY", any_case)) return Side::Buy;
  if (same_word(text, "SELL", any_case)) return Side::Sell;
  return unknown_word("side", text, "BUY or SELL");
}

// Each word matches only at its full length, so the order of these tests does not change the
// result.
Result<OrderType> parse_order_type(std::string_view text, bool any_case) {
  if (same_word(text, "MARKET", any_case)) return OrderType::Market;
  if (same_word(text, "LIMIT", any_case)) return OrderType::Limit;
  if (same_word(text, "STOP", any_case) || same_word(text, "STOP_MARKET", any_case))
    return OrderType::Stop;
  if (same_word(text, "STOP_LIMIT", any_case) || same_word(text, "STOP LIMIT", any_case))
    return OrderType::StopLimit;
  if (same_word(text, "TRAIL", any_case)) return OrderType::Trail;
  if (same_word(text, "TRAIL_LIMIT", any_case) || same_word(text, "TRAIL LIMIT", any_case))
    return OrderType::TrailLimit;
  return unknown_word("order type", text, "MARKET, LIMIT, STOP, STOP_LIMIT, TRAIL or TRAIL_LIMIT");
}

Result<TimeInForce> parse_tif(std::string_view text, bool any_case) {
  if (same_word(text, "DAY", any_case)) return TimeInForce::Day;
  if (same_word(text, "GTC", any_case)) return TimeInForce::Gtc;
  if (same_word(text, "IOC", any_case)) return TimeInForce::Ioc;
  return unknown_word("time in force", text, "DAY, GTC or IOC");
}

Result<PositionEffect> parse_position_effect(std::string_view text, bool any_case) {
  if (same_word(text, "OPENING", any_case)) return PositionEffect::Opening;
  if (same_word(text, "CLOSING", any_case)) return PositionEffect::Closing;
  return unknown_word("position effect", text, "OPENING or CLOSING");
}

// `r` is taken by value and returned with its unused fields reset. For example, a MARKET request
// with a limit price of 10 comes back without it.
Result<OrderRequest> checked_order(OrderRequest r) {
  if (r.symbol.empty()) return Error::invalid("Invalid order: no symbol");
  if (!std::isfinite(r.quantity) || r.quantity <= 0)
    return Error::invalid(
        fmt::format("Invalid quantity {}: expected a number above zero", r.quantity));
  if (needs_limit_price(r.type)) {
    // An absent price gets a "needs" error, kept apart from a present but unusable price, which
    // gets the "Invalid" error below.
    if (!r.limit_price)
      return Error::invalid(fmt::format("A {} order needs a limit price", order_type_text(r.type)));
    if (!usable_price(r.limit_price))
      return Error::invalid(
          fmt::format("Invalid limit price {}: expected a number above zero", *r.limit_price));
  } else {
    r.limit_price.reset();
  }
  if (needs_stop_price(r.type)) {
    if (!r.stop_price)
      return Error::invalid(fmt::format("A {} order needs a stop price", order_type_text(r.type)));
    if (!usable_price(r.stop_price))
      return Error::invalid(
          fmt::format("Invalid stop price {}: expected a number above zero", *r.stop_price));
  } else {
    r.stop_price.reset();
  }
  // The trail check runs after the price checks and the bracket check runs last, so
  // checked_bracket sees limit and stop prices already validated, or already dropped for types
  // that do not use them.
  if (auto bad = checked_trail(r)) return *bad;
  if (auto bad = checked_bracket(r)) return *bad;
  return r;
}

// Nothing here knows the order's type, so each present value is checked only for its own range,
// never against the other prices.
Result<OrderChange> checked_change(OrderChange c) {
  if (c.empty()) return Error::invalid("Nothing to change: give a quantity or a price");
  if (c.quantity && (!std::isfinite(*c.quantity) || *c.quantity <= 0))
    return Error::invalid(
        fmt::format("Invalid quantity {}: expected a number above zero", *c.quantity));
  if (c.limit_price && !usable_price(c.limit_price))
    return Error::invalid(
        fmt::format("Invalid limit price {}: expected a number above zero", *c.limit_price));
  if (c.stop_price && !usable_price(c.stop_price))
    return Error::invalid(
        fmt::format("Invalid stop price {}: expected a number above zero", *c.stop_price));
  return c;
}

// The stop-loss exit comes first and the target second. An IOC entry gives DAY exits, since an IOC
// order would cancel before its exit price is reached; DAY and GTC are kept as they are. The
// "bracket" origin has no press time, so no latency is counted from it.
std::vector<OrderRequest> bracket_exits(const OrderRequest& entry) {
  std::vector<OrderRequest> exits;
  auto exit_order = [&](OrderType type) {
    OrderRequest o;
    o.symbol = entry.symbol;
    o.side = opposite(entry.side);
    o.type = type;
    o.quantity = entry.quantity;
    o.tif = entry.tif == TimeInForce::Ioc ? TimeInForce::Day : entry.tif;
    o.position_effect = PositionEffect::Closing;
    o.instrument_id = entry.instrument_id;
    o.account_id = entry.account_id;
    o.origin = OrderOrigin{"bracket", std::nullopt};
    return o;
  };
  if (entry.stop_loss) {
    OrderRequest stop = exit_order(OrderType::Stop);
    stop.stop_price = entry.stop_loss;
    exits.push_back(std::move(stop));
  }
  if (entry.take_profit) {
    OrderRequest target = exit_order(OrderType::Limit);
    target.limit_price = entry.take_profit;
    exits.push_back(std::move(target));
  }
  return exits;
}

// A positive size gives a SELL and any other size a BUY, always for the absolute size: 100 gives
// SELL 100, and -50 gives BUY 50. The time in force stays at the DAY default.
OrderRequest market_close(const std::string& symbol, double position_quantity) {
  OrderRequest order;
  order.symbol = symbol;
  order.side = position_quantity > 0 ? Side::Sell : Side::Buy;
  order.quantity = std::fabs(position_quantity);
  order.type = OrderType::Market;
  order.position_effect = PositionEffect::Closing;
  return order;
}

// Parts appear in a fixed order, each only when set, for example "SELL 10 X STOP_LIMIT stop 9 @
// 8.9 GTC OPENING".
std::string describe(const OrderRequest& r) {
  std::string out =
      fmt::format("{} {} {} {}", side_text(r.side), r.quantity, r.symbol, order_type_text(r.type));
  if (r.stop_price) out += fmt::format(" stop {}", *r.stop_price);
  if (r.limit_price) out += fmt::format(" @ {}", *r.limit_price);
  if (r.trail_amount) out += fmt::format(" trail {}", *r.trail_amount);
  if (r.trail_percent) out += fmt::format(" trail {}%", *r.trail_percent);
  if (r.limit_offset) out += fmt::format(" offset {}", *r.limit_offset);
  if (r.stop_loss) out += fmt::format(" stop-loss {}", *r.stop_loss);
  if (r.take_profit) out += fmt::format(" take-profit {}", *r.take_profit);
  out += fmt::format(" {}", tif_text(r.tif));
  if (r.position_effect) out += fmt::format(" {}", position_effect_text(*r.position_effect));
  if (r.account_id) out += fmt::format(" for {}", *r.account_id);
  return out;
}

std::optional<Error> account_changed(const std::optional<std::string>& decided_for,
                                     const std::optional<std::string>& trading_now,
                                     std::string_view what) {
  // A missing or empty decided account is never checked. Otherwise the optionals must hold the
  // same text. For example, decided "A" while trading nothing gives "Order not sent: account
  // changed from A to none".
  if (!decided_for || decided_for->empty() || decided_for == trading_now) return std::nullopt;
  return Error::invalid(fmt::format("{} not sent: account changed from {} to {}", what,
                                    *decided_for, trading_now.value_or("none")));
}

}  // namespace quillon
