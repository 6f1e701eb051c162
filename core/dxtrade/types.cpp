/*
 * Decodes DXtrade push-channel envelopes into typed messages and maps those messages to broker
 * events. An envelope is an object or an array of up to three elements, and it gives a type, an
 * account and a body. into_message looks the type up in kDecoders, and each decoder reads the body
 * through Rec and the opt_, req_ and def_ readers, which throw ShapeError on a wrong shape. Any
 * exception raised while decoding turns the message into Unhandled, keeping its type and body.
 * into_broker_events then visits the message with EventMapper, which may emit no event, one event
 * or many events for a single message.
 */
#include "core/dxtrade/types.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/dxtrade/util.h"
#include "core/json.h"

namespace quillon::dxtrade {

namespace {

// A body that does not have the expected shape; turned into Unhandled.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every reader reports a bad body through this throw; WsEnvelope::into_message catches it along
// with any other std::exception.
[[noreturn]] void shape(const char* what) {
  throw ShapeError(what);
}

// A body record: a JSON object read by key, or an array holding the values in field
// order (missing trailing values count as missing keys; extra values are an error).
class Rec {
 public:
  // An array longer than the record's field count fails here, but a shorter one is allowed and its
  // missing tail reads as absent keys; extra keys in the object form are not checked.
  Rec(const Json& j, size_t field_count) : j_(j) {
    if (j.is_array()) {
      if (j.size() > field_count) shape("too many values for record");
    } else if (!j.is_object()) {
      shape("record is neither an object nor an array");
    }
  }
  // nullptr when the key is missing (a present null is returned as a null value).
  const Json* get(const char* key, size_t index) const {
    // The array form looks up by position and ignores key; the object form looks up by key and
    // ignores index.
    if (j_.is_array()) return index < j_.size() ? &j_[index] : nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

 private:
  const Json& j_;
};

const Json& need_array(const Json& v) {
  if (!v.is_array()) shape("expected an array");
  return v;
}

bool missing_or_null(const Json* v) {
  return !v || v->is_null();
}

// opt_ readers: a missing value or a null gives nothing, and a present value of the wrong type
// throws.
OptText opt_text(const Json* v) {
  if (missing_or_null(v)) return std::nullopt;
  if (!v->is_string()) shape("expected text");
  return v->get<std::string>();
}
// req_ readers: a missing value throws, and so does a null, because null is neither text nor a
// number.
std::string req_text(const Json* v) {
  if (!v || !v->is_string()) shape("expected text");
  return v->get<std::string>();
}
// def_ readers: a missing value gives the empty value, but a present null throws, unlike the opt_
// readers.
std::string def_text(const Json* v) {
  return v ? req_text(v) : std::string();
}

// Unsigned values above INT64_MAX throw rather than wrap. Any JSON float, even 2.0, is not an
// integer and throws.
int64_t as_int(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) shape("integer out of range");
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) shape("expected an integer");
  return v.get<int64_t>();
}
OptInt opt_int(const Json* v) {
  if (missing_or_null(v)) return std::nullopt;
  return as_int(*v);
}
int64_t req_int(const Json* v) {
  if (!v) shape("missing integer");
  return as_int(*v);
}
int64_t def_int(const Json* v) {
  return v ? as_int(*v) : 0;
}

// Integers pass too and are converted to double.
double as_float(const Json& v) {
  if (!v.is_number()) shape("expected a number");
  return v.get<double>();
}
OptFloat opt_float(const Json* v) {
  if (missing_or_null(v)) return std::nullopt;
  return as_float(*v);
}
double req_float(const Json* v) {
  if (!v) shape("missing number");
  return as_float(*v);
}
double def_float(const Json* v) {
  return v ? as_float(*v) : 0.0;
}

OptBool opt_bool(const Json* v) {
  if (missing_or_null(v)) return std::nullopt;
  if (!v->is_boolean()) shape("expected a boolean");
  return v->get<bool>();
}

// The element type is whatever read_one returns, and a non-array throws before anything is read.
template <class F>
auto read_array(const Json& v, F&& read_one) {
  if (!v.is_array()) shape("expected an array");
  std::vector<decltype(read_one(v))> out;
  out.reserve(v.size());
  for (const Json& e : v) out.push_back(read_one(e));
  return out;
}
// Array field that defaults to empty when missing.
template <class F>
auto def_array(const Json* v, F&& read_one) {
  // A missing field gives an empty vector of the same type read_array would build; a present null
  // still throws, as it is not an array.
  if (!v) return decltype(read_array(Json::array(), read_one)){};
  return read_array(*v, read_one);
}

std::vector<std::string> text_list(const Json& v) {
  return read_array(v, [](const Json& e) { return req_text(&e); });
}

std::map<std::string, std::string> text_map(const Json& v) {
  if (!v.is_object()) shape("expected an object");
  std::map<std::string, std::string> out;
  // Every value must be text, so {"k": 1} throws.
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = req_text(&it.value());
  return out;
}

// Records of the shared model, read with their own rules.
template <class T>
T model(const Json& v) {
  // Uses the Json conversion defined for T. If that conversion throws, into_message's catch turns
  // the whole message into Unhandled.
  return v.get<T>();
}

DxTradeAccount read_account(const Json& j) {
  Rec r(j, 6);
  DxTradeAccount a;
  const Json* id = r.get("id", 0);
  // The id may be any JSON value. It is kept raw and turned to text only in into_normalized,
  // through value_to_string.
  if (!id) shape("account without id");
  a.id = *id;
  a.account_code = opt_text(r.get("accountCode", 1));
  a.paper_money = opt_bool(r.get("paperMoney", 2));
  a.cash_type = opt_text(r.get("cashType", 3));
  // A null or missing tradeAssetTypes leaves the field default-constructed.
  if (const Json* t = r.get("tradeAssetTypes", 4); !missing_or_null(t))
    a.trade_asset_types = text_list(*t);
  a.currency = opt_text(r.get("currency", 5));
  return a;
}

// The time text of a count of milliseconds: whole seconds toward zero; a negative count
// that is not whole seconds has none.
std::string time_text(int64_t ms) {
  // For example, -1500 ms gives an empty text, while -2000 ms and 1500 ms both go to
  // epoch_ms_to_iso.
  if (ms < 0 && ms % 1000 != 0) return "";
  return epoch_ms_to_iso(ms);
}

std::string now_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return epoch_ms_to_iso(ms);
}

// Any state not listed, including the empty text from a missing field, reads as Pending.
ShortLocateStatus order_state(const std::string& state) {
  if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED")
    return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;
}

ShortLocateStatus update_status(const OptText& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string& s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;  // PENDING, SUBMITTED, PROCESSING and anything else
}

ShortLocateRequest read_locate_order(const Json& j) {
  Rec r(j, 15);
  int64_t order_id = req_int(r.get("orderId", 0));
  // accountId is read and discarded only so that a wrong type still rejects the record; the same
  // holds for accountCode, filledQuantity, fillPrice and rejectReason.
  def_text(r.get("accountId", 1));
  def_text(r.get("accountCode", 2));
  int64_t created = def_int(r.get("createdTime", 3));
  std::string state = def_text(r.get("state", 4));
  std::string symbol = def_text(r.get("symbol", 5));
  int64_t requested = def_int(r.get("requestedQuantity", 6));
  int64_t offer_qty = def_int(r.get("offerQuantity", 7));
  def_int(r.get("filledQuantity", 8));
  double offer_price = def_float(r.get("offerPrice", 9));
  def_float(r.get("fillPrice", 10));
  double total_price = def_float(r.get("totalPrice", 11));
  std::string provider = def_text(r.get("provider", 12));
  int64_t expires = def_int(r.get("expiresIn", 13));
  opt_text(r.get("rejectReason", 14));

  ShortLocateRequest req;
  req.id = std::to_string(order_id);
  req.symbol = symbol;
  req.destination = provider;
  req.requested_quantity = requested;
  req.status = order_state(state);
  // A quote exists only when the offered quantity is at least 1. The expiry is converted only when
  // positive, and a missing or non-positive creation time is stamped with the current time.
  if (offer_qty >= 1)
    req.quote = ShortLocateQuote{offer_qty, offer_price, total_price,
                                 expires >= 1 ? time_text(expires) : ""};
  req.created_at = created >= 1 ? time_text(created) : now_text();
  return req;
}

std::optional<ShortLocateRequest> read_locate_update(const Json& j) {
  Rec r(j, 15);
  OptText id = opt_text(r.get("id", 0));
  OptText request_id = opt_text(r.get("requestId", 1));
  OptText symbol = opt_text(r.get("symbol", 2));
  OptInt requested = opt_int(r.get("requestedQuantity", 3));
  OptInt quantity = opt_int(r.get("quantity", 4));
  OptText destination = opt_text(r.get("destination", 5));
  OptText status = opt_text(r.get("status", 6));
  OptInt available = opt_int(r.get("availableQuantity", 7));
  OptFloat rate = opt_float(r.get("rate", 8));
  OptFloat rate_per_share = opt_float(r.get("ratePerShare", 9));
  OptFloat total_cost = opt_float(r.get("totalCost", 10));
  OptText expires_at = opt_text(r.get("expiresAt", 11));
  OptInt expiration = opt_int(r.get("expirationTime", 12));
  OptInt created = opt_int(r.get("createdTime", 13));
  opt_text(r.get("message", 14));

  // Without either id the update cannot be tied to a request; decode_locate_update turns this
  // nothing into a shape error.
  if (!id && !request_id) return std::nullopt;
  ShortLocateRequest req;
  req.id = id ? *id : *request_id;
  req.symbol = symbol.value_or("");
  req.destination = destination.value_or("");
  // requestedQuantity wins over quantity, and with neither present the quantity is 0.
  req.requested_quantity = requested ? *requested : quantity.value_or(0);
  req.status = update_status(status);
  // A quote is built when any of the available quantity, rate or per-share rate is present. For
  // example, ratePerShare 0.05 with availableQuantity 200 and no totalCost gives total_cost 10.0.
  if (available || rate || rate_per_share) {
    ShortLocateQuote q;
    q.rate_per_share = rate_per_share ? *rate_per_share : rate.value_or(0.0);
    // Without availableQuantity the quote takes the request's quantity as the available quantity.
    q.available_quantity = available ? *available : req.requested_quantity;
    q.total_cost =
        total_cost ? *total_cost : q.rate_per_share * static_cast<double>(q.available_quantity);
    // The expiresAt text wins; failing that, expirationTime in milliseconds goes through
    // time_text; otherwise the expiry is empty.
    q.expires_at = expires_at ? *expires_at : (expiration ? time_text(*expiration) : "");
    req.quote = q;
  }
  req.created_at = created ? time_text(*created) : now_text();
  return req;
}

LadderLevelWire read_level(const Json& j) {
  Rec r(j, 3);
  LadderLevelWire l;
  l.price = req_float(r.get("price", 0));
  l.size = req_int(r.get("size", 1));
  l.market_maker_tos = def_array(r.get("marketMakerTOs", 2), [](const Json& e) {
    Rec x(e, 2);
    return LadderExchangeWire{req_text(x.get("exchangeCode", 0)), req_int(x.get("size", 1))};
  });
  return l;
}

LadderBookWire read_book(const Json& j) {
  Rec r(j, 3);
  LadderBookWire b;
  const Json* sym = r.get("orderBookSymbol", 0);
  if (!sym) shape("missing orderBookSymbol");
  // The symbol part is itself a record, either an object or an array of at most two values.
  Rec s(*sym, 2);
  b.order_book_symbol.symbol = req_text(s.get("symbol", 0));
  b.order_book_symbol.model_filter = req_text(s.get("modelFilter", 1));
  b.bids = def_array(r.get("bids", 1), read_level);
  b.asks = def_array(r.get("asks", 2), read_level);
  return b;
}

TimeAndSaleSymbolWire read_tas(const Json& j) {
  Rec r(j, 2);
  TimeAndSaleSymbolWire g;
  g.symbol = req_text(r.get("symbol", 0));
  g.list = def_array(r.get("list", 1), [](const Json& e) {
    Rec x(e, 5);
    TimeAndSaleEntryWire t;
    t.time = req_int(x.get("time", 0));
    t.exchange_code = opt_text(x.get("exchangeCode", 1));
    t.price = req_float(x.get("price", 2));
    t.size = req_float(x.get("size", 3));
    t.type = opt_text(x.get("type", 4));
    return t;
  });
  return g;
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool is_string(const Json* v, const char* text) {
  return v && v->is_string() && v->get<std::string>() == text;
}

std::vector<DxOrderRejection> read_rejections(const Json& body) {
  std::vector<DxOrderRejection> out;
  if (!body.is_array()) return out;
  for (const Json& e : body) {
    // Only TRADE_LOG entries whose parametersTO has orderStatus REJECTED and a non-empty text
    // reason are counted. Every other element is skipped silently, and a body that is not an array
    // gives no rejections.
    if (!is_string(member(e, "messageCategory"), "TRADE_LOG")) continue;
    const Json* params = member(e, "parametersTO");
    if (!params) continue;
    if (!is_string(member(*params, "orderStatus"), "REJECTED")) continue;
    const Json* reason = member(*params, "rejectReason");
    if (!reason || !reason->is_string() || reason->get<std::string>().empty()) continue;
    DxOrderRejection rej;
    const Json* key = member(*params, "orderKey");
    const Json* code = member(*params, "orderCode");
    // orderKey is preferred over orderCode, and with neither present the code stays empty.
    if (key && key->is_string())
      rej.order_code = key->get<std::string>();
    else if (code && code->is_string())
      rej.order_code = code->get<std::string>();
    const Json* symbol = member(*params, "symbol");
    if (symbol && symbol->is_string()) rej.symbol = symbol->get<std::string>();
    rej.reason = reason->get<std::string>();
    log_line(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", rej.symbol, rej.reason));
    out.push_back(std::move(rej));
  }
  return out;
}

// The side an order's signed quantities tell (the server writes a sell's quantities
// negative and has no side field): the first of them that is not zero, as a row may
// carry only some (a remainder without a quantity) or zeros in the first ones (a done
// order's remainder). When all are zero, a present quantity reads as a buy.
std::optional<std::string> side_from_signs(const Order& o) {
  // Top-level values come first, then each leg's values in leg order. For example, quantity 0 with
  // remaining -50 gives SELL. Quantity 0 with every other value zero or missing gives BUY, because
  // a quantity is present. No quantity at all with every other value zero gives nothing.
  std::vector<const OptFloat*> signed_values = {&o.quantity, &o.remaining_quantity,
                                                &o.filled_quantity};
  if (o.legs)
    for (const OrderLeg& leg : *o.legs)
      for (const OptFloat* v : {&leg.quantity, &leg.remaining_quantity, &leg.filled_quantity})
        signed_values.push_back(v);
  for (const OptFloat* v : signed_values)
    if (*v && **v != 0) return **v > 0 ? "BUY" : "SELL";
  if (o.quantity) return "BUY";
  return std::nullopt;
}

void complete_order(Order& o, const std::string& account_id) {
  if (!o.account && !account_id.empty()) o.account = account_id;
  // The instrument is taken from the smallest key of the instruments object, so the same object
  // always yields the same choice.
  if (!o.instrument && o.instruments && o.instruments->is_object() && !o.instruments->empty()) {
    const std::string* smallest = nullptr;
    for (auto it = o.instruments->begin(); it != o.instruments->end(); ++it)
      if (!smallest || it.key() < *smallest) smallest = &it.key();
    o.instrument = *smallest;
  }
  // Each fallback fills only a field that is absent; a field already present is never overwritten.
  if (!o.side) o.side = side_from_signs(o);
  if (!o.tif) o.tif = o.time_in_force;
  if (!o.issue_time && o.created_time) o.issue_time = epoch_ms_to_iso(*o.created_time);
  // The last fill time is preferred over the modified time.
  if (!o.transaction_time) {
    if (o.last_fill_time)
      o.transaction_time = epoch_ms_to_iso(*o.last_fill_time);
    else if (o.modified_time)
      o.transaction_time = epoch_ms_to_iso(*o.modified_time);
  }
}

// One decoder per message type: the account the envelope named, and the body.
DxTradeMessage decode_accounts(const std::string&, const Json& body) {
  Rec r(body, 2);
  msg::Accounts m;
  // A null currentAccount means no current account rather than a shape error.
  if (const Json* cur = r.get("currentAccount", 0); !missing_or_null(cur))
    m.current = read_account(*cur);
  m.available = def_array(r.get("availableAccounts", 1), read_account);
  return m;
}

DxTradeMessage decode_account_switched(const std::string&, const Json& body) {
  const Json* id = member(body, "accountId");
  // A missing or non-text accountId gives an empty id rather than Unhandled.
  return msg::AccountSwitched{id && id->is_string() ? id->get<std::string>() : std::string()};
}

DxTradeMessage decode_account_metrics(const std::string& account, const Json& body) {
  Rec r(body, 1);
  const Json* all = r.get("allMetrics", 0);
  // A null allMetrics is a shape error, unlike the null currentAccount above.
  if (missing_or_null(all)) shape("no allMetrics");
  return msg::AccountMetrics{model<quillon::AccountMetrics>(*all), account};
}

DxTradeMessage decode_orders(const std::string& account, const Json& body) {
  // Every order is completed with the envelope's account before OrderRows or any event sees it.
  auto orders = read_array(body, model<Order>);
  for (Order& o : orders) complete_order(o, account);
  return msg::Orders{account, std::move(orders)};
}

DxTradeMessage decode_positions(const std::string& account, const Json& body) {
  return msg::Positions{account, read_array(body, model<Position>)};
}

DxTradeMessage decode_quotes(const std::string&, const Json& body) {
  msg::Quotes m;
  for (const Json& e : need_array(body)) {
    Rec r(e, 5);
    OptText symbol = opt_text(r.get("symbol", 0));
    PriceQuote q;
    q.bid = opt_float(r.get("bid", 1));
    q.ask = opt_float(r.get("ask", 2));
    q.last = opt_float(r.get("markPrice", 3));
    q.timestamp = opt_int(r.get("date", 4));
    // A quote without a symbol is dropped only after all its fields were read, so a bad field in
    // it still rejects the whole message.
    if (!symbol) continue;
    q.symbol = *symbol;
    m.quotes.push_back(std::move(q));
  }
  return m;
}

DxTradeMessage decode_trades(const std::string&, const Json& body) {
  msg::Trades m;
  for (const Json& e : need_array(body)) {
    Rec r(e, 6);
    OptText symbol = opt_text(r.get("symbol", 0));
    PriceQuote q;
    q.last = opt_float(r.get("last", 1));
    q.volume = opt_int(r.get("volume", 2));
    // quantity and lastDirection are read only so that their type is checked.
    opt_int(r.get("quantity", 3));
    q.timestamp = opt_int(r.get("time", 4));
    opt_int(r.get("lastDirection", 5));
    if (!symbol) continue;
    q.symbol = *symbol;
    m.quotes.push_back(std::move(q));
  }
  return m;
}

DxTradeMessage decode_summaries(const std::string&, const Json& body) {
  // Read so that a malformed body is still told apart, then discarded.
  for (const Json& e : need_array(body)) {
    Rec r(e, 8);
    opt_text(r.get("symbol", 0));
    static const char* floats[] = {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"};
    // Each price may be a number, a NaN text or a decimal text, as deserialize_nan_as_none reads
    // it; index i + 1 follows the symbol at 0.
    for (size_t i = 0; i < 5; ++i) deserialize_nan_as_none(r.get(floats[i], i + 1));
    opt_int(r.get("openInterest", 6));
    opt_int(r.get("quantity", 7));
  }
  return msg::Summaries{};
}

DxTradeMessage decode_locate_destinations(const std::string&, const Json& body) {
  Rec r(body, 1);
  const Json* codes = r.get("destinationCodes", 0);
  // A missing destinationCodes gives an empty list, while a null one throws in text_list.
  return msg::ShortLocateDestinations{codes ? text_list(*codes) : std::vector<std::string>{}};
}

DxTradeMessage decode_locate_orders(const std::string&, const Json& body) {
  return msg::ShortLocateOrders{read_array(body, read_locate_order)};
}

DxTradeMessage decode_locate_update(const std::string&, const Json& body) {
  auto req = read_locate_update(body);
  if (!req) shape("locate without id");
  return msg::ShortLocateUpdate{std::move(*req)};
}

DxTradeMessage decode_instruments(const std::string&, const Json& body) {
  return msg::Instruments{read_array(body, model<Instrument>)};
}

DxTradeMessage decode_default_routes(const std::string&, const Json& body) {
  Rec r(body, 1);
  const Json* routes = r.get("defaultRoutes", 0);
  // Each route value must itself be an object of texts, as text_map requires.
  if (!routes || !routes->is_object()) shape("expected defaultRoutes");
  msg::DefaultRoutes m;
  for (auto it = routes->begin(); it != routes->end(); ++it)
    m.routes[it.key()] = text_map(it.value());
  return m;
}

DxTradeMessage decode_user_settings(const std::string&, const Json& body) {
  Rec r(body, 1);
  const Json* settings = r.get("settings", 0);
  if (!settings) shape("expected settings");
  return msg::UserSettings{text_map(*settings)};
}

DxTradeMessage decode_ladder(const std::string&, const Json& body) {
  return msg::Ladder{read_array(body, read_book)};
}

DxTradeMessage decode_time_and_sales(const std::string&, const Json& body) {
  return msg::TimeAndSales{read_array(body, read_tas)};
}

DxTradeMessage decode_rejections(const std::string&, const Json& body) {
  auto rejections = read_rejections(body);
  // A MESSAGE body with no qualifying rejection is treated as a shape error, so other MESSAGE
  // traffic becomes Unhandled.
  if (rejections.empty()) shape("no rejection");
  return msg::OrderRejections{std::move(rejections)};
}

using Decoder = DxTradeMessage (*)(const std::string& account, const Json& body);

struct DecoderEntry {
  std::string_view type;
  Decoder decode;
};

// The table is searched in order by a linear scan; four short-locate types share one decoder.
constexpr DecoderEntry kDecoders[] = {
    {"ACCOUNTS", decode_accounts},
    {"ACCOUNT_SWITCHED", decode_account_switched},
    {"ACCOUNT_METRICS", decode_account_metrics},
    {"ORDERS", decode_orders},
    {"POSITIONS", decode_positions},
    {"QUOTE", decode_quotes},
    {"TRADE", decode_trades},
    {"SUMMARY", decode_summaries},
    {"SHORT_LOCATE_DESTINATIONS", decode_locate_destinations},
    {"SHORT_LOCATE_ORDER", decode_locate_orders},
    {"SHORT_LOCATE_UPDATE", decode_locate_update},
    {"SHORT_LOCATE_QUOTE", decode_locate_update},
    {"SHORT_LOCATE_STATUS", decode_locate_update},
    {"SHORT_LOCATE_REQUEST", decode_locate_update},
    {"INSTRUMENTS", decode_instruments},
    {"CMEG_DEFAULT_BROKERAGE_ROUTING", decode_default_routes},
    {"USER_SETTINGS", decode_user_settings},
    {"LADDER", decode_ladder},
    {"TIME_AND_SALE", decode_time_and_sales},
    {"MESSAGE", decode_rejections},
};

// The message of a type; a type we do not know, or a body of the wrong shape, throws
// ShapeError.
DxTradeMessage decode(const std::string& type, const std::string& account, const Json& body) {
  for (const DecoderEntry& entry : kDecoders)
    if (entry.type == type) return entry.decode(account, body);
  // shape never returns, so no return statement is needed after it.
  shape("unknown type");
}

// The broker events of a message: one handler per message type.
struct EventMapper {
  std::vector<BrokerEvent>& out;

  void operator()(msg::Accounts& m) {
    event::Accounts ev;
    // A missing current account leaves current_account unset; the available accounts keep their
    // order.
    if (m.current) ev.current_account = std::move(*m.current).into_normalized();
    for (auto& a : m.available) ev.available_accounts.push_back(std::move(a).into_normalized());
    out.emplace_back(std::move(ev));
  }
  void operator()(msg::AccountSwitched& m) {
    out.emplace_back(event::AccountSwitched{std::move(m.account_id)});
  }
  void operator()(msg::AccountMetrics& m) {
    out.emplace_back(event::AccountMetrics{std::move(m.account_id), m.metrics});
  }
  void operator()(msg::Orders& m) {
    out.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
  }
  void operator()(msg::Positions& m) {
    out.emplace_back(event::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  void operator()(msg::Instruments& m) {
    out.emplace_back(event::Instruments{std::move(m.instruments)});
  }
  void operator()(msg::Quotes& m) { prices(m.quotes); }
  void operator()(msg::Trades& m) { prices(m.quotes); }
  // decode_summaries builds an empty Summaries, so a summary yields no events here.
  void operator()(msg::Summaries& m) { prices(m.quotes); }
  void operator()(msg::ShortLocateDestinations& m) {
    out.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
  }
  void operator()(msg::ShortLocateUpdate& m) {
    out.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
  }
  void operator()(msg::ShortLocateOrders& m) {
    // A list of locate orders becomes one ShortLocateUpdate per request, in order.
    for (auto& r : m.requests) out.emplace_back(event::ShortLocateUpdate{std::move(r)});
  }
  void operator()(msg::DefaultRoutes& m) {
    out.emplace_back(event::DefaultRoutes{std::move(m.routes)});
  }
  void operator()(msg::UserSettings& m) {
    out.emplace_back(event::UserSettings{std::move(m.settings)});
  }
  void operator()(msg::Ladder& m) {
    for (auto& book : m.books) {
      // Only books whose model filter is ORDER become depth updates; every other book is dropped.
      if (book.order_book_symbol.model_filter != "ORDER") continue;
      out.emplace_back(event::DepthUpdate{std::move(book.order_book_symbol.symbol),
                                          levels(book.bids), levels(book.asks)});
    }
  }
  void operator()(msg::TimeAndSales& m) {
    for (auto& g : m.groups)
      for (auto& e : g.list)
        out.emplace_back(
            event::Trade{g.symbol, e.time, e.price, e.size, e.exchange_code.value_or("")});
  }
  void operator()(msg::OrderRejections& m) {
    for (auto& r : m.rejections)
      out.emplace_back(
          event::OrderRejection{std::move(r.order_code), std::move(r.symbol), std::move(r.reason)});
  }
  void operator()(msg::Unhandled&) {}

  void prices(std::vector<PriceQuote>& quotes) {
    for (auto& q : quotes) out.emplace_back(event::PriceUpdate{std::move(q)});
  }

  static std::vector<event::DepthLevel> levels(std::vector<LadderLevelWire>& in) {
    std::vector<event::DepthLevel> lv;
    for (auto& l : in) {
      event::DepthLevel d{l.price, l.size, {}};
      for (auto& mm : l.market_maker_tos)
        d.venues.emplace_back(std::move(mm.exchange_code), mm.size);
      lv.push_back(std::move(d));
    }
    return lv;
  }
};

}  // namespace

Account DxTradeAccount::into_normalized() && {
  Account a;
  // A null id becomes empty text and a numeric id becomes its digits, as value_to_string writes
  // them.
  a.id = value_to_string(id);
  a.account_code = std::move(account_code);
  a.paper_money = paper_money;
  a.cash_type = std::move(cash_type);
  a.trade_asset_types = std::move(trade_asset_types);
  a.currency = std::move(currency);
  return a;
}

// For example, null gives "", the text "a" gives a, 42 gives 42 and 1.5 gives 1.5; arrays and
// objects are written compactly.
std::string value_to_string(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (value.is_number_float()) return value.dump();
  nlohmann::json sorted = value;  // object keys in byte order
  return compact_json(sorted);
}

OptFloat deserialize_nan_as_none(const Json* value) {
  if (missing_or_null(value)) return std::nullopt;
  if (value->is_number()) {
    double d = value->get<double>();
    if (std::isnan(d)) return std::nullopt;
    return d;
  }
  if (!value->is_string()) shape("expected a number or a text");
  const std::string& s = value->get_ref<const std::string&>();
  // Only the exact texts NaN and nan count as absent; other texts go on to strtod.
  if (s == "NaN" || s == "nan") return std::nullopt;
  // A plain decimal number only: no surrounding space, no hexadecimal form.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) ||
      s.find_first_of("xX") != std::string::npos)
    shape("not a number");
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod must consume the whole text: "1.5" passes, while "1.5 " and "abc" throw.
  if (end != s.c_str() + s.size()) shape("not a number");
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::optional<WsEnvelope> WsEnvelope::from_json(const Json& value) {
  const Json* type = nullptr;
  const Json* account = nullptr;
  const Json* body = nullptr;
  if (value.is_object()) {
    auto t = value.find("type");
    auto a = value.find("accountId");
    auto b = value.find("body");
    if (t != value.end()) type = &*t;
    if (a != value.end()) account = &*a;
    if (b != value.end()) body = &*b;
  } else if (value.is_array()) {
    // An array envelope holds the type, then the accountId, then the body; an empty array or one
    // longer than three is rejected.
    if (value.empty() || value.size() > 3) return std::nullopt;
    type = &value[0];
    if (value.size() > 1) account = &value[1];
    if (value.size() > 2) body = &value[2];
  } else {
    return std::nullopt;
  }
  // A missing type or a type that is not text rejects the envelope, whatever else it holds.
  if (!type || !type->is_string()) return std::nullopt;
  WsEnvelope env;
  env.type = type->get<std::string>();
  // A missing account or body keeps the envelope field's default value.
  if (account) env.account_id = *account;
  if (body) env.body = *body;
  return env;
}

DxTradeMessage WsEnvelope::into_message() && {
  // The account id becomes text first, so a numeric accountId such as 7 reaches the decoders as
  // "7".
  std::string account = value_to_string(account_id);
  try {
    return decode(type, account, body);
  } catch (const std::exception&) {
    // Any shape problem (ours, or a model record that failed to read).
    return msg::Unhandled{std::move(type), std::move(body)};
  }
}

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  std::vector<BrokerEvent> out;
  std::visit(EventMapper{out}, message);
  return out;
}

const char* message_name(const DxTradeMessage& message) {
  static const char* names[] = {"Accounts",
                                "AccountSwitched",
                                "AccountMetrics",
                                "Orders",
                                "Positions",
                                "Instruments",
                                "Quotes",
                                "Trades",
                                "Summaries",
                                "ShortLocateDestinations",
                                "ShortLocateUpdate",
                                "ShortLocateOrders",
                                "DefaultRoutes",
                                "UserSettings",
                                "Ladder",
                                "TimeAndSales",
                                "OrderRejections",
                                "Unhandled"};
  // Indexed by the variant's alternative index, so this list's order must follow the order of
  // DxTradeMessage's alternatives.
  return names[message.index()];
}

}  // namespace quillon::dxtrade
