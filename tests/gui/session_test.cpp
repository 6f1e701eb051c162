// Connection lifecycle and event pump, driven through a test broker and a real channel.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

int count_rows(const std::string& db, const std::string& where = "1") {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int n = -1;
  std::string sql = "SELECT COUNT(*) FROM orders WHERE " + where;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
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
         x.gs->connector = [](const Config&) -> Result<BrokerSession> { throw std::runtime_error("boom"); };
       },
       "Task join error: boom"},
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
  EXPECT_EQ(h.sink->payloads("connection-status")[0],
            (Json{{"connected", true}, {"account", "A1"}, {"status", "Connected"}}));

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
  EXPECT_NE(logger_out.find("[order-logger] started, db=" + db_path()), std::string::npos) << logger_out;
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
  ASSERT_TRUE(h.sink->wait_count("state-update", 1));
  EXPECT_EQ(last_state()["prices"]["AAPL"]["bid"], 190.5);

  // Destinations are forwarded but change nothing the page renders.
  h.send(event::ShortLocateDestinations{{"LOCATE1", "LOCATE2"}});
  ShortLocateRequest req;
  req.id = "loc-1";
  req.symbol = "GME";
  req.requested_quantity = 100;
  h.send(event::ShortLocateUpdate{req});
  ASSERT_TRUE(h.sink->wait_count("state-update", 2));
  auto names = h.sink->names();
  EXPECT_EQ(names, (std::vector<std::string>{"state-update", "short-locate-destinations", "short-locate-update",
                                             "state-update"}));
  EXPECT_EQ(h.sink->payloads("short-locate-destinations")[0], (Json{"LOCATE1", "LOCATE2"}));
  EXPECT_EQ(h.sink->payloads("short-locate-update")[0]["id"], "loc-1");
  EXPECT_EQ(h.call("get_short_locate_destinations").value, (Json{"LOCATE1", "LOCATE2"}));
}

TEST_F(SessionTest, OrdersOfEveryAccountAreJournalled) {
  connect_ok();
  h.send(event::Orders{"OTHER", {order("x1", 1), order("x2", 3)}});
  h.send(event::Heartbeat{});
  // The state store ignores the other account's orders; the journal still has them.
  std::this_thread::sleep_for(100ms);
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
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
  EXPECT_EQ(h.sink->payloads("connection-status")[0],
            (Json{{"connected", false}, {"account", nullptr}, {"status", "Disconnected"}}));
  auto st = h.call("get_state").value;
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["account"], "A1");
  EXPECT_FALSE(st["state"].is_null());
  // An event sent after the stop reaches nobody.
  h.send(event::PriceUpdate{PriceQuote{"AAPL", 1.0, {}, {}, {}, {}}});
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.sink->names().size(), 1u);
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

TEST_F(SessionTest, LostBrokerStreamTakesTheSessionDown) {
  StderrCapture cap;
  connect_ok();
  h.sink->clear();
  h.feed.reset();  // the adapter's reader ended: the channel closes
  ASSERT_TRUE(h.sink->wait_count("connection-status", 1));
  EXPECT_TRUE(h.gs->wait_pumps_idle(5s));
  EXPECT_EQ(h.sink->payloads("connection-status")[0]["status"], "Disconnected");
  EXPECT_FALSE(h.gs->connected.get());
  EXPECT_FALSE(h.gs->handle.get().handle);
  EXPECT_FALSE(h.gs->order_logger.get());
  EXPECT_EQ(h.broker->disconnects(), 1);
  EXPECT_NE(cap.finish().find("[gui-ws] broker event stream closed; session ended\n"), std::string::npos);
  // Commands now see no session.
  EXPECT_EQ(h.call("cancel_order", {{"orderChainId", "c1"}}).error, "Not connected");
}

TEST_F(SessionTest, AStartFailureOrAStopEndsThePumpQuietly) {
  h.stream_fails = true;
  connect_ok();
  EXPECT_TRUE(h.gs->wait_pumps_idle(5s));
  // Nothing was reported and the session stays up until the page disconnects.
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"connection-status", "state-update", "state-update"}));
  EXPECT_TRUE(h.gs->connected.get());
}

TEST_F(SessionTest, ALaterConnectRetiresTheEarlierPumpWithoutHarmingTheNewSession) {
  connect_ok();
  auto first_feed = std::move(h.feed);
  connect_ok();
  ASSERT_TRUE(h.feed);
  // The first session's pump notices it has been superseded and ends.
  for (int i = 0; i < 200 && h.gs->running_pumps() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.gs->running_pumps(), 1);
  h.sink->clear();
  first_feed.reset();  // the old stream closing must not disconnect the new session
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(h.gs->connected.get());
  EXPECT_TRUE(h.sink->payloads("connection-status").empty());
  h.send(event::PriceUpdate{PriceQuote{"MSFT", 10.0, {}, {}, {}, {}}});
  EXPECT_TRUE(h.sink->wait_count("state-update", 1));
}

TEST_F(SessionTest, RefreshReportsBrokerErrorsAndStillSendsASnapshot) {
  struct Case {
    const char* name;
    std::function<void(TestBroker&)> arrange;
    std::vector<std::string> lines;
    size_t positions;
    size_t orders;
  };
  std::vector<Case> cases = {
      {"positions fail", [](TestBroker& b) { b.positions = Error::http("down"); },
       {"[refresh] get_positions failed: HTTP error: down\n"}, 4, 1},
      {"orders fail", [](TestBroker& b) { b.orders = Error::io("reset"); },
       {"[refresh] get_orders failed: IO error: reset\n"}, 0, 1},
      {"history fails", [](TestBroker& b) { b.history_reply = Error::websocket("closed"); },
       {"[refresh] request_order_history failed: WebSocket error: closed\n"}, 0, 1},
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
