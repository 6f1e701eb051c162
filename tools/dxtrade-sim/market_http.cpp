// The market's HTTP side: the login page and login, the authenticated API routed by
// method and path, account switches and user settings.
#include <algorithm>
#include <unordered_map>

#include "market.h"
#include "market_common.h"

namespace quillon::sim {

using namespace market_detail;

// ---------------------------------------------------------------------------------------
// HTTP

HttpOut Market::handle_http(const HttpIn& req, Outbox& out) {
  // One lock covers the whole request, so the handlers reached below run with mu_ held.
  std::lock_guard lk(mu_);
  if ((req.path == "/" || req.path.empty()) && req.method == "GET") return login_page(req);
  if (req.path == "/api/auth/login") {
    if (req.method != "POST") return error_out(405, "METHOD_NOT_ALLOWED", "Use POST");
    return login(req);
  }
  // Every other /api/ path needs a session. Outside /api/, only GET / is served and all else gets
  // an HTML 404.
  if (req.path.rfind("/api/", 0) == 0) {
    Session* s = session_from(req);
    if (!s || !s->authenticated) {
      if (opts_.require_auth)
        return error_out(401, "UNAUTHORIZED", "Not logged in or the session has expired");
      // When auth isn't required, every caller without a logged-in session shares one "anonymous"
      // session, created on first use at the initial account. An account switch made through it
      // applies to all such callers.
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

// Each GET of the page mints a new session that isn't yet authenticated, along with its cookie. A
// CSRF token is made and written into a meta tag only when csrf_in_login_page is set.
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
  // Wrong credentials answer 200 with successful false, not an HTTP error.
  if ((*j)["username"] != opts_.username || (*j)["password"] != opts_.password) {
    return json_out(200, Json{{"loginInfoTO", Json{{"successful", false},
                                                   {"errorCode", "INVALID_CREDENTIALS"},
                                                   {"message", "Invalid username or password"}}}});
  }
  Session s;
  // A session named by the request's cookie is carried over with its account and CSRF token, and
  // its old entry is dropped. It is copied before the erase because the erase destroys the entry
  // that pre points to.
  if (Session* pre = session_from(req)) {
    s = *pre;
    sessions_.erase(pre->id);
  } else {
    // Without a prior session, the new one starts at the initial account and no CSRF token is set
    // here.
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
  // A new DXTFID value is issued at each login and kept for a year.
  r.set_cookies.push_back("DXTFID=" + new_token(24) + "; Path=/; Max-Age=31536000");
  sessions_[s.id] = std::move(s);
  return r;
}

// One entry per method and path the API serves; any other is a 404.
HttpOut Market::api(const HttpIn& req, Session& session, Outbox& out) {
  using Route = HttpOut (*)(Market&, const HttpIn&, Session&, Outbox&);
  // Keys are the method and the path joined by one space, and the table is built once, on the
  // first call. Handlers read their parameters from req.query. The three settings methods share
  // one handler, which branches on GET.
  static const std::unordered_map<std::string, Route> kRoutes = {
      {"POST /api/accounts/switch",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.switch_account(r, s, o); }},
      {"GET /api/users/settings",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.user_settings(r, s, o); }},
      {"PUT /api/users/settings",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.user_settings(r, s, o); }},
      {"POST /api/users/settings",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.user_settings(r, s, o); }},
      {"POST /api/prospectiveMetrics/orders/single",
       [](Market& m, const HttpIn& r, Session&, Outbox&) { return m.precheck(r); }},
      {"POST /api/orders/single",
       [](Market& m, const HttpIn& r, Session&, Outbox& o) { return m.place_order(r, o); }},
      {"DELETE /api/orders/cancel",
       [](Market& m, const HttpIn& r, Session&, Outbox& o) { return m.cancel_order(r, o); }},
      {"POST /api/positions/close",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.close_position(r, s, o); }},
      {"POST /api/orders/historyToOrders",
       [](Market& m, const HttpIn& r, Session& s, Outbox&) { return m.order_history(r, s); }},
      {"GET /api/suggest/multiasset",
       [](Market& m, const HttpIn& r, Session&, Outbox&) { return m.suggest(r); }},
      {"GET /api/instruments/info",
       [](Market& m, const HttpIn& r, Session&, Outbox&) { return m.instrument_info(r); }},
      {"PUT /api/instruments/subscribeInstrumentSymbols",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) {
         return m.subscribe_instruments(r, s, o);
       }},
      {"PUT /api/marketdata", [](Market& m, const HttpIn& r, Session& s,
                                 Outbox& o) { return m.subscribe_quotes(r, s, o); }},
      {"PUT /api/marketdepth", [](Market& m, const HttpIn& r, Session& s,
                                  Outbox& o) { return m.subscribe_depth(r, s, o); }},
      {"PUT /api/timeandsale",
       [](Market& m, const HttpIn& r, Session& s, Outbox& o) { return m.subscribe_tas(r, s, o); }},
      {"POST /api/shortlocate/issue",
       [](Market& m, const HttpIn& r, Session&, Outbox& o) { return m.locate_issue(r, o); }},
      {"POST /api/shortlocate/accept",
       [](Market& m, const HttpIn& r, Session&, Outbox& o) { return m.locate_accept(r, o); }},
      {"POST /api/shortlocate/decline",
       [](Market& m, const HttpIn& r, Session&, Outbox& o) { return m.locate_decline(r, o); }},
  };
  // A path served under another method, such as GET /api/orders/single, answers 404 rather than
  // 405.
  auto route = kRoutes.find(req.method + " " + req.path);
  if (route == kRoutes.end())
    return error_out(404, "NOT_FOUND", "No such endpoint: " + req.method + " " + req.path);
  return route->second(*this, req, session, out);
}

// Normal removes any rule for the account. Other modes store the message and a delay clamped to
// zero or more.
void Market::set_switch_mode(const std::string& account, DxtradeSim::SwitchMode mode,
                             std::string message, int delay_ms) {
  std::lock_guard lk(mu_);
  if (mode == DxtradeSim::SwitchMode::Normal)
    switch_modes_.erase(account);
  else
    switch_modes_[account] = {mode, std::move(message), std::max(0, delay_ms)};
}

// Only POST /api/accounts/switch for an account with a rule is paced: Slow sets act_ms and
// LateConfirmation sets confirm_ms. All other requests get p as constructed. Locking in a const
// method needs mu_ declared mutable.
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

// Unknown accounts and Refuse rules answer 403 and leave the session's account as it was.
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
  // From here on the session is on the new account, even in Unconfirmed mode, which answers OK
  // with no pushes and no cookie.
  s.account = id;
  Json acct = acct_json(id);
  if (mode == DxtradeSim::SwitchMode::Unconfirmed)
    return json_out(200, Json{{"accountId", acct}, {"status", "OK"}});
  // Otherwise the session gets the switch notice, then snapshots of accounts, metrics, positions
  // and orders, then one message per locate of that account. The reply then sets the dx-account
  // cookie.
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

// GET returns the settings. PUT and POST merge the sent keys into settings_ and keep all others.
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
  // Every value is checked before any is stored, so one non-string value leaves the settings
  // unchanged.
  for (auto& [k, v] : (*j)["settings"].items()) {
    if (!v.is_string()) return error_out(400, "BAD_REQUEST", "Setting " + k + " is not a text");
  }
  for (auto& [k, v] : (*j)["settings"].items()) settings_[k] = v.get<std::string>();
  // The new settings go to every authenticated session, the caller's included.
  for (const auto& [id, other] : sessions_)
    if (other.authenticated) to_session(other, "USER_SETTINGS", nullptr, settings_body(), out);
  return json_out(200, settings_body());
}

}  // namespace quillon::sim
