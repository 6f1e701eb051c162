// DXtrade stream messages: wire records, the decoded message union and its mapping to
// broker events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/events.h"
#include "core/json.h"
#include "core/types.h"

namespace quillon::dxtrade {

// An account as the DXtrade server describes it.
struct DxTradeAccount {
  Json id;  // usually a number or a string
  OptText account_code;
  OptBool paper_money;
  OptText cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  OptText currency;

  // The shared Account record (id as text).
  Account into_normalized() &&;
};

struct LadderExchangeWire {
  std::string exchange_code;
  int64_t size = 0;
};

struct LadderLevelWire {
  double price = 0;
  int64_t size = 0;
  std::vector<LadderExchangeWire> market_maker_tos;
};

struct LadderSymbolWire {
  std::string symbol;
  std::string model_filter;
};

// One order book of a LADDER message.
struct LadderBookWire {
  LadderSymbolWire order_book_symbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;
};

struct TimeAndSaleEntryWire {
  int64_t time = 0;
  OptText exchange_code;
  double price = 0;
  double size = 0;
  OptText type;
};

// The prints of one symbol in a TIME_AND_SALE message.
struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;
};

// An order refusal found in a MESSAGE body.
struct DxOrderRejection {
  std::string order_code;
  std::string symbol;
  std::string reason;
};

// Decoded message variants.
namespace msg {
struct Accounts {
  std::vector<DxTradeAccount> available;
  std::optional<DxTradeAccount> current;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  quillon::AccountMetrics metrics;
  std::string account_id;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct Quotes {
  std::vector<PriceQuote> quotes;
};
struct Trades {
  std::vector<PriceQuote> quotes;
};
struct Summaries {
  std::vector<PriceQuote> quotes;  // always empty
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
};
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
struct Ladder {
  std::vector<LadderBookWire> books;
};
struct TimeAndSales {
  std::vector<TimeAndSaleSymbolWire> groups;
};
struct OrderRejections {
  std::vector<DxOrderRejection> rejections;
};
struct Unhandled {
  std::string type;
  Json body;
};
}  // namespace msg

// One decoded stream message; variants in their fixed order.
using DxTradeMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::AccountMetrics, msg::Orders,
                 msg::Positions, msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                 msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                 msg::DefaultRoutes, msg::UserSettings, msg::Ladder, msg::TimeAndSales,
                 msg::OrderRejections, msg::Unhandled>;

// One JSON piece of a stream frame: a type, the account it concerns, a body.
struct WsEnvelope {
  std::string type;
  Json account_id;  // null when missing
  Json body;        // null when missing

  // Reads an envelope (object, or [type, accountId, body]); absent when the value has
  // no string `type`.
  static std::optional<WsEnvelope> from_json(const Json& value);
  // Decodes the body by type; any shape error gives Unhandled. Never fails.
  DxTradeMessage into_message() &&;
};

// null -> "", numbers as decimal text, strings as is, anything else as compact JSON
// with object keys sorted.
std::string value_to_string(const Json& value);

// Float-or-NaN field reader: null/missing/NaN/"NaN"/"nan" give absent, other strings
// must parse as a decimal number; anything else throws.
OptFloat deserialize_nan_as_none(const Json* value);

// The broker events a decoded message stands for, in message order. Pure.
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// A message's variant name, e.g. "Accounts" (for diagnostics and tests).
const char* message_name(const DxTradeMessage& message);

}  // namespace quillon::dxtrade
