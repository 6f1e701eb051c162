/*
 * Reads and writes the broker's records (orders and their legs, positions, instruments, account
 * figures) as JSON, converts epoch milliseconds to and from ISO-8601 UTC text, and renders records
 * in a debug form. Every reader goes through a few helpers. A missing key and a null both read as
 * absent. The typed readers throw FieldError on a value of the wrong JSON type, so the whole
 * record fails. The nan_as_none and string_or_number readers are lenient and never throw. Writers
 * emit every key, writing null for an absent value and for a float that is not finite.
 */
#include "core/types.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/debug.h"

namespace quillon {

namespace {

// A field of the wrong JSON type: the whole record fails to read.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names a value's JSON type for error messages; anything not matched above reads as "null".
const char* type_name(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Always throws, so a check can end with it; the message reads e.g. "field `legs`: expected an
// array, found string".
[[noreturn]] void wrong_type(const char* key, const Json& v, const char* expected) {
  throw FieldError(fmt::format("field `{}`: expected {}, found {}", key, expected, type_name(v)));
}

// The value under `key`, or nullptr when the key is missing or null.
const Json* field(const Json& j, const char* key) {
  // A present null counts as missing, so `"price": null` and no key at all both give the typed
  // readers nullopt.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Each from_json calls this first: nlohmann's find on a non-object answers end(), so without it an
// array or string would quietly read as a record with every field empty.
void require_object(const Json& j, const char* record) {
  if (!j.is_object())
    throw FieldError(fmt::format("{}: expected an object, found {}", record, type_name(j)));
}

// Strict: a number where text is expected throws rather than being converted.
OptText read_text(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

// Any JSON number is accepted, integers included, and comes back as a double.
OptFloat read_float(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) wrong_type(key, *v, "a number");
  return v->get<double>();
}

// nlohmann stores parsed non-negative integers as unsigned, so those are range-checked first;
// 9223372036854775808 (2^63) throws instead of wrapping negative. A value like 1.5 fails
// is_number_integer and throws.
OptInt read_int(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) wrong_type(key, *v, "a 64-bit integer");
    return static_cast<int64_t>(u);
  }
  if (!v->is_number_integer()) wrong_type(key, *v, "an integer");
  return v->get<int64_t>();
}

// Reuses read_int's checks, then narrows; 3000000000 throws. j.at(key) only re-fetches the value
// for the message, since read_int found it.
OptInt32 read_int32(const Json& j, const char* key) {
  OptInt v = read_int(j, key);
  if (!v) return std::nullopt;
  if (*v < INT32_MIN || *v > INT32_MAX) wrong_type(key, j.at(key), "a 32-bit integer");
  return static_cast<int32_t>(*v);
}

// No conversion from 0/1 or "true": anything but a JSON boolean throws.
OptBool read_bool(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

// Passes the raw value, null included, on to nan_as_none_read, so a string or other non-number
// reads as absent instead of throwing.
OptFloat read_nan_as_none(const Json& j, const char* key) {
  auto it = j.find(key);
  return nan_as_none_read(it == j.end() ? nullptr : &*it);
}

// Ids may arrive as text or as numbers; a number keeps its JSON text, so 12345 reads as "12345".
OptText read_string_or_number(const Json& j, const char* key) {
  auto it = j.find(key);
  return string_or_number_read(it == j.end() ? nullptr : &*it);
}

// Keeps the value as raw JSON, unchecked; missing or null gives nullopt.
std::optional<Json> read_any(const Json& j, const char* key) {
  const Json* v = field(j, key);
  if (!v) return std::nullopt;
  return *v;
}

// The writers turn an absent value into JSON null, so every key appears in the output.
Json opt(const OptText& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const OptInt& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const OptInt32& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const OptBool& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Floats go through nan_as_none_write, so NaN or infinity is written as null, JSON having no such
// numbers.
Json opt(const OptFloat& v) {
  return nan_as_none_write(v);
}
Json opt(const std::optional<Json>& v) {
  return v ? *v : Json(nullptr);
}

}  // namespace

// Upper-case text used when writing a status. The return after the switch answers FAILED for a
// value outside the listed enumerators.
const char* short_locate_status_text(ShortLocateStatus s) {
  switch (s) {
    case ShortLocateStatus::Pending:
      return "PENDING";
    case ShortLocateStatus::Quoted:
      return "QUOTED";
    case ShortLocateStatus::Accepted:
      return "ACCEPTED";
    case ShortLocateStatus::Declined:
      return "DECLINED";
    case ShortLocateStatus::Expired:
      return "EXPIRED";
    case ShortLocateStatus::Failed:
      return "FAILED";
  }
  return "FAILED";
}

// Mixed-case name used by dbg; the same FAILED fallback applies.
const char* short_locate_status_name(ShortLocateStatus s) {
  switch (s) {
    case ShortLocateStatus::Pending:
      return "Pending";
    case ShortLocateStatus::Quoted:
      return "Quoted";
    case ShortLocateStatus::Accepted:
      return "Accepted";
    case ShortLocateStatus::Declined:
      return "Declined";
    case ShortLocateStatus::Expired:
      return "Expired";
    case ShortLocateStatus::Failed:
      return "Failed";
  }
  return "Failed";
}

// C++ division truncates toward zero. For ms = -1 it gives secs 0 with remainder -1, so the
// decrement makes secs -1, and the sod fix below turns that into 1969-12-31T23:59:59Z.
// Milliseconds are dropped from the text.
std::string epoch_ms_to_iso(int64_t ms) {
  // Floor division so that -1 ms is the last second of 1969.
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // Floor division for dates before 0000-03-01, where z is negative.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Year of the era, 0..399, found after taking out the era's leap days. Tracing days = 0 gives z
  // 719468, era 4, doe 135080, yoe 369 and y 1969.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Continuing days = 0: doy 306, mp 10 (months counted from March), d 1, m 1. Since January
  // belongs to the next civil year, y becomes 1970: 1970-01-01.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // The calendar supports years -262144 to 262143.
  if (y < -262144 || y > 262143) return "";
  // Years 0..9999 take four digits. Others are signed and padded to four digits, e.g. year -1 is
  // "-0001" and 10000 is "+10000".
  std::string year = (y >= 0 && y <= 9999)
                         ? fmt::format("{:04}", y)
                         : fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, m, d, sod / 3600, sod % 3600 / 60,
                     sod % 60);
}

// The lambda refuses a run that goes past the end, so short text fails without reading out of
// range.
std::optional<int64_t> iso_to_epoch_ms(const std::string& text) {
  // Fixed fields first: "YYYY-MM-DDTHH:MM:SS".
  auto digits = [&](size_t at, size_t n) -> std::optional<int64_t> {
    if (at + n > text.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  // The separators are indexed only after all six digit runs succeeded, which proves the text is
  // at least 19 characters long. The date and time may be split by 'T', 't' or a space.
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // Each field is checked against its own range; a second of 60 is allowed.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  size_t at = 19;
  int64_t millis = 0;
  // An optional fraction after '.' or ','. Digits are weighted 100, 10, 1, then 0, so ".5" is 500
  // ms and ".123456" is 123 ms. A separator with no digits fails.
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    ++at;
    size_t first = at;
    int64_t scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  // With no suffix the time is taken as UTC. The offset may be Z, ±HH:MM or ±HHMM. mins_at skips
  // the colon when one is present. Any other character is left for the end-of-text check, which
  // fails it.
  int64_t offset_secs = 0;
  if (at < text.size()) {
    char z = text[at];
    if (z == 'Z' || z == 'z') {
      ++at;
    } else if (z == '+' || z == '-') {
      auto oh = digits(at + 1, 2);
      size_t mins_at = at + 3 < text.size() && text[at + 3] == ':' ? at + 4 : at + 3;
      auto om = digits(mins_at, 2);
      if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
      // The offset is subtracted below: 12:00+02:00 is 10:00 UTC.
      offset_secs = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
      at = mins_at + 2;
    }
  }
  // Trailing text of any kind makes the whole string unparseable.
  if (at != text.size()) return std::nullopt;
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *s - offset_secs;
  // The fraction adds forward in time, so 1969-12-31T23:59:59.5Z is -500 ms.
  return secs * 1000 + millis;
}

// Lenient: a string, boolean, null or missing value reads as absent rather than failing the
// record.
OptFloat nan_as_none_read(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// NaN and infinity become null, as does an absent value.
Json nan_as_none_write(const OptFloat& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// A value that is neither text nor null becomes its JSON text: a boolean gives "true" and an
// object its serialised form.
OptText string_or_number_read(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// ---- OrderLeg ----
void to_json(Json& j, const OrderLeg& v) {
  j = Json::object();
  j["instrument"] = opt(v.instrument);
  j["positionEffect"] = opt(v.position_effect);
  j["price"] = opt(v.price);
  j["legRatio"] = opt(v.leg_ratio);
  j["quantity"] = opt(v.quantity);
  j["filledQuantity"] = opt(v.filled_quantity);
  j["remainingQuantity"] = opt(v.remaining_quantity);
  j["averagePrice"] = opt(v.average_price);
}

// Text fields are strict, while every float is read leniently, so a non-number price reads as
// absent.
void from_json(const Json& j, OrderLeg& v) {
  require_object(j, "OrderLeg");
  v.instrument = read_text(j, "instrument");
  v.position_effect = read_text(j, "positionEffect");
  v.price = read_nan_as_none(j, "price");
  v.leg_ratio = read_nan_as_none(j, "legRatio");
  v.quantity = read_nan_as_none(j, "quantity");
  v.filled_quantity = read_nan_as_none(j, "filledQuantity");
  v.remaining_quantity = read_nan_as_none(j, "remainingQuantity");
  v.average_price = read_nan_as_none(j, "averagePrice");
}

// ---- Order ----
void to_json(Json& j, const Order& v) {
  // Both "tif" and "timeInForce" are written, each from its own field. from_json also reads
  // instruments, createdTime, modifiedTime and lastFillTime, which are not written here.
  j = Json::object();
  j["account"] = opt(v.account);
  j["orderId"] = opt(v.order_id);
  j["orderCode"] = opt(v.order_code);
  j["version"] = opt(v.version);
  j["clientOrderId"] = opt(v.client_order_id);
  j["actionCode"] = opt(v.action_code);
  j["legCount"] = opt(v.leg_count);
  j["type"] = opt(v.order_type);
  j["instrument"] = opt(v.instrument);
  j["status"] = opt(v.status);
  j["finalStatus"] = opt(v.final_status);
  j["side"] = opt(v.side);
  j["tif"] = opt(v.tif);
  // Legs are written through the OrderLeg to_json above; absent legs give null.
  j["legs"] = v.legs ? Json(*v.legs) : Json(nullptr);
  j["issueTime"] = opt(v.issue_time);
  j["transactionTime"] = opt(v.transaction_time);
  j["orderChainId"] = opt(v.order_chain_id);
  j["quantity"] = opt(v.quantity);
  j["limitPrice"] = opt(v.limit_price);
  j["stopPrice"] = opt(v.stop_price);
  j["averagePrice"] = opt(v.average_price);
  j["filledQuantity"] = opt(v.filled_quantity);
  j["remainingQuantity"] = opt(v.remaining_quantity);
  j["rejectReason"] = opt(v.reject_reason);
  j["timeInForce"] = opt(v.time_in_force);
}

// Order and chain ids may be text or numbers; version and legCount must be integers.
void from_json(const Json& j, Order& v) {
  require_object(j, "Order");
  v.account = read_text(j, "account");
  v.order_id = read_string_or_number(j, "orderId");
  v.order_code = read_text(j, "orderCode");
  v.version = read_int(j, "version");
  v.client_order_id = read_text(j, "clientOrderId");
  v.action_code = read_text(j, "actionCode");
  v.leg_count = read_int(j, "legCount");
  v.order_type = read_text(j, "type");
  v.instrument = read_text(j, "instrument");
  v.status = read_text(j, "status");
  v.final_status = read_bool(j, "finalStatus");
  v.side = read_text(j, "side");
  v.tif = read_text(j, "tif");
  // Each leg is read with get<OrderLeg>, which runs the from_json above, so one malformed leg
  // fails the whole order. The reset keeps a reused Order from holding on to earlier legs.
  if (const Json* legs = field(j, "legs")) {
    if (!legs->is_array()) wrong_type("legs", *legs, "an array");
    std::vector<OrderLeg> out;
    for (const auto& l : *legs) out.push_back(l.get<OrderLeg>());
    v.legs = std::move(out);
  } else {
    v.legs.reset();
  }
  v.issue_time = read_text(j, "issueTime");
  v.transaction_time = read_text(j, "transactionTime");
  v.order_chain_id = read_string_or_number(j, "orderChainId");
  v.quantity = read_nan_as_none(j, "quantity");
  v.limit_price = read_nan_as_none(j, "limitPrice");
  v.stop_price = read_nan_as_none(j, "stopPrice");
  v.average_price = read_nan_as_none(j, "averagePrice");
  v.filled_quantity = read_nan_as_none(j, "filledQuantity");
  v.remaining_quantity = read_nan_as_none(j, "remainingQuantity");
  v.reject_reason = read_text(j, "rejectReason");
  v.time_in_force = read_text(j, "timeInForce");
  // Kept as raw JSON, unchecked.
  v.instruments = read_any(j, "instruments");
  v.created_time = read_int(j, "createdTime");
  v.modified_time = read_int(j, "modifiedTime");
  v.last_fill_time = read_int(j, "lastFillTime");
}

// ---- PositionKey / Position ----
void to_json(Json& j, const PositionKey& v) {
  j = Json::object();
  j["instrumentId"] = opt(v.instrument_id);
  j["positionCode"] = opt(v.position_code);
}

// instrumentId may be text or a number.
void from_json(const Json& j, PositionKey& v) {
  require_object(j, "PositionKey");
  v.instrument_id = read_string_or_number(j, "instrumentId");
  v.position_code = read_text(j, "positionCode");
}

void to_json(Json& j, const Position& v) {
  j = Json::object();
  j["uid"] = opt(v.uid);
  j["accountId"] = opt(v.account_id);
  j["positionKey"] = v.position_key ? Json(*v.position_key) : Json(nullptr);
  j["quantity"] = opt(v.quantity);
  j["cost"] = opt(v.cost);
  j["costBasis"] = opt(v.cost_basis);
  j["openCost"] = opt(v.open_cost);
  j["marginRate"] = opt(v.margin_rate);
  j["time"] = opt(v.time);
  j["modifiedTime"] = opt(v.modified_time);
  j["userLogin"] = opt(v.user_login);
  j["takeProfit"] = opt(v.take_profit);
  j["stopLoss"] = opt(v.stop_loss);
  j["symbol"] = opt(v.symbol);
}

void from_json(const Json& j, Position& v) {
  require_object(j, "Position");
  v.uid = read_text(j, "uid");
  v.account_id = read_text(j, "accountId");
  // The nested key is read through PositionKey's from_json, and a bad key fails the position. It
  // is reset when absent.
  if (const Json* k = field(j, "positionKey")) {
    v.position_key = k->get<PositionKey>();
  } else {
    v.position_key.reset();
  }
  // A position's figures are read strictly, unlike an order's: a quantity sent as text throws.
  v.quantity = read_float(j, "quantity");
  v.cost = read_float(j, "cost");
  v.cost_basis = read_float(j, "costBasis");
  v.open_cost = read_float(j, "openCost");
  v.margin_rate = read_float(j, "marginRate");
  v.time = read_int(j, "time");
  v.modified_time = read_int(j, "modifiedTime");
  v.user_login = read_text(j, "userLogin");
  // takeProfit and stopLoss are kept as raw JSON, whatever shape they take.
  v.take_profit = read_any(j, "takeProfit");
  v.stop_loss = read_any(j, "stopLoss");
  v.symbol = read_text(j, "symbol");
}

// ---- Instrument ----
void to_json(Json& j, const Instrument& v) {
  j = Json::object();
  j["id"] = opt(v.id);
  j["symbol"] = opt(v.symbol);
  j["description"] = opt(v.description);
  j["type"] = opt(v.instrument_type);
  j["subtype"] = opt(v.subtype);
  j["currency"] = opt(v.currency);
  j["currencyPrecision"] = opt(v.currency_precision);
  j["precision"] = opt(v.precision);
  j["pipsSize"] = opt(v.pips_size);
  j["quantityIncrement"] = opt(v.quantity_increment);
  j["quantityPrecision"] = opt(v.quantity_precision);
  j["priceIncrement"] = opt(v.price_increment);
  j["lotSize"] = opt(v.lot_size);
  j["multiplier"] = opt(v.multiplier);
  j["open"] = opt(v.open);
  j["tradingHours"] = opt(v.trading_hours);
  // The map is written as a JSON object; when absent, the key is still written, as null.
  if (v.additional_fields) {
    Json m = Json::object();
    for (const auto& [k, val] : *v.additional_fields) m[k] = val;
    j["additionalFields"] = std::move(m);
  } else {
    j["additionalFields"] = nullptr;
  }
}

void from_json(const Json& j, Instrument& v) {
  require_object(j, "Instrument");
  v.id = read_string_or_number(j, "id");
  v.symbol = read_text(j, "symbol");
  v.description = read_text(j, "description");
  v.instrument_type = read_text(j, "type");
  v.subtype = read_text(j, "subtype");
  v.currency = read_text(j, "currency");
  // Precisions must be integers that fit in 32 bits.
  v.currency_precision = read_int32(j, "currencyPrecision");
  v.precision = read_int32(j, "precision");
  v.pips_size = read_float(j, "pipsSize");
  v.quantity_increment = read_float(j, "quantityIncrement");
  v.quantity_precision = read_int32(j, "quantityPrecision");
  v.price_increment = read_float(j, "priceIncrement");
  v.lot_size = read_float(j, "lotSize");
  v.multiplier = read_float(j, "multiplier");
  v.open = read_bool(j, "open");
  v.trading_hours = read_text(j, "tradingHours");
  // Every value must be a string; a single number among them fails the instrument. std::map keeps
  // the keys sorted.
  if (const Json* m = field(j, "additionalFields")) {
    if (!m->is_object()) wrong_type("additionalFields", *m, "an object");
    std::map<std::string, std::string> out;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string()) wrong_type("additionalFields", *it, "string values");
      out[it.key()] = it->get<std::string>();
    }
    v.additional_fields = std::move(out);
  } else {
    v.additional_fields.reset();
  }
}

// ---- AccountMetrics ----
void to_json(Json& j, const AccountMetrics& v) {
  j = Json::object();
  j["availableFunds"] = opt(v.available_funds);
  j["openPl"] = opt(v.open_pl);
  j["equity"] = opt(v.equity);
  j["initialMargin"] = opt(v.initial_margin);
  j["maintenanceMargin"] = opt(v.maintenance_margin);
  j["netLiquidation"] = opt(v.net_liquidation);
  j["cashWithoutLoan"] = opt(v.cash_without_loan);
  j["stockBuyingPower"] = opt(v.stock_buying_power);
  j["settledFunds"] = opt(v.settled_funds);
  j["dayClosedPl"] = opt(v.day_closed_pl);
  j["dayNetPl"] = opt(v.day_net_pl);
  j["dayOpenPl"] = opt(v.day_open_pl);
}

// All figures are strict numbers. dayClosedPl, dayOpenPl and dayNetPl are what day_pl combines
// into the day's P&L.
void from_json(const Json& j, AccountMetrics& v) {
  require_object(j, "AccountMetrics");
  v.available_funds = read_float(j, "availableFunds");
  v.open_pl = read_float(j, "openPl");
  v.equity = read_float(j, "equity");
  v.initial_margin = read_float(j, "initialMargin");
  v.maintenance_margin = read_float(j, "maintenanceMargin");
  v.net_liquidation = read_float(j, "netLiquidation");
  v.cash_without_loan = read_float(j, "cashWithoutLoan");
  v.stock_buying_power = read_float(j, "stockBuyingPower");
  v.settled_funds = read_float(j, "settledFunds");
  v.day_closed_pl = read_float(j, "dayClosedPl");
  v.day_net_pl = read_float(j, "dayNetPl");
  v.day_open_pl = read_float(j, "dayOpenPl");
}

// ---- written-only records ----
void to_json(Json& j, const Account& v) {
  j = Json::object();
  j["id"] = v.id;
  j["accountCode"] = opt(v.account_code);
  j["paperMoney"] = opt(v.paper_money);
  j["cashType"] = opt(v.cash_type);
  j["tradeAssetTypes"] = v.trade_asset_types ? Json(*v.trade_asset_types) : Json(nullptr);
  j["currency"] = opt(v.currency);
}

// The symbol is written bare; every price and size goes through opt.
void to_json(Json& j, const PriceQuote& v) {
  j = Json::object();
  j["symbol"] = v.symbol;
  j["bid"] = opt(v.bid);
  j["ask"] = opt(v.ask);
  j["last"] = opt(v.last);
  j["timestamp"] = opt(v.timestamp);
  j["volume"] = opt(v.volume);
  j["bidSize"] = opt(v.bid_size);
  j["askSize"] = opt(v.ask_size);
  j["lastSize"] = opt(v.last_size);
  j["delayed"] = opt(v.delayed);
}

// A status is written as its upper-case text, e.g. "QUOTED".
void to_json(Json& j, ShortLocateStatus v) {
  j = short_locate_status_text(v);
}

// Rate and total cost become null when not finite; quantity and expiry are written as they are.
void to_json(Json& j, const ShortLocateQuote& v) {
  j = Json::object();
  j["availableQuantity"] = v.available_quantity;
  j["ratePerShare"] = nan_as_none_write(v.rate_per_share);
  j["totalCost"] = nan_as_none_write(v.total_cost);
  j["expiresAt"] = v.expires_at;
}

// The status goes through the ShortLocateStatus to_json above, and the quote is nested or null.
void to_json(Json& j, const ShortLocateRequest& v) {
  j = Json::object();
  j["id"] = v.id;
  j["symbol"] = v.symbol;
  j["requestedQuantity"] = v.requested_quantity;
  j["destination"] = v.destination;
  j["status"] = v.status;
  j["quote"] = v.quote ? Json(*v.quote) : Json(nullptr);
  j["createdAt"] = v.created_at;
}

// ---- debug forms ----
std::string dbg(const OrderLeg& v) {
  return DebugStruct("OrderLeg")
      .field("instrument", v.instrument)
      .field("position_effect", v.position_effect)
      .field("price", v.price)
      .field("leg_ratio", v.leg_ratio)
      .field("quantity", v.quantity)
      .field("filled_quantity", v.filled_quantity)
      .field("remaining_quantity", v.remaining_quantity)
      .field("average_price", v.average_price)
      .finish();
}

// Lists every member, including the ones to_json does not write.
std::string dbg(const Order& v) {
  return DebugStruct("Order")
      .field("account", v.account)
      .field("order_id", v.order_id)
      .field("order_code", v.order_code)
      .field("version", v.version)
      .field("client_order_id", v.client_order_id)
      .field("action_code", v.action_code)
      .field("leg_count", v.leg_count)
      .field("order_type", v.order_type)
      .field("instrument", v.instrument)
      .field("status", v.status)
      .field("final_status", v.final_status)
      .field("side", v.side)
      .field("tif", v.tif)
      .field("legs", v.legs)
      .field("issue_time", v.issue_time)
      .field("transaction_time", v.transaction_time)
      .field("order_chain_id", v.order_chain_id)
      .field("quantity", v.quantity)
      .field("limit_price", v.limit_price)
      .field("stop_price", v.stop_price)
      .field("average_price", v.average_price)
      .field("filled_quantity", v.filled_quantity)
      .field("remaining_quantity", v.remaining_quantity)
      .field("reject_reason", v.reject_reason)
      .field("time_in_force", v.time_in_force)
      .field("instruments", v.instruments)
      .field("created_time", v.created_time)
      .field("modified_time", v.modified_time)
      .field("last_fill_time", v.last_fill_time)
      .finish();
}

std::string dbg(const PositionKey& v) {
  return DebugStruct("PositionKey")
      .field("instrument_id", v.instrument_id)
      .field("position_code", v.position_code)
      .finish();
}

std::string dbg(const Position& v) {
  return DebugStruct("Position")
      .field("uid", v.uid)
      .field("account_id", v.account_id)
      .field("position_key", v.position_key)
      .field("quantity", v.quantity)
      .field("cost", v.cost)
      .field("cost_basis", v.cost_basis)
      .field("open_cost", v.open_cost)
      .field("margin_rate", v.margin_rate)
      .field("time", v.time)
      .field("modified_time", v.modified_time)
      .field("user_login", v.user_login)
      .field("take_profit", v.take_profit)
      .field("stop_loss", v.stop_loss)
      .field("symbol", v.symbol)
      .finish();
}

std::string dbg(const Instrument& v) {
  return DebugStruct("Instrument")
      .field("id", v.id)
      .field("symbol", v.symbol)
      .field("description", v.description)
      .field("instrument_type", v.instrument_type)
      .field("subtype", v.subtype)
      .field("currency", v.currency)
      .field("currency_precision", v.currency_precision)
      .field("precision", v.precision)
      .field("pips_size", v.pips_size)
      .field("quantity_increment", v.quantity_increment)
      .field("quantity_precision", v.quantity_precision)
      .field("price_increment", v.price_increment)
      .field("lot_size", v.lot_size)
      .field("multiplier", v.multiplier)
      .field("open", v.open)
      .field("trading_hours", v.trading_hours)
      .field("additional_fields", v.additional_fields)
      .finish();
}

std::string dbg(const Account& v) {
  return DebugStruct("Account")
      .field("id", v.id)
      .field("account_code", v.account_code)
      .field("paper_money", v.paper_money)
      .field("cash_type", v.cash_type)
      .field("trade_asset_types", v.trade_asset_types)
      .field("currency", v.currency)
      .finish();
}

std::string dbg(const AccountMetrics& v) {
  return DebugStruct("AccountMetrics")
      .field("available_funds", v.available_funds)
      .field("open_pl", v.open_pl)
      .field("equity", v.equity)
      .field("initial_margin", v.initial_margin)
      .field("maintenance_margin", v.maintenance_margin)
      .field("net_liquidation", v.net_liquidation)
      .field("cash_without_loan", v.cash_without_loan)
      .field("stock_buying_power", v.stock_buying_power)
      .field("settled_funds", v.settled_funds)
      .field("day_closed_pl", v.day_closed_pl)
      .field("day_net_pl", v.day_net_pl)
      .field("day_open_pl", v.day_open_pl)
      .finish();
}

std::string dbg(const PriceQuote& v) {
  return DebugStruct("PriceQuote")
      .field("symbol", v.symbol)
      .field("bid", v.bid)
      .field("ask", v.ask)
      .field("last", v.last)
      .field("timestamp", v.timestamp)
      .field("volume", v.volume)
      .field("bid_size", v.bid_size)
      .field("ask_size", v.ask_size)
      .field("last_size", v.last_size)
      .field("delayed", v.delayed)
      .finish();
}

// Uses the mixed-case name, e.g. "Accepted", not the upper-case text written to JSON.
std::string dbg(ShortLocateStatus v) {
  return short_locate_status_name(v);
}

std::string dbg(const ShortLocateQuote& v) {
  return DebugStruct("ShortLocateQuote")
      .field("available_quantity", v.available_quantity)
      .field("rate_per_share", v.rate_per_share)
      .field("total_cost", v.total_cost)
      .field("expires_at", v.expires_at)
      .finish();
}

std::string dbg(const ShortLocateRequest& v) {
  return DebugStruct("ShortLocateRequest")
      .field("id", v.id)
      .field("symbol", v.symbol)
      .field("requested_quantity", v.requested_quantity)
      .field("destination", v.destination)
      .field("status", v.status)
      .field("quote", v.quote)
      .field("created_at", v.created_at)
      .finish();
}

// SymbolSuggest has only this debug form here.
std::string dbg(const SymbolSuggest& v) {
  return DebugStruct("SymbolSuggest")
      .field("id", v.id)
      .field("symbol", v.symbol)
      .field("description", v.description)
      .field("instrument_type", v.instrument_type)
      .field("exchange", v.exchange)
      .field("tick_size", v.tick_size)
      .finish();
}

}  // namespace quillon
