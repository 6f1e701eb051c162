// The broker-neutral records every part exchanges, with their one JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace quillon {

using OptText = std::optional<std::string>;
using OptFloat = std::optional<double>;
using OptInt = std::optional<int64_t>;
using OptInt32 = std::optional<int32_t>;
using OptBool = std::optional<bool>;

// One leg of an order.
struct OrderLeg {
  OptText instrument;
  OptText position_effect;
  OptFloat price;
  OptFloat leg_ratio;
  OptFloat quantity;
  OptFloat filled_quantity;
  OptFloat remaining_quantity;
  OptFloat average_price;
  bool operator==(const OrderLeg&) const = default;
};

// One order as the broker reports it.
struct Order {
  OptText account;
  OptText order_id;  // text-or-number on reading
  OptText order_code;
  OptInt version;
  OptText client_order_id;
  OptText action_code;
  OptInt leg_count;
  OptText order_type;  // JSON key "type"
  OptText instrument;
  OptText status;
  OptBool final_status;
  OptText side;
  OptText tif;
  std::optional<std::vector<OrderLeg>> legs;
  OptText issue_time;
  OptText transaction_time;
  OptText order_chain_id;  // text-or-number on reading
  OptFloat quantity;
  OptFloat limit_price;
  // The price that triggers a stop or stop-limit order; absent for other types.
  OptFloat stop_price;
  OptFloat average_price;
  OptFloat filled_quantity;
  OptFloat remaining_quantity;
  OptText reject_reason;
  OptText time_in_force;
  // Read only: never written.
  std::optional<Json> instruments;
  OptInt created_time;
  OptInt modified_time;
  OptInt last_fill_time;
  bool operator==(const Order&) const = default;
};

// Identifies a position at the broker.
struct PositionKey {
  OptText instrument_id;  // text-or-number on reading, written as text
  OptText position_code;
  bool operator==(const PositionKey&) const = default;
};

// One open position (quantity is negative for a short).
struct Position {
  OptText uid;
  OptText account_id;
  std::optional<PositionKey> position_key;
  OptFloat quantity;
  OptFloat cost;
  OptFloat cost_basis;
  OptFloat open_cost;
  OptFloat margin_rate;
  OptInt time;
  OptInt modified_time;
  OptText user_login;
  std::optional<Json> take_profit;
  std::optional<Json> stop_loss;
  OptText symbol;
  bool operator==(const Position&) const = default;
};

// A tradable instrument's definition.
struct Instrument {
  OptText id;  // text-or-number on reading
  OptText symbol;
  OptText description;
  OptText instrument_type;  // JSON key "type"
  OptText subtype;
  OptText currency;
  OptInt32 currency_precision;
  OptInt32 precision;
  OptFloat pips_size;
  OptFloat quantity_increment;
  OptInt32 quantity_precision;
  OptFloat price_increment;
  OptFloat lot_size;
  OptFloat multiplier;
  OptBool open;
  OptText trading_hours;
  std::optional<std::map<std::string, std::string>> additional_fields;
  bool operator==(const Instrument&) const = default;
};

// One brokerage account the session may trade. Written only.
struct Account {
  std::string id;
  OptText account_code;
  OptBool paper_money;
  OptText cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  OptText currency;
  bool operator==(const Account&) const = default;
};

// The account's money figures.
struct AccountMetrics {
  OptFloat available_funds;
  OptFloat open_pl;
  OptFloat equity;
  OptFloat initial_margin;
  OptFloat maintenance_margin;
  OptFloat net_liquidation;
  OptFloat cash_without_loan;
  OptFloat stock_buying_power;
  OptFloat settled_funds;
  OptFloat day_closed_pl;
  OptFloat day_net_pl;
  OptFloat day_open_pl;
  bool operator==(const AccountMetrics&) const = default;
};

// The latest known quote of one symbol. In a PriceUpdate, absent means unchanged.
struct PriceQuote {
  std::string symbol;
  OptFloat bid;
  OptFloat ask;
  OptFloat last;
  OptInt timestamp;
  OptInt volume;
  OptFloat bid_size;
  OptFloat ask_size;
  OptFloat last_size;
  // True when the broker gives delayed data instead of a live quote.
  OptBool delayed;
  bool operator==(const PriceQuote&) const = default;
};

// State of a short-locate request.
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };
const char* short_locate_status_text(ShortLocateStatus s);  // "PENDING", ...
const char* short_locate_status_name(ShortLocateStatus s);  // "Pending", ...

// The broker's offer for a locate. Written only.
struct ShortLocateQuote {
  int64_t available_quantity = 0;
  double rate_per_share = 0;
  double total_cost = 0;
  std::string expires_at;
  bool operator==(const ShortLocateQuote&) const = default;
};

// One short-locate request and its progress. Written only.
struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  int64_t requested_quantity = 0;
  std::string destination;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  std::optional<ShortLocateQuote> quote;
  std::string created_at;
  bool operator==(const ShortLocateRequest&) const = default;
};

// One result of a broker symbol search; never written as JSON.
struct SymbolSuggest {
  OptText id;
  OptText symbol;
  OptText description;
  OptText instrument_type;
  OptText exchange;
  OptFloat tick_size;
  bool operator==(const SymbolSuggest&) const = default;
};

// Milliseconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" in UTC (milliseconds dropped,
// floor division for negatives); empty when the date is out of the calendar's range.
std::string epoch_ms_to_iso(int64_t ms);
// The inverse, for any ISO 8601 date-time a broker writes: "2026-12-16T21:30:05Z",
// with a fraction of a second and a "+01:00" offset allowed (no zone: UTC).
// Nothing when the text is not one.
std::optional<int64_t> iso_to_epoch_ms(const std::string& text);

// Field converters. nan_as_none: any JSON number reads as a float, anything else as
// absent; absent, NaN and infinities write as null.
OptFloat nan_as_none_read(const Json* value);
Json nan_as_none_write(const OptFloat& value);
// string_or_number: a string as is, a number as its shortest decimal text, null as
// absent, anything else as its compact JSON text.
OptText string_or_number_read(const Json* value);

// JSON forms (nlohmann ADL hooks). Reading throws nlohmann::json::exception on a field
// of the wrong type; use read_json<T>() to get an Error instead.
void to_json(Json& j, const OrderLeg& v);
void from_json(const Json& j, OrderLeg& v);
void to_json(Json& j, const Order& v);
void from_json(const Json& j, Order& v);
void to_json(Json& j, const PositionKey& v);
void from_json(const Json& j, PositionKey& v);
void to_json(Json& j, const Position& v);
void from_json(const Json& j, Position& v);
void to_json(Json& j, const Instrument& v);
void from_json(const Json& j, Instrument& v);
void to_json(Json& j, const AccountMetrics& v);
void from_json(const Json& j, AccountMetrics& v);
void to_json(Json& j, const Account& v);
void to_json(Json& j, const PriceQuote& v);
void to_json(Json& j, ShortLocateStatus v);
void to_json(Json& j, const ShortLocateQuote& v);
void to_json(Json& j, const ShortLocateRequest& v);

}  // namespace quillon

namespace quillon {
// Debug forms of the records, for diagnostic lines.
std::string dbg(const OrderLeg& v);
std::string dbg(const Order& v);
std::string dbg(const PositionKey& v);
std::string dbg(const Position& v);
std::string dbg(const Instrument& v);
std::string dbg(const Account& v);
std::string dbg(const AccountMetrics& v);
std::string dbg(const PriceQuote& v);
std::string dbg(ShortLocateStatus v);
std::string dbg(const ShortLocateQuote& v);
std::string dbg(const ShortLocateRequest& v);
std::string dbg(const SymbolSuggest& v);
}  // namespace quillon
