// The simulated DXtrade server's logic: login and session cookies, accounts, a few symbols
// with moving quotes, orders that fill against those quotes, positions, metrics and short
// locates. Every change becomes stream messages for the sockets of the sessions concerned.
#include "market.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <variant>

namespace quillon::sim {

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> header(const HttpIn& req, const std::string& name) {
  std::string want = lower(name);
  for (const auto& [k, v] : req.headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

std::map<std::string, std::string> parse_cookies(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      auto trim = [](const std::string& s) {
        size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
      };
      out[trim(part.substr(0, eq))] = trim(part.substr(eq + 1));
    }
    pos = end + 1;
  }
  return out;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < q.size()) {
    size_t end = q.find('&', pos);
    if (end == std::string::npos) end = q.size();
    std::string part = q.substr(pos, end - pos);
    size_t eq = part.find('=');
    if (eq == std::string::npos)
      out.emplace_back(percent_decode(part), "");
    else
      out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    pos = end + 1;
  }
  return out;
}

std::optional<std::string> param(const HttpIn& req, const std::string& name) {
  for (auto& [k, v] : parse_query(req.query))
    if (k == name) return v;
  return std::nullopt;
}

std::optional<int64_t> to_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

double round2(double x) {
  return std::round(x * 100.0) / 100.0;
}
double from_cents(int64_t c) {
  return static_cast<double>(c) / 100.0;
}
int64_t to_cents(double x) {
  return std::llround(x * 100.0);
}

// Whole numbers go out as JSON integers, like the server's own share counts.
Json num(double x) {
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) return static_cast<int64_t>(x);
  return x;
}

Json acct_json(const std::string& id) {
  auto n = to_int(id);
  return n ? Json(*n) : Json(id);
}

HttpOut json_out(int status, const Json& body) {
  HttpOut r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HttpOut error_out(int status, const std::string& code, const std::string& message) {
  return json_out(status, Json{{"errorCode", code}, {"message", message}});
}

// The error shape the short-locate service answers with.
HttpOut sls_error(int status, const std::string& error) {
  return json_out(status, Json{{"error", error}, {"message", ""}});
}

HttpOut sls_refusal(const std::string& message) {
  return json_out(200, Json{{"status", "FAILED"}, {"message", message}});
}

std::optional<Json> parse_body(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::vector<std::string> string_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

constexpr const char* kMaxQuantityText = "Order quantity exceeds the maximum of 100000";
constexpr double kMaxQuantity = 100000;
constexpr double kMarginRate = 0.25;

}  // namespace

bool Market::OrderRec::final() const {
  return status != "WORKING";
}

std::string Market::envelope(const std::string& type, const Json& account_id, const Json& body) {
  Json e = Json::object();
  e["type"] = type;
  e["accountId"] = account_id;
  e["body"] = body;
  return e.dump();
}

Market::Market(const DxSimOptions& options)
    : opts_(options),
      walk_rng_(options.seed),
      id_rng_(options.seed * 7919u + 17u),
      book_rng_(options.seed * 104729u + 3u),
      md_rng_(options.seed * 15485863u + 11u) {
  auto sym = [&](std::string s, int64_t id, std::string desc, std::string type, std::string exch,
                 int64_t mid_c, bool etb) {
    Symbol x;
    x.symbol = std::move(s);
    x.id = id;
    x.description = std::move(desc);
    x.type = std::move(type);
    x.exchange = std::move(exch);
    x.bid_c = mid_c - 1;
    x.ask_c = mid_c + 1;
    x.easy_to_borrow = etb;
    x.volume = 1000000 + id;
    symbols_.push_back(std::move(x));
  };
  sym("AAPL", 5001, "Apple Inc.", "STOCK", "NASDAQ", 19000, true);
  sym("MSFT", 5002, "Microsoft Corporation", "STOCK", "NASDAQ", 41500, true);
  sym("TSLA", 5003, "Tesla, Inc.", "STOCK", "NASDAQ", 25000, true);
  sym("SPY", 5004, "SPDR S&P 500 ETF Trust", "ETF", "NYSEARCA", 52000, true);
  sym("GME", 5005, "GameStop Corp.", "STOCK", "NYSE", 2500, false);

  int64_t t = now_ms();
  auto account = [&](const std::string& id, const std::string& code, bool paper, double cash) {
    Account a;
    a.id = id;
    a.code = code;
    a.paper = paper;
    a.cash = cash;
    account_order_.push_back(id);
    accounts_[id] = std::move(a);
  };
  account("1001", "PAPER1", true, 100000);
  account("1002", "PAPER2", true, 50000);
  account("2001", "LIVE1", false, 25000);

  auto position = [&](const std::string& acct, const std::string& symbol, double qty, double avg) {
    Pos p;
    p.code = std::to_string(next_position_++);
    p.qty = qty;
    p.avg = avg;
    p.opened = p.modified = t - int64_t{3600} * 1000;
    accounts_[acct].positions[symbol] = p;
    accounts_[acct].cash -= qty * avg;
  };
  position("1001", "AAPL", 100, 185.50);
  position("2001", "MSFT", 10, 400.00);

  // One working order far from the market, so there is something to cancel.
  OrderRec o;
  o.id = next_order_++;
  o.code = "SIM" + std::to_string(o.id);
  o.account = "1001";
  o.symbol = "TSLA";
  o.side = "BUY";
  o.type = "LIMIT";
  o.tif = "DAY";
  o.status = "WORKING";
  o.effect = "OPENING";
  o.client_id = "gwt-uid-1000-initial";
  o.qty = 10;
  o.limit = 200.00;
  o.created = o.modified = t - int64_t{600} * 1000;
  accounts_["1001"].orders.push_back(o.id);
  orders_[o.id] = o;

  // 1001 has a broker default route and no user route; 1002 only a user route; 2001 neither.
  default_routes_["1001"] = "CMEG-SMART";
  settings_["DEFAULT_ORDER_ROUTE_1002 STOCK"] = "NSDQ";
  settings_["ui.theme"] = "dark";
  destinations_ = {"CMEG-LOCATE", "HTB-DESK"};

  if (!accounts_.count(opts_.initial_account)) opts_.initial_account = "1001";
}

// ---------------------------------------------------------------------------------------
// Sessions

std::string Market::new_token(int len) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < len; ++i) s += hex[id_rng_() % 16];
  return s;
}

std::string Market::new_session_id() {
  return upper(new_token(32));
}

Market::Session* Market::session_from(const HttpIn& req) {
  auto cookie = header(req, "Cookie");
  if (!cookie) return nullptr;
  auto jar = parse_cookies(*cookie);
  auto it = jar.find("JSESSIONID");
  if (it == jar.end()) return nullptr;
  auto s = sessions_.find(it->second);
  return s == sessions_.end() ? nullptr : &s->second;
}

std::optional<std::string> Market::accept_socket(const std::string& cookie_header) {
  std::lock_guard lk(mu_);
  HttpIn fake;
  fake.headers.emplace_back("Cookie", cookie_header);
  Session* s = session_from(fake);
  if (s && s->authenticated) return s->id;
  if (opts_.require_auth) return std::nullopt;
  auto& anon = sessions_["anonymous"];
  if (anon.id.empty()) {
    anon.id = "anonymous";
    anon.authenticated = true;
    anon.account = opts_.initial_account;
  }
  return anon.id;
}

// ---------------------------------------------------------------------------------------
// JSON shapes

Market::Symbol* Market::find_symbol(const std::string& sym) {
  for (auto& s : symbols_)
    if (s.symbol == sym) return &s;
  return nullptr;
}

Market::Account* Market::find_account(const std::string& id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

Json Market::account_json(const Account& a) const {
  return Json{{"id", acct_json(a.id)},
              {"accountCode", a.code},
              {"paperMoney", a.paper},
              {"cashType", "MARGIN"},
              {"tradeAssetTypes", Json::array({"STOCK", "ETF"})},
              {"currency", a.currency}};
}

Json Market::accounts_body(const std::string& current) const {
  Json avail = Json::array();
  for (const auto& id : account_order_) avail.push_back(account_json(accounts_.at(id)));
  auto it = accounts_.find(current);
  return Json{{"currentAccount", it == accounts_.end() ? Json(nullptr) : account_json(it->second)},
              {"availableAccounts", avail}};
}

double Market::buying_power(const Account& a) const {
  double equity = a.cash, gross = 0;
  for (const auto& [sym, p] : a.positions) {
    for (const auto& s : symbols_)
      if (s.symbol == sym) {
        double mark = from_cents(s.bid_c + s.ask_c) / 2;
        equity += p.qty * mark;
        gross += std::fabs(p.qty) * mark;
      }
  }
  return std::max(0.0, (equity - gross * kMarginRate) / kMarginRate);
}

Json Market::metrics_json(const Account& a) const {
  double mv = 0, gross = 0, open_pl = 0;
  for (const auto& [sym, p] : a.positions) {
    for (const auto& s : symbols_)
      if (s.symbol == sym) {
        double mark = from_cents(s.bid_c + s.ask_c) / 2;
        mv += p.qty * mark;
        gross += std::fabs(p.qty) * mark;
        open_pl += p.qty * (mark - p.avg);
      }
  }
  double equity = a.cash + mv;
  double initial = gross * kMarginRate;
  double available = equity - initial;
  Json m = Json::object();
  m["availableFunds"] = round2(available);
  m["openPl"] = round2(open_pl);
  m["equity"] = round2(equity);
  m["initialMargin"] = round2(initial);
  m["maintenanceMargin"] = round2(gross * 0.2);
  m["netLiquidation"] = round2(equity);
  m["cashWithoutLoan"] = round2(std::max(0.0, a.cash));
  m["stockBuyingPower"] = round2(std::max(0.0, available / kMarginRate));
  m["settledFunds"] = round2(a.cash);
  m["dayClosedPl"] = round2(a.day_closed_pl);
  m["dayNetPl"] = round2(a.day_closed_pl + open_pl);
  m["dayOpenPl"] = round2(open_pl);
  return Json{{"allMetrics", m}};
}

Json Market::positions_json(const Account& a) const {
  Json arr = Json::array();
  for (const auto& [sym, p] : a.positions) {
    int64_t iid = 0;
    for (const auto& s : symbols_)
      if (s.symbol == sym) iid = s.id;
    Json j = Json::object();
    j["uid"] = "pos-" + p.code;
    j["accountId"] = a.id;
    j["positionKey"] = Json{{"instrumentId", iid}, {"positionCode", p.code}};
    j["quantity"] = num(p.qty);
    j["cost"] = round2(p.qty * p.avg);
    j["costBasis"] = round2(p.avg);
    j["openCost"] = round2(p.qty * p.avg);
    j["marginRate"] = kMarginRate;
    j["time"] = p.opened;
    j["modifiedTime"] = p.modified;
    j["userLogin"] = opts_.username;
    j["takeProfit"] = nullptr;
    j["stopLoss"] = nullptr;
    arr.push_back(std::move(j));
  }
  return arr;
}

// An order as the server writes it: every quantity signed by side (a working SELL 100
// is quantity -100, remainingQuantity -100), and fields without a value left out
// rather than written as null (no price for a type without one, no average price or
// fill time before a fill, no reason unless rejected, no client id when none was given).
Json Market::order_json(const OrderRec& o) const {
  double sign = o.side == "SELL" ? -1 : 1;
  int64_t iid = 0;
  for (const auto& s : symbols_)
    if (s.symbol == o.symbol) iid = s.id;
  // Signed zero is still zero: a done order's remainder is written 0, never -0.
  auto qty = [&](double size) { return num(size == 0 ? 0.0 : sign * size); };
  double remaining = o.final() ? 0 : o.qty - o.filled;
  Json leg = Json::object();
  leg["instrument"] = o.symbol;
  leg["positionEffect"] = o.effect;
  if (o.limit) leg["price"] = num(*o.limit);
  leg["legRatio"] = 1;
  leg["quantity"] = qty(o.qty);
  leg["filledQuantity"] = qty(o.filled);
  leg["remainingQuantity"] = qty(remaining);
  if (o.filled > 0) leg["averagePrice"] = num(o.avg);
  Json j = Json::object();
  j["orderId"] = o.id;
  j["orderCode"] = o.code;
  j["version"] = o.version;
  if (!o.client_id.empty() && opts_.echo_client_order_id) j["clientOrderId"] = o.client_id;
  j["actionCode"] = o.version == 1 ? "NEW" : "MODIFY";
  j["legCount"] = 1;
  j["type"] = o.type;
  j["instruments"] = Json{{o.symbol, Json{{"id", iid}, {"symbol", o.symbol}}}};
  j["status"] = o.status;
  j["finalStatus"] = o.final();
  j["legs"] = Json::array({leg});
  j["orderChainId"] = o.id;
  j["quantity"] = qty(o.qty);
  if (o.limit) j["limitPrice"] = num(*o.limit);
  if (o.stop) j["stopPrice"] = num(*o.stop);
  if (o.filled > 0) j["averagePrice"] = num(o.avg);
  j["filledQuantity"] = qty(o.filled);
  j["remainingQuantity"] = qty(remaining);
  if (!o.reject_reason.empty()) j["rejectReason"] = o.reject_reason;
  j["timeInForce"] = o.tif;
  j["createdTime"] = o.created;
  j["modifiedTime"] = o.modified;
  if (o.last_fill) j["lastFillTime"] = o.last_fill;
  return j;
}

Json Market::orders_json(const Account& a) const {
  Json arr = Json::array();
  for (int64_t id : a.orders) arr.push_back(order_json(orders_.at(id)));
  return arr;
}

Json Market::instrument_json(const Symbol& s) const {
  Json j = Json::object();
  j["id"] = s.id;
  j["symbol"] = s.symbol;
  j["description"] = s.description;
  j["type"] = s.type;
  j["subtype"] = s.type == "ETF" ? "ETF" : "COMMON_STOCK";
  j["currency"] = "USD";
  j["currencyPrecision"] = 2;
  j["precision"] = 2;
  j["pipsSize"] = 0.01;
  j["quantityIncrement"] = 1;
  j["quantityPrecision"] = 0;
  j["priceIncrement"] = 0.01;
  j["lotSize"] = 1;
  j["multiplier"] = 1;
  j["open"] = true;
  j["tradingHours"] = "09:30-16:00 America/New_York";
  j["additionalFields"] = Json{{"PRIMARY_EXCHANGE", s.exchange},
                               {"VELOCITY_EASY_TO_BORROW", s.easy_to_borrow ? "true" : "false"},
                               {"VISION_EASY_TO_BORROW", s.easy_to_borrow ? "true" : "false"},
                               {"SHORT_LOCATE_REQUIRED", s.easy_to_borrow ? "false" : "true"}};
  return j;
}

Json Market::instruments_json() const {
  Json arr = Json::array();
  for (const auto& s : symbols_) arr.push_back(instrument_json(s));
  return arr;
}

Json Market::quote_json(const Symbol& s) const {
  return Json{{"symbol", s.symbol},
              {"bid", from_cents(s.bid_c)},
              {"ask", from_cents(s.ask_c)},
              {"markPrice", round2(from_cents(s.bid_c + s.ask_c) / 2)},
              {"date", now_ms()}};
}

Market::BookShape& Market::shape(const std::string& symbol) {
  auto [it, fresh] = shapes_.try_emplace(symbol);
  if (fresh)
    for (int i = 0; i < kBookLevels; ++i) {
      it->second.bid[i] = 100 * (1 + static_cast<int64_t>(md_rng_() % 20));
      it->second.ask[i] = 100 * (1 + static_cast<int64_t>(md_rng_() % 20));
    }
  return it->second;
}

namespace {
const char* const kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG"};

// One side of a book as (price in cents, size), best first: a cent a level outwards
// from `top_c` (dir -1 for bids, +1 for asks), never at or under zero.
std::vector<std::pair<int64_t, int64_t>> book_levels(int64_t top_c, int dir, const int64_t* sizes,
                                                     int n) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < n && top_c + dir * i >= 1; ++i)
    out.emplace_back(top_c + dir * i, sizes[i]);
  return out;
}
}  // namespace

// The book starts at the quote (best bid = bid, best ask = ask) and steps a cent a
// level outwards. By ORDER each level names one or two venues; the regional composite
// gives one per level.
Json Market::ladder_book(const Symbol& s, const std::string& filter) {
  const BookShape& sh = shape(s.symbol);
  auto side = [&](int64_t top_c, int dir, const int64_t* sizes) {
    Json levels = Json::array();
    int i = 0;
    for (auto [price_c, size] : book_levels(top_c, dir, sizes, kBookLevels)) {
      Json makers = Json::array();
      const char* venue = kVenues[(i + (dir > 0 ? 2 : 0)) % 5];
      if (filter == "ORDER" && size >= 200) {
        int64_t first = 100 * ((size / 100 + 1) / 2);
        makers.push_back(Json{{"exchangeCode", venue}, {"size", first}});
        makers.push_back(Json{{"exchangeCode", kVenues[(i + 3) % 5]}, {"size", size - first}});
      } else {
        makers.push_back(Json{{"exchangeCode", venue}, {"size", size}});
      }
      levels.push_back(
          Json{{"price", from_cents(price_c)}, {"size", size}, {"marketMakerTOs", makers}});
      ++i;
    }
    return levels;
  };
  return Json{{"orderBookSymbol", Json{{"symbol", s.symbol}, {"modelFilter", filter}}},
              {"bids", side(s.bid_c, -1, sh.bid)},
              {"asks", side(s.ask_c, +1, sh.ask)}};
}

// `count` prints ending now, oldest first, each at the bid, the ask or (on a spread
// wider than a cent) between them. A burst sweeps one side, a millisecond or so apart;
// the odd print is a block trade.
Json Market::tas_group(const Symbol& s, int count, bool burst, int64_t now) {
  Json list = Json::array();
  bool sweep_ask = md_rng_() % 2;
  for (int i = 0; i < count; ++i) {
    uint32_t r = md_rng_();
    int where =
        burst ? (sweep_ask ? 2 : 0) : static_cast<int>(r % 5);  // 0,1 bid; 2,3 ask; 4 between
    int64_t price_c = where <= 1   ? s.bid_c
                      : where <= 3 ? s.ask_c
                                   : s.bid_c + (s.ask_c - s.bid_c) / 2;
    if (where == 4 && s.ask_c - s.bid_c < 2) price_c = s.ask_c;
    int64_t size = (r >> 8) % 10 == 0 ? 1 + static_cast<int64_t>((r >> 12) % 99)  // odd lot
                   : (r >> 8) % 29 == 0
                       ? 2000 + 500 * static_cast<int64_t>((r >> 12) % 10)  // block
                       : 100 * (1 + static_cast<int64_t>((r >> 12) % 5));
    Json p = Json{{"time", now - int64_t{count - 1 - i} * (burst ? 1 : 7)},
                  {"exchangeCode", kVenues[(r >> 20) % 5]},
                  {"price", from_cents(price_c)},
                  {"size", static_cast<double>(size)}};
    if (price_c >= s.ask_c)
      p["type"] = "BUY";
    else if (price_c <= s.bid_c)
      p["type"] = "SELL";
    list.push_back(std::move(p));
  }
  return Json{{"symbol", s.symbol}, {"list", list}};
}

Json Market::locate_wire(const Locate& l) const {
  const Account& a = accounts_.at(l.account);
  Json j = Json::object();
  j["orderId"] = l.id;
  j["accountId"] = a.id;
  j["accountCode"] = a.code;
  j["createdTime"] = l.created;
  j["state"] = l.state;
  j["symbol"] = l.symbol;
  j["requestedQuantity"] = l.requested;
  j["offerQuantity"] = l.offer_qty;
  j["filledQuantity"] = l.filled_qty;
  j["offerPrice"] = l.offer_price;
  j["fillPrice"] = l.filled_qty ? l.offer_price : 0.0;
  j["totalPrice"] = l.total;
  j["provider"] = l.provider;
  j["expiresIn"] = l.expires_epoch;
  j["rejectReason"] = l.reject_reason.empty() ? Json(nullptr) : Json(l.reject_reason);
  return j;
}

std::string Market::locate_message(const Locate& l) const {
  Json acct = acct_json(l.account);
  if (opts_.locate_style != "update" && l.state != "DECLINED")
    return envelope("SHORT_LOCATE_ORDER", acct, Json::array({locate_wire(l)}));
  static const std::map<std::string, std::string> status = {{"PRICE_INQUIRED", "PENDING"},
                                                            {"LOCATE_OFFER_RECEIVED", "QUOTED"},
                                                            {"LOCATE_OFFER_ACCEPTED", "ACCEPTED"},
                                                            {"LOCATE_FILLED", "FILLED"},
                                                            {"REJECTED", "REJECTED"},
                                                            {"EXPIRED", "EXPIRED"},
                                                            {"DECLINED", "DECLINED"}};
  Json b = Json::object();
  b["id"] = std::to_string(l.id);
  b["symbol"] = l.symbol;
  b["requestedQuantity"] = l.requested;
  b["destination"] = l.provider;
  b["status"] = status.count(l.state) ? status.at(l.state) : l.state;
  if (l.offer_qty > 0) {
    b["availableQuantity"] = l.offer_qty;
    b["ratePerShare"] = l.offer_price;
    b["totalCost"] = l.total;
    b["expirationTime"] = l.expires_epoch;
  }
  b["createdTime"] = l.created;
  b["message"] = l.state == "DECLINED" ? "Declined by user" : l.reject_reason;
  const char* type =
      l.state == "LOCATE_OFFER_RECEIVED" ? "SHORT_LOCATE_QUOTE" : "SHORT_LOCATE_UPDATE";
  return envelope(type, acct, b);
}

Json Market::routes_json() const {
  Json m = Json::object();
  for (const auto& [acct, route] : default_routes_) m[acct] = Json{{"STOCK", route}};
  return Json{{"defaultRoutes", m}};
}

Json Market::settings_body() const {
  Json m = Json::object();
  for (const auto& [k, v] : settings_) m[k] = v;
  return Json{{"settings", m}};
}

// ---------------------------------------------------------------------------------------
// Routing of stream messages

void Market::to_account(const std::string& account, const std::string& type, const Json& body,
                        Outbox& out) {
  std::string text;
  for (const auto& [id, s] : sessions_) {
    if (!s.authenticated || s.account != account) continue;
    if (text.empty()) text = envelope(type, acct_json(account), body);
    out.push_back({id, text});
  }
}

void Market::to_session(const Session& s, const std::string& type, const Json& account_id,
                        const Json& body, Outbox& out) {
  out.push_back({s.id, envelope(type, account_id, body)});
}

void Market::account_update(const Account& a, Outbox& out, bool orders, bool positions,
                            bool metrics) {
  if (orders) to_account(a.id, "ORDERS", orders_json(a), out);
  if (positions) to_account(a.id, "POSITIONS", positions_json(a), out);
  if (metrics) to_account(a.id, "ACCOUNT_METRICS", metrics_json(a), out);
}

void Market::send_locate(const Locate& l, Outbox& out) {
  std::string text = locate_message(l);
  for (const auto& [id, s] : sessions_)
    if (s.authenticated && s.account == l.account) out.push_back({id, text});
}

std::vector<std::string> Market::opening_messages(const std::string& session) {
  std::lock_guard lk(mu_);
  std::vector<std::string> msgs;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return msgs;
  const std::string acct_id = it->second.account;
  const Account& a = accounts_.at(acct_id);
  Json acct = acct_json(acct_id);
  auto add = [&](const std::string& type, const Json& account_id, const Json& body) {
    if (std::find(opts_.omit_initial_types.begin(), opts_.omit_initial_types.end(), type) !=
        opts_.omit_initial_types.end())
      return;
    msgs.push_back(envelope(type, account_id, body));
  };
  add("ACCOUNTS", acct, accounts_body(acct_id));
  add("INSTRUMENTS", nullptr, instruments_json());
  add("ACCOUNT_METRICS", acct, metrics_json(a));
  add("POSITIONS", acct, positions_json(a));
  add("ORDERS", acct, orders_json(a));
  add("CMEG_DEFAULT_BROKERAGE_ROUTING", nullptr, routes_json());
  add("USER_SETTINGS", nullptr, settings_body());
  add("SHORT_LOCATE_DESTINATIONS", nullptr, Json{{"destinationCodes", destinations_}});
  for (const auto& [id, l] : locates_)
    if (l.account == acct_id) {
      std::string m = locate_message(l);
      Json j = Json::parse(m);
      add(j["type"].get<std::string>(), j["accountId"], j["body"]);
    }
  return msgs;
}

void Market::on_socket_text(const std::string& session, const std::string& text, Outbox& out) {
  std::lock_guard lk(mu_);
  std::string t = text;
  // Tolerate a length prefix even though the client sends none.
  size_t bar = t.find('|');
  if (bar != std::string::npos && bar > 0 &&
      std::all_of(t.begin(), t.begin() + static_cast<long>(bar), ::isdigit))
    t = t.substr(bar + 1);
  auto j = parse_body(t);
  if (!j || !j->is_object() || !j->contains("type") || (*j)["type"] != "SAVE_USER_SETTINGS") return;
  const Json& body = (*j)["body"];
  if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return;
  for (auto& [k, v] : body["settings"].items())
    if (v.is_string()) settings_[k] = v.get<std::string>();
  (void)session;
  for (const auto& [id, s] : sessions_)
    if (s.authenticated) to_session(s, "USER_SETTINGS", nullptr, settings_body(), out);
}

// ---------------------------------------------------------------------------------------
// HTTP

HttpOut Market::handle_http(const HttpIn& req, Outbox& out) {
  std::lock_guard lk(mu_);
  if ((req.path == "/" || req.path.empty()) && req.method == "GET") return login_page(req);
  if (req.path == "/api/auth/login") {
    if (req.method != "POST") return error_out(405, "METHOD_NOT_ALLOWED", "Use POST");
    return login(req);
  }
  if (req.path.rfind("/api/", 0) == 0) {
    Session* s = session_from(req);
    if (!s || !s->authenticated) {
      if (opts_.require_auth)
        return error_out(401, "UNAUTHORIZED", "Not logged in or the session has expired");
      auto& anon = sessions_["anonymous"];
      if (anon.id.empty()) {
        anon.id = "anonymous";
        anon.authenticated = true;
        anon.account = opts_.initial_account;
      }
      s = &anon;
    } else if (opts_.require_auth && header(req, "X-CSRF-Token").value_or("") != s->csrf) {
      return error_out(403, "CSRF_TOKEN_INVALID", "Invalid CSRF token");
    }
    return api(req, *s, out);
  }
  HttpOut r;
  r.status = 404;
  r.content_type = "text/html;charset=UTF-8";
  r.body = "<html><body><h1>404 Not Found</h1></body></html>";
  return r;
}

HttpOut Market::login_page(const HttpIn&) {
  Session s;
  s.id = new_session_id();
  s.csrf = opts_.csrf_in_login_page ? new_token(36) : "";
  s.account = opts_.initial_account;
  HttpOut r;
  r.content_type = "text/html;charset=UTF-8";
  r.body =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>DXtrade</title>\n";
  if (opts_.csrf_in_login_page) r.body += "<meta name=\"csrf\" content=\"" + s.csrf + "\">\n";
  r.body +=
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "</head>\n<body>\n<div id=\"root\"></div>\n"
      "<script src=\"/static/app.js\"></script>\n</body>\n</html>\n";
  r.set_cookies.push_back("JSESSIONID=" + s.id + "; Path=/; HttpOnly");
  sessions_[s.id] = std::move(s);
  return r;
}

HttpOut Market::login(const HttpIn& req) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object() || !(*j)["username"].is_string() || !(*j)["password"].is_string())
    return error_out(400, "BAD_REQUEST", "Malformed login request");
  if ((*j)["username"] != opts_.username || (*j)["password"] != opts_.password) {
    return json_out(200, Json{{"loginInfoTO", Json{{"successful", false},
                                                   {"errorCode", "INVALID_CREDENTIALS"},
                                                   {"message", "Invalid username or password"}}}});
  }
  Session s;
  if (Session* pre = session_from(req)) {
    s = *pre;
    sessions_.erase(pre->id);
  } else {
    s.account = opts_.initial_account;
  }
  // A fresh session id at login, as servers do against session fixation.
  s.id = new_session_id();
  s.authenticated = true;
  HttpOut r = json_out(
      200,
      Json{{"loginInfoTO",
            Json{{"successful", true}, {"userLogin", opts_.username}, {"sessionTimeout", 1800}}}});
  r.set_cookies.push_back("JSESSIONID=" + s.id + "; Path=/; HttpOnly");
  r.set_cookies.push_back("DXTFID=" + new_token(24) + "; Path=/; Max-Age=31536000");
  sessions_[s.id] = std::move(s);
  return r;
}

HttpOut Market::api(const HttpIn& req, Session& s, Outbox& out) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  auto want = [&](const char* method) { return m == method; };
  if (p == "/api/accounts/switch" && want("POST")) return switch_account(req, s, out);
  if (p == "/api/users/settings" && (want("GET") || want("PUT") || want("POST")))
    return user_settings(req, s, out);
  if (p == "/api/prospectiveMetrics/orders/single" && want("POST")) return precheck(req);
  if (p == "/api/orders/single" && want("POST")) return place_order(req, out);
  if (p == "/api/orders/cancel" && want("DELETE")) return cancel_order(req, out);
  if (p == "/api/positions/close" && want("POST")) return close_position(req, s, out);
  if (p == "/api/orders/historyToOrders" && want("POST")) return order_history(req, s);
  if (p == "/api/suggest/multiasset" && want("GET")) return suggest(req);
  if (p == "/api/instruments/info" && want("GET")) return instrument_info(req);
  if (p == "/api/instruments/subscribeInstrumentSymbols" && want("PUT"))
    return subscribe_instruments(req, s, out);
  if (p == "/api/marketdata" && want("PUT")) return subscribe_quotes(req, s, out);
  if (p == "/api/marketdepth" && want("PUT")) return subscribe_depth(req, s, out);
  if (p == "/api/timeandsale" && want("PUT")) return subscribe_tas(req, s, out);
  if (p == "/api/shortlocate/issue" && want("POST")) return locate_issue(req, out);
  if (p == "/api/shortlocate/accept" && want("POST")) return locate_accept(req, out);
  if (p == "/api/shortlocate/decline" && want("POST")) return locate_decline(req, out);
  return error_out(404, "NOT_FOUND", "No such endpoint: " + m + " " + p);
}

void Market::set_switch_mode(const std::string& account, DxtradeSim::SwitchMode mode,
                             std::string message, int delay_ms) {
  std::lock_guard lk(mu_);
  if (mode == DxtradeSim::SwitchMode::Normal)
    switch_modes_.erase(account);
  else
    switch_modes_[account] = {mode, std::move(message), std::max(0, delay_ms)};
}

Market::Pace Market::pace(const HttpIn& req) const {
  std::lock_guard lk(mu_);
  Pace p;
  if (req.path != "/api/accounts/switch" || req.method != "POST") return p;
  auto rule = switch_modes_.find(param(req, "accountId").value_or(""));
  if (rule == switch_modes_.end()) return p;
  if (rule->second.mode == DxtradeSim::SwitchMode::Slow) p.act_ms = rule->second.delay_ms;
  if (rule->second.mode == DxtradeSim::SwitchMode::LateConfirmation)
    p.confirm_ms = rule->second.delay_ms;
  return p;
}

HttpOut Market::switch_account(const HttpIn& req, Session& s, Outbox& out) {
  std::string id = param(req, "accountId").value_or("");
  Account* a = find_account(id);
  if (!a) return error_out(403, "ACCOUNT_NOT_AVAILABLE", "Account " + id + " is not available");
  auto rule = switch_modes_.find(id);
  auto mode = rule == switch_modes_.end() ? DxtradeSim::SwitchMode::Normal : rule->second.mode;
  if (mode == DxtradeSim::SwitchMode::Refuse)
    return error_out(403, "ACCOUNT_SWITCH_REFUSED",
                     rule->second.message.empty() ? "Switching to account " + id + " is not allowed"
                                                  : rule->second.message);
  s.account = id;
  Json acct = acct_json(id);
  if (mode == DxtradeSim::SwitchMode::Unconfirmed)
    return json_out(200, Json{{"accountId", acct}, {"status", "OK"}});
  to_session(s, "ACCOUNT_SWITCHED", acct, Json{{"accountId", id}}, out);
  to_session(s, "ACCOUNTS", acct, accounts_body(id), out);
  to_session(s, "ACCOUNT_METRICS", acct, metrics_json(*a), out);
  to_session(s, "POSITIONS", acct, positions_json(*a), out);
  to_session(s, "ORDERS", acct, orders_json(*a), out);
  for (const auto& [lid, l] : locates_)
    if (l.account == id) out.push_back({s.id, locate_message(l)});
  HttpOut r = json_out(200, Json{{"accountId", acct}, {"status", "OK"}});
  r.set_cookies.push_back("dx-account=" + id + "; Path=/");
  return r;
}

HttpOut Market::user_settings(const HttpIn& req, Session& s, Outbox& out) {
  if (req.method == "GET") {
    HttpOut r = json_out(200, settings_body());
    // Sliding expiry: the session cookie is re-issued on every settings read.
    r.set_cookies.push_back("JSESSIONID=" + s.id + "; Path=/; HttpOnly");
    return r;
  }
  auto j = parse_body(req.body);
  if (!j || !j->is_object() || !(*j)["settings"].is_object())
    return error_out(400, "BAD_REQUEST", "Expected an object with a settings object");
  for (auto& [k, v] : (*j)["settings"].items()) {
    if (!v.is_string()) return error_out(400, "BAD_REQUEST", "Setting " + k + " is not a text");
  }
  for (auto& [k, v] : (*j)["settings"].items()) settings_[k] = v.get<std::string>();
  for (const auto& [id, other] : sessions_)
    if (other.authenticated) to_session(other, "USER_SETTINGS", nullptr, settings_body(), out);
  return json_out(200, settings_body());
}

// ---------------------------------------------------------------------------------------
// Orders

namespace {

struct OrderRequest {
  std::string account, symbol, side, type, tif, effect, request_id;
  std::optional<int64_t> instrument_id;
  double qty = 0;  // absolute
  std::optional<double> limit, stop;
};

// Reads an order body; the error text is what the server answers with a 400.
std::variant<OrderRequest, std::string> read_order(const std::string& body) {
  auto j = parse_body(body);
  if (!j || !j->is_object()) return std::string("Malformed order request");
  OrderRequest o;
  // Not const: operator[] on a missing key of a const object is undefined.
  Json& b = *j;
  if (!b["accountId"].is_string()) return std::string("accountId is required");
  o.account = b["accountId"].get<std::string>();
  if (!b["legs"].is_array() || b["legs"].size() != 1 || !b["legs"][0].is_object())
    return std::string("Exactly one leg is required");
  Json& leg = b["legs"][0];
  if (!leg["symbol"].is_string()) return std::string("The leg has no symbol");
  o.symbol = leg["symbol"].get<std::string>();
  if (leg.contains("instrumentId")) {
    if (!leg["instrumentId"].is_number_integer())
      return std::string("instrumentId must be an integer");
    o.instrument_id = leg["instrumentId"].get<int64_t>();
  }
  o.effect =
      leg["positionEffect"].is_string() ? leg["positionEffect"].get<std::string>() : "OPENING";
  if (o.effect != "OPENING" && o.effect != "CLOSING")
    return std::string("Invalid position effect: ") + o.effect;
  if (!b["orderSide"].is_string()) return std::string("orderSide is required");
  o.side = b["orderSide"].get<std::string>();
  if (o.side != "BUY" && o.side != "SELL") return "Invalid order side: " + o.side;
  if (!b["orderType"].is_string()) return std::string("orderType is required");
  o.type = b["orderType"].get<std::string>();
  if (o.type != "LIMIT" && o.type != "MARKET" && o.type != "STOP_MARKET" && o.type != "STOP_LIMIT")
    return "Unsupported order type: " + o.type;
  if (!b["timeInForce"].is_string()) return std::string("timeInForce is required");
  o.tif = b["timeInForce"].get<std::string>();
  if (o.tif != "DAY" && o.tif != "GTC" && o.tif != "IOC" && o.tif != "FOK")
    return "Unsupported time in force: " + o.tif;
  if (!b["quantity"].is_number()) return std::string("quantity must be a number");
  double q = b["quantity"].get<double>();
  if (!std::isfinite(q) || q == 0) return std::string("quantity must not be zero");
  if (q != std::floor(q)) return std::string("Fractional quantities are not supported");
  if ((o.side == "BUY") != (q > 0))
    return std::string("The sign of quantity does not match orderSide");
  o.qty = std::fabs(q);
  auto price = [&](const char* key, std::optional<double>& dst) -> bool {
    if (!b.contains(key)) return true;
    if (!b[key].is_number() || b[key].get<double>() <= 0) return false;
    dst = b[key].get<double>();
    return true;
  };
  if (!price("limitPrice", o.limit)) return std::string("limitPrice must be a positive number");
  if (!price("stopPrice", o.stop)) return std::string("stopPrice must be a positive number");
  if ((o.type == "LIMIT" || o.type == "STOP_LIMIT") && !o.limit)
    return o.type + " orders need a limitPrice";
  if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !o.stop)
    return o.type + " orders need a stopPrice";
  if (o.type == "MARKET" || o.type == "STOP_MARKET") o.limit.reset();
  if (b["requestId"].is_string()) o.request_id = b["requestId"].get<std::string>();
  return o;
}

}  // namespace

HttpOut Market::precheck(const HttpIn& req) {
  auto r = read_order(req.body);
  if (auto* err = std::get_if<std::string>(&r)) return error_out(400, "VALIDATION_ERROR", *err);
  auto& o = std::get<OrderRequest>(r);
  Account* a = find_account(o.account);
  Symbol* s = find_symbol(o.symbol);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + o.account);
  if (!s) return error_out(400, "INSTRUMENT_NOT_FOUND", "Unknown instrument: " + o.symbol);
  double price = o.limit ? *o.limit : from_cents(o.side == "BUY" ? s->ask_c : s->bid_c);
  double effect = o.qty * price * kMarginRate;
  double bp = buying_power(*a);
  return json_out(200,
                  Json{{"resultingBP", round2(bp - effect / kMarginRate)},
                       {"estimatedBPEffect", round2(-effect / kMarginRate)},
                       {"metrics", Json{{"potentialDayTrader", false},
                                        {"equity", metrics_json(*a)["allMetrics"]["equity"]}}}});
}

std::optional<std::string> Market::check_rejection(const OrderRec& o, Account& a, const Symbol& s) {
  if (o.qty > kMaxQuantity) return std::string(kMaxQuantityText);
  double signed_qty = o.side == "BUY" ? o.qty : -o.qty;
  double cur = a.positions.count(o.symbol) ? a.positions[o.symbol].qty : 0;
  double opening =
      (cur == 0 || (cur > 0) == (signed_qty > 0)) ? o.qty : std::max(0.0, o.qty - std::fabs(cur));
  if (opening <= 0) return std::nullopt;
  if (o.side == "SELL" && !s.easy_to_borrow) {
    int64_t located = a.located.count(o.symbol) ? a.located[o.symbol] : 0;
    if (opening > static_cast<double>(located))
      return "Short sale of " + o.symbol + " requires a locate (" + std::to_string(located) +
             " shares located)";
  }
  double price = o.limit ? *o.limit : from_cents(o.side == "BUY" ? s.ask_c : s.bid_c);
  if (opening * price > buying_power(a) + 1e-6) return std::string("Insufficient buying power");
  return std::nullopt;
}

void Market::reject(OrderRec& o, const std::string& reason, Outbox& out) {
  o.status = "REJECTED";
  o.reject_reason = reason;
  o.modified = now_ms();
  o.version++;
  Json msg = Json::array({Json{{"messageCategory", "TRADE_LOG"},
                               {"messageType", "ORDER_STATUS"},
                               {"timestamp", o.modified},
                               {"parametersTO", Json{{"orderKey", o.code},
                                                     {"orderCode", o.code},
                                                     {"symbol", o.symbol},
                                                     {"orderStatus", "REJECTED"},
                                                     {"rejectReason", reason}}}}});
  to_account(o.account, "ORDERS", orders_json(accounts_.at(o.account)), out);
  to_account(o.account, "MESSAGE", msg, out);
}

bool Market::try_fill(OrderRec& o, Symbol& s) {
  if (o.final()) return false;
  bool buy = o.side == "BUY";
  int64_t px = buy ? s.ask_c : s.bid_c;
  if ((o.type == "STOP_MARKET" || o.type == "STOP_LIMIT") && !o.triggered) {
    int64_t stop = to_cents(*o.stop);
    if (buy ? px >= stop : px <= stop) o.triggered = true;
    if (!o.triggered) return false;
  }
  if (o.limit) {
    int64_t lim = to_cents(*o.limit);
    if (buy ? px > lim : px < lim) return false;
  }
  apply_fill(o, from_cents(px));
  return true;
}

void Market::apply_fill(OrderRec& o, double price) {
  Account& a = accounts_.at(o.account);
  int64_t t = now_ms();
  double signed_qty = o.side == "BUY" ? o.qty : -o.qty;
  auto it = a.positions.find(o.symbol);
  if (it == a.positions.end()) {
    Pos p;
    p.code = std::to_string(next_position_++);
    p.opened = t;
    it = a.positions.emplace(o.symbol, p).first;
  }
  Pos& p = it->second;
  Symbol* s = find_symbol(o.symbol);
  if (p.qty == 0 || (p.qty > 0) == (signed_qty > 0)) {
    if (signed_qty < 0 && s && !s->easy_to_borrow)
      a.located[o.symbol] = std::max<int64_t>(0, a.located[o.symbol] - static_cast<int64_t>(o.qty));
    p.avg = (p.avg * std::fabs(p.qty) + price * o.qty) / (std::fabs(p.qty) + o.qty);
    p.qty += signed_qty;
  } else {
    double closing = std::min(o.qty, std::fabs(p.qty));
    a.day_closed_pl += (price - p.avg) * closing * (p.qty > 0 ? 1 : -1);
    double opening = o.qty - closing;
    p.qty += signed_qty;
    if (opening > 0) {
      p.avg = price;
      if (signed_qty < 0 && s && !s->easy_to_borrow)
        a.located[o.symbol] =
            std::max<int64_t>(0, a.located[o.symbol] - static_cast<int64_t>(opening));
    }
  }
  p.avg = std::round(p.avg * 10000) / 10000;
  p.modified = t;
  a.cash -= signed_qty * price;
  if (std::fabs(p.qty) < 1e-9) a.positions.erase(it);
  o.filled = o.qty;
  o.avg = price;
  o.status = "COMPLETED";
  o.last_fill = o.modified = t;
  o.version++;
}

void Market::run_orders(Outbox& out) {
  std::set<std::string> changed;
  for (auto& [id, o] : orders_) {
    if (o.final()) continue;
    Symbol* s = find_symbol(o.symbol);
    if (s && try_fill(o, *s)) changed.insert(o.account);
  }
  for (const auto& acct : changed) account_update(accounts_.at(acct), out, true, true, true);
}

HttpOut Market::place_order(const HttpIn& req, Outbox& out) {
  auto r = read_order(req.body);
  if (auto* err = std::get_if<std::string>(&r)) return error_out(400, "VALIDATION_ERROR", *err);
  auto& in = std::get<OrderRequest>(r);
  Account* a = find_account(in.account);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + in.account);
  Symbol* s = find_symbol(in.symbol);
  if (!s) return error_out(400, "INSTRUMENT_NOT_FOUND", "Unknown instrument: " + in.symbol);
  if (in.instrument_id && *in.instrument_id != s->id)
    return error_out(
        400, "VALIDATION_ERROR",
        "instrumentId " + std::to_string(*in.instrument_id) + " does not belong to " + in.symbol);
  OrderRec o;
  o.id = next_order_++;
  o.code = "SIM" + std::to_string(o.id);
  o.account = in.account;
  o.symbol = in.symbol;
  o.side = in.side;
  o.type = in.type;
  o.tif = in.tif;
  o.status = "WORKING";
  o.effect = in.effect;
  o.client_id = in.request_id;
  o.qty = in.qty;
  o.limit = in.limit;
  o.stop = in.stop;
  o.created = o.modified = now_ms();
  a->orders.push_back(o.id);
  OrderRec& rec = orders_[o.id] = o;

  if (auto why = check_rejection(rec, *a, *s)) {
    reject(rec, *why, out);
  } else {
    to_account(a->id, "ORDERS", orders_json(*a), out);
    if (try_fill(rec, *s)) {
      account_update(*a, out, true, true, true);
    } else if (rec.tif == "IOC" || rec.tif == "FOK") {
      rec.status = "CANCELED";
      rec.modified = now_ms();
      rec.version++;
      to_account(a->id, "ORDERS", orders_json(*a), out);
    }
  }
  return json_out(200, Json{{"orderId", rec.id},
                            {"orderCode", rec.code},
                            {"orderChainId", rec.id},
                            {"requestId", rec.client_id},
                            {"status", rec.status}});
}

HttpOut Market::cancel_order(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string chain = param(req, "orderChainId").value_or("");
  auto id = to_int(chain);
  auto it = id ? orders_.find(*id) : orders_.end();
  if (it == orders_.end() || it->second.account != acct)
    return error_out(404, "ORDER_NOT_FOUND", "Order " + chain + " not found for account " + acct);
  OrderRec& o = it->second;
  if (o.final()) return error_out(400, "ORDER_FINAL", "Order " + chain + " is already " + o.status);
  o.status = "CANCELED";
  o.modified = now_ms();
  o.version++;
  to_account(o.account, "ORDERS", orders_json(accounts_.at(o.account)), out);
  return json_out(200, Json{{"orderChainId", o.id}, {"status", o.status}});
}

HttpOut Market::close_position(const HttpIn& req, const Session& sess, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object() || !(*j)["positionKey"].is_object())
    return error_out(400, "BAD_REQUEST", "positionKey is required");
  const Json& key = (*j)["positionKey"];
  // A const object's operator[] on a missing key is undefined: look keys up.
  auto text = [&key](const char* name) -> std::optional<std::string> {
    auto f = key.find(name);
    if (f == key.end() || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
  };
  // Without an accountId the session's account is meant.
  std::string acct = text("accountId").value_or(sess.account);
  std::string code = text("positionCode").value_or("");
  std::string sym = text("symbol").value_or("");
  Account* a = find_account(acct);
  if (!a) return error_out(400, "INVALID_ACCOUNT", "Unknown account: " + acct);
  auto it = a->positions.end();
  for (auto p = a->positions.begin(); p != a->positions.end(); ++p)
    if ((!code.empty() && p->second.code == code) || (code.empty() && p->first == sym)) it = p;
  if (it == a->positions.end())
    return error_out(404, "POSITION_NOT_FOUND", "Position " + code + " not found");
  Symbol* s = find_symbol(it->first);
  OrderRec o;
  o.id = next_order_++;
  o.code = "SIM" + std::to_string(o.id);
  o.account = acct;
  o.symbol = it->first;
  o.side = it->second.qty > 0 ? "SELL" : "BUY";
  o.type = "MARKET";
  o.tif = "DAY";
  o.status = "WORKING";
  o.effect = "CLOSING";
  o.client_id = (*j)["requestId"].is_string() ? (*j)["requestId"].get<std::string>() : "";
  o.qty = std::fabs(it->second.qty);
  o.created = o.modified = now_ms();
  a->orders.push_back(o.id);
  OrderRec& rec = orders_[o.id] = o;
  apply_fill(rec, from_cents(rec.side == "BUY" ? s->ask_c : s->bid_c));
  account_update(*a, out, true, true, true);
  return json_out(200, Json{{"orderId", rec.id}, {"orderChainId", rec.id}, {"status", rec.status}});
}

HttpOut Market::order_history(const HttpIn& req, const Session& sess) {
  auto from = to_int(param(req, "from").value_or(""));
  auto to = to_int(param(req, "to").value_or(""));
  if (!from || !to) return error_out(400, "BAD_REQUEST", "from and to must be integers");
  const std::string& acct = sess.account;
  Json arr = Json::array();
  if (Account* a = find_account(acct))
    for (int64_t id : a->orders) {
      const OrderRec& o = orders_.at(id);
      if (o.created >= *from && o.created <= *to) arr.push_back(order_json(o));
    }
  return json_out(200, Json{{"orders", arr}});
}

// ---------------------------------------------------------------------------------------
// Lookup and market data

HttpOut Market::suggest(const HttpIn& req) {
  std::string text = upper(param(req, "text").value_or(""));
  std::set<std::string> types;
  for (auto& [k, v] : parse_query(req.query))
    if (k == "instrumentTypes") types.insert(v);
  Json list = Json::array();
  if (!text.empty())
    for (const auto& s : symbols_) {
      if (!types.empty() && !types.count(s.type)) continue;
      if (s.symbol.rfind(text, 0) != 0 && upper(s.description).find(text) == std::string::npos)
        continue;
      list.push_back(Json{{"id", s.id},
                          {"name", s.symbol},
                          {"description", s.description},
                          {"type", s.type},
                          {"exchange", s.exchange},
                          {"tickSize", 0.01}});
    }
  return json_out(200, Json{{"root", Json{{"suggests", list}}}});
}

HttpOut Market::instrument_info(const HttpIn& req) {
  std::string sym = param(req, "symbol").value_or("");
  Symbol* s = find_symbol(sym);
  if (!s) return error_out(404, "INSTRUMENT_NOT_FOUND", "Instrument " + sym + " not found");
  return json_out(200, instrument_json(*s));
}

HttpOut Market::subscribe_instruments(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  Json list = Json::array();
  for (const auto& sym : string_list(*j, "instruments"))
    if (Symbol* x = find_symbol(sym)) list.push_back(instrument_json(*x));
  if (!list.empty()) to_session(s, "INSTRUMENTS", nullptr, list, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_quotes(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  for (const auto& sym : string_list(*j, "symbolsToRemove")) s.quotes.erase(sym);
  Json quotes = Json::array();
  for (const auto& sym : string_list(*j, "symbolsToAdd"))
    if (Symbol* x = find_symbol(sym)) {
      s.quotes.insert(sym);
      quotes.push_back(quote_json(*x));
    }
  if (!quotes.empty()) to_session(s, "QUOTE", nullptr, quotes, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_depth(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  auto books = [&](const char* key) {
    std::vector<std::pair<std::string, std::string>> v;
    if ((*j)[key].is_array())
      for (const auto& e : (*j)[key])
        if (e.is_object() && e["symbol"].is_string() && e["modelFilter"].is_string())
          v.emplace_back(e["symbol"].get<std::string>(), e["modelFilter"].get<std::string>());
    return v;
  };
  for (const auto& b : books("symbolsToRemove")) s.depth.erase(b);
  Json body = Json::array();
  for (const auto& b : books("symbolsToAdd"))
    if (Symbol* x = find_symbol(b.first)) {
      s.depth.insert(b);
      body.push_back(ladder_book(*x, b.second));
    }
  if (!body.empty()) to_session(s, "LADDER", nullptr, body, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_tas(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  for (const auto& sym : string_list(*j, "symbolsToRemove")) s.tas.erase(sym);
  Json body = Json::array();
  int64_t t = now_ms();
  for (const auto& sym : string_list(*j, "symbolsToAdd"))
    if (Symbol* x = find_symbol(sym)) {
      s.tas.insert(sym);
      body.push_back(tas_group(*x, 1, false, t));
    }
  if (!body.empty()) to_session(s, "TIME_AND_SALE", nullptr, body, out);
  return json_out(200, Json::object());
}

// ---------------------------------------------------------------------------------------
// Short locates

HttpOut Market::locate_issue(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string sym = param(req, "symbol").value_or("");
  auto qty = to_int(param(req, "quantity").value_or(""));
  Account* a = find_account(acct);
  if (!a) return sls_error(400, "Unknown account: " + acct);
  if (!qty || *qty <= 0) return sls_error(400, "Invalid quantity");
  Symbol* s = find_symbol(sym);
  if (!s) return sls_refusal("No locate available for " + sym);
  if (s->easy_to_borrow) return sls_refusal(sym + " is easy to borrow; no locate is needed");
  Locate l;
  l.id = next_locate_++;
  l.account = acct;
  l.symbol = sym;
  l.provider = destinations_.front();
  l.state = "PRICE_INQUIRED";
  l.requested = *qty;
  l.created = now_ms();
  l.quote_due = steady_ms() + std::max(0, opts_.locate_quote_delay_ms);
  locates_[l.id] = l;
  send_locate(l, out);
  HttpOut r = json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
  r.set_cookies.push_back("dx-sls=" + std::to_string(l.id) + "; Path=/api/shortlocate");
  return r;
}

HttpOut Market::locate_accept(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string lid = param(req, "shortLocateOrderId").value_or("");
  auto id = to_int(lid);
  auto it = id ? locates_.find(*id) : locates_.end();
  if (it == locates_.end() || it->second.account != acct)
    return sls_error(404, "Locate " + lid + " not found");
  Locate& l = it->second;
  if (l.state != "LOCATE_OFFER_RECEIVED")
    return sls_refusal("Locate " + lid + " is not awaiting acceptance (" + l.state + ")");
  l.state = "LOCATE_OFFER_ACCEPTED";
  l.expire_due = 0;
  send_locate(l, out);
  l.state = "LOCATE_FILLED";
  l.filled_qty = l.offer_qty;
  send_locate(l, out);
  Account& a = accounts_.at(acct);
  a.located[l.symbol] += l.offer_qty;
  a.cash -= l.total;
  account_update(a, out, false, false, true);
  return json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
}

HttpOut Market::locate_decline(const HttpIn& req, Outbox& out) {
  std::string acct = param(req, "accountId").value_or("");
  std::string lid = param(req, "locateId").value_or("");
  auto id = to_int(lid);
  auto it = id ? locates_.find(*id) : locates_.end();
  if (it == locates_.end() || it->second.account != acct)
    return sls_error(400, "Locate " + lid + " not found");
  Locate& l = it->second;
  if (l.state != "LOCATE_OFFER_RECEIVED" && l.state != "PRICE_INQUIRED")
    return sls_refusal("Locate " + lid + " cannot be declined (" + l.state + ")");
  l.state = "DECLINED";
  l.quote_due = l.expire_due = 0;
  send_locate(l, out);
  return json_out(200, Json{{"status", "OK"}, {"orderId", l.id}});
}

// ---------------------------------------------------------------------------------------
// Time

void Market::walk() {
  for (auto& s : symbols_) {
    uint32_t r = walk_rng_();
    int64_t mid = (s.bid_c + s.ask_c) / 2;
    int64_t step = std::max<int64_t>(1, mid / 10000);
    int64_t delta = (static_cast<int64_t>(r % 5) - 2) * step;
    if (s.bid_c + delta < 1) delta = 0;
    s.bid_c += delta;
    s.ask_c += delta;
    s.volume += 100 * (1 + static_cast<int64_t>((r >> 8) % 20));
  }
}

// A quote step sends the quotes and, as the top of every book moves with its quote,
// the watched books; prints come on their own timer.
void Market::market_data(Outbox& out) {
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    std::set<std::string> syms = sess.quotes;
    if (auto a = accounts_.find(sess.account); a != accounts_.end()) {
      for (const auto& [sym, p] : a->second.positions) syms.insert(sym);
      for (int64_t oid : a->second.orders)
        if (!orders_.at(oid).final()) syms.insert(orders_.at(oid).symbol);
    }
    Json quotes = Json::array();
    for (const auto& sym : syms)
      if (Symbol* x = find_symbol(sym)) quotes.push_back(quote_json(*x));
    if (!quotes.empty()) to_session(sess, "QUOTE", nullptr, quotes, out);
    Json books = Json::array();
    for (const auto& b : sess.depth)
      if (Symbol* x = find_symbol(b.first)) books.push_back(ladder_book(*x, b.second));
    if (!books.empty()) to_session(sess, "LADDER", nullptr, books, out);
  }
  if (opts_.metrics_every_steps > 0 && steps_ % opts_.metrics_every_steps == 0)
    for (const auto& id : account_order_) {
      const Account& a = accounts_.at(id);
      if (!a.positions.empty()) to_account(id, "ACCOUNT_METRICS", metrics_json(a), out);
    }
}

void Market::step(Outbox& out) {
  std::lock_guard lk(mu_);
  walk();
  ++steps_;
  market_data(out);
  run_orders(out);
}

void Market::poll(Outbox& out) {
  int64_t now = steady_ms();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, l] : locates_) {
      if (l.quote_due && now >= l.quote_due) {
        l.quote_due = 0;
        if (l.requested > 100000) {
          l.state = "REJECTED";
          l.reject_reason = "No shares available";
        } else {
          l.state = "LOCATE_OFFER_RECEIVED";
          l.offer_qty = l.requested;
          l.offer_price = 0.01 * static_cast<double>(1 + book_rng_() % 5);
          l.total = round2(static_cast<double>(l.offer_qty) * l.offer_price);
          l.expires_epoch = now_ms() + opts_.locate_ttl_ms;
          l.expire_due = now + std::max(0, opts_.locate_ttl_ms);
        }
        send_locate(l, out);
      } else if (l.expire_due && now >= l.expire_due && l.state == "LOCATE_OFFER_RECEIVED") {
        l.expire_due = 0;
        l.state = "EXPIRED";
        send_locate(l, out);
      }
    }
    if (opts_.depth_interval_ms > 0) {
      if (next_depth_due_ == 0) next_depth_due_ = now + jittered(opts_.depth_interval_ms);
      if (now >= next_depth_due_) {
        next_depth_due_ = now + jittered(opts_.depth_interval_ms);
        depth_tick(out);
      }
    }
    if (opts_.print_interval_ms > 0) {
      if (next_print_due_ == 0) next_print_due_ = now + jittered(opts_.print_interval_ms);
      if (now >= next_print_due_) {
        next_print_due_ = now + jittered(opts_.print_interval_ms);
        print_tick(1 + static_cast<int>(md_rng_() % 3), false, "", out);
      }
    }
    if (opts_.burst_interval_ms > 0) {
      if (next_burst_due_ == 0) next_burst_due_ = now + jittered(opts_.burst_interval_ms);
      if (now >= next_burst_due_) {
        next_burst_due_ = now + jittered(opts_.burst_interval_ms);
        print_tick(10 + static_cast<int>(md_rng_() % 41), true, "", out);
      }
    }
    if (opts_.quote_interval_ms <= 0) return;
    if (next_step_due_ == 0) next_step_due_ = now + opts_.quote_interval_ms;
    if (now < next_step_due_) return;
    next_step_due_ += opts_.quote_interval_ms;
    if (next_step_due_ <= now) next_step_due_ = now + opts_.quote_interval_ms;
  }
  step(out);
}

int64_t Market::jittered(int interval_ms) {
  // Between half and one and a half times the interval: the market does not keep time.
  int64_t half = std::max(1, interval_ms / 2);
  return half + static_cast<int64_t>(md_rng_() % static_cast<uint32_t>(2 * half + 1));
}

std::set<std::string> Market::watched(bool depth) const {
  std::set<std::string> out;
  for (const auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    if (depth)
      for (const auto& b : sess.depth) out.insert(b.first);
    else
      out.insert(sess.tas.begin(), sess.tas.end());
  }
  return out;
}

void Market::depth_tick(Outbox& out) {
  std::set<std::string> changed;
  for (const auto& sym : watched(true)) {
    // A few levels gain or lose size; none empties.
    BookShape& sh = shape(sym);
    int n = 1 + static_cast<int>(md_rng_() % 3);
    for (int k = 0; k < n; ++k) {
      uint32_t r = md_rng_();
      int64_t* level = (r % 2 ? sh.bid : sh.ask) + (r >> 1) % kBookLevels;
      int64_t delta = 100 * (1 + static_cast<int64_t>((r >> 8) % 5));
      *level = (r >> 16) % 2 ? *level + delta : std::max<int64_t>(100, *level - delta);
    }
    changed.insert(sym);
  }
  if (changed.empty()) return;
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    Json books = Json::array();
    for (const auto& b : sess.depth)
      if (Symbol* x = find_symbol(b.first)) books.push_back(ladder_book(*x, b.second));
    if (!books.empty()) to_session(sess, "LADDER", nullptr, books, out);
  }
}

void Market::print_tick(int count, bool burst, const std::string& only, Outbox& out) {
  int64_t t = now_ms();
  // One tape per symbol: every watcher sees the same prints.
  std::map<std::string, Json> groups;
  for (const auto& sym : watched(false)) {
    if (!only.empty() && sym != only) continue;
    if (Symbol* x = find_symbol(sym)) groups[sym] = tas_group(*x, count, burst, t);
  }
  if (groups.empty()) return;
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    Json body = Json::array();
    for (const auto& sym : sess.tas)
      if (auto g = groups.find(sym); g != groups.end()) body.push_back(g->second);
    if (!body.empty()) to_session(sess, "TIME_AND_SALE", nullptr, body, out);
  }
}

void Market::set_market_data_rates(int depth_interval_ms, int print_interval_ms,
                                   int burst_interval_ms) {
  std::lock_guard lk(mu_);
  auto set = [](int v, int& field, int64_t& due) {
    if (v < 0) return;
    field = v;
    due = 0;  // the next tick comes one new interval from now
  };
  set(depth_interval_ms, opts_.depth_interval_ms, next_depth_due_);
  set(print_interval_ms, opts_.print_interval_ms, next_print_due_);
  set(burst_interval_ms, opts_.burst_interval_ms, next_burst_due_);
}

bool Market::print_burst(const std::string& symbol, int count, bool sweep, Outbox& out) {
  std::lock_guard lk(mu_);
  if (!find_symbol(symbol) || count < 1 || count > 50) return false;
  print_tick(count, sweep, symbol, out);
  return true;
}

bool Market::set_price(const std::string& symbol, double bid, double ask, Outbox& out) {
  std::lock_guard lk(mu_);
  Symbol* s = find_symbol(symbol);
  if (!s || !(bid > 0) || !(ask >= bid)) return false;
  s->bid_c = to_cents(bid);
  s->ask_c = to_cents(ask);
  market_data(out);
  run_orders(out);
  return true;
}

Json Market::state() const {
  std::lock_guard lk(mu_);
  Json accts = Json::object();
  for (const auto& id : account_order_) {
    const Account& a = accounts_.at(id);
    Json located = Json::object();
    for (const auto& [sym, n] : a.located) located[sym] = n;
    accts[id] = Json{{"account", account_json(a)},
                     {"cash", round2(a.cash)},
                     {"metrics", metrics_json(a)["allMetrics"]},
                     {"positions", positions_json(a)},
                     {"orders", orders_json(a)},
                     {"located", located}};
  }
  Json quotes = Json::object();
  for (const auto& s : symbols_) quotes[s.symbol] = quote_json(s);
  Json locates = Json::array();
  for (const auto& [id, l] : locates_) locates.push_back(locate_wire(l));
  Json sessions = Json::array();
  for (const auto& [id, s] : sessions_)
    if (s.authenticated) {
      std::set<std::string> depth;
      for (const auto& b : s.depth) depth.insert(b.first);
      sessions.push_back(Json{
          {"account", s.account}, {"quotes", s.quotes}, {"depth", depth}, {"timeAndSales", s.tas}});
    }
  // The books of the symbols watched so far, as [price, size] levels, best first.
  Json books = Json::object();
  for (const auto& [sym, sh] : shapes_)
    for (const auto& x : symbols_)
      if (x.symbol == sym) {
        auto side = [](int64_t top_c, int dir, const int64_t* sizes) {
          Json levels = Json::array();
          for (auto [price_c, size] : book_levels(top_c, dir, sizes, kBookLevels))
            levels.push_back(Json::array({from_cents(price_c), size}));
          return levels;
        };
        books[sym] = Json{{"bids", side(x.bid_c, -1, sh.bid)}, {"asks", side(x.ask_c, +1, sh.ask)}};
      }
  return Json{{"accounts", accts},    {"quotes", quotes},
              {"books", books},       {"locates", locates},
              {"sessions", sessions}, {"settings", settings_body()["settings"]},
              {"steps", steps_}};
}

}  // namespace quillon::sim
