// Connection lifecycle and event pump, driven through a test broker and a real channel.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "gui/page_queue.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Rows the journal has taken so far, written or still queued.
uint64_t journal_taken(const OrderLogger& logger) {
  const JournalTotals t = logger.totals();
  return t.written + t.waiting;
}

int count_rows(const std::string& db, const std::string& where = "1") {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int n = -1;
  std::string sql = "SELECT COUNT(*) FROM orders WHERE " + where;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.initial = trading_state();
    h.gs->config.set(Config{});
  }
  std::string db_path() const { return home.path() + "/.config/quillon/orders.db"; }
  void connect_ok() {
    auto err = connect_session(h.gs, h.sink);
    ASSERT_FALSE(err) << *err;
    if (auto l = h.gs->order_logger.get()) h.journals.push_back(*l);
  }
  Json last_state() {
    auto states = h.sink->payloads("state-update");
    return states.empty() ? Json() : states.back()["state"];
  }

  TempHome home;
  Harness h;
};

TEST_F(SessionTest, ConnectFailuresChangeNothingAndEmitNothing) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no configuration", [](Harness& x) { x.gs->config.set(std::nullopt); },
       "No config loaded. Press Escape to configure."},
      {"adapter error", [](Harness& x) { x.connect_error = Error::login("bad password"); },
       "Connection failed: login failed: bad password"},
      {"worker failure",
       [](Harness& x) {
         x.gs->connector = [](const Config&, const ConnectProgress&) -> Result<BrokerSession> {
           throw std::runtime_error("boom");
         };
       },
       "Internal error: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness x;
    x.gs->config.set(Config{});
    c.arrange(x);
    auto err = connect_session(x.gs, x.sink);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.error);
    EXPECT_TRUE(x.sink->events().empty());
    auto st = x.call("get_state");
    EXPECT_EQ(st.value, (Json{{"connected", false}, {"account", nullptr}, {"state", nullptr}}));
  }
}

TEST_F(SessionTest, ConnectTellsPageConnectedThenSnapshotThenRefreshes) {
  h.broker->positions = std::vector<Position>{position("MSFT", 7)};
  h.broker->orders = std::vector<Order>{order("o1", 1), order("o2", 1)};
  StderrCapture cap;
  connect_ok();

  auto names = h.sink->names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "connection-status");
  EXPECT_EQ(names[1], "state-update");
  EXPECT_EQ(names[2], "state-update");  // after the refresh
  EXPECT_EQ(h.sink->payloads("connection-status")[0], (Json{{"connected", true},
                                                            {"account", "A1"},
                                                            {"status", "Connected"},
                                                            {"message", nullptr},
                                                            {"attempt", nullptr}}));
  EXPECT_EQ(last_state()["stale"], false);

  // The refresh asked for positions, orders and today's order history, in that order.
  auto calls = h.broker->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "get_positions");
  EXPECT_EQ(calls[1].op, "get_orders");
  EXPECT_EQ(calls[2].op, "request_order_history");
  EXPECT_LE(calls[2].args["from"].get<int64_t>(), calls[2].args["to"].get<int64_t>());

  auto st = last_state();
  ASSERT_EQ(st["positions"].size(), 1u);
  EXPECT_EQ(st["positions"][0]["symbol"], "MSFT");
  EXPECT_EQ(st["orders"].size(), 2u);
  EXPECT_EQ(h.gs->running_pumps(), 1);

  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  disconnect_session(*h.gs, *h.sink);
  ASSERT_TRUE(h.gs->wait_pumps_idle(5s));
  ASSERT_TRUE(logger->wait_finished(5s));
  auto logger_out = cap.finish();
  EXPECT_NE(logger_out.find("[order-logger] started, db=" + db_path()), std::string::npos)
      << logger_out;
  // The refreshed orders were journalled for the current account.
  EXPECT_EQ(count_rows(db_path(), "account_id='A1'"), 2);
}

TEST_F(SessionTest, PumpForwardsEventsAndSnapshotsOnlyOnChange) {
  connect_ok();
  h.sink->clear();

  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = 190.5;
  h.send(event::PriceUpdate{q});
  ASSERT_TRUE(h.sink->wait_count("state-delta", 1));
  // Only what changed goes out.
  auto delta = h.sink->payloads("state-delta")[0];
  EXPECT_EQ(delta["prices"]["AAPL"]["bid"], 190.5);
  EXPECT_FALSE(delta.contains("positions"));
  EXPECT_FALSE(delta.contains("orders"));

  // Destinations are forwarded but change nothing the page renders.
  h.send(event::ShortLocateDestinations{{"LOCATE1", "LOCATE2"}});
  ShortLocateRequest req;
  req.id = "loc-1";
  req.symbol = "GME";
  req.requested_quantity = 100;
  h.send(event::ShortLocateUpdate{req});
  ASSERT_TRUE(h.sink->wait_count("state-delta", 2));
  auto names = h.sink->names();
  EXPECT_EQ(names, (std::vector<std::string>{"state-delta", "short-locate-destinations",
                                             "short-locate-update", "state-delta"}));
  auto deltas = h.sink->payloads("state-delta");
  EXPECT_GT(deltas[1]["seq"], deltas[0]["seq"]);
  EXPECT_EQ(deltas[1]["short_locate_requests"][0]["id"], "loc-1");
  EXPECT_EQ(h.sink->payloads("short-locate-destinations")[0], (Json{"LOCATE1", "LOCATE2"}));
  EXPECT_EQ(h.sink->payloads("short-locate-update")[0]["id"], "loc-1");
  EXPECT_EQ(h.call("get_short_locate_destinations").value, (Json{"LOCATE1", "LOCATE2"}));
}

// Holds what the page is sent the way the window does: until a drain.
class QueueSink : public EventSink {
 public:
  void emit(const std::string& event, Json payload) override {
    queue.push(event, std::move(payload));
  }
  void emit_feed(FeedReader read) override { queue.push_feed(std::move(read)); }
  PageEventQueue queue;
};

TEST_F(SessionTest, ABurstBetweenTwoDrainsReachesThePageAsOneDeltaOfTheNewestValues) {
  auto sink = std::make_shared<QueueSink>();
  ASSERT_FALSE(connect_session(h.gs, sink));
  if (auto l = h.gs->order_logger.get()) h.journals.push_back(*l);
  auto first = sink->queue.take_all();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().event, "state-update");
  uint64_t snapshot_seq = Json::parse(first.back().payload)["seq"].get<uint64_t>();

  for (int i = 1; i <= 200; ++i) {
    PriceQuote q;
    q.symbol = "S" + std::to_string(i % 4);
    q.bid = i;
    h.send(event::PriceUpdate{q});
  }
  auto applied = [&] {
    return h.gs->state.with([](std::optional<AppState>& st) {
      auto it = st->prices.find("S0");
      return it != st->prices.end() && it->second.bid == 200.0;
    });
  };
  ASSERT_TRUE(eventually(applied));

  auto out = sink->queue.take_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].event, "state-delta");
  Json d = Json::parse(out[0].payload);
  EXPECT_GT(d["seq"].get<uint64_t>(), snapshot_seq);
  EXPECT_EQ(d["prices"].size(), 4u);
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(d["prices"]["S" + std::to_string(k)]["bid"], 197 + (k + 3) % 4);
  disconnect_session(*h.gs, *sink);
}

TEST_F(SessionTest, OrdersOfEveryAccountAreJournalled) {
  connect_ok();
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  const uint64_t before = journal_taken(*logger);
  h.send(event::Orders{"OTHER", {order("x1", 1), order("x2", 3)}});
  // The state store ignores the other account's orders; the journal still has them.
  ASSERT_TRUE(eventually([&] { return journal_taken(*logger) >= before + 2; }));
  disconnect_session(*h.gs, *h.sink);
  ASSERT_TRUE(h.gs->wait_pumps_idle(5s));
  ASSERT_TRUE(logger->wait_finished(5s));
  EXPECT_EQ(count_rows(db_path(), "account_id='OTHER'"), 2);
}

TEST_F(SessionTest, DisconnectWhileSilentStopsPumpAndKeepsLastState) {
  h.gs->pump_wait = 100ms;
  connect_ok();
  h.sink->clear();
  disconnect_session(*h.gs, *h.sink);
  EXPECT_TRUE(h.gs->wait_pumps_idle(2s));
  EXPECT_EQ(h.broker->disconnects(), 1);
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"connection-status"}));
  EXPECT_EQ(h.sink->payloads("connection-status")[0], (Json{{"connected", false},
                                                            {"account", nullptr},
                                                            {"status", "Disconnected"},
                                                            {"message", nullptr},
                                                            {"attempt", nullptr}}));
  auto st = h.call("get_state").value;
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["account"], "A1");
  EXPECT_FALSE(st["state"].is_null());
  size_t told = h.sink->names().size();
  // An event sent after the stop reaches nobody.
  h.send(event::PriceUpdate{PriceQuote{"AAPL", 1.0, {}, {}, {}, {}}});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.sink->names().size(), told);
}

TEST_F(SessionTest, JournalShutsDownOnDisconnect) {
  StderrCapture cap;
  connect_ok();
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  disconnect_session(*h.gs, *h.sink);
  EXPECT_TRUE(logger->wait_finished(5s));
  EXPECT_FALSE(h.gs->order_logger.get());
  EXPECT_NE(cap.finish().find("[order-logger] shutting down\n"), std::string::npos);
}

// A session lost on the broker's side is told to the page, its figures marked
// stale, its handle disconnected before anything else, and it comes back by itself
// with a fresh snapshot. Attempts that fail are retried with backoff.
TEST_F(SessionTest, ALostSessionReconnectsByItself) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> lose;
    std::string message;
  };
  std::vector<Case> cases = {
      {"the adapter finds it dead",
       [](Harness& x) { x.send(event::ConnectionLost{"no data from the server for 20 s"}); },
       "Connection lost: no data from the server for 20 s"},
      {"the stream just ends", [](Harness& x) { x.drop_feed(); },
       "Connection lost: the broker ended the connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness x;
    x.initial = trading_state();
    x.broker->fetches = false;  // the snapshot alone fills the state
    x.gs->config.set(Config{});
    x.gs->journal_path = home.path() + "/reconnect.db";
    ASSERT_FALSE(connect_session(x.gs, x.sink));
    x.sink->clear();
    // Two failed attempts before the broker answers again.
    AppState fresh = trading_state();
    fresh.positions = {position("NVDA", 3)};
    {
      std::lock_guard lk(x.mu);
      x.connect_script = {Error::http("refused"), Error::http("refused"), std::nullopt};
      x.initial = fresh;
    }
    c.lose(x);
    // Back: "Connected", then the fresh snapshot.
    ASSERT_TRUE(x.sink->wait_for([](const std::vector<BrokerCall>& evs) {
      bool connected = false;
      for (auto& e : evs) {
        if (e.op == "connection-status" && e.args["status"] == "Connected") connected = true;
        if (connected && e.op == "state-update" && e.args["state"]["stale"] == false) return true;
      }
      return false;
    })) << Json(x.sink->names()).dump();

    std::vector<Json> statuses = x.sink->payloads("connection-status");
    ASSERT_EQ(statuses.size(), 5u);
    EXPECT_EQ(statuses[0], (Json{{"connected", false},
                                 {"account", "A1"},
                                 {"status", "Connection lost"},
                                 {"message", c.message},
                                 {"attempt", nullptr}}));
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(statuses[n]["status"], "Reconnecting");
      EXPECT_EQ(statuses[n]["message"], fmt::format("Reconnecting (attempt {})...", n));
      EXPECT_EQ(statuses[n]["attempt"], n);
    }
    EXPECT_EQ(statuses[4]["status"], "Connected");
    EXPECT_EQ(statuses[4]["account"], "A1");
    // Each attempt after a longer wait than the one before.
    EXPECT_EQ(x.backoff.waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 5s}));

    // Stale from the loss (the old figures stay, frozen) until the fresh snapshot
    // replaced them.
    auto first = x.sink->events();
    auto lost = std::find_if(first.begin(), first.end(), [](const BrokerCall& e) {
      return e.op == "state-delta" || e.op == "state-update";
    });
    ASSERT_NE(lost, first.end());
    EXPECT_EQ(lost->op, "state-delta");
    EXPECT_EQ(lost->args["stale"], true);
    EXPECT_FALSE(lost->args.contains("positions"));
    auto states = x.sink->payloads("state-update");
    ASSERT_GE(states.size(), 1u);
    EXPECT_GT(states.back()["seq"], lost->args["seq"]);
    EXPECT_EQ(states.back()["state"]["stale"], false);
    EXPECT_EQ(states.back()["state"]["positions"][0]["symbol"], "NVDA");
    EXPECT_TRUE(x.gs->session.connected());

    // The old session was disconnected before the first new login.
    auto log = x.lifecycle_log();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 5),
              (std::vector<std::string>{"connect", "disconnect", "connect", "connect", "connect"}));
    // The new session's stream is pumped.
    x.send(event::PriceUpdate{PriceQuote{"MSFT", 10.0, {}, {}, {}, {}}});
    EXPECT_TRUE(x.sink->wait_for([](const std::vector<BrokerCall>& evs) {
      return !evs.empty() && evs.back().op == "state-delta" &&
             evs.back().args["prices"].contains("MSFT");
    }));
    EXPECT_EQ(x.gs->running_pumps(), 1);
  }
}

// Orders sent before the loss are never sent again, and every order row of both
// sessions reaches the one journal.
TEST_F(SessionTest, AReconnectNeitherResendsNorLosesJournalRows) {
  connect_ok();
  ASSERT_TRUE(h.call("place_order", {{"symbol", "MSFT"},
                                     {"side", "BUY"},
                                     {"orderType", "MARKET"},
                                     {"quantity", 5},
                                     {"tif", "DAY"}})
                  .ok);
  h.send(event::Orders{"A1", {order("o1", 1), order("o2", 1)}});
  h.send(event::ConnectionLost{"no data from the server for 20 s"});
  ASSERT_TRUE(h.sink->wait_for([](const std::vector<BrokerCall>& evs) {
    int connected = 0;
    for (auto& e : evs) connected += e.op == "connection-status" && e.args["status"] == "Connected";
    return connected >= 2;
  }));
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  const uint64_t before = journal_taken(*logger);
  h.send(event::Orders{"A1", {order("o3", 1)}});
  ASSERT_TRUE(eventually([&] { return journal_taken(*logger) > before; }));
  EXPECT_EQ(h.broker->calls_of("place_order").size(), 1u);
  disconnect_session(*h.gs, *h.sink);
  ASSERT_TRUE(logger->wait_finished(5s));
  EXPECT_EQ(count_rows(db_path(), "order_id IN ('o1','o2','o3')"), 3);
}

// The trader's disconnect ends reconnecting, even in the middle of a wait.
TEST_F(SessionTest, DisconnectStopsReconnecting) {
  h.backoff.hold();
  connect_ok();
  h.connect_error = Error::http("still down");
  h.send(event::ConnectionLost{"no data from the server for 20 s"});
  ASSERT_TRUE(h.backoff.wait_for_waiter(1s));
  h.backoff.advance(1s);
  ASSERT_TRUE(h.backoff.wait_for_waiter(2s));  // attempt 1 failed; now in the next wait
  auto started = std::chrono::steady_clock::now();
  disconnect_session(*h.gs, *h.sink);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(h.gs->wait_pumps_idle(5s));
  EXPECT_EQ(h.sink->payloads("connection-status").back()["status"], "Disconnected");
  auto connects = h.lifecycle_log();
  EXPECT_EQ(std::count(connects.begin(), connects.end(), "connect"), 2);
  EXPECT_FALSE(h.gs->session.connected());
  // And a new connect works from there.
  h.connect_error.reset();
  connect_ok();
  EXPECT_TRUE(h.gs->session.connected());
}

// A reconnect the broker answers with a refusal of the account itself (no longer
// offered by the login) stops there: retrying cannot change it, and another
// account is never taken in its place. The page hears why; a new connect works.
TEST_F(SessionTest, AReconnectRefusedForTheAccountStops) {
  connect_ok();
  const std::string why = "Account A1 is not offered by this login (offered: A7)";
  h.connect_error = Error::invalid(why);
  h.send(event::ConnectionLost{"the gateway restarted"});
  ASSERT_TRUE(h.sink->wait_for([](const std::vector<BrokerCall>& evs) {
    return !evs.empty() && evs.back().op == "connection-status" &&
           evs.back().args["status"] == "Disconnected";
  }));
  EXPECT_EQ(h.sink->payloads("connection-status").back(),
            (Json{{"connected", false},
                  {"account", nullptr},
                  {"status", "Disconnected"},
                  {"message", "Connection failed: " + why},
                  {"attempt", nullptr}}));
  EXPECT_TRUE(h.gs->wait_pumps_idle(5s));
  auto connects = h.lifecycle_log();
  EXPECT_EQ(std::count(connects.begin(), connects.end(), "connect"), 2);  // no more attempts
  EXPECT_FALSE(h.gs->session.connected());
  EXPECT_TRUE(h.gs->state.get()->stale);  // the last state stays, marked as old
  h.connect_error.reset();
  connect_ok();
  EXPECT_TRUE(h.gs->session.connected());
}

// A disconnect while the connect is still signing in: the session that comes up
// after all is taken down, the page never hears "Connected", and a new connect works.
TEST_F(SessionTest, DisconnectDuringConnectingKeepsNothing) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  h.on_connect = [&](const Config&) {
    entered.set_value();
    released.wait();
  };
  std::optional<std::string> outcome;
  std::thread connecting([&] { outcome = connect_session(h.gs, h.sink); });
  entered.get_future().wait();
  disconnect_session(*h.gs, *h.sink);
  EXPECT_EQ(h.gs->session.phase(), SessionPhase::Disconnected);
  release.set_value();  // the login answers after the disconnect
  connecting.join();

  EXPECT_EQ(outcome, "Connect cancelled");
  EXPECT_EQ(h.broker->disconnects(), 1);
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"connection-status"}));
  EXPECT_EQ(h.sink->payloads("connection-status")[0]["status"], "Disconnected");
  EXPECT_FALSE(h.gs->session.connected());
  EXPECT_FALSE(h.gs->handle.get().handle);
  EXPECT_EQ(h.gs->running_pumps(), 0);
  h.on_connect = nullptr;
  connect_ok();
  EXPECT_TRUE(h.gs->session.connected());
}

// One connect at a time, and none over a session that is up.
TEST_F(SessionTest, ConnectIsSingleFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  h.on_connect = [&](const Config&) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  std::optional<std::string> first;
  std::thread t([&] { first = connect_session(h.gs, h.sink); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  EXPECT_EQ(h.call("connect").error, "Connect already in progress");
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_FALSE(first) << *first;
  if (auto l = h.gs->order_logger.get()) h.journals.push_back(*l);
  EXPECT_EQ(h.call("connect").error, "Already connected");
  auto log = h.lifecycle_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "connect"), 1);
  EXPECT_EQ(h.sink->payloads("connection-status").size(), 1u);
}

// Every step that can fail runs before anything is published: on a failure the new
// handle is disconnected, the page hears only the error, and a later connect works.
TEST_F(SessionTest, ConnectPublishesOnlyWhenEverythingIsUp) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {"the stream does not start", [](Harness& x) { x.stream_fails = true; },
       "Connection failed: WebSocket error: stream refused"},
      {"no journal path", [](Harness&) { unsetenv("HOME"); }, "Failed to determine DB path: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome own_home;
    Harness x;
    x.initial = trading_state();
    x.gs->config.set(Config{});
    c.arrange(x);
    auto err = connect_session(x.gs, x.sink);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind(c.error_prefix, 0), 0u) << *err;
    EXPECT_EQ(x.broker->disconnects(), 1);
    EXPECT_TRUE(x.sink->events().empty());
    EXPECT_FALSE(x.gs->session.connected());
    EXPECT_FALSE(x.gs->handle.get().handle);
    EXPECT_FALSE(x.gs->state.get());
    EXPECT_FALSE(x.gs->order_logger.get());
    EXPECT_EQ(x.gs->running_pumps(), 0);
    // Nothing is left half up: the next connect goes through.
    x.stream_fails = false;
    setenv("HOME", own_home.path().c_str(), 1);
    ASSERT_FALSE(connect_session(x.gs, x.sink));
    if (auto l = x.gs->order_logger.get()) x.journals.push_back(*l);
    EXPECT_TRUE(x.gs->session.connected());
  }
}

// A switch moves the state at once: the old account's figures, positions and orders
// are gone before the refresh, and journal rows from then on carry the new account.
TEST_F(SessionTest, AccountSwitchMovesEverythingAtOnce) {
  AppState st = trading_state();
  st.accounts.push_back(account("A2", true));
  AccountMetrics m;
  m.equity = 1000;
  st.metrics = m;
  st.metrics_by_account["A1"] = m;
  h.initial = st;
  h.broker->fetches = false;  // lists come from the stream, as on DXtrade
  connect_ok();
  h.sink->clear();
  ASSERT_TRUE(h.call("switch_account", {{"accountId", "A2"}}).ok);
  auto snap = last_state();
  EXPECT_EQ(snap["current_account"]["id"], "A2");
  EXPECT_TRUE(snap["metrics"].is_null());  // never A1's figures beside A2's positions
  EXPECT_TRUE(snap["positions"].empty());
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  const uint64_t before = journal_taken(*logger);
  h.send(event::Orders{"A2", {order("n1", 1)}});
  ASSERT_TRUE(eventually([&] { return journal_taken(*logger) > before; }));
  disconnect_session(*h.gs, *h.sink);
  ASSERT_TRUE(logger->wait_finished(5s));
  EXPECT_EQ(count_rows(db_path(), "account_id='A2' AND order_id='n1'"), 1);

  // A refreshed list is journalled under the account switched to.
  Harness y;
  y.install(st);
  y.gs->journal_path = home.path() + "/switch.db";
  auto journal = OrderLogger::start(y.gs->journal_path);
  ASSERT_TRUE(journal.ok());
  y.gs->order_logger.set(*journal);
  y.broker->orders = std::vector<Order>{order("n2", 1)};
  y.broker->fetched_for = "A2";
  ASSERT_TRUE(y.call("switch_account", {{"accountId", "A2"}}).ok);
  ASSERT_TRUE(journal->flush_and_stop(5s));
  EXPECT_EQ(count_rows(y.gs->journal_path, "account_id='A2' AND order_id='n2'"), 1);

  // A switch the broker refuses leaves the old account fully in place.
  Harness x;
  x.install(st);
  x.broker->switch_reply = Error::http("HTTP 403 from /api/accounts/switch: no");
  EXPECT_EQ(x.call("switch_account", {{"accountId", "A2"}}).error,
            "Switch failed: HTTP error: HTTP 403 from /api/accounts/switch: no");
  auto held = x.gs->state.get();
  EXPECT_EQ(held->current_account_id(), "A1");
  EXPECT_EQ(held->metrics, m);
  EXPECT_EQ(held->positions.size(), 4u);
}

TEST_F(SessionTest, RefreshReportsBrokerErrorsAndStillSendsASnapshot) {
  struct Case {
    const char* name;
    std::function<void(TestBroker&)> arrange;
    std::vector<std::string> lines;
    size_t positions;
    size_t orders;
    const char* positions_status;
    const char* orders_status;
  };
  // A list that could not be fetched keeps what is held, marked stale: a failed
  // fetch never reads as "no positions".
  std::vector<Case> cases = {
      {"positions fail",
       [](TestBroker& b) { b.positions = Error::http("down"); },
       {"[refresh] get_positions failed: HTTP error: down\n"},
       4,
       1,
       "stale",
       "known"},
      {"orders fail",
       [](TestBroker& b) { b.orders = Error::io("reset"); },
       {"[refresh] get_orders failed: IO error: reset\n"},
       0,
       1,
       "known",
       "stale"},
      {"history fails",
       [](TestBroker& b) { b.history_reply = Error::websocket("closed"); },
       {"[refresh] request_order_history failed: WebSocket error: closed\n"},
       0,
       1,
       "known",
       "known"},
      {"fetched for another account",
       [](TestBroker& b) { b.fetched_for = "A2"; },
       {"[refresh] positions fetched for account A2 dropped: the account is now A1\n",
        "[refresh] orders fetched for account A2 dropped: the account is now A1\n"},
       4,
       1,
       "known",
       "known"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness x;
    AppState st = trading_state();
    st.orders = {order("keep", 1)};
    x.install(st);
    x.broker->orders = std::vector<Order>{order("fresh", 1)};
    c.arrange(*x.broker);
    StderrCapture cap;
    EXPECT_TRUE(x.call("refresh").ok);
    auto err = cap.finish();
    for (auto& l : c.lines) EXPECT_NE(err.find(l), std::string::npos) << err;
    auto snaps = x.sink->payloads("state-update");
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0]["state"]["positions"].size(), c.positions);
    EXPECT_EQ(snaps[0]["state"]["orders"].size(), c.orders);
    EXPECT_EQ(snaps[0]["state"]["positions_status"], c.positions_status);
    EXPECT_EQ(snaps[0]["state"]["orders_status"], c.orders_status);
  }
}

TEST_F(SessionTest, RefreshKeepsStreamedListsWhenTheBrokerCannotFetchThem) {
  Harness x;
  AppState st = trading_state();
  st.orders = {order("streamed", 1)};
  size_t streamed_positions = st.positions.size();
  ASSERT_GT(streamed_positions, 0u);
  x.install(st);
  x.broker->fetches = false;
  EXPECT_TRUE(x.call("refresh").ok);
  EXPECT_TRUE(x.broker->calls_of("get_positions").empty());
  EXPECT_TRUE(x.broker->calls_of("get_orders").empty());
  EXPECT_EQ(x.broker->calls_of("request_order_history").size(), 1u);
  auto held = x.gs->state.with([](std::optional<AppState>& s) { return *s; });
  EXPECT_EQ(held.positions.size(), streamed_positions);
  ASSERT_EQ(held.orders.size(), 1u);
}

TEST_F(SessionTest, RefreshWithoutSessionDoesNothing) {
  Reply r = h.call("refresh");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(h.sink->events().empty());
  EXPECT_TRUE(h.broker->calls().empty());
}

TEST(OrderHistoryWindow, StartsAtNewYorkMidnight) {
  struct Case {
    int64_t now;
    int64_t start;
  };
  // 2024-07-01 15:00 UTC is 11:00 EDT: midnight EDT is 04:00 UTC.
  // 2024-01-15 03:00 UTC is 22:00 EST on the 14th: midnight EST is 05:00 UTC on the 14th.
  std::vector<Case> cases = {{1719846000000, 1719806400000}, {1705287600000, 1705208400000}};
  for (auto& c : cases) {
    auto [from, to] = order_history_window(c.now);
    EXPECT_EQ(from, c.start) << c.now;
    EXPECT_EQ(to, c.now);
  }
}

}  // namespace
}  // namespace quillon::test
