// The /__sim control endpoints, one handler a path: what tests read (records, state),
// the faults they inject, and the market moves they make. Each runs on the io thread.
#include <charconv>
#include <map>
#include <unordered_map>

#include "server_impl.h"

namespace quillon::sim {

using Answer = DxtradeSim::Impl::Answer;
using AfterFault = DxtradeSim::AfterFault;
using SwitchMode = DxtradeSim::SwitchMode;
using detail::rate_limit_rule;
using detail::redirect_rule;

namespace {

// Serializes the body and leaves the status at whatever the default-built Answer holds; every
// success reply in this file goes through here.
Answer ok(const Json& body) {
  Answer a;
  a.out.body = body.dump();
  return a;
}

// Every refusal in this file is a 400 whose body is a JSON object with a single message field.
Answer bad(const std::string& msg) {
  Answer a;
  a.out.status = 400;
  a.out.body = Json{{"message", msg}}.dump();
  return a;
}

Answer done() {
  return ok(Json{{"ok", true}});
}

// Each header becomes a two-element [name, value] array rather than an object key, so the list
// keeps whatever order and repeated names the record holds.
Json records_json(const std::vector<RecordedRequest>& recs) {
  Json arr = Json::array();
  for (const auto& r : recs) {
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    arr.push_back(Json{{"method", r.method},
                       {"path", r.path},
                       {"query", r.query},
                       {"headers", headers},
                       {"body", r.body}});
  }
  return arr;
}

using Sim = DxtradeSim::Impl;

// --- what tests read ------------------------------------------------------------------

Answer requests(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  // The record lists are guarded by rec_mu because the public readers in dxtrade_sim.cpp copy them
  // from other threads.
  std::lock_guard lk(m.rec_mu);
  return ok(records_json(m.records));
}

Answer ws_messages(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  std::lock_guard lk(m.rec_mu);
  return ok(Json(m.ws_records));
}

// Takes no lock: socket_count is atomic, and the market is only touched here on the io thread.
Answer state(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  Json s = m.market.state();
  s["websocketCount"] = m.socket_count.load();
  return ok(s);
}

Answer ws_pongs(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  std::lock_guard lk(m.rec_mu);
  return ok(Json(m.pong_records));
}

Answer ws_pings(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  std::lock_guard lk(m.rec_mu);
  return ok(Json(m.ping_records));
}

// --- sockets and records ----------------------------------------------------------------

Answer silent(Sim& m, const HttpIn& /*in*/, Json& body) {
  // An empty body reaches here as {} and a missing key defaults to true, so only an object with
  // "silent": false turns silence off; a non-object body such as false or [] also turns it on.
  m.set_silent(!body.is_object() || body.value("silent", true));
  return ok(Json{{"ok", true}, {"silent", m.silent}});
}

// Clears the four record lists and both fault lists, but leaves the market and the open sockets as
// they are; DxtradeSim::clear_records, by contrast, keeps the fault rules.
Answer reset(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  std::lock_guard lk(m.rec_mu);
  m.records.clear();
  m.ws_records.clear();
  m.pong_records.clear();
  m.ping_records.clear();
  m.failures.clear();
  m.after_faults.clear();
  return done();
}

Answer clear_failures(Sim& m, const HttpIn& /*in*/, Json& /*body*/) {
  std::lock_guard lk(m.rec_mu);
  m.failures.clear();
  m.after_faults.clear();
  return done();
}

// Sends the raw request text unparsed, so the frame may be any text, not just JSON; this endpoint
// is registered as reading no object.
Answer push_raw(Sim& m, const HttpIn& in, Json& /*body*/) {
  for (auto& peer : m.live_peers()) peer->send(in.body);
  return done();
}

// Either the query text or a body field can ask for an abrupt close; with neither, every live peer
// is closed with abrupt false.
Answer drop_sockets(Sim& m, const HttpIn& in, Json& body) {
  bool abrupt = in.query.find("abrupt=true") != std::string::npos ||
                (body.is_object() && body.value("abrupt", false));
  for (auto& peer : m.live_peers()) peer->close(abrupt);
  return done();
}

Answer step(Sim& m, const HttpIn& /*in*/, Json& body) {
  // Defaults to one step when steps is absent or not an integer; zero or a negative count runs
  // none, and each step's outbox is dispatched before the next step, so clients see the steps in
  // order.
  int n = body.is_object() && body["steps"].is_number_integer() ? body["steps"].get<int>() : 1;
  for (int i = 0; i < n; ++i) {
    Outbox out;
    m.market.step(out);
    m.dispatch(out);
  }
  return done();
}

// --- faults on requests -------------------------------------------------------------------

Answer fail(Sim& m, const HttpIn& /*in*/, Json& body) {
  // Both keys are required; nothing is appended unless the whole body is accepted.
  if (!body["path"].is_string() || !body["status"].is_number_integer())
    return bad("fail needs path and status");
  FailRule r;
  r.path = body["path"].get<std::string>();
  r.status = body["status"].get<int>();
  // A string body is used verbatim; any other JSON value is stored as its serialized text.
  r.body = body["body"].is_string() ? body["body"].get<std::string>()
                                    : (body.contains("body") ? body["body"].dump() : "");
  r.content_type = body.value("content_type", std::string("application/json"));
  // Defaults to -1 here, whereas /__sim/fault-after and /__sim/rate-limit default times to 1.
  r.times = body.value("times", -1);
  // A single non-string header value refuses the whole rule, and since the push comes after the
  // loop, no partial rule is left behind.
  if (body.contains("headers")) {
    if (!body["headers"].is_object()) return bad("headers must be an object of texts");
    for (auto& [name, value] : body["headers"].items()) {
      if (!value.is_string()) return bad("headers must be an object of texts");
      r.headers.emplace_back(name, value.get<std::string>());
    }
  }
  std::lock_guard lk(m.rec_mu);
  m.failures.push_back(r);
  return done();
}

Answer fault_after(Sim& m, const HttpIn& /*in*/, Json& body) {
  // The name must match a key exactly; a non-string or unknown fault name yields kinds.end() and
  // is refused below.
  static const std::map<std::string, AfterFault> kinds = {{"delay", AfterFault::Delay},
                                                          {"drop", AfterFault::Drop},
                                                          {"broken-body", AfterFault::BrokenBody},
                                                          {"status", AfterFault::Status}};
  auto kind =
      body["fault"].is_string() ? kinds.find(body["fault"].get<std::string>()) : kinds.end();
  if (!body["path"].is_string() || kind == kinds.end())
    return bad("fault-after needs path and fault (delay, drop, broken-body or status)");
  // delay_ms defaults to 0 and times to 1 when absent.
  AfterRule r{body["path"].get<std::string>(), kind->second, body.value("delay_ms", 0),
              body.value("times", 1)};
  // Only the status fault reads status and body: the status defaults to 502 and must lie in
  // 400..599 (so 600 is refused), and a body is taken only when it is a string.
  if (kind->second == AfterFault::Status) {
    r.status = body["status"].is_number_integer() ? body["status"].get<int>() : 502;
    if (r.status < 400 || r.status > 599) return bad("status must be between 400 and 599");
    if (body["body"].is_string()) r.body = body["body"].get<std::string>();
  }
  std::lock_guard lk(m.rec_mu);
  m.after_faults.push_back(r);
  return done();
}

Answer rate_limit(Sim& m, const HttpIn& /*in*/, Json& body) {
  std::optional<std::string> retry_after;
  // An integer retry_after becomes its decimal text (for example 30 becomes "30"), a string is
  // passed through, and anything else leaves no header value.
  if (body["retry_after"].is_number_integer())
    retry_after = std::to_string(body["retry_after"].get<int64_t>());
  else if (body["retry_after"].is_string())
    retry_after = body["retry_after"].get<std::string>();
  std::optional<std::chrono::milliseconds> for_time;
  if (body["for_ms"].is_number_integer())
    for_time = std::chrono::milliseconds(body["for_ms"].get<int64_t>());
  // Without a path the rule falls on /api/orders/single, and it applies once unless times is
  // given.
  FailRule r = rate_limit_rule(body.value("path", std::string("/api/orders/single")),
                               std::move(retry_after), body.value("times", 1), for_time);
  std::lock_guard lk(m.rec_mu);
  m.failures.push_back(std::move(r));
  return done();
}

Answer redirect(Sim& m, const HttpIn& /*in*/, Json& body) {
  if (!body["path"].is_string() || !body["to"].is_string())
    return bad("redirect needs path and to");
  // Status defaults to 302 and must be a 3xx code; times defaults to -1, as in /__sim/fail.
  int status = body.value("status", 302);
  if (status < 300 || status > 399) return bad("status must be between 300 and 399");
  FailRule r = redirect_rule(body["path"].get<std::string>(), body["to"].get<std::string>(), status,
                             body.value("times", -1));
  std::lock_guard lk(m.rec_mu);
  m.failures.push_back(std::move(r));
  return done();
}

Answer switch_mode(Sim& m, const HttpIn& /*in*/, Json& body) {
  static const std::map<std::string, SwitchMode> modes = {
      {"normal", SwitchMode::Normal},
      {"refuse", SwitchMode::Refuse},
      {"unconfirmed", SwitchMode::Unconfirmed},
      {"slow", SwitchMode::Slow},
      {"late-confirmation", SwitchMode::LateConfirmation}};
  auto mode = body["mode"].is_string() ? modes.find(body["mode"].get<std::string>()) : modes.end();
  if (!body["account"].is_string() || mode == modes.end())
    return bad(
        "switch-mode needs account and mode (normal, refuse, unconfirmed, slow or "
        "late-confirmation)");
  // Only slow and late-confirmation read delay_ms; for example slow with delay_ms 0 or 600001 is
  // refused, while normal, refuse and unconfirmed pass delay_ms through unchecked.
  bool paced = mode->second == SwitchMode::Slow || mode->second == SwitchMode::LateConfirmation;
  int64_t delay_ms =
      body["delay_ms"].is_number_integer() ? body["delay_ms"].get<int64_t>() : int64_t{0};
  if (paced && (delay_ms <= 0 || delay_ms > 600000))
    return bad("slow and late-confirmation need delay_ms between 1 and 600000");
  // The message defaults to an empty string; no rec_mu is taken because the switch mode lives in
  // the market, not in the rule lists.
  m.market.set_switch_mode(body["account"].get<std::string>(), mode->second,
                           body.value("message", std::string()), static_cast<int>(delay_ms));
  return done();
}

// --- the market -------------------------------------------------------------------------

Answer push(Sim& m, const HttpIn& /*in*/, Json& body) {
  if (!body["type"].is_string()) return bad("push needs type");
  // Without accountId the envelope gets a null account; a missing "body" key reaches the envelope
  // as null.
  Json acct = nullptr;
  if (body.contains("accountId")) acct = body["accountId"];
  // The first field of the outbox entry is the same empty string that DxtradeSim::push uses.
  Outbox out{{"", Market::envelope(body["type"].get<std::string>(), acct, body["body"])}};
  m.dispatch(out);
  return done();
}

// {depth_interval_ms, print_interval_ms, burst_interval_ms}: those given are set.
Answer market_data(Sim& m, const HttpIn& /*in*/, Json& body) {
  // An absent or non-integer key passes -1.
  auto rate = [&](const char* key) {
    return body[key].is_number_integer() ? body[key].get<int>() : -1;
  };
  m.market.set_market_data_rates(rate("depth_interval_ms"), rate("print_interval_ms"),
                                 rate("burst_interval_ms"));
  return done();
}

Answer prints(Sim& m, const HttpIn& /*in*/, Json& body) {
  if (!body["symbol"].is_string() || !body["count"].is_number_integer())
    return bad("prints needs symbol and count");
  Outbox out;
  // The outbox is dispatched whatever the result, and the refusal is returned only after it.
  bool burst = m.market.print_burst(body["symbol"].get<std::string>(), body["count"].get<int>(),
                                    body.value("sweep", false), out);
  m.dispatch(out);
  if (!burst) return bad("unknown symbol or a count outside 1..50");
  return done();
}

Answer set_price(Sim& m, const HttpIn& /*in*/, Json& body) {
  if (!body["symbol"].is_string() || !body["bid"].is_number() || !body["ask"].is_number())
    return bad("set-price needs symbol, bid and ask");
  Outbox out;
  bool moved = m.market.set_price(body["symbol"].get<std::string>(), body["bid"].get<double>(),
                                  body["ask"].get<double>(), out);
  m.dispatch(out);
  if (!moved) return bad("unknown symbol or bad prices");
  return done();
}

// {orderId, quantity, price}: fills that many shares of a working order.
Answer fill(Sim& m, const HttpIn& /*in*/, Json& body) {
  // Accepts an integer or a string that from_chars parses completely as a decimal: "42" gives 42,
  // while "42a" or "" leaves order unset and is refused.
  Json& id = body["orderId"];
  std::optional<int64_t> order;
  if (id.is_number_integer()) order = id.get<int64_t>();
  if (id.is_string()) {
    const std::string text = id.get<std::string>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) order = n;
  }
  if (!order || !body["quantity"].is_number()) return bad("fill needs orderId and quantity");
  std::optional<double> price;
  // A missing or non-numeric price is passed on as no price.
  if (body["price"].is_number()) price = body["price"].get<double>();
  Outbox out;
  bool filled = m.market.fill_order(*order, body["quantity"].get<double>(), price, out);
  m.dispatch(out);
  if (!filled) return bad("unknown or finished order, or a quantity outside 1..remaining");
  return done();
}

Answer cancel_delay(Sim& m, const HttpIn& /*in*/, Json& body) {
  if (!body["delay_ms"].is_number_integer()) return bad("cancel-delay needs delay_ms");
  int64_t delay = body["delay_ms"].get<int64_t>();
  // Unlike switch-mode, a delay of 0 is allowed here; the range is 0..600000 inclusive.
  if (delay < 0 || delay > 600000) return bad("delay_ms must be between 0 and 600000");
  m.market.set_cancel_delay(static_cast<int>(delay));
  return done();
}

// A control endpoint; those that read no body take any, the others want a JSON object
// (which they read as nlohmann reads a mutable object: an absent key is null).
struct Control {
  // The body is passed as a mutable reference because handlers read it with operator[], which adds
  // null keys for absent ones.
  Answer (*handler)(Sim&, const HttpIn&, Json&);
  // Endpoints registered with false run even when the body did not parse, so those that read it
  // check is_object themselves.
  bool needs_object = true;
};

// A function-local static, built once on first use; C++ initializes it only once even if first
// reached from several threads.
const std::unordered_map<std::string, Control>& controls() {
  static const std::unordered_map<std::string, Control> kControls = {
      {"/__sim/requests", {requests, false}},
      {"/__sim/ws-messages", {ws_messages, false}},
      {"/__sim/state", {state, false}},
      {"/__sim/ws-pongs", {ws_pongs, false}},
      {"/__sim/ws-pings", {ws_pings, false}},
      {"/__sim/silent", {silent, false}},
      {"/__sim/reset", {reset, false}},
      {"/__sim/clear-failures", {clear_failures, false}},
      {"/__sim/push-raw", {push_raw, false}},
      {"/__sim/drop-sockets", {drop_sockets, false}},
      {"/__sim/step", {step, false}},
      {"/__sim/fail", {fail}},
      {"/__sim/fault-after", {fault_after}},
      {"/__sim/rate-limit", {rate_limit}},
      {"/__sim/redirect", {redirect}},
      {"/__sim/switch-mode", {switch_mode}},
      {"/__sim/push", {push}},
      {"/__sim/market-data", {market_data}},
      {"/__sim/prints", {prints}},
      {"/__sim/set-price", {set_price}},
      {"/__sim/fill", {fill}},
      {"/__sim/cancel-delay", {cancel_delay}},
  };
  return kControls;
}

}  // namespace

// A body that is not a JSON object is refused before the path is looked up, except
// by the endpoints that read none; an unknown path is the caller's 404.
std::optional<DxtradeSim::Impl::Answer> DxtradeSim::Impl::control(const HttpIn& in) {
  // Parsing with exceptions disabled turns malformed text into a discarded value instead of
  // throwing, and an empty body parses as {}; so an empty POST to /__sim/fail reaches its handler
  // and gets "fail needs path and status".
  Json body = Json::parse(in.body.empty() ? "{}" : in.body, nullptr, false);
  const auto& table = controls();
  auto found = table.find(in.path);
  // This runs before the object check, so a path that reads no object, such as /__sim/push-raw,
  // works with any body text.
  if (found != table.end() && !found->second.needs_object)
    return found->second.handler(*this, in, body);
  // The check comes before the not-found test, so an unknown path with a body such as [1] gets
  // this 400 rather than nullopt.
  if (body.is_discarded() || !body.is_object()) return bad("expected a JSON object");
  if (found == table.end()) return std::nullopt;
  return found->second.handler(*this, in, body);
}

}  // namespace quillon::sim
