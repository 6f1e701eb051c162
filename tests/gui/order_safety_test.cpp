// Order safety in the command layer: one order in flight per hotkey binding, closes
// that never reverse a position, the trader's risk limits, the truth about an
// order's fate, and the order lane.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include <fmt/format.h>

#include "core/trading/risk_guard.h"
#include "gui/lanes.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

Json order_args(const std::string& symbol, const std::string& side, double quantity,
                const std::string& type = "MARKET", std::optional<double> price = std::nullopt) {
  Json j = {{"symbol", symbol},
            {"side", side},
            {"orderType", type},
            {"quantity", quantity},
            {"tif", "DAY"}};
  if (price) j["price"] = *price;
  return j;
}

Order row(const std::string& id, const std::string& symbol, const std::string& side, double qty,
          const std::string& status, double filled = 0) {
  Order o;
  o.order_id = id;
  o.version = 1;
  o.instrument = symbol;
  o.side = side;
  o.order_type = "MARKET";
  o.status = status;
  o.quantity = qty;
  o.filled_quantity = filled;
  return o;
}

// A connected session whose stream the test feeds (the pump and the desk run for real).
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    h.initial = trading_state();
    h.broker->fetches = false;  // positions and orders come from the stream
    h.gs->config.set(Config{});
    ASSERT_FALSE(connect_session(h.gs, h.sink));
    if (auto l = h.gs->order_logger.get()) h.journals.push_back(*l);
    h.sink->clear();
  }
  // Sends events and waits until the pump has applied them.
  void feed(std::vector<BrokerEvent> events) {
    for (auto& e : events) h.send(std::move(e));
    PriceQuote marker{"ZZZZ", static_cast<double>(++marks_), {}, {}, {}, {}};
    h.send(event::PriceUpdate{marker});
    ASSERT_TRUE(h.sink->wait_for([&](const std::vector<BrokerCall>&) {
      auto st = h.gs->state.get();
      auto it = st->prices.find("ZZZZ");
      return it != st->prices.end() && it->second.bid == static_cast<double>(marks_);
    }));
  }
  Reply close(double fraction) {
    return h.call("close_symbol_position", {{"symbol", "aapl"}, {"fraction", fraction}});
  }
  std::vector<double> sent_quantities() {
    std::vector<double> out;
    for (auto& c : h.broker->calls_of("place_order"))
      out.push_back(c.args["quantity"].get<double>());
    return out;
  }

  TempHome home;
  Harness h;
  int marks_ = 0;
};

TEST_F(Live, HotkeyBindingHasOneOrderInFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  h.broker->on_place = [&](const OrderRequest& o) {
    if (o.quantity != 1) return;  // only the first order is slow
    std::unique_lock lk(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  Json buy = order_args("MSFT", "BUY", 1, "LIMIT", 10.0);
  buy["binding"] = "Shift+!";
  auto first = std::async(std::launch::async, [&] { return h.call("place_order", buy); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return waiting == 1; });
  }
  Json again = buy;
  again["quantity"] = 2;
  EXPECT_EQ(h.call("place_order", again).error, "Order already in flight for Shift+!");
  Json other = again;
  other["binding"] = "Alt+1";
  EXPECT_TRUE(h.call("place_order", other).ok);  // another binding is not held back
  Json bar = again;
  bar.erase("binding");
  EXPECT_TRUE(h.call("place_order", bar).ok);  // nor is the order bar
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(h.call("place_order", again).ok);  // answered: the binding is free again
  EXPECT_EQ(sent_quantities(), (std::vector<double>{1, 2, 2, 2}));
}

// However the presses fall, a close never sends more than what is left of the
// position after the orders already closing it, including those whose rows have
// not arrived and fills the position does not show yet.
TEST_F(Live, ClosesNeverReverseAPosition) {
  int next_id = 91;
  h.broker->on_place = [&](const OrderRequest&) {
    h.broker->set_order_reply(fmt::format(R"({{"orderId": {}, "status": "WORKING"}})", next_id++));
  };
  ASSERT_TRUE(close(0.5).ok);  // half of 100
  ASSERT_TRUE(close(0.5).ok);  // half of the 50 left
  ASSERT_TRUE(close(1.0).ok);  // the 25 left
  EXPECT_EQ(close(1.0).error, "Nothing left to close for AAPL: 100 shares already closing");
  EXPECT_EQ(close(0.5).error, "Nothing left to close for AAPL: 100 shares already closing");
  EXPECT_EQ(sent_quantities(), (std::vector<double>{50, 25, 25}));

  // Rows arrive working, then fill while the position still shows 100 (as with a
  // broker that reports positions every 10 s).
  feed({event::Orders{
      "A1",
      {row("91", "AAPL", "SELL", 50, "WORKING"), row("92", "AAPL", "SELL", 25, "WORKING"),
       row("93", "AAPL", "SELL", 25, "WORKING")}}});
  EXPECT_EQ(close(1.0).error, "Nothing left to close for AAPL: 100 shares already closing");
  feed({event::Orders{
      "A1",
      {row("91", "AAPL", "SELL", 50, "FILLED", 50), row("92", "AAPL", "SELL", 25, "FILLED", 25),
       row("93", "AAPL", "SELL", 25, "CANCELED")}}});
  // 75 filled though the position does not show it yet; the cancelled 25 may go again.
  ASSERT_TRUE(close(1.0).ok);
  EXPECT_EQ(sent_quantities().back(), 25);
  EXPECT_EQ(close(1.0).error, "Nothing left to close for AAPL: 100 shares already closing");
  // The position shows the fills; the last close is still on its way.
  feed({event::Positions{"A1", {position("AAPL", 25)}}});
  EXPECT_EQ(close(1.0).error, "Nothing left to close for AAPL: 25 shares already closing");
  EXPECT_EQ(sent_quantities(), (std::vector<double>{50, 25, 25, 25}));

  // A resting closing order from elsewhere counts too.
  feed({event::Positions{"A1", {position("TSLA", -50)}},
        event::Orders{"A1", {row("x1", "TSLA", "BUY", 30, "WORKING", 10)}}});
  ASSERT_TRUE(h.call("close_symbol_position", {{"symbol", "TSLA"}, {"fraction", 1}}).ok);
  auto last = h.broker->calls_of("place_order").back().args;
  EXPECT_EQ(last["side"], "BUY");
  EXPECT_EQ(last["quantity"], 30);  // 50 less the 20 still working
}

// The Close button closes the whole position on the broker's side: never while
// other orders are already closing part of it.
TEST_F(Live, CloseButtonWaitsForNoOtherClose) {
  feed({event::Orders{"A1", {row("r1", "AAPL", "SELL", 30, "WORKING")}}});
  Json args = {{"positionCode", "P-AAPL"}, {"symbol", "AAPL"}};
  EXPECT_EQ(h.call("close_position", args).error,
            "Close refused for AAPL: 30 of 100 shares already closing; cancel those orders first");
  feed({event::Orders{"A1", {row("r1", "AAPL", "SELL", 30, "CANCELED")}}});
  ASSERT_TRUE(h.call("close_position", args).ok);
  EXPECT_EQ(h.call("close_position", args).error,
            "Nothing left to close for AAPL: 100 shares already closing");
  EXPECT_EQ(close(1.0).error, "Nothing left to close for AAPL: 100 shares already closing");
  EXPECT_EQ(h.broker->calls_of("close_position").size(), 1u);
}

// An order whose fate is unknown is never sent again: the page is told to look at
// the orders table, an order refresh is asked for, and the order keeps counting
// against the position until its row shows what became of it.
TEST_F(Live, UnknownOutcomeRefreshesAndIsNeverRetried) {
  h.broker->set_order_reply(Error::outcome_unknown("no answer within 10 s after sending"));
  auto before = h.broker->calls_of("request_order_history").size();
  Reply r = h.call("place_order", order_args("AAPL", "SELL", 60));
  EXPECT_EQ(r.error, "Order status unknown: check the orders table");
  EXPECT_EQ(h.broker->calls_of("place_order").size(), 1u);
  EXPECT_EQ(h.broker->calls_of("request_order_history").size(), before + 1);
  h.broker->set_order_reply(std::string("ok"));
  ASSERT_TRUE(close(1.0).ok);
  EXPECT_EQ(sent_quantities().back(), 40);
}

// A refusal is told to the page as "order-rejected"; `last` only for the newest
// order this program sent, and only when the broker's ids say it is that order.
TEST_F(Live, RejectionsAreToldOnceAndLastOnlyWhenSure) {
  // Refused at once.
  h.broker->set_order_reply(Error::rejected("Insufficient buying power"));
  EXPECT_EQ(h.call("place_order", order_args("msft", "BUY", 5)).error,
            "Rejected: Insufficient buying power");
  ASSERT_EQ(h.sink->payloads("order-rejected").size(), 1u);
  EXPECT_EQ(h.sink->payloads("order-rejected")[0], (Json{{"orderId", nullptr},
                                                         {"symbol", "MSFT"},
                                                         {"reason", "Insufficient buying power"},
                                                         {"last", true}}));
  h.sink->clear();

  // Refused later, in the order list: two orders sent, the older one refused first.
  h.broker->set_order_reply(std::string(R"({"orderId": "11"})"));
  ASSERT_TRUE(h.call("place_order", order_args("MSFT", "BUY", 5)).ok);
  h.broker->set_order_reply(std::string(R"({"orderId": "12"})"));
  ASSERT_TRUE(h.call("place_order", order_args("MSFT", "BUY", 6)).ok);
  Order old_foreign = row("f1", "NVDA", "BUY", 1, "REJECTED");  // history, not ours
  Order r11 = row("11", "MSFT", "BUY", 5, "REJECTED");
  r11.reject_reason = "Outside trading hours";
  feed({event::Orders{"A1", {old_foreign, r11, row("12", "MSFT", "BUY", 6, "WORKING")}}});
  auto told = h.sink->payloads("order-rejected");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (Json{{"orderId", "11"},
                           {"symbol", "MSFT"},
                           {"reason", "Outside trading hours"},
                           {"last", false}}));
  // The newest is refused: last. Repeated lists tell nothing again.
  Order r12 = row("12", "MSFT", "BUY", 6, "REJECTED");
  feed({event::Orders{"A1", {old_foreign, r11, r12}},
        event::OrderRejection{"12", "MSFT", "Price out of band"}});
  feed({event::Orders{"A1", {old_foreign, r11, r12}}});
  told = h.sink->payloads("order-rejected");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[1], (Json{{"orderId", "12"}, {"symbol", "MSFT"}, {"reason", ""}, {"last", true}}));
  EXPECT_EQ(
      told[2],
      (Json{
          {"orderId", "12"}, {"symbol", "MSFT"}, {"reason", "Price out of band"}, {"last", true}}));
  EXPECT_EQ(h.gs->state.get()->orders[2].reject_reason, "Price out of band");

  // A rejection naming an order id before its row exists (as TWS does).
  h.sink->clear();
  h.broker->set_order_reply(std::string("Order 77 submitted"));
  ASSERT_TRUE(h.call("place_order", order_args("XYZ", "BUY", 100)).ok);
  feed({event::OrderRejection{"77", "XYZ",
                              "No security definition has been found for the request"}});
  feed({event::Orders{"A1", {row("77", "XYZ", "BUY", 100, "REJECTED")}}});
  told = h.sink->payloads("order-rejected");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (Json{{"orderId", "77"},
                           {"symbol", "XYZ"},
                           {"reason", "No security definition has been found for the request"},
                           {"last", true}}));
}

// TWS can refuse an order on the stream before place_order has returned its id: the
// refusal, told while nobody knew it was the newest order, is then the command's
// answer, and the page never reads "sent" for an order the broker refused.
TEST_F(Live, ARefusalThatOutrunsTheReplyIsTheAnswer) {
  const std::string why = "No security definition has been found for the request";
  auto rejected = [](const std::string& id, std::optional<std::string> reason) {
    Order o = row(id, "XYZ", "BUY", 5, "REJECTED");
    o.reject_reason = std::move(reason);
    return o;
  };
  struct Case {
    const char* name;
    std::string id;
    std::vector<BrokerEvent> stream;  // what arrives while the order is on its way
    std::string error;
  };
  std::vector<Case> cases = {
      {"refusal notice, then its row",
       "91",
       {event::OrderRejection{"91", "XYZ", why},
        event::Orders{"A1", {rejected("91", std::nullopt)}}},
       "Rejected: " + why},
      {"a rejected row with its reason",
       "93",
       {event::Orders{"A1", {rejected("93", why)}}},
       "Rejected: " + why},
      {"a rejected row without a reason",
       "95",
       {event::Orders{"A1", {rejected("95", std::nullopt)}}},
       "Rejected: refused by the broker"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.broker->set_order_reply("Order " + c.id + " submitted");
    h.broker->on_place = [&](const OrderRequest&) { feed(c.stream); };
    EXPECT_EQ(h.call("place_order", order_args("XYZ", "BUY", 5)).error, c.error);
    h.broker->on_place = nullptr;
    // The refusal is this order's fate only: the next order sent is answered as usual.
    h.broker->set_order_reply("Order 1" + c.id + " submitted");
    EXPECT_TRUE(h.call("place_order", order_args("XYZ", "BUY", 5)).ok);
  }
}

// While an account switch is under way nothing is sent: the order would be sized
// and checked on one account and reach the other. Afterwards (switched or not)
// orders go again, each naming the account it was checked for.
TEST_F(Live, NothingIsSentWhileTheAccountSwitches) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  h.broker->on_switch = [&](const std::string&) {
    entered.set_value();
    gate.wait();
  };
  auto switching = std::async(std::launch::async, [&] {
    return h.call("switch_account", {{"accountId", "A1"}});
  });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  const size_t before = h.broker->calls().size();
  std::vector<std::pair<const char*, Json>> orders = {
      {"place_order", order_args("AAPL", "SELL", 10)},
      {"close_symbol_position", {{"symbol", "AAPL"}, {"fraction", 1}}},
      {"close_position", {{"positionCode", "P"}, {"symbol", "AAPL"}}},
      {"cancel_order", {{"orderChainId", "9"}}},
      {"flatten", Json::object()},
      {"reverse_position", {{"symbol", "AAPL"}}},
  };
  for (auto& [name, args] : orders)
    EXPECT_EQ(h.call(name, args).error, "Switching account…") << name;
  EXPECT_EQ(h.broker->calls().size(), before);
  release.set_value();
  ASSERT_TRUE(switching.get().ok);
  ASSERT_TRUE(h.call("place_order", order_args("AAPL", "SELL", 10)).ok);
  EXPECT_EQ(h.broker->calls_of("place_order").back().args["account_id"], "A1");
}

// A switch on a broker whose lists come on the stream: until the new account's
// positions arrive nothing can be sized on them.
TEST_F(Live, PositionsUnknownAfterASwitchRefuseOrdersUntilTheyCome) {
  auto st = h.gs->state.get();
  st->accounts.push_back(account("A2", true));
  h.gs->state.set(*st);
  ASSERT_TRUE(h.call("switch_account", {{"accountId", "A2"}}).ok);
  EXPECT_EQ(h.call("place_order", order_args("MSFT", "BUY", 1)).error,
            "Blocked: position unknown for MSFT");
  EXPECT_EQ(close(1.0).error, "Blocked: position unknown for AAPL");
  feed({event::Positions{"A2", {position("AAPL", 30)}}});
  ASSERT_TRUE(h.call("place_order", order_args("MSFT", "BUY", 1)).ok);
  ASSERT_TRUE(close(1.0).ok);
  EXPECT_EQ(sent_quantities(), (std::vector<double>{1, 30}));
  EXPECT_EQ(h.broker->calls_of("place_order").back().args["account_id"], "A2");
}

// The settings take effect at the next order: turning live trading off stops orders
// to a live account at once, and opening the settings (a keyring that may prompt)
// holds back no order.
TEST_F(Live, SettingsApplyAtOnceAndTheKeyringNeverHoldsAnOrder) {
  Config live;
  live.account.allow_live = true;
  h.gs->config.set(live);
  ASSERT_TRUE(h.call("switch_account", {{"accountId", "L1"}}).ok);
  feed({event::Positions{"L1", {}}});
  ASSERT_TRUE(h.call("place_order", order_args("MSFT", "BUY", 1)).ok);
  live.account.allow_live = false;
  h.gs->config.set(live);
  EXPECT_EQ(h.call("place_order", order_args("MSFT", "BUY", 1)).error,
            "Blocked: L1 is a live account (enable Allow Live Accounts in config)");

  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> prompt = answer.get_future().share();
  h.gs->read_credentials = [&]() -> Result<std::pair<std::string, std::string>> {
    asked.set_value();
    prompt.wait();
    return std::pair<std::string, std::string>{"trader", ""};
  };
  auto dialog = std::async(std::launch::async, [&] { return h.call("get_config"); });
  ASSERT_EQ(asked.get_future().wait_for(5s), std::future_status::ready);
  live.account.allow_live = true;
  h.gs->config.set(live);  // would wait on a lock held across the keyring
  EXPECT_TRUE(h.call("place_order", order_args("MSFT", "BUY", 1)).ok);
  answer.set_value();
  EXPECT_EQ(dialog.get().value["username"], "trader");
}

// The page hears an order's fate only from its row: working, then filled.
TEST_F(Live, AnOrdersFateIsToldFromItsRow) {
  h.broker->set_order_reply(std::string(R"({"orderId": 91})"));
  Json buy = order_args("MSFT", "BUY", 10, "LIMIT", 400.0);
  buy["ticket"] = 7;
  ASSERT_TRUE(h.call("place_order", buy).ok);
  EXPECT_TRUE(h.sink->payloads("order-fate").empty());  // taken is not filled
  Order working = row("91", "MSFT", "BUY", 10, "WORKING");
  feed({event::Orders{"A1", {working}}});
  Order filled = row("91", "MSFT", "BUY", 10, "FILLED", 10);
  filled.average_price = 399.98;
  feed({event::Orders{"A1", {filled}}});
  feed({event::Orders{"A1", {filled}}});  // nothing new: told once
  auto fates = h.sink->payloads("order-fate");
  ASSERT_EQ(fates.size(), 2u);
  EXPECT_EQ(fates[0]["status"], "WORKING");
  EXPECT_EQ(fates[0]["working"], true);
  EXPECT_EQ(fates[1], (Json{{"ticket", 7},
                            {"orderId", "91"},
                            {"symbol", "MSFT"},
                            {"side", "BUY"},
                            {"quantity", 10},
                            {"filled", 10},
                            {"averagePrice", 399.98},
                            {"status", "FILLED"},
                            {"working", false}}));
}

TEST_F(Live, AnOrdersRecordNamesWhatSentItAndHowFastTheBrokerAnswered) {
  using std::chrono::milliseconds;
  auto wall_now = [] {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  h.broker->set_order_reply(std::string(R"({"orderId": 91})"));
  Json buy = order_args("MSFT", "BUY", 10, "LIMIT", 400.0);
  buy["origin"] = "Alt+1";
  buy["pressedAt"] = wall_now() - 250;
  ASSERT_TRUE(h.call("place_order", buy).ok);
  // An order with no origin given counts as a click, with no latencies.
  h.broker->set_order_reply(std::string(R"({"orderId": 92})"));
  ASSERT_TRUE(h.call("place_order", order_args("MSFT", "SELL", 5, "LIMIT", 450.0)).ok);
  EXPECT_TRUE(h.sink->payloads("order-record").empty()) << "no row yet: nothing acknowledged";

  feed({event::Orders{
      "A1", {row("91", "MSFT", "BUY", 10, "WORKING"), row("92", "MSFT", "SELL", 5, "WORKING")}}});
  feed({event::Orders{
      "A1",
      {row("91", "MSFT", "BUY", 10, "FILLED", 10), row("92", "MSFT", "SELL", 5, "WORKING")}}});
  feed({event::Orders{"A1", {row("91", "MSFT", "BUY", 10, "FILLED", 10)}}});  // told once
  auto records = h.sink->payloads("order-record");
  ASSERT_EQ(records.size(), 3u) << Json(records).dump();
  EXPECT_EQ(records[0]["orderId"], "91");
  EXPECT_EQ(records[0]["origin"], "Alt+1");
  EXPECT_GE(records[0]["ackMs"].get<int64_t>(), 250);
  EXPECT_TRUE(records[0]["fillMs"].is_null());
  EXPECT_EQ(records[1], (Json{{"orderId", "92"},
                              {"symbol", "MSFT"},
                              {"origin", "button"},
                              {"ackMs", nullptr},
                              {"fillMs", nullptr}}));
  EXPECT_EQ(records[2]["orderId"], "91");
  EXPECT_EQ(records[2]["ackMs"], records[0]["ackMs"]);
  EXPECT_GE(records[2]["fillMs"].get<int64_t>(), records[0]["ackMs"].get<int64_t>());
}

// A broker that keeps no brackets gets the entry alone; the app places the exits as
// it fills, sized to the fill, and cancels the target once the stop has filled.
TEST_F(Live, ABracketsExitsAreHeldByTheAppWhereTheBrokerKeepsNone) {
  std::atomic<int> next_id{91};
  h.broker->answer_place = [&](const OrderRequest&) -> Result<std::string> {
    return Json{{"orderId", next_id++}}.dump();
  };
  Json buy = order_args("MSFT", "BUY", 10, "LIMIT", 400.0);
  buy["stopLoss"] = 390.0;
  buy["takeProfit"] = 420.0;
  ASSERT_TRUE(h.call("place_order", buy).ok);
  ASSERT_EQ(sent_quantities(), (std::vector<double>{10}));
  EXPECT_EQ(h.broker->calls_of("place_order")[0].args["order_type"], "LIMIT");

  feed({event::Orders{"A1", {row("91", "MSFT", "BUY", 10, "WORKING")}}});
  EXPECT_EQ(sent_quantities().size(), 1u) << "nothing filled: no exits yet";
  Order part = row("91", "MSFT", "BUY", 10, "WORKING", 4);
  feed({event::Orders{"A1", {part}}});
  auto placed = h.broker->calls_of("place_order");
  ASSERT_EQ(placed.size(), 3u);
  for (const auto& [i, type, stop, limit] : {std::tuple{1, "STOP", Json(390.0), Json(nullptr)},
                                             std::tuple{2, "LIMIT", Json(nullptr), Json(420.0)}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(placed[i].args["order_type"], type);
    EXPECT_EQ(placed[i].args["side"], "SELL");
    EXPECT_EQ(placed[i].args["quantity"], 4);
    EXPECT_EQ(placed[i].args["stop_price"], stop);
    EXPECT_EQ(placed[i].args["limit_price"], limit);
    EXPECT_EQ(placed[i].args["position_effect"], "CLOSING");
  }
  Order stop = row("92", "MSFT", "SELL", 4, "WORKING");
  Order target = row("93", "MSFT", "SELL", 4, "WORKING");
  feed({event::Orders{"A1", {part, stop, target}}});
  auto views = h.sink->payloads("linked-exits");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.back()["armed"], 1);
  EXPECT_EQ(views.back()["exits"][0]["stopId"], "92");
  EXPECT_EQ(views.back()["exits"][0]["targetId"], "93");

  stop.status = "FILLED";
  stop.filled_quantity = 4;
  feed({event::Orders{"A1", {part, stop, target}}});
  auto cancels = h.broker->calls_of("cancel_order");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].args["order_id"], "93");
  EXPECT_EQ(h.broker->calls_of("place_order").size(), 3u) << "nothing placed twice";
}

// Flatten: every working order cancelled first, then every position closed at
// market, past the daily loss limit and with no quote to price anything.
TEST_F(Live, FlattenCancelsThenClosesWhateverTheLimits) {
  Config cfg;
  cfg.risk.daily_loss_limit = 100;
  cfg.risk.max_order_notional = 1000;
  cfg.risk.max_order_shares = 10;
  h.gs->config.set(cfg);
  AccountMetrics down;
  down.day_closed_pl = -900;
  down.day_open_pl = 0;
  feed({event::AccountMetrics{"A1", down},
        event::Orders{
            "A1",
            {row("w1", "AAPL", "SELL", 30, "WORKING"), row("w2", "MSFT", "BUY", 5, "WORKING"),
             row("d1", "AAPL", "BUY", 5, "FILLED", 5)}}});
  // The broker confirms each cancel on the stream.
  h.broker->on_cancel = [&](const std::string& id) {
    std::string symbol = id == "w1" ? "AAPL" : "MSFT";
    h.send(
        event::Orders{"A1", {row(id, symbol, id == "w1" ? "SELL" : "BUY", 1, "CANCELED")}, true});
  };
  Reply r = h.call("flatten");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            "Flatten: cancelled order w1 (AAPL SELL 30); cancelled order w2 (MSFT BUY 5); closing "
            "AAPL (SELL 100); closing TSLA (BUY 50); closing IBM (SELL 101)");
  auto calls = h.broker->calls();
  calls.erase(calls.begin(), calls.end() - 5);
  EXPECT_EQ(calls[0].op, "cancel_order");
  EXPECT_EQ(calls[1].op, "cancel_order");
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(calls[i].args["order_type"], "MARKET");
    EXPECT_EQ(calls[i].args["position_effect"], "CLOSING");
    EXPECT_EQ(calls[i].args["account_id"], "A1");
  }

  // One symbol only; a cancel the broker refuses leaves its order, the close is
  // sized around it (and around the close just sent, whose row has not come), and
  // the answer says what is left.
  h.broker->on_cancel = nullptr;
  h.broker->cancel_reply = Error::rejected("cancel of order w3: already filled");
  feed({event::Orders{"A1", {row("w3", "TSLA", "BUY", 20, "WORKING")}}});
  h.broker->set_order_reply(std::string("ok"));
  Reply partial = h.call("flatten", {{"symbol", "tsla"}});
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(
      partial.error,
      "Flatten: nothing to do; left: order w3 (TSLA BUY 20): cancel failed: Rejected: cancel "
      "of order w3: already filled; Nothing left to close for TSLA: 70 shares already closing");
}

// Reverse: the close first, and the same size the other way only once it filled,
// checked like any opening order.
TEST_F(Live, ReverseOpensTheOtherWayOnlyAfterTheCloseFilled) {
  h.gs->reverse_fill_wait = 5s;
  int next = 301;
  h.broker->on_place = [&](const OrderRequest&) {
    h.broker->set_order_reply(fmt::format(R"({{"orderId": {}}})", next++));
  };
  std::vector<std::function<void()>> later;
  CommandContext ctx{h.gs, h.sink, nullptr, [&](std::function<void()> f) { later.push_back(f); }};
  Reply r = invoke_command(ctx, "reverse_position",
                           {{"symbol", "aapl"}, {"ticket", 1}, {"openTicket", 2}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(later.size(), 1u);
  ASSERT_EQ(sent_quantities(), (std::vector<double>{100}));
  auto follow = std::async(std::launch::async, later[0]);
  EXPECT_EQ(follow.wait_for(200ms), std::future_status::timeout);  // not before the fill
  EXPECT_EQ(sent_quantities().size(), 1u);
  feed({event::Orders{"A1", {row("301", "AAPL", "SELL", 100, "FILLED", 100)}}});
  follow.get();
  auto opened = h.broker->calls_of("place_order");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].args["side"], "SELL");
  EXPECT_EQ(opened[1].args["quantity"], 100);
  EXPECT_TRUE(opened[1].args["position_effect"].is_null());

  // The opening half faces every limit; refused, the page hears why.
  Config cfg;
  cfg.risk.max_position_shares = 20;
  h.gs->config.set(cfg);
  later.clear();
  feed({event::Positions{"A1", {position("MSFT", 40)}}});
  ASSERT_TRUE(invoke_command(ctx, "reverse_position", {{"symbol", "MSFT"}, {"openTicket", 9}}).ok);
  feed({event::Orders{"A1", {row("303", "MSFT", "SELL", 40, "FILLED", 40)}}});
  later[0]();
  EXPECT_EQ(
      h.sink->payloads("order-notice").back(),
      (Json{{"ticket", 9},
            {"text", "Blocked: position in MSFT would be 40 shares, over the 20-share limit"}}));
  EXPECT_EQ(h.broker->calls_of("place_order").size(), 3u);
}

// The risk limits refuse before the broker, on every path that sends an order.
// The row of an order sent can reach the state before the desk observes it; the
// order is then counted once, not once as sent and once as its row.
TEST(OrderDeskCount, ARowNotYetObservedIsNotCountedTwice) {
  OrderDesk desk;
  const auto now = OrderDesk::Clock::now();
  AppState before;
  uint64_t seq = desk.sent("AAPL", Side::Sell, 100, before, now);
  desk.answered(seq, "Order 77 submitted");
  EXPECT_EQ(desk.working(before, "AAPL", Side::Sell, now), 100);

  AppState after;
  Order row;
  row.order_id = "77";
  row.instrument = "AAPL";
  row.side = "SELL";
  row.status = "WORKING";
  row.quantity = 100;
  row.remaining_quantity = 100;
  after.orders.push_back(row);
  EXPECT_EQ(desk.working(after, "AAPL", Side::Sell, now), 100);
}

TEST(RiskGuard, RefusesBeforeTheBrokerOnEveryPath) {
  Config cfg;
  cfg.risk.max_order_shares = 1000;
  cfg.risk.max_order_notional = 50000;
  cfg.risk.max_position_shares = 1000;
  cfg.risk.daily_loss_limit = 500;
  AppState st = trading_state();
  st.prices["AAPL"] = PriceQuote{"AAPL", 199.5, 200.0, 199.8, {}, {}};
  st.prices["MSFT"] = PriceQuote{"MSFT", 400, 401, {}, {}, {}};
  st.prices["PENNY"] = PriceQuote{"PENNY", 1.99, 2.0, {}, {}, {}};
  st.positions.push_back(position("PENNY", 100));
  AccountMetrics flat;
  flat.day_closed_pl = 0;
  flat.day_open_pl = 0;
  AccountMetrics down;
  down.day_closed_pl = -412.40;
  down.day_open_pl = -100;
  AccountMetrics unknown;
  struct Case {
    const char* name;
    const char* command;
    Json args;
    AccountMetrics metrics;
    std::string error;  // empty: the order goes out
  };
  Json big_close = {{"symbol", "AAPL"}, {"fraction", 1}};
  std::vector<Case> cases = {
      {"shares", "place_order", order_args("AAPL", "BUY", 5000, "LIMIT", 1.0), flat,
       "Blocked: order of 5,000 shares exceeds the 1,000-share limit"},
      {"notional at a limit above the ask", "place_order",
       order_args("MSFT", "BUY", 125, "LIMIT", 402.0), flat,
       "Blocked: order of $50,250.00 exceeds the $50,000.00 notional limit"},
      {"notional of a resting buy at the ask", "place_order",
       order_args("MSFT", "BUY", 200, "LIMIT", 261.7), flat,
       "Blocked: order of $80,200.00 exceeds the $50,000.00 notional limit"},
      {"notional of a sell limit far under the market at the bid", "place_order",
       order_args("MSFT", "SELL", 200, "LIMIT", 0.01), flat,
       "Blocked: order of $80,000.00 exceeds the $50,000.00 notional limit"},
      {"notional of a market buy at the ask", "place_order", order_args("MSFT", "BUY", 125), flat,
       "Blocked: order of $50,125.00 exceeds the $50,000.00 notional limit"},
      {"market order without a price", "place_order", order_args("NFLX", "BUY", 1), flat,
       "Blocked: no price known for NFLX to check the $50,000.00 notional limit"},
      {"position", "place_order", order_args("PENNY", "BUY", 950, "LIMIT", 2.0), flat,
       "Blocked: position in PENNY would be 1,050 shares, over the 1,000-share limit"},
      {"daily loss", "place_order", order_args("MSFT", "BUY", 1), down,
       "Blocked: daily loss limit of $500.00 reached (day P&L -$512.40); only closing orders are "
       "accepted"},
      {"day P&L unknown", "place_order", order_args("MSFT", "BUY", 1), unknown,
       "Blocked: day P&L unknown, so the daily loss limit of $500.00 cannot be checked; only "
       "closing orders are "
       "accepted"},
      {"a reducing order past the loss limit", "place_order", order_args("AAPL", "SELL", 40), down,
       ""},
      {"a sell past flat is not reducing", "place_order", order_args("AAPL", "SELL", 140), down,
       "Blocked: daily loss limit of $500.00 reached (day P&L -$512.40); only closing orders are "
       "accepted"},
      {"a close past the loss limit", "close_symbol_position", big_close, down, ""},
      {"the Close button past the loss limit",
       "close_position",
       {{"positionCode", "P"}, {"symbol", "AAPL"}},
       down,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.gs->config.set(cfg);
    AppState s = st;
    s.metrics = c.metrics;
    h.install(s);
    Reply r = h.call(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_EQ(h.broker->calls().size(), 1u);
    } else {
      EXPECT_EQ(r.error, c.error);
      EXPECT_TRUE(h.broker->calls().empty());
    }
  }
  // The way out: an order that only reduces a held position passes every limit, even
  // one larger than any single order may be, with no quote to price it.
  Harness h;
  cfg.risk.max_order_shares = 50;
  h.gs->config.set(cfg);
  AppState s = st;
  s.metrics = down;
  s.prices.clear();
  h.install(s);
  EXPECT_TRUE(h.call("close_symbol_position", big_close).ok);
  EXPECT_EQ(h.broker->calls_of("place_order").back().args["quantity"], 100);
}

TEST(RiskGuard, FormatsFiguresAsTheTraderReadsThem) {
  EXPECT_EQ(format_shares(5000), "5,000");
  EXPECT_EQ(format_shares(1234567), "1,234,567");
  EXPECT_EQ(format_shares(0.5), "0.5");
  EXPECT_EQ(format_shares(999), "999");
  EXPECT_EQ(format_money(52340), "$52,340.00");
  EXPECT_EQ(format_money(-512.4), "-$512.40");
  EXPECT_EQ(format_money(1234.5), "$1,234.50");
  // A missing figure is unknown, never zero.
  AccountMetrics m;
  EXPECT_FALSE(day_pl(m));
  m.day_net_pl = -20;
  EXPECT_EQ(day_pl(m), -20);
  m.day_closed_pl = -5;
  EXPECT_EQ(day_pl(m), -20);  // realised alone is not the day's P&L
  m.day_open_pl = 1;
  EXPECT_EQ(day_pl(m), -4);
}

// Orders have a lane of their own: four slow look-ups do not hold one back.
TEST(Lanes, AnOrderNeverWaitsBehindLookups) {
  for (const auto& c : command_table()) {
    std::string n = c.name;
    bool order = n == "place_order" || n == "cancel_order" || n == "close_position" ||
                 n == "close_symbol_position" || n == "flatten" || n == "reverse_position" ||
                 n == "modify_order";
    EXPECT_EQ(c.lane, order                ? Lane::Orders
                      : n == "get_version" ? Lane::Inline
                                           : Lane::General)
        << n;
  }
  CommandLanes lanes(4, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lanes.post(Lane::General, [gate] { gate.wait(); }));
  std::promise<void> placed;
  ASSERT_TRUE(lanes.post(Lane::Orders, [&] { placed.set_value(); }));
  EXPECT_EQ(placed.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

// Exit joins the lanes within its bound: the running job ends, queued ones never run;
// a job stuck past the bound is reported instead of holding exit.
TEST(Lanes, StopAndJoinEndsTheRunningJobsAndDropsTheQueuedOnes) {
  CommandLanes lanes(1, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(lanes.post(Lane::General, [&, gate] {
    started.set_value();
    gate.wait();
  }));
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE(lanes.post(Lane::General, [&] { ++queued_ran; }));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(lanes.stop_and_join(50ms));  // the gate holds the running job
  release.set_value();
  EXPECT_TRUE(lanes.stop_and_join(5s));
  EXPECT_FALSE(lanes.post(Lane::Orders, [&] { ++queued_ran; }));  // after stop: refused
  EXPECT_EQ(queued_ran.load(), 0);
}

// A lane whose workers could not be started refuses its jobs, so the caller answers
// the page instead of leaving it waiting on a job nobody will run.
TEST(Lanes, ALaneWithoutWorkersRefusesItsJobs) {
  CommandLanes lanes(1, 0);
  std::promise<void> ran;
  EXPECT_FALSE(lanes.post(Lane::Orders, [] {}));
  ASSERT_TRUE(lanes.post(Lane::General, [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(lanes.stop_and_join(5s));
}

}  // namespace
}  // namespace quillon::test
