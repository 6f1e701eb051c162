// The simulated DXtrade server, driven over real loopback sockets: login, the socket's
// opening messages and framing, a small market with fills, short locates, failure injection.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "sim.h"
#include "sim_client.h"

using namespace std::chrono_literals;
using quillon::Json;
using quillon::sim::DxSimOptions;
using quillon::sim::DxtradeSim;
using quillon::simtest::Browser;
using quillon::simtest::messages;
using quillon::simtest::Socket;

namespace {

// The messages a new socket delivers, in this order, after its tracking-id frame; Client waits for
// one frame more than there are names.
const std::vector<std::string> kOpening = {"ACCOUNTS",        "INSTRUMENTS",
                                           "ACCOUNT_METRICS", "POSITIONS",
                                           "ORDERS",          "CMEG_DEFAULT_BROKERAGE_ROUTING",
                                           "USER_SETTINGS",   "SHORT_LOCATE_DESTINATIONS"};

DxSimOptions quiet() {
  DxSimOptions o;
  o.quote_interval_ms = 0;  // prices move only when a test says so
  return o;
}

// Collects each message's type in order, for comparison with kOpening.
std::vector<std::string> types(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m["type"]);
  return out;
}

// A logged-in browser with its socket open and the opening messages read.
struct Client {
  // Login must come first, because the socket's upgrade is refused without the session cookie it
  // sets. EXPECT is used since a constructor cannot return from the test; a failed login then
  // surfaces as the socket handshake throwing.
  explicit Client(DxtradeSim& sim) : browser(sim.base_url()) {
    EXPECT_TRUE(browser.login("demo", "demo"));
    socket = std::make_unique<Socket>(sim.base_url(), browser.cookie_header());
    opening = socket->frames(1 + kOpening.size(), 5s);
  }
  // Sends body as JSON with the Content-Type and CSRF headers the API checks; a null body sends no
  // body.
  quillon::simtest::Reply api(const std::string& method, const std::string& path,
                              const Json& body = nullptr) {
    return browser.request(
        method, path, body.is_null() ? "" : body.dump(),
        {{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", browser.csrf()}});
  }
  Browser browser;
  std::unique_ptr<Socket> socket;
  std::vector<std::string> opening;
};

// Builds an order the way the client sends one. The quantity is signed by side, so order("SELL",
// 10, "MARKET") carries -10. limitPrice is present only when a limit is given. The fixed requestId
// shows up later as the order's clientOrderId.
Json order(const std::string& side, double qty, const std::string& type,
           std::optional<double> limit = {}) {
  Json leg = Json{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", "AAPL"}};
  Json b = Json{{"accountId", "1001"}, {"legs", Json::array({leg})}};
  if (limit) b["limitPrice"] = *limit;
  b["orderSide"] = side;
  b["orderType"] = type;
  b["quantity"] = side == "SELL" ? -qty : qty;
  b["requestId"] = "gwt-uid-1234-test";
  b["timeInForce"] = "DAY";
  return b;
}

// Returns null when the chain is not in this ORDERS message, so predicates compare its fields
// without a presence check first.
Json find_order(const Json& orders_msg, int64_t id) {
  for (const auto& o : orders_msg["body"])
    if (o["orderChainId"] == id) return o;
  return nullptr;
}

}  // namespace

TEST(DxtradeSim, LoginHandsOutSessionCookiesAndGuardsTheApi) {
  DxtradeSim sim(quiet());
  sim.start();
  Browser b(sim.base_url());

  auto page = b.request("GET", "/", "", {{"Accept", "text/html"}, {"Sec-Fetch-Mode", "navigate"}});
  ASSERT_EQ(page.status, 200);
  // The first visit sets exactly one cookie, the pre-login session id, which must change at login.
  ASSERT_EQ(page.set_cookies.size(), 1u);
  std::string pre_login = b.cookies.at("JSESSIONID");
  size_t at = page.body.find("name=\"csrf\" content=\"");
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of name="csrf" content=", so the 36 characters after it are the token.
  std::string csrf = page.body.substr(at + 21, 36);

  auto wrong = b.request("POST", "/api/auth/login", R"({"password":"nope","username":"demo"})");
  // A wrong password is not an HTTP error: it gets a 200 whose loginInfoTO.successful is false. A
  // body that is not JSON gets 400.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(Json::parse(wrong.body)["loginInfoTO"]["successful"], false);
  EXPECT_EQ(b.request("POST", "/api/auth/login", "not json").status, 400);

  auto good = b.request("POST", "/api/auth/login", R"({"password":"demo","username":"demo"})");
  EXPECT_EQ(Json::parse(good.body)["loginInfoTO"]["successful"], true);
  EXPECT_NE(b.cookies.at("JSESSIONID"), pre_login) << "the session id is renewed at login";
  EXPECT_TRUE(b.cookies.count("DXTFID"));

  // Each probe is a fresh Browser with at most a copy of the logged-in cookies, so it sends only
  // what its case supplies. Without the cookie the answer is 401 even with the right token. With
  // the cookie, a token altered in its first character or an empty one gets 403.
  struct Case {
    const char* what;
    bool cookie;
    std::string token;
    long status;
  } cases[] = {{"no session cookie", false, csrf, 401},
               {"wrong CSRF token", true, "x" + csrf.substr(1), 403},
               {"empty CSRF token", true, "", 403},
               {"cookie and token", true, csrf, 200}};
  for (const auto& c : cases) {
    Browser probe(sim.base_url());
    if (c.cookie) probe.cookies = b.cookies;
    auto r = probe.request("GET", "/api/users/settings", "", {{"X-CSRF-Token", c.token}});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }

  // Every request is recorded with its headers in arrival order, names as sent.
  auto recs = sim.requests();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[0].method, "GET");
  EXPECT_EQ(recs[0].path, "/");
  std::vector<std::string> names;
  for (auto& [k, v] : recs[0].headers) names.push_back(k);
  // Header names are kept as the client spelled them and in arrival order, so Accept precedes
  // Sec-Fetch-Mode as it did when sent.
  auto accept = std::find(names.begin(), names.end(), "Accept");
  auto mode = std::find(names.begin(), names.end(), "Sec-Fetch-Mode");
  ASSERT_NE(accept, names.end());
  EXPECT_LT(accept, mode);
  // recs[1] is the wrong-password attempt, its body stored as sent.
  EXPECT_EQ(recs[1].body, R"({"password":"nope","username":"demo"})");
}

TEST(DxtradeSim, LoginPageWithoutTokenMeansAnEmptyTokenIsExpected) {
  DxSimOptions o = quiet();
  // With no token on the login page, login's scrape leaves csrf empty, and the server then takes
  // an empty X-CSRF-Token as correct.
  o.csrf_in_login_page = false;
  DxtradeSim sim(o);
  sim.start();
  Browser b(sim.base_url());
  ASSERT_TRUE(b.login("demo", "demo"));
  EXPECT_EQ(b.csrf(), "");
  EXPECT_EQ(b.request("GET", "/api/users/settings", "", {{"X-CSRF-Token", ""}}).status, 200);
}

TEST(DxtradeSim, SocketOpensWithTrackingIdThenTheAccountPicture) {
  DxtradeSim sim(quiet());
  sim.start();

  // Without a logged-in session the upgrade is refused.
  EXPECT_THROW(Socket(sim.base_url(), "JSESSIONID=nothing"), std::exception);

  Client c(sim);
  ASSERT_EQ(c.opening.size(), 1 + kOpening.size());
  // The first frame is the tracking-id frame: one sized piece whose text starts with the id and a
  // '|'. The id is 36 lower-case hex digits and dashes.
  auto head = quillon::simtest::split_sized(c.opening[0]);
  ASSERT_EQ(head.size(), 1u);
  std::string id = head[0].substr(0, head[0].find('|'));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

  auto msgs = messages(c.opening);
  EXPECT_EQ(types(msgs), kOpening);
  // Without batching, each opening message has a frame of its own.
  for (size_t i = 1; i < c.opening.size(); ++i)
    EXPECT_EQ(quillon::simtest::split_sized(c.opening[i]).size(), 1u) << "one message per frame";

  // The account picture starts on 1001 and offers at least two paper accounts and one live one.
  const Json& accounts = msgs[0]["body"];
  EXPECT_EQ(accounts["currentAccount"]["id"], 1001);
  int paper = 0, live = 0;
  for (const auto& a : accounts["availableAccounts"]) (a["paperMoney"] == true ? paper : live)++;
  EXPECT_GE(paper, 2);
  EXPECT_GE(live, 1);
  // Instrument flags are text: a hard-to-borrow instrument has a key containing EASY_TO_BORROW
  // whose value is the string false.
  bool htb = false;
  for (const auto& ins : msgs[1]["body"])
    for (auto& [k, v] : ins["additionalFields"].items())
      if (k.find("EASY_TO_BORROW") != std::string::npos && v == "false") htb = true;
  EXPECT_TRUE(htb) << "one instrument is hard to borrow";
  EXPECT_TRUE(msgs[2]["body"]["allMetrics"]["equity"].is_number());
  EXPECT_EQ(msgs[3]["body"][0]["accountId"], "1001");

  // The upgrade request itself is recorded; keep-alives are recorded and answered.
  auto recs = sim.requests();
  ASSERT_FALSE(recs.empty());
  // The upgrade is the latest request recorded at this point.
  EXPECT_EQ(recs.back().path, "/client/connector");
  c.socket->send("X");
  // The server answers the keep-alive with an "X" frame of its own and records the one it
  // received.
  auto after = c.socket->frames(c.opening.size() + 1, 3s);
  ASSERT_EQ(after.size(), c.opening.size() + 1);
  EXPECT_EQ(after.back(), "X");
  EXPECT_EQ(sim.ws_messages(), std::vector<std::string>{"X"});

  // A route saved over the socket comes back as USER_SETTINGS.
  c.socket->send(
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_1001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  auto settings = c.socket->wait_for("USER_SETTINGS", 3s, [](const Json& m) {
    return m["body"]["settings"].contains("DEFAULT_ORDER_ROUTE_1001 STOCK");
  });
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("body")["settings"]["DEFAULT_ORDER_ROUTE_1001 STOCK"], "SMART");

  // drop_sockets closes the one open socket from the server side, and the count returns to 0.
  EXPECT_EQ(sim.websocket_count(), 1);
  sim.drop_sockets();
  EXPECT_TRUE(c.socket->closed(3s));
  EXPECT_TRUE(sim.wait_websocket_count(0, 3s));
}

TEST(DxtradeSim, BatchedFramesCarryTheSameMessages) {
  DxSimOptions o = quiet();
  o.batch_messages = 3;
  DxtradeSim sim(o);
  sim.start();
  Browser b(sim.base_url());
  ASSERT_TRUE(b.login("demo", "demo"));
  Socket s(sim.base_url(), b.cookie_header());
  // 8 opening messages in frames of up to 3: 3 + 3 + 2, after the tracking-id frame.
  auto frames = s.frames(4, 5s);
  ASSERT_EQ(frames.size(), 4u);
  // Frames 1 and 3 hold 3 and 2 pieces. Decoded in order, the frames still give the eight opening
  // types.
  EXPECT_EQ(quillon::simtest::split_sized(frames[1]).size(), 3u);
  EXPECT_EQ(quillon::simtest::split_sized(frames[3]).size(), 2u);
  EXPECT_EQ(types(messages(frames)), kOpening);
}

TEST(DxtradeSim, AccountSwitchSendsTheNewAccountsData) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  auto r = c.browser.request("POST", "/api/accounts/switch?accountId=2001", "",
                             {{"X-CSRF-Token", c.browser.csrf()}});
  // A successful switch sets the dx-account cookie, confirms on the socket with ACCOUNT_SWITCHED,
  // and then sends the new account's positions.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(c.browser.cookies.at("dx-account"), "2001");
  auto switched = c.socket->wait_for("ACCOUNT_SWITCHED", 3s);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->at("body")["accountId"], "2001");
  auto positions =
      c.socket->wait_for("POSITIONS", 3s, [](const Json& m) { return m["accountId"] == 2001; });
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->at("body")[0]["positionKey"]["instrumentId"], 5002);

  // A new socket of the session starts on the switched account.
  Socket again(sim.base_url(), c.browser.cookie_header());
  auto msgs = messages(again.frames(2, 3s));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0]["body"]["currentAccount"]["id"], 2001);

  // An account outside the session's list gets 403.
  EXPECT_EQ(c.browser
                .request("POST", "/api/accounts/switch?accountId=999", "",
                         {{"X-CSRF-Token", c.browser.csrf()}})
                .status,
            403);
}

TEST(DxtradeSim, AccountSwitchCanBeRefusedOrLeftUnconfirmed) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  auto switch_to = [&](const std::string& id) {
    return c.browser.request("POST", "/api/accounts/switch?accountId=" + id, "",
                             {{"X-CSRF-Token", c.browser.csrf()}});
  };

  // In refuse mode the answer is 403 with the configured message, and no dx-account cookie is set,
  // so the browser stays on its account.
  sim.set_switch_mode("1002", DxtradeSim::SwitchMode::Refuse, "Locked");
  auto refused = switch_to("1002");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["message"], "Locked");
  EXPECT_EQ(c.browser.cookies.count("dx-account"), 0u);

  // Unconfirmed: the session moves, yet no socket hears of it.
  sim.set_switch_mode("1002", DxtradeSim::SwitchMode::Unconfirmed);
  EXPECT_EQ(switch_to("1002").status, 200);
  // wait_for scans every frame received so far, and none of them is ACCOUNT_SWITCHED, so this miss
  // is meaningful.
  EXPECT_FALSE(c.socket->wait_for("ACCOUNT_SWITCHED", 300ms));
  Socket again(sim.base_url(), c.browser.cookie_header());
  auto msgs = messages(again.frames(2, 3s));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0]["body"]["currentAccount"]["id"], 1002);

  sim.set_switch_mode("1002", DxtradeSim::SwitchMode::Normal);
  EXPECT_EQ(switch_to("1002").status, 200);
  // In normal mode the switch is confirmed on the socket again.
  EXPECT_TRUE(c.socket->wait_for("ACCOUNT_SWITCHED", 3s));
}

// A slow server, as the end-to-end tests set it through the control endpoint: a Slow
// switch does nothing until its delay has passed (the session keeps its account and
// the socket hears nothing), then is made, confirmed and answered; a LateConfirmation
// switch is made and answered at once and confirmed on the socket only later.
TEST(DxtradeSim, AccountSwitchCanBeSlowOrConfirmedLate) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  Browser control(sim.base_url());
  auto set_mode = [&](const std::string& body) {
    return control.request("POST", "/__sim/switch-mode", body).status;
  };
  auto switch_to = [&](const std::string& id) {
    return c.browser.request("POST", "/api/accounts/switch?accountId=" + id, "",
                             {{"X-CSRF-Token", c.browser.csrf()}});
  };
  // The session's account as the simulator holds it, independent of what the socket was told.
  auto session_account = [&] { return sim.state()["sessions"][0]["account"]; };
  // A zero wait only checks frames that have already arrived.
  auto confirmed = [&](const std::string& id, std::chrono::milliseconds wait) {
    return c.socket
        ->wait_for("ACCOUNT_SWITCHED", wait,
                   [&](const Json& m) { return m["body"]["accountId"] == id; })
        .has_value();
  };
  // Both delayed modes need a delay: slow without one, or late-confirmation with 0, is refused
  // with 400.
  EXPECT_EQ(set_mode(R"({"account":"1002","mode":"slow"})"), 400);
  EXPECT_EQ(set_mode(R"({"account":"1002","mode":"late-confirmation","delay_ms":0})"), 400);

  ASSERT_EQ(set_mode(R"({"account":"1002","mode":"slow","delay_ms":2000})"), 200);
  std::optional<quillon::simtest::Reply> answer;
  // The slow switch blocks for about its 2 s delay, so it runs on a thread while the test polls
  // the request log until the switch has been received.
  std::thread switcher([&] { answer = switch_to("1002"); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sim.requests().back().path != "/api/accounts/switch" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim.requests().back().path, "/api/accounts/switch");
  // Received, not yet acted on.
  EXPECT_EQ(session_account(), "1001");
  EXPECT_FALSE(confirmed("1002", 0ms));
  switcher.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_TRUE(confirmed("1002", 3s));
  EXPECT_EQ(session_account(), "1002");

  // Late confirmation answers 200 with the session already moved; ACCOUNT_SWITCHED follows only
  // after the delay.
  ASSERT_EQ(set_mode(R"({"account":"1001","mode":"late-confirmation","delay_ms":2000})"), 200);
  EXPECT_EQ(switch_to("1001").status, 200);
  EXPECT_EQ(session_account(), "1001");
  EXPECT_FALSE(confirmed("1001", 0ms));
  EXPECT_TRUE(confirmed("1001", 5s));

  // Back to normal: made, confirmed and answered at once.
  ASSERT_EQ(set_mode(R"({"account":"1002","mode":"normal"})"), 200);
  EXPECT_EQ(switch_to("1002").status, 200);
  EXPECT_TRUE(confirmed("1002", 3s));
}

TEST(DxtradeSim, LimitOrderFillsWhenTheQuoteCrossesIt) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  ASSERT_TRUE(sim.set_price("AAPL", 190.00, 190.02));

  // The prospective-metrics call prices the same order without placing it.
  auto pre =
      c.api("POST", "/api/prospectiveMetrics/orders/single", order("BUY", 50, "LIMIT", 189.50));
  ASSERT_EQ(pre.status, 200);
  EXPECT_TRUE(Json::parse(pre.body)["resultingBP"].is_number());

  // The limit of 189.50 is under the ask of 190.02, so the order rests as WORKING.
  auto placed = c.api("POST", "/api/orders/single", order("BUY", 50, "LIMIT", 189.50));
  ASSERT_EQ(placed.status, 200) << placed.body;
  int64_t id = Json::parse(placed.body)["orderChainId"];
  auto working = c.socket->wait_for("ORDERS", 3s, [&](const Json& m) {
    Json o = find_order(m, id);
    return !o.is_null() && o["status"] == "WORKING";
  });
  ASSERT_TRUE(working);

  ASSERT_TRUE(sim.set_price("AAPL", 189.40, 189.45));  // ask below the limit: fills
  auto filled = c.socket->wait_for(
      "ORDERS", 3s, [&](const Json& m) { return find_order(m, id)["status"] == "COMPLETED"; });
  ASSERT_TRUE(filled);
  Json o = find_order(*filled, id);
  // The fill is at the ask, 189.45, not at the 189.50 limit.
  EXPECT_EQ(o["averagePrice"], 189.45);
  EXPECT_EQ(o["filledQuantity"], 50);
  EXPECT_EQ(o["finalStatus"], true);
  auto pos = c.socket->wait_for("POSITIONS", 3s, [](const Json& m) {
    return !m["body"].empty() && m["body"][0]["quantity"] == 150;
  });
  ASSERT_TRUE(pos) << "100 held + 50 bought";
  EXPECT_TRUE(c.socket->wait_for("ACCOUNT_METRICS", 3s));

  // A market sell fills at once at the bid and realises profit on the lot.
  auto sold = c.api("POST", "/api/orders/single", order("SELL", 150, "MARKET"));
  ASSERT_EQ(sold.status, 200) << sold.body;
  // A market order comes back already COMPLETED in the HTTP answer; selling all 150 leaves no
  // positions.
  EXPECT_EQ(Json::parse(sold.body)["status"], "COMPLETED");
  auto flat = c.socket->wait_for("POSITIONS", 3s, [](const Json& m) { return m["body"].empty(); });
  EXPECT_TRUE(flat);
}

// Orders go out as the server writes them: every quantity signed by side (a working
// SELL 100 is quantity -100 and remainingQuantity -100), and a field with no value left
// out rather than written null.
TEST(DxtradeSim, OrdersCarrySignedQuantitiesAndLeaveOutWhatTheyLack) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  ASSERT_TRUE(sim.set_price("AAPL", 190.00, 190.02));
  Json stop = order("BUY", 5, "STOP_MARKET");
  stop["stopPrice"] = 250.0;
  // Selling GME short without a locate is rejected, as the refused-order test also shows.
  Json short_gme = order("SELL", 10, "MARKET");
  short_gme["legs"][0]["symbol"] = "GME";
  Json no_request_id = order("SELL", 10, "LIMIT", 200.0);
  no_request_id.erase("requestId");
  struct Case {
    const char* what;
    Json body;
    const char* status;
    double quantity, filled, remaining;  // as written
    std::vector<const char*> present, absent;
  } cases[] = {
      {"a working sell",
       order("SELL", 100, "LIMIT", 200.0),
       "WORKING",
       -100,
       0,
       -100,
       {"limitPrice", "clientOrderId"},
       {"stopPrice", "averagePrice", "lastFillTime", "rejectReason"}},
      {"a filled sell",
       order("SELL", 10, "MARKET"),
       "COMPLETED",
       -10,
       -10,
       0,
       {"averagePrice", "lastFillTime"},
       {"limitPrice", "stopPrice", "rejectReason"}},
      {"a working buy stop",
       stop,
       "WORKING",
       5,
       0,
       5,
       {"stopPrice"},
       {"limitPrice", "averagePrice", "lastFillTime", "rejectReason"}},
      {"a refused short sale",
       short_gme,
       "REJECTED",
       -10,
       0,
       0,
       {"rejectReason"},
       {"limitPrice", "averagePrice", "lastFillTime"}},
      {"a sell sent without a request id",
       no_request_id,
       "WORKING",
       -10,
       0,
       -10,
       {},
       {"clientOrderId"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto placed = c.api("POST", "/api/orders/single", k.body);
    ASSERT_EQ(placed.status, 200) << placed.body;
    int64_t id = Json::parse(placed.body)["orderChainId"];
    auto msg = c.socket->wait_for(
        "ORDERS", 3s, [&](const Json& m) { return find_order(m, id)["status"] == k.status; });
    ASSERT_TRUE(msg);
    Json o = find_order(*msg, id);
    ASSERT_EQ(o["legs"].size(), 1u);
    Json leg = o["legs"][0];
    for (const Json* q : {&o, &leg}) {
      // The default 0.5 never equals an expected whole-number value, so an absent field fails
      // instead of passing as 0. The same signed figures must hold on the order and on its only
      // leg.
      EXPECT_EQ(q->value("quantity", 0.5), k.quantity) << *q;
      EXPECT_EQ(q->value("filledQuantity", 0.5), k.filled) << *q;
      EXPECT_EQ(q->value("remainingQuantity", 0.5), k.remaining) << *q;
    }
    for (const char* key : k.present) EXPECT_TRUE(o.contains(key)) << key << " in " << o;
    for (const char* key : k.absent) EXPECT_FALSE(o.contains(key)) << key << " in " << o;
    // The leg has a price and an average price exactly when the order does.
    EXPECT_EQ(leg.contains("price"), o.contains("limitPrice")) << o;
    EXPECT_EQ(leg.contains("averagePrice"), o.contains("averagePrice")) << o;
    // No key may hold null anywhere; a missing value is shown by leaving the key out.
    for (const Json* part : {&o, &leg})
      for (const auto& [key, value] : part->items())
        EXPECT_FALSE(value.is_null()) << key << " is written null in " << *part;
  }
}

TEST(DxtradeSim, OrderRequestsTheServerRefuses) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  struct Case {
    const char* what;
    Json body;
    long status;
  } cases[] = {
      {"lower-case side", order("buy", 10, "MARKET"), 400},
      {"fractional quantity", order("SELL", 0.5, "MARKET"), 400},
      {"limit without price", order("BUY", 10, "LIMIT"), 400},
      {"sign against side",
       [] {
         Json o = order("BUY", 10, "MARKET");
         // A negative quantity on a BUY contradicts the side.
         o["quantity"] = -10;
         return o;
       }(),
       400},
      {"unknown symbol",
       [] {
         Json o = order("BUY", 1, "MARKET");
         o["legs"][0]["symbol"] = "NOPE";
         return o;
       }(),
       400},
      {"instrument id of another symbol",
       [] {
         Json o = order("BUY", 1, "MARKET");
         // 5002 is MSFT's id, as the lookup test shows, so it contradicts the AAPL symbol.
         o["legs"][0]["instrumentId"] = 5002;
         return o;
       }(),
       400},
      {"not JSON", "x", 400},
  };
  for (const auto& k : cases) {
    // The "not JSON" case stores a JSON string only as a marker. The raw text x is sent, because
    // dumping the marker would produce valid JSON. Every refusal must carry a message field.
    auto r = k.body.is_string() ? c.browser.request("POST", "/api/orders/single", "x",
                                                    {{"X-CSRF-Token", c.browser.csrf()}})
                                : c.api("POST", "/api/orders/single", k.body);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_TRUE(Json::parse(r.body, nullptr, false).contains("message")) << k.what;
  }

  // Accepted but rejected by the market: the 200 is followed by a REJECTED order and a
  // trade-log MESSAGE naming the reason.
  Json short_gme = order("SELL", 10, "MARKET");
  short_gme["legs"][0]["symbol"] = "GME";
  auto r = c.api("POST", "/api/orders/single", short_gme);
  ASSERT_EQ(r.status, 200);
  // A market rejection still answers 200 with status REJECTED. A trade-log MESSAGE then names the
  // missing locate.
  EXPECT_EQ(Json::parse(r.body)["status"], "REJECTED");
  auto msg = c.socket->wait_for("MESSAGE", 3s);
  ASSERT_TRUE(msg);
  const Json& p = msg->at("body")[0]["parametersTO"];
  EXPECT_EQ(p["orderStatus"], "REJECTED");
  EXPECT_EQ(p["symbol"], "GME");
  EXPECT_NE(p["rejectReason"].get<std::string>().find("locate"), std::string::npos);
}

TEST(DxtradeSim, CancelAndCloseAndHistory) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  // 100001 is a working order the simulator starts with. Cancelling it a second time gives 400,
  // and an unknown chain gives 404.
  auto cancel = c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=100001");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(c.socket->wait_for(
      "ORDERS", 3s, [](const Json& m) { return find_order(m, 100001)["status"] == "CANCELED"; }));
  EXPECT_EQ(c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=100001").status, 400);
  EXPECT_EQ(c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=5").status, 404);

  Json close = Json{
      {"positionKey", Json{{"accountId", "1001"}, {"positionCode", "700001"}, {"symbol", "AAPL"}}},
      {"requestId", "gwt-uid-2000-x"}};
  // Closing the starting AAPL position by its code empties POSITIONS; a second close finds nothing
  // and gets 404.
  ASSERT_EQ(c.api("POST", "/api/positions/close", close).status, 200);
  EXPECT_TRUE(c.socket->wait_for("POSITIONS", 3s, [](const Json& m) { return m["body"].empty(); }));
  EXPECT_EQ(c.api("POST", "/api/positions/close", close).status, 404);

  // The range from 0 to 99999999999999 covers every order time; two orders come back.
  auto hist = c.api("POST", "/api/orders/historyToOrders?from=0&to=99999999999999");
  ASSERT_EQ(hist.status, 200);
  EXPECT_EQ(Json::parse(hist.body)["orders"].size(), 2u);
}

// A resting order fills part by part as the fill control says, each part on the
// socket with the quantities signed by side; a late cancel leaves the order working
// until it lands, and loses to a fill that comes first.
TEST(DxtradeSim, PartFillsAndLateCancels) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  Browser control(sim.base_url());
  // Drives the fill control. price is optional; without it a part fills at the order's limit, as
  // the sell below shows.
  auto fill = [&](int64_t id, Json quantity, Json price = nullptr) {
    Json body = Json{{"orderId", id}, {"quantity", quantity}};
    if (!price.is_null()) body["price"] = price;
    return control.request("POST", "/__sim/fill", body.dump()).status;
  };
  auto placed_id = [&](const Json& o) {
    auto r = c.api("POST", "/api/orders/single", o);
    EXPECT_EQ(r.status, 200) << r.body;
    // The answer's orderId is the id the fill control and the state rows use.
    return Json::parse(r.body)["orderId"].get<int64_t>();
  };
  int64_t buy = placed_id(order("BUY", 10, "LIMIT", 150.0));
  Json sell_order = order("SELL", 10, "LIMIT", 250.0);
  sell_order["legs"][0]["positionEffect"] = "CLOSING";
  int64_t sell = placed_id(sell_order);

  // Filling 4 of 10 at 149.5 leaves 6 remaining, makes that price the average, and grows the
  // position from 100 to 104.
  ASSERT_EQ(fill(buy, 4, 149.5), 200);
  auto bought = c.socket->wait_for(
      "ORDERS", 3s, [&](const Json& m) { return find_order(m, buy)["filledQuantity"] == 4; });
  ASSERT_TRUE(bought);
  Json row = find_order(*bought, buy);
  EXPECT_EQ(row["status"], "WORKING");
  EXPECT_EQ(row["finalStatus"], false);
  EXPECT_EQ(row["remainingQuantity"], 6);
  EXPECT_EQ(row["averagePrice"], 149.5);
  EXPECT_TRUE(c.socket->wait_for("POSITIONS", 3s,
                                 [](const Json& m) { return m["body"][0]["quantity"] == 104; }));

  // The sell's figures are negative: 3 filled shows as -3, with -7 remaining out of -10.
  ASSERT_EQ(fill(sell, 3), 200);
  auto sold = c.socket->wait_for(
      "ORDERS", 3s, [&](const Json& m) { return find_order(m, sell)["filledQuantity"] == -3; });
  ASSERT_TRUE(sold);
  EXPECT_EQ(find_order(*sold, sell)["quantity"], -10);
  EXPECT_EQ(find_order(*sold, sell)["remainingQuantity"], -7);
  EXPECT_EQ(find_order(*sold, sell)["averagePrice"], 250.0);  // at its limit

  // With 6 left, 7 is too many; 1.5 is fractional, 0 fills nothing and "2" is text. Each is
  // refused with 400, as is the unknown order 999.
  for (Json bad : {Json(7), Json(1.5), Json(0), Json("2")}) EXPECT_EQ(fill(buy, bad), 400) << bad;
  EXPECT_EQ(fill(999, 1), 400);

  // Answered at once, done later: the row keeps its fills and shows no remainder.
  ASSERT_EQ(control.request("POST", "/__sim/cancel-delay", R"({"delay_ms":300})").status, 200);
  // With a 300 ms cancel delay, the cancel is answered at once while the order is still WORKING.
  // When it lands, the row is CANCELED, keeps its 4 filled and shows 0 remaining.
  auto cancel =
      c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=" + std::to_string(buy));
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(Json::parse(cancel.body)["status"], "WORKING");
  auto cancelled = c.socket->wait_for(
      "ORDERS", 3s, [&](const Json& m) { return find_order(m, buy)["status"] == "CANCELED"; });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(find_order(*cancelled, buy)["filledQuantity"], 4);
  EXPECT_EQ(find_order(*cancelled, buy)["remainingQuantity"], 0);

  // A fill before the cancel lands wins; a filled order's cancel is refused.
  ASSERT_EQ(
      c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=" + std::to_string(sell))
          .status,
      200);
  // The fill of the last 7 comes before the 300 ms delay ends, and the 500 ms sleep outlasts that
  // delay. State then shows the sell COMPLETED at -10, untouched by the pending cancel.
  ASSERT_EQ(fill(sell, 7), 200);
  std::this_thread::sleep_for(500ms);
  Json held = nullptr;
  Json state = sim.state();
  for (const auto& o : state["accounts"]["1001"]["orders"])
    if (o["orderId"] == sell) held = o;
  EXPECT_EQ(held["status"], "COMPLETED");
  EXPECT_EQ(held["filledQuantity"], -10);
  auto refused =
      c.api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=" + std::to_string(sell));
  // Cancelling a completed order gets 400 with a message naming its status.
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("already COMPLETED"), std::string::npos) << refused.body;
}

TEST(DxtradeSim, LookupAndMarketDataSubscriptions) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  auto sug = Json::parse(
      c.api(
           "GET",
           "/api/suggest/multiasset?text=ms&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE")
          .body);
  // The text ms matches only MSFT, whose id is 5002.
  ASSERT_EQ(sug["root"]["suggests"].size(), 1u);
  EXPECT_EQ(sug["root"]["suggests"][0]["name"], "MSFT");
  EXPECT_EQ(sug["root"]["suggests"][0]["id"], 5002);
  auto info =
      c.api("GET", "/api/instruments/info?symbol=GME&timezoneOffset=-300&withExDividends=true");
  // GME's hard-to-borrow flag is the text false; an unknown symbol gets 404.
  EXPECT_EQ(Json::parse(info.body)["additionalFields"]["VELOCITY_EASY_TO_BORROW"], "false");
  EXPECT_EQ(c.api("GET", "/api/instruments/info?symbol=ZZZ").status, 404);

  ASSERT_EQ(c.api("PUT", "/api/marketdata",
                  Json{{"symbolsToAdd", Json::array({"SPY"})}, {"symbolsToRemove", Json::array()}})
                .status,
            200);
  // Subscribing sends an initial SPY quote on the socket.
  auto q = c.socket->wait_for("QUOTE", 3s,
                              [](const Json& m) { return m["body"][0]["symbol"] == "SPY"; });
  ASSERT_TRUE(q);
  EXPECT_LT(q->at("body")[0]["bid"].get<double>(), q->at("body")[0]["ask"].get<double>());

  // Two book models for one symbol give one LADDER holding two books, each with five bid levels.
  Json depth = Json{{"symbolsToAdd",
                     Json::array({Json{{"modelFilter", "ORDER"}, {"symbol", "SPY"}},
                                  Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", "SPY"}}})},
                    {"symbolsToRemove", Json::array()}};
  ASSERT_EQ(c.api("PUT", "/api/marketdepth", depth).status, 200);
  auto ladder = c.socket->wait_for("LADDER", 3s);
  ASSERT_TRUE(ladder);
  EXPECT_EQ(ladder->at("body").size(), 2u);
  EXPECT_EQ(ladder->at("body")[0]["bids"].size(), 5u);

  ASSERT_EQ(c.api("PUT", "/api/timeandsale",
                  Json{{"symbolsToAdd", Json::array({"SPY"})}, {"symbolsToRemove", Json::array()}})
                .status,
            200);
  EXPECT_TRUE(c.socket->wait_for("TIME_AND_SALE", 3s));

  // Subscribed symbols keep quoting on every market step.
  c.socket->frames(0, 0ms);
  // One market step quotes every subscribed symbol again.
  sim.step_market(1);
  EXPECT_TRUE(c.socket->wait_for("QUOTE", 3s, [](const Json& m) {
    for (const auto& x : m["body"])
      if (x["symbol"] == "SPY") return true;
    return false;
  }));
}

TEST(DxtradeSim, ShortLocateQuotesExpiresAcceptsAndDeclines) {
  DxSimOptions o = quiet();
  // A 20 ms quote delay and a 400 ms lifetime let a locate go through PRICE_INQUIRED,
  // LOCATE_OFFER_RECEIVED and EXPIRED within the test's waits.
  o.locate_quote_delay_ms = 20;
  o.locate_ttl_ms = 400;
  DxtradeSim sim(o);
  sim.start();
  Client c(sim);
  // Matches a SHORT_LOCATE_ORDER whose first entry is this locate in the given state.
  auto state_of = [&](int64_t id, const std::string& state) {
    return c.socket->wait_for("SHORT_LOCATE_ORDER", 3s, [&](const Json& m) {
      return m["body"][0]["orderId"] == id && m["body"][0]["state"] == state;
    });
  };
  auto issue = [&](const std::string& sym, int qty) {
    return c.api("POST", "/api/shortlocate/issue?accountId=1001&symbol=" + sym +
                             "&quantity=" + std::to_string(qty));
  };

  auto first = issue("GME", 500);
  ASSERT_EQ(first.status, 200);
  int64_t a = Json::parse(first.body)["orderId"];
  EXPECT_TRUE(state_of(a, "PRICE_INQUIRED"));
  auto quoted = state_of(a, "LOCATE_OFFER_RECEIVED");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->at("body")[0]["offerQuantity"], 500);
  EXPECT_GT(quoted->at("body")[0]["expiresIn"].get<int64_t>(), 0);
  EXPECT_TRUE(state_of(a, "EXPIRED"));
  auto late = c.api(
      "POST", "/api/shortlocate/accept?accountId=1001&shortLocateOrderId=" + std::to_string(a));
  // Accepting an expired offer is not an HTTP error; it answers 200 with status FAILED.
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(Json::parse(late.body)["status"], "FAILED");

  int64_t b = Json::parse(issue("GME", 200).body)["orderId"];
  ASSERT_TRUE(state_of(b, "LOCATE_OFFER_RECEIVED"));
  auto ok = c.api("POST",
                  "/api/shortlocate/accept?accountId=1001&shortLocateOrderId=" + std::to_string(b));
  EXPECT_EQ(Json::parse(ok.body)["status"], "OK");
  EXPECT_TRUE(state_of(b, "LOCATE_FILLED"));
  // With shares located the short sale goes through.
  Json short_gme = order("SELL", 200, "MARKET");
  short_gme["legs"][0]["symbol"] = "GME";
  EXPECT_EQ(Json::parse(c.api("POST", "/api/orders/single", short_gme).body)["status"],
            "COMPLETED");

  int64_t d = Json::parse(issue("GME", 100).body)["orderId"];
  ASSERT_TRUE(state_of(d, "LOCATE_OFFER_RECEIVED"));
  EXPECT_EQ(
      c.api("POST", "/api/shortlocate/decline?accountId=1001&locateId=" + std::to_string(d)).status,
      200);
  // A decline is reported as SHORT_LOCATE_UPDATE with status DECLINED and the id as text.
  auto declined = c.socket->wait_for("SHORT_LOCATE_UPDATE", 3s);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->at("body")["status"], "DECLINED");
  EXPECT_EQ(declined->at("body")["id"], std::to_string(d));

  // Refusals: in a 200 for an easy-to-borrow symbol, as a 4xx with "error" otherwise.
  auto etb = issue("AAPL", 100);
  EXPECT_EQ(etb.status, 200);
  EXPECT_EQ(Json::parse(etb.body)["status"], "FAILED");
  auto bad_qty = issue("GME", 0);
  EXPECT_EQ(bad_qty.status, 400);
  EXPECT_FALSE(Json::parse(bad_qty.body)["error"].get<std::string>().empty());
  // Declining an id that has no offer gets 400.
  EXPECT_EQ(c.api("POST", "/api/shortlocate/decline?accountId=1001&locateId=1").status, 400);
}

TEST(DxtradeSim, InjectedFailuresAnswerInsteadOfTheServer) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  // The next request to the path gets this status, body and content type once; the order after it
  // is placed normally.
  sim.fail("/api/orders/single", 503, "<html>down</html>", "text/html", 1);
  auto r = c.api("POST", "/api/orders/single", order("BUY", 1, "MARKET"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "<html>down</html>");
  EXPECT_EQ(c.api("POST", "/api/orders/single", order("BUY", 1, "MARKET")).status, 200)
      << "a failure with a count runs out";

  sim.fail("/api/users/settings", 0, "");
  auto dropped = c.api("GET", "/api/users/settings");
  // Status 0 closes the connection unanswered. The client reports this as status 0 with libcurl's
  // error text, and it persists until clear_failures.
  EXPECT_EQ(dropped.status, 0) << "status 0 closes the connection unanswered";
  EXPECT_FALSE(dropped.error.empty());
  sim.clear_failures();
  EXPECT_EQ(c.api("GET", "/api/users/settings").status, 200);

  sim.fail("/client/connector", 500, R"({"message":"no sockets today"})");
  // A failure on the connector path refuses the upgrade, so the Socket constructor throws.
  EXPECT_THROW(Socket(sim.base_url(), c.browser.cookie_header()), std::exception);

  // Raw and pushed frames reach the open socket as given, in order. (Order messages of
  // the requests above may still be arriving, so frames are found by content.)
  sim.push_raw("11|not-json-at");
  sim.push("QUOTE", Json::array({Json{{"symbol", "AAPL"}, {"bid", 1.0}}}), "1001");
  auto pushed =
      c.socket->wait_for("QUOTE", 3s, [](const Json& m) { return m["accountId"] == "1001"; });
  ASSERT_TRUE(pushed);
  auto frames = c.socket->frames(0, 0ms);
  // The raw frame is found by its text, and the frame right after it must decode to the pushed
  // QUOTE.
  auto raw = std::find(frames.begin(), frames.end(), "11|not-json-at");
  ASSERT_NE(raw, frames.end());
  ASSERT_NE(raw + 1, frames.end());
  EXPECT_EQ(messages({*(raw + 1)}).at(0), *pushed) << "the pushed message follows the raw frame";
}

// The controls a client's handling of a busy or misdirecting server is tested with,
// over the control channel: an error after the order was placed, 429s for a count or
// a time, and redirects elsewhere.
TEST(DxtradeSim, GatewayErrorsRateLimitsAndRedirects) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  Browser control(sim.base_url());
  auto set = [&](const std::string& name, const Json& body) {
    // Every control call here must succeed with 200.
    EXPECT_EQ(control.request("POST", "/__sim/" + name, body.dump()).status, 200) << name;
  };
  const std::string path = "/api/orders/single";
  // Counts the orders held for 1001, to tell placed orders from refused ones.
  auto orders_held = [&] { return sim.state()["accounts"]["1001"]["orders"].size(); };

  // A 502 page, the order placed and streamed all the same.
  size_t before = orders_held();
  set("fault-after", {{"path", path}, {"fault", "status"}, {"status", 502}});
  // fault-after with a status acts on the request first: the client gets a 502 page, yet the order
  // is held and streamed with its clientOrderId.
  auto gateway = c.api("POST", path, order("BUY", 3, "MARKET"));
  EXPECT_EQ(gateway.status, 502);
  EXPECT_NE(gateway.body.find("502 Bad Gateway"), std::string::npos);
  EXPECT_EQ(orders_held(), before + 1);
  EXPECT_TRUE(c.socket->wait_for("ORDERS", 3s, [](const Json& m) {
    for (const auto& o : m["body"])
      if (o.value("clientOrderId", "") == "gwt-uid-1234-test" && o["quantity"] == 3) return true;
    return false;
  }));

  // 429 for the next order only, Retry-After as given; nothing placed.
  before = orders_held();
  set("rate-limit", {{"retry_after", 5}});
  // Without for_ms, only the next order gets 429 with the given Retry-After; the one after it is
  // placed.
  auto limited = c.api("POST", path, order("BUY", 1, "MARKET"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, "5");
  EXPECT_EQ(orders_held(), before);
  EXPECT_EQ(c.api("POST", path, order("BUY", 1, "MARKET")).status, 200);
  // For a time: every order until it lapses, then orders are taken again.
  set("rate-limit", {{"for_ms", 300}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  // With for_ms every order within 300 ms gets 429 with Retry-After passed through as given. The
  // loop retries every 50 ms, for up to 5 s, until an order is taken.
  auto during = c.api("POST", path, order("BUY", 1, "MARKET"));
  EXPECT_EQ(during.status, 429);
  EXPECT_EQ(during.retry_after, "Wed, 21 Oct 2015 07:28:00 GMT");
  long after = 0;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       after != 200 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    after = c.api("POST", path, order("BUY", 1, "MARKET")).status;
  EXPECT_EQ(after, 200);

  // Redirects: the login to another origin, and every /api/ path with "*"; the same
  // path and query on the new origin, nothing acted on.
  set("redirect", {{"path", "/api/auth/login"}, {"to", "http://127.0.0.1:9/"}});
  auto login =
      control.request("POST", "/api/auth/login", R"({"username":"demo","password":"demo"})");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.location, "http://127.0.0.1:9/api/auth/login");
  set("redirect",
      {{"path", "/api/*"}, {"to", "https://elsewhere.test"}, {"status", 307}, {"times", 1}});
  // The trailing * covers every path under /api/, here with status 307 for one use; the query
  // string travels with the path.
  auto lookup = c.api("GET", "/api/suggest/multiasset?text=AA");
  EXPECT_EQ(lookup.status, 307);
  EXPECT_EQ(lookup.location, "https://elsewhere.test/api/suggest/multiasset?text=AA");
  // A redirect without a target is refused.
  EXPECT_EQ(control.request("POST", "/__sim/redirect", R"({"path":"/"})").status, 400);
  sim.clear_failures();
  // Once failures are cleared, the login that was redirected is served again.
  EXPECT_TRUE(control.login("demo", "demo"));
}

TEST(DxtradeSim, PriceWalkFollowsTheSeed) {
  // Runs a fresh simulator for 25 market steps and collects the bids in the state's key order, so
  // two runs compare element by element.
  auto walk = [](uint32_t seed) {
    DxSimOptions o = quiet();
    o.seed = seed;
    DxtradeSim sim(o);
    sim.start();
    sim.step_market(25);
    Json q = sim.state()["quotes"];
    std::vector<double> out;
    for (auto& [sym, v] : q.items()) out.push_back(v["bid"]);
    return out;
  };
  auto a = walk(7), b = walk(7), c = walk(8);
  // The same seed gives the same walk; another seed gives different bids.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(DxtradeSim, ServesHttpsAndWssFromOneCertificate) {
  std::string dir = testing::TempDir() + "dxsim-tls-" + std::to_string(::getpid());
  // Makes a throwaway self-signed certificate with openssl. Its subjectAltName carries the IP,
  // which is what clients match an IP address against.
  std::string cmd = "mkdir -p " + dir +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  DxSimOptions o = quiet();
  o.tls_cert_file = dir + "/cert.pem";
  o.tls_key_file = dir + "/key.pem";
  DxtradeSim sim(o);
  sim.start();
  ASSERT_EQ(sim.base_url().rfind("https://127.0.0.1:", 0), 0u);
  // Browser and Socket both trust the certificate as their CA file; a Browser without it fails the
  // TLS handshake and reports status 0.
  Browser b(sim.base_url(), dir + "/cert.pem");
  ASSERT_TRUE(b.login("demo", "demo"));
  Socket s(sim.base_url(), b.cookie_header(), dir + "/cert.pem");
  EXPECT_EQ(types(messages(s.frames(1 + kOpening.size(), 5s))), kOpening);
  Browser untrusting(sim.base_url());
  EXPECT_EQ(untrusting.request("GET", "/").status, 0) << "the certificate is not publicly trusted";
}

TEST(DxtradeSim, CompressesApiAnswersWhenAskedTo) {
  // Each coding in turn is the simulator's only one. The browser offers all four, so the answer
  // arrives in that coding and libcurl decodes it back to JSON.
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    DxSimOptions o = quiet();
    o.compress = coding;
    DxtradeSim sim(o);
    sim.start();
    Browser b(sim.base_url());
    b.accept_encoding = "gzip, deflate, br, zstd";
    ASSERT_TRUE(b.login("demo", "demo")) << coding;
    auto r =
        b.request("GET", "/api/instruments/info?symbol=AAPL", "", {{"X-CSRF-Token", b.csrf()}});
    EXPECT_EQ(r.content_encoding, coding);
    EXPECT_EQ(Json::parse(r.body, nullptr, false)["symbol"], "AAPL") << coding;
    // With accept_encoding empty, no Accept-Encoding header is sent and the answer comes plain.
    b.accept_encoding.clear();
    auto plain =
        b.request("GET", "/api/instruments/info?symbol=AAPL", "", {{"X-CSRF-Token", b.csrf()}});
    EXPECT_EQ(plain.content_encoding, "") << "not listed in Accept-Encoding: sent as is";
    EXPECT_EQ(Json::parse(plain.body, nullptr, false)["symbol"], "AAPL");
  }
}

TEST(DxtradeSim, PingsCarryAPayloadAndPongsAreRecorded) {
  DxSimOptions o = quiet();
  // With a 50 ms ping interval, the poll waits up to 3 s in 20 ms steps for the first recorded
  // pong.
  o.ping_interval_ms = 50;
  DxtradeSim sim(o);
  sim.start();
  Client c(sim);  // Beast answers pings with a pong of the same payload
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (sim.ws_pongs().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto pongs = sim.ws_pongs();
  ASSERT_FALSE(pongs.empty());
  // The pong echoes the ping's payload, which begins with ping-.
  EXPECT_EQ(pongs[0].rfind("ping-", 0), 0u) << pongs[0];
}

TEST(DxtradeSim, SilentSocketsStayOpenAndSayNothingUntilTheServerIsBack) {
  DxtradeSim sim(quiet());
  sim.start();
  Client c(sim);
  // While silent, a push does not arrive and the socket stays open: no message within 300 ms, no
  // close within 100 ms, and one socket still counted.
  sim.set_silent(true);
  sim.push("USER_SETTINGS", Json{{"settings", Json{{"while", "silent"}}}});
  EXPECT_FALSE(c.socket->wait_for("USER_SETTINGS", 300ms, [](const Json& m) {
    return m["body"]["settings"].contains("while");
  }));
  EXPECT_FALSE(c.socket->closed(100ms));
  EXPECT_EQ(sim.websocket_count(), 1);

  // A socket opened during the silence hears nothing either, not even its opening.
  Socket late(sim.base_url(), c.browser.cookie_header());
  EXPECT_TRUE(late.frames(1, 300ms).empty());

  // Leaving silence resets every silent socket, and a socket opened afterwards gets the normal
  // opening.
  sim.set_silent(false);
  EXPECT_TRUE(c.socket->closed(3s)) << "the silent sockets are reset";
  EXPECT_TRUE(sim.wait_websocket_count(0, 3s));
  Socket fresh(sim.base_url(), c.browser.cookie_header());
  EXPECT_TRUE(fresh.wait_for("ACCOUNTS", 3s));
}

// Watched symbols stream books and prints on their own timers, and every one of them
// agrees with the quote: the book starts at the bid and the ask and steps outwards, a
// print happens at the bid, the ask or between. Bursts stay within 10-50 prints; a
// released symbol stops streaming.
TEST(DxtradeSim, BooksAndPrintsFollowTheQuoteAndStopWhenReleased) {
  DxSimOptions o = quiet();
  o.depth_interval_ms = 20;
  o.print_interval_ms = 20;
  o.burst_interval_ms = 60;
  DxtradeSim sim(o);
  sim.start();
  Client c(sim);
  Json books = Json::array({Json{{"modelFilter", "ORDER"}, {"symbol", "SPY"}},
                            Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", "SPY"}}});
  ASSERT_EQ(c.api("PUT", "/api/marketdepth",
                  Json{{"symbolsToAdd", books}, {"symbolsToRemove", Json::array()}})
                .status,
            200);
  ASSERT_EQ(c.api("PUT", "/api/timeandsale",
                  Json{{"symbolsToAdd", Json::array({"SPY"})}, {"symbolsToRemove", Json::array()}})
                .status,
            200);

  // Prices are compared as rounded whole cents, so 530.10 becomes 53010 and float error cannot
  // break equality.
  auto cents = [](const Json& v) { return std::llround(v.get<double>() * 100); };
  // Each side must have five levels, with the best equal to the quote and each further level one
  // cent worse. For bids that is 53010 then 53009; for asks, 53014 then 53015. Each level's size
  // must be positive and equal the sum of its market makers' sizes.
  auto check_book = [&](const Json& book, int64_t bid_c, int64_t ask_c) {
    SCOPED_TRACE(book.dump());
    for (const char* side : {"bids", "asks"}) {
      const Json& levels = book[side];
      ASSERT_FALSE(levels.empty());
      ASSERT_EQ(levels.size(), 5u);
      int dir = std::string(side) == "bids" ? -1 : 1;
      EXPECT_EQ(cents(levels[0]["price"]), dir < 0 ? bid_c : ask_c)
          << side << ": best is not the quote";
      for (size_t i = 0; i < levels.size(); ++i) {
        if (i > 0) {
          EXPECT_EQ(cents(levels[i]["price"]), cents(levels[i - 1]["price"]) + dir) << side;
        }
        int64_t sum = 0;
        for (const auto& m : levels[i]["marketMakerTOs"]) sum += m["size"].get<int64_t>();
        EXPECT_GT(levels[i]["size"].get<int64_t>(), 0);
        EXPECT_EQ(sum, levels[i]["size"].get<int64_t>()) << side << " level " << i;
      }
    }
  };

  // A few hundred milliseconds hold many book changes and prints and a burst.
  auto burst = c.socket->wait_for("TIME_AND_SALE", 5s,
                                  [](const Json& m) { return m["body"][0]["list"].size() >= 10; });
  ASSERT_TRUE(burst) << "no burst of prints";
  // ... and several book changes: on a slow machine the burst may come first.
  size_t books_seen = 0;
  // The predicate counts every LADDER it meets, earlier frames included, so this holds once three
  // books have arrived in all.
  ASSERT_TRUE(c.socket->wait_for("LADDER", 5s, [&](const Json&) { return ++books_seen >= 3; }))
      << "fewer than three book changes";
  // Every book and print streamed so far is checked against the current quote. That is sound only
  // because quote_interval_ms is 0 and nothing has moved SPY yet.
  Json q = sim.state()["quotes"]["SPY"];
  int64_t bid_c = cents(q["bid"]), ask_c = cents(q["ask"]);
  size_t ladders = 0, prints = 0;
  for (const auto& m : messages(c.socket->frames(0, 0ms))) {
    if (m["type"] == "LADDER") {
      ++ladders;
      for (const auto& book : m["body"]) check_book(book, bid_c, ask_c);
    } else if (m["type"] == "TIME_AND_SALE") {
      for (const auto& g : m["body"]) {
        const Json& list = g["list"];
        // A list must hold at most 50 prints. Each print's price must lie between bid and ask, its
        // size must be positive, and times must not go backwards.
        EXPECT_LE(list.size(), 50u);
        for (size_t i = 0; i < list.size(); ++i) {
          ++prints;
          int64_t p = cents(list[i]["price"]);
          EXPECT_TRUE(p >= bid_c && p <= ask_c)
              << list[i].dump() << " outside " << bid_c << "/" << ask_c;
          EXPECT_GT(list[i]["size"].get<double>(), 0);
          if (i > 0) {
            EXPECT_GE(list[i]["time"].get<int64_t>(), list[i - 1]["time"].get<int64_t>());
          }
        }
      }
    }
  }
  EXPECT_GE(ladders, 3u);
  EXPECT_GE(prints, 12u);

  // The book moves with the quote at once.
  ASSERT_TRUE(sim.set_price("SPY", 530.10, 530.14));
  // After set_price, a book must start at the new bid of 53010 cents and ask of 53014, and a print
  // strictly inside that spread must follow.
  auto moved = c.socket->wait_for("LADDER", 3s, [&](const Json& m) {
    return cents(m["body"][0]["bids"][0]["price"]) == 53010;
  });
  ASSERT_TRUE(moved);
  for (const auto& book : moved->at("body")) check_book(book, 53010, 53014);
  auto between = c.socket->wait_for("TIME_AND_SALE", 5s, [&](const Json& m) {
    for (const auto& p : m["body"][0]["list"])
      if (cents(p["price"]) > 53010 && cents(p["price"]) < 53014) return true;
    return false;
  });
  ASSERT_TRUE(between) << "no print between the bid and the ask";
  EXPECT_EQ(cents(between->at("body")[0]["list"][0]["price"]) >= 53010, true);

  // Released: nothing more streams for it.
  ASSERT_EQ(c.api("PUT", "/api/marketdepth",
                  Json{{"symbolsToAdd", Json::array()}, {"symbolsToRemove", books}})
                .status,
            200);
  ASSERT_EQ(c.api("PUT", "/api/timeandsale",
                  Json{{"symbolsToAdd", Json::array()}, {"symbolsToRemove", Json::array({"SPY"})}})
                .status,
            200);
  // The MARKER is pushed after both unsubscribes, so once it arrives the frame count has settled.
  // No frame for 300 ms means streaming has stopped, and the session then lists no depth or
  // time-and-sales symbols.
  sim.push("MARKER", Json::object());
  ASSERT_TRUE(c.socket->wait_for("MARKER", 3s));
  size_t settled = c.socket->frames(0, 0ms).size();
  EXPECT_EQ(c.socket->frames(settled + 1, 300ms).size(), settled)
      << "a released symbol still streams";
  Json sess = sim.state()["sessions"][0];
  EXPECT_TRUE(sess["depth"].empty());
  EXPECT_TRUE(sess["timeAndSales"].empty());
}

// The rates are the trader's to slow down: off means nothing streams, and prints can be
// asked for one burst at a time.
TEST(DxtradeSim, MarketDataRatesCanBeTurnedOffAndBurstsAskedFor) {
  DxtradeSim sim(quiet());
  sim.start();
  // All three timers are off before the socket opens.
  sim.set_market_data_rates(0, 0, 0);
  Client c(sim);
  ASSERT_EQ(c.api("PUT", "/api/timeandsale",
                  Json{{"symbolsToAdd", Json::array({"AAPL"})}, {"symbolsToRemove", Json::array()}})
                .status,
            200);
  ASSERT_TRUE(c.socket->wait_for("TIME_AND_SALE", 3s));  // the one print a subscription starts with
  // A MARKER settles the frame count, after which nothing may arrive within 300 ms.
  sim.push("MARKER", Json::object());
  ASSERT_TRUE(c.socket->wait_for("MARKER", 3s));
  size_t settled = c.socket->frames(0, 0ms).size();
  EXPECT_EQ(c.socket->frames(settled + 1, 300ms).size(), settled) << "streams with every timer off";

  // 30 and 50 prints are accepted, while 51, 0 and an unknown symbol make print_burst return
  // false.
  struct Case {
    std::string symbol;
    int count;
    bool sweep, ok;
  } cases[] = {{"AAPL", 30, true, true},
               {"AAPL", 50, false, true},
               {"AAPL", 51, false, false},
               {"AAPL", 0, false, false},
               {"NOPE", 5, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.symbol + " x" + std::to_string(k.count));
    EXPECT_EQ(sim.print_burst(k.symbol, k.count, k.sweep), k.ok);
    if (!k.ok) continue;
    // Matches the burst by its exact size, which tells it apart from the single opening print.
    auto m = c.socket->wait_for("TIME_AND_SALE", 3s, [&](const Json& sale) {
      return sale["body"][0]["list"].size() == size_t(k.count);
    });
    ASSERT_TRUE(m);
    std::set<std::string> sides;
    // A print without a type counts as BETWEEN; a sweep's prints all share one type.
    for (const auto& p : m->at("body")[0]["list"]) sides.insert(p.value("type", "BETWEEN"));
    if (k.sweep) {
      EXPECT_EQ(sides.size(), 1u) << "a sweep takes one side";
    }
  }
}
