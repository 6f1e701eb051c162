#include "core/order.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

bool same_word(std::string_view text, std::string_view word, bool any_case) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (any_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != word[i]) return false;
  }
  return true;
}

// Quoted for the error text, cut so a pasted page of text stays one short line.
std::string quoted(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() > kMax) return fmt::format("\"{}…\"", text.substr(0, kMax));
  return fmt::format("\"{}\"", text);
}

Error unknown_word(const char* field, std::string_view text, const char* expected) {
  return Error::invalid(fmt::format("Invalid {} {}: expected {}", field, quoted(text), expected));
}

bool usable_price(const std::optional<double>& p) {
  return p && std::isfinite(*p) && *p > 0;
}

}  // namespace

const char* side_text(Side side) {
  return side == Side::Buy ? "BUY" : "SELL";
}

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

Result<Side> parse_side(std::string_view text, bool any_case) {
  if (same_word(text, "BUY", any_case)) return Side::Buy;
  if (same_word(text, "SELL", any_case)) return Side::Sell;
  return unknown_word("side", text, "BUY or SELL");
}

Result<OrderType> parse_order_type(std::string_view text, bool any_case) {
  if (same_word(text, "MARKET", any_case)) return OrderType::Market;
  if (same_word(text, "LIMIT", any_case)) return OrderType::Limit;
  if (same_word(text, "STOP", any_case) || same_word(text, "STOP_MARKET", any_case))
    return OrderType::Stop;
  if (same_word(text, "STOP_LIMIT", any_case) || same_word(text, "STOP LIMIT", any_case))
    return OrderType::StopLimit;
  return unknown_word("order type", text, "MARKET, LIMIT, STOP or STOP_LIMIT");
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

Result<OrderRequest> checked_order(OrderRequest r) {
  if (r.symbol.empty()) return Error::invalid("Invalid order: no symbol");
  if (!std::isfinite(r.quantity) || r.quantity <= 0)
    return Error::invalid(
        fmt::format("Invalid quantity {}: expected a number above zero", r.quantity));
  if (needs_limit_price(r.type)) {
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
  return r;
}

OrderRequest market_close(const std::string& symbol, double position_quantity) {
  OrderRequest order;
  order.symbol = symbol;
  order.side = position_quantity > 0 ? Side::Sell : Side::Buy;
  order.quantity = std::fabs(position_quantity);
  order.type = OrderType::Market;
  order.position_effect = PositionEffect::Closing;
  return order;
}

std::string describe(const OrderRequest& r) {
  std::string out =
      fmt::format("{} {} {} {}", side_text(r.side), r.quantity, r.symbol, order_type_text(r.type));
  if (r.stop_price) out += fmt::format(" stop {}", *r.stop_price);
  if (r.limit_price) out += fmt::format(" @ {}", *r.limit_price);
  out += fmt::format(" {}", tif_text(r.tif));
  if (r.position_effect) out += fmt::format(" {}", position_effect_text(*r.position_effect));
  if (r.account_id) out += fmt::format(" for {}", *r.account_id);
  return out;
}

std::optional<Error> account_changed(const std::optional<std::string>& decided_for,
                                     const std::optional<std::string>& trading_now,
                                     std::string_view what) {
  if (!decided_for || decided_for->empty() || decided_for == trading_now) return std::nullopt;
  return Error::invalid(fmt::format("{} not sent: account changed from {} to {}", what,
                                    *decided_for, trading_now.value_or("none")));
}

}  // namespace quillon
