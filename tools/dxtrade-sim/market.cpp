// The simulated DXtrade server's logic: login and session cookies, accounts, a few symbols
// with moving quotes, orders that fill against those quotes, positions, metrics and short
// locates. Every change becomes stream messages for the sockets of the sessions concerned.
// This file keeps what every part shares: the fixtures, sessions, the JSON shapes of
// accounts and orders, the routing of messages, and time.
#include "market.h"

#include <algorithm>
#include <set>

#include "market_common.h"

namespace quillon::sim {

using namespace market_detail;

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

// Each of the four generators gets its own stream derived from the one seed, so the same seed
// replays the same walks, tokens, books and prints.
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
    // The quote straddles the mid by a cent on each side: AAPL's mid of 19000 cents gives bid
    // 18999 ($189.99) and ask 19001 ($190.01).
    x.bid_c = mid_c - 1;
    x.ask_c = mid_c + 1;
    x.easy_to_borrow = etb;
    // Starting volume is a million plus the instrument id, e.g. 1005001 for AAPL.
    x.volume = 1000000 + id;
    symbols_.push_back(std::move(x));
  };
  sym("AAPL", 5001, "Apple Inc.", "STOCK", "NASDAQ", 19000, true);
  sym("MSFT", 5002, "Microsoft Corporation", "STOCK", "NASDAQ", 41500, true);
  sym("TSLA", 5003, "Tesla, Inc.", "STOCK", "NASDAQ", 25000, true);
  sym("SPY", 5004, "SPDR S&P 500 ETF Trust", "ETF", "NYSEARCA", 52000, true);
  sym("GME", 5005, "GameStop Corp.", "STOCK", "NYSE", 2500, false);

  // Read once, so every fixture time below is an offset from the same instant.
  int64_t t = now_ms();
  auto account = [&](const std::string& id, const std::string& code, bool paper, double cash) {
    Account a;
    a.id = id;
    a.code = code;
    a.paper = paper;
    a.cash = cash;
    // accounts_ is a map and sorts by id, so account_order_ keeps the order accounts are listed in
    // (1001, 1002, 2001).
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
    // Opened, and last modified, an hour before start-up.
    p.opened = p.modified = t - int64_t{3600} * 1000;
    accounts_[acct].positions[symbol] = p;
    // The position is paid from cash: 1001 starts with 100000 - 100 * 185.50 = 81450.
    accounts_[acct].cash -= qty * avg;
  };
  position("1001", "AAPL", 100, 185.50);
  position("2001", "MSFT", 10, 400.00);

  // One working order far from the market, so there is something to cancel.
  OrderRec o;
  // The counter starts at 100001, so this order is 100001 with code SIM100001.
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

  // opening_messages looks the session's account up with at(), so the anonymous session's account
  // must exist; an unknown id falls back to 1001.
  if (!accounts_.count(opts_.initial_account)) opts_.initial_account = "1001";
}

// ---------------------------------------------------------------------------------------
// Sessions

std::string Market::new_token(int len) {
  // Each character is id_rng_ modulo 16, so tokens are lowercase hex; new_session_id uppercases a
  // 32-character one.
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < len; ++i) s += hex[id_rng_() % 16];
  return s;
}

std::string Market::new_session_id() {
  return upper(new_token(32));
}

// Null when there is no Cookie header, no JSESSIONID cookie, or no session under that id. The
// pointer addresses the entry inside sessions_.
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
  // Wrapping the header in a request lets the cookie lookup of HTTP calls serve sockets too.
  fake.headers.emplace_back("Cookie", cookie_header);
  Session* s = session_from(fake);
  if (s && s->authenticated) return s->id;
  // An authenticated session gets its own id. Anything else is refused when auth is required, and
  // otherwise joins the shared anonymous session.
  if (opts_.require_auth) return std::nullopt;
  auto& anon = sessions_["anonymous"];
  // An empty id marks the entry try-free default construction just made, so it is set up once;
  // later changes to it, such as its account, persist.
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
  // Linear search over the handful of symbols; null when none matches.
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
  // currentAccount is null when `current` names no account; availableAccounts lists every account
  // in fixture order.
  return Json{{"currentAccount", it == accounts_.end() ? Json(nullptr) : account_json(it->second)},
              {"availableAccounts", avail}};
}

// Marks each position at the mid, e.g. AAPL (18999 + 19001) cents / 2 = 190.00. Equity is cash
// plus signed market value, gross the absolute value; what is left after margin on gross, divided
// by the margin rate, is the power, never below zero. Positions in unlisted symbols count for
// nothing.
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
  // At the fixture quotes 1001 has equity 81450 + 100 * 190 = 100450 and open P/L 100 * (190 -
  // 185.50) = 450.
  double equity = a.cash + mv;
  double initial = gross * kMarginRate;
  // availableFunds may go negative; only stockBuyingPower and cashWithoutLoan are clamped at zero.
  double available = equity - initial;
  Json m = Json::object();
  m["availableFunds"] = round2(available);
  m["openPl"] = round2(open_pl);
  m["equity"] = round2(equity);
  m["initialMargin"] = round2(initial);
  // Maintenance margin is a fixed fifth of gross value, apart from kMarginRate.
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
    // The instrument id stays 0 when the position's symbol is not listed.
    int64_t iid = 0;
    for (const auto& s : symbols_)
      if (s.symbol == sym) iid = s.id;
    Json j = Json::object();
    j["uid"] = "pos-" + p.code;
    j["accountId"] = a.id;
    j["positionKey"] = Json{{"instrumentId", iid}, {"positionCode", p.code}};
    j["quantity"] = num(p.qty);
    // Cost and open cost carry the position's sign, so a short has negative cost.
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
  // The instrument id is 0 when the order's symbol is not listed.
  int64_t iid = 0;
  for (const auto& s : symbols_)
    if (s.symbol == o.symbol) iid = s.id;
  // Signed zero is still zero: a done order's remainder is written 0, never -0.
  auto qty = [&](double size) { return num(size == 0 ? 0.0 : sign * size); };
  // A final order reports nothing remaining even if part-filled: cancelled after 40 of 100 gives
  // filled 40, remaining 0.
  double remaining = o.final() ? 0 : o.qty - o.filled;
  Json leg = Json::object();
  leg["instrument"] = o.symbol;
  leg["positionEffect"] = o.effect;
  // The leg carries the limit price only; a stop price appears only at order level.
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
  // The client id is written only when the order has one and the echo option is on.
  if (!o.client_id.empty() && opts_.echo_client_order_id) j["clientOrderId"] = o.client_id;
  // Version 1 is reported as NEW, any later version as MODIFY.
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
  // last_fill of 0 means no fill yet, so the field is left out.
  if (o.last_fill) j["lastFillTime"] = o.last_fill;
  return j;
}

Json Market::orders_json(const Account& a) const {
  Json arr = Json::array();
  // Orders in the account's placement order; every id listed must exist in orders_.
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
  // All three borrow flags derive from the one easy_to_borrow bool; GME, the only hard-to-borrow
  // fixture, alone reports a locate as required.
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

// The mark is the mid rounded to cents; date is the time the quote was built, not when it last
// moved.
Json Market::quote_json(const Symbol& s) const {
  return Json{{"symbol", s.symbol},
              {"bid", from_cents(s.bid_c)},
              {"ask", from_cents(s.ask_c)},
              {"markPrice", round2(from_cents(s.bid_c + s.ask_c) / 2)},
              {"date", now_ms()}};
}

Json Market::routes_json() const {
  Json m = Json::object();
  // Only accounts with a broker default route appear, so at start-up only 1001 does.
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
  // The text is built only when a first matching session is found, then shared by every
  // authenticated session on the account; nothing is queued if none is.
  std::string text;
  for (const auto& [id, s] : sessions_) {
    if (!s.authenticated || s.account != account) continue;
    if (text.empty()) text = envelope(type, acct_json(account), body);
    out.push_back({id, text});
  }
}

void Market::to_session(const Session& s, const std::string& type, const Json& account_id,
                        const Json& body, Outbox& out) {
  // Addressed to the one session; accountId may be null for market-wide messages.
  out.push_back({s.id, envelope(type, account_id, body)});
}

void Market::account_update(const Account& a, Outbox& out, bool orders, bool positions,
                            bool metrics) {
  // Queued in the order orders, positions, metrics, each only when asked for.
  if (orders) to_account(a.id, "ORDERS", orders_json(a), out);
  if (positions) to_account(a.id, "POSITIONS", positions_json(a), out);
  if (metrics) to_account(a.id, "ACCOUNT_METRICS", metrics_json(a), out);
}

std::vector<std::string> Market::opening_messages(const std::string& session) {
  std::lock_guard lk(mu_);
  std::vector<std::string> msgs;
  auto it = sessions_.find(session);
  // An unknown session gets no opening messages.
  if (it == sessions_.end()) return msgs;
  const std::string acct_id = it->second.account;
  const Account& a = accounts_.at(acct_id);
  Json acct = acct_json(acct_id);
  // Any type named in omit_initial_types is dropped, locate types included.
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
  // Each locate of the account is rendered to its wire text and parsed back, so its type and
  // accountId come from that text and pass the same omit filter.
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
  // "12|{...}" becomes "{...}": the text before the first bar must be non-empty and all digits, so
  // JSON that merely contains a bar is left whole.
  if (bar != std::string::npos && bar > 0 &&
      std::all_of(t.begin(), t.begin() + static_cast<long>(bar), ::isdigit))
    t = t.substr(bar + 1);
  auto j = parse_body(t);
  // Only SAVE_USER_SETTINGS is acted on; anything else, or text that does not parse, is dropped
  // without reply.
  if (!j || !j->is_object() || !j->contains("type") || (*j)["type"] != "SAVE_USER_SETTINGS") return;
  const Json& body = (*j)["body"];
  if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return;
  // Only string values are stored; keys are merged in and never removed.
  for (auto& [k, v] : body["settings"].items())
    if (v.is_string()) settings_[k] = v.get<std::string>();
  (void)session;
  // The full settings, not just the change, go to every authenticated session, the sender
  // included.
  for (const auto& [id, s] : sessions_)
    if (s.authenticated) to_session(s, "USER_SETTINGS", nullptr, settings_body(), out);
}

// ---------------------------------------------------------------------------------------
// Time

void Market::walk() {
  for (auto& s : symbols_) {
    // One draw per symbol: r % 5 picks the move, bits 8 and up the volume added.
    uint32_t r = walk_rng_();
    int64_t mid = (s.bid_c + s.ask_c) / 2;
    // One cent per $100 of mid, at least one: AAPL at 19000 cents steps 1, SPY at 52000 steps 5.
    int64_t step = std::max<int64_t>(1, mid / 10000);
    int64_t delta = (static_cast<int64_t>(r % 5) - 2) * step;
    // A move that would take the bid below one cent is dropped; bid and ask move together, so the
    // spread never changes.
    if (s.bid_c + delta < 1) delta = 0;
    s.bid_c += delta;
    s.ask_c += delta;
    // Volume grows by 100 to 2000 shares a step.
    s.volume += 100 * (1 + static_cast<int64_t>((r >> 8) % 20));
  }
}

// A quote step sends the quotes and, as the top of every book moves with its quote,
// the watched books; prints come on their own timer.
void Market::market_data(Outbox& out) {
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    // A session gets quotes for its subscriptions plus the symbols of its account's positions and
    // working orders; unlisted symbols are skipped.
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
    // Each book is rebuilt with its own model filter, so one symbol watched under two filters
    // yields two books.
    for (const auto& b : sess.depth)
      if (Symbol* x = find_symbol(b.first)) books.push_back(ladder_book(*x, b.second));
    if (!books.empty()) to_session(sess, "LADDER", nullptr, books, out);
  }
  // steps_ is counted before this runs, so with every 5 steps metrics go out at steps 5, 10, ...;
  // accounts without positions get none. set_price calls this without counting a step.
  if (opts_.metrics_every_steps > 0 && steps_ % opts_.metrics_every_steps == 0)
    for (const auto& id : account_order_) {
      const Account& a = accounts_.at(id);
      if (!a.positions.empty()) to_account(id, "ACCOUNT_METRICS", metrics_json(a), out);
    }
}

// Orders run after the quote messages are queued, so any order updates follow the quotes that
// triggered them in the outbox.
void Market::step(Outbox& out) {
  std::lock_guard lk(mu_);
  walk();
  ++steps_;
  market_data(out);
  run_orders(out);
}

void Market::poll(Outbox& out) {
  // Timers use the steady clock; a due time of 0 means not yet scheduled, so the first poll only
  // schedules and fires nothing.
  int64_t now = steady_ms();
  {
    std::lock_guard lk(mu_);
    run_locates(now, out);
    run_cancels(now, out);
    if (opts_.depth_interval_ms > 0) {
      // Depth, print and burst times are set relative to now with jitter, so a late poll never
      // fires more than once per timer.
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
        // Regular prints come one to three at a time; bursts below bring 10 to 50 sweeping one
        // side.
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
    // Returning here ends the scope and releases the lock.
    if (opts_.quote_interval_ms <= 0) return;
    if (next_step_due_ == 0) next_step_due_ = now + opts_.quote_interval_ms;
    if (now < next_step_due_) return;
    // The quote timer keeps its own cadence: at 500 ms, due 1000 and polled at 1200 gives 1500;
    // polled at 2600 instead, 1500 is already past, so it becomes 3100 and missed steps are
    // dropped.
    next_step_due_ += opts_.quote_interval_ms;
    if (next_step_due_ <= now) next_step_due_ = now + opts_.quote_interval_ms;
  }
  // Outside the locked scope, since step takes mu_ itself and std::mutex is not recursive.
  step(out);
}

// A snapshot under the lock: accounts in fixture order with metrics unwrapped from allMetrics, and
// only authenticated sessions, whose depth subscriptions are reduced to symbol names without their
// filters.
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
  // shapes_ gains a symbol only when a book is first built for it, so only symbols watched for
  // depth at some point appear.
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
