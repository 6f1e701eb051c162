// The exits the app holds for bracket entries: driven by order rows as a broker that
// signs quantities by side (a sell written as -100) reports them, with a small broker
// stand-in that carries out the actions the way a cancel-and-replace broker does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/trading/linked_exits.h"

namespace quillon {
namespace {

constexpr const char* kAccount = "1001";

Order row(const std::string& id, Side side, double quantity, double filled,
          const std::string& status = "WORKING") {
  double sign = side == Side::Sell ? -1 : 1;
  Order o;
  o.account = kAccount;
  o.order_id = id;
  o.order_chain_id = id;
  o.instrument = "AAPL";
  o.status = status;
  o.final_status = status != "WORKING";
  o.quantity = sign * quantity;
  o.filled_quantity = filled == 0 ? 0.0 : sign * filled;
  o.remaining_quantity =
      status == "WORKING" && quantity > filled ? sign * (quantity - filled) : 0.0;
  return o;
}

OrderRequest entry(Side side = Side::Buy, double quantity = 100) {
  OrderRequest e;
  e.symbol = "AAPL";
  e.side = side;
  e.type = OrderType::Limit;
  e.quantity = quantity;
  e.limit_price = 100;
  e.stop_loss = side == Side::Buy ? 95 : 105;
  e.take_profit = side == Side::Buy ? 110 : 90;
  return e;
}

// The broker's side: rows it reports and the actions it carried out. A resize cancels
// the order and places the rest anew, as DXtrade's cancel-and-replace does.
struct Broker {
  AppState st;
  std::vector<ExitAction> done;
  int next_id = 1;

  Broker() {
    st.current_account = Account{kAccount, {}, {}, {}, {}, {}};
    st.orders_status = ListStatus::Known;
  }
  Order* find(const std::string& id) {
    for (Order& o : st.orders)
      if (o.order_id == id) return &o;
    return nullptr;
  }
  Side side_of(const Order& o) const { return *o.quantity < 0 ? Side::Sell : Side::Buy; }
  void put(Order o) {
    if (Order* held = find(*o.order_id))
      *held = std::move(o);
    else
      st.orders.push_back(std::move(o));
  }
  void fill(const std::string& id, double filled) {
    Order& o = *find(id);
    double quantity = std::fabs(*o.quantity);
    put(row(id, side_of(o), quantity, filled, filled >= quantity ? "COMPLETED" : "WORKING"));
  }
  void end(const std::string& id, const std::string& status) {
    Order& o = *find(id);
    put(row(id, side_of(o), std::fabs(*o.quantity), std::fabs(*o.filled_quantity), status));
  }
  double working(Side side, OrderType type) {
    double n = 0;
    for (const Order& o : st.orders)
      if (o.status == "WORKING" && side_of(o) == side && types_.count(*o.order_id) &&
          types_[*o.order_id] == type)
        n += std::fabs(*o.remaining_quantity);
    return n;
  }
  // Carries out every action and its follow-ups; answers the actions in order.
  std::vector<ExitAction> run(LinkedExits& exits, std::vector<ExitAction> todo) {
    std::vector<ExitAction> all;
    while (!todo.empty()) {
      ExitAction a = todo.front();
      todo.erase(todo.begin());
      all.push_back(a);
      done.push_back(a);
      std::vector<ExitAction> next = carry_out(exits, a);
      todo.insert(todo.end(), next.begin(), next.end());
    }
    return all;
  }
  std::vector<ExitAction> observe(LinkedExits& exits) { return run(exits, exits.observe(st)); }

 private:
  std::vector<ExitAction> carry_out(LinkedExits& exits, const ExitAction& a) {
    switch (a.kind) {
      case ExitAction::Kind::Place: {
        std::string id = "X" + std::to_string(next_id++);
        types_[id] = a.order.type;
        put(row(id, a.order.side, a.order.quantity, 0));
        return exits.placed(a.id, id);
      }
      case ExitAction::Kind::Cancel:
        end(a.order_id, "CANCELED");
        return exits.placed(a.id, "");
      case ExitAction::Kind::Resize: {
        Order old = *find(a.order_id);
        double filled = std::fabs(*old.filled_quantity);
        end(a.order_id, "CANCELED");
        std::string id = "X" + std::to_string(next_id++);
        types_[id] = types_[a.order_id];
        put(row(id, side_of(old), *a.change.quantity - filled, 0));
        return exits.placed(a.id, id);
      }
    }
    return {};
  }
  std::map<std::string, OrderType> types_;
};

struct Linked : ::testing::Test {
  LinkedExits exits;
  Broker broker;
  void enter(Side side = Side::Buy, double quantity = 100) {
    ASSERT_TRUE(exits.link(kAccount, "E1", entry(side, quantity)));
    broker.put(row("E1", side, quantity, 0));
  }
  Json view(size_t i = 0) { return exits.page_view()["exits"][i]; }
};

TEST_F(Linked, EachEntryFillAddsAStopAndATargetForTheSharesItFilled) {
  for (Side side : {Side::Buy, Side::Sell}) {
    SCOPED_TRACE(side_text(side));
    exits = LinkedExits();
    broker = Broker();
    enter(side);
    EXPECT_TRUE(broker.observe(exits).empty());
    EXPECT_EQ(view()["state"], "waiting");

    broker.fill("E1", 40);
    auto first = broker.observe(exits);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].order.type, OrderType::Stop) << "the stop goes out first";
    EXPECT_EQ(first[0].order.stop_price, entry(side).stop_loss);
    EXPECT_EQ(first[1].order.type, OrderType::Limit);
    EXPECT_EQ(first[1].order.limit_price, entry(side).take_profit);
    for (const ExitAction& a : first) {
      EXPECT_EQ(a.order.quantity, 40);
      EXPECT_EQ(a.order.side, opposite(side));
      EXPECT_EQ(a.order.position_effect, PositionEffect::Closing);
      EXPECT_EQ(a.order.origin.source, "bracket");
      EXPECT_TRUE(checked_order(a.order));
    }
    EXPECT_EQ(view()["state"], "armed");
    EXPECT_EQ(exits.armed(), 1);

    // The next fill adds exits for its own shares; the first ones stay as they are.
    broker.fill("E1", 100);
    auto more = broker.observe(exits);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].kind, ExitAction::Kind::Place);
    EXPECT_EQ(more[0].order.quantity, 60);
    EXPECT_EQ(broker.working(opposite(side), OrderType::Stop), 100);
    EXPECT_EQ(broker.working(opposite(side), OrderType::Limit), 100);
    EXPECT_TRUE(broker.observe(exits).empty());
  }
}

// One exit filling takes its shares off the other; whatever happens the stop never
// covers fewer shares than are held.
TEST_F(Linked, AnExitFillTakesItsSharesOffTheOther) {
  struct Case {
    const char* name;
    bool stop_fills;
    double filled;
    double stops_left, targets_left;
    const char* state;
  };
  const Case cases[] = {
      {"stop fills all: the target is cancelled", true, 100, 0, 0, "done"},
      {"target fills all: the stop is cancelled", false, 100, 0, 0, "done"},
      {"stop fills part: the target shrinks", true, 30, 70, 70, "armed"},
      {"target fills part: a smaller stop first", false, 30, 70, 70, "armed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits = LinkedExits();
    broker = Broker();
    enter();
    broker.fill("E1", 100);
    auto placed = broker.observe(exits);
    ASSERT_EQ(placed.size(), 2u);
    std::string stop = "X1", target = "X2";
    broker.fill(c.stop_fills ? stop : target, c.filled);
    size_t before = broker.st.orders.size();
    auto actions = broker.observe(exits);
    ASSERT_FALSE(actions.empty());
    if (!c.stop_fills && c.filled < 100) {
      // The smaller stop works before the larger one is cancelled.
      ASSERT_EQ(actions.size(), 2u);
      EXPECT_EQ(actions[0].kind, ExitAction::Kind::Place);
      EXPECT_EQ(actions[0].order.quantity, 70);
      EXPECT_EQ(actions[1].kind, ExitAction::Kind::Cancel);
      EXPECT_EQ(actions[1].order_id, stop);
      EXPECT_EQ(broker.st.orders.size(), before + 1);
    }
    EXPECT_EQ(broker.working(Side::Sell, OrderType::Stop), c.stops_left);
    EXPECT_EQ(broker.working(Side::Sell, OrderType::Limit), c.targets_left);
    EXPECT_TRUE(broker.observe(exits).empty());
    EXPECT_EQ(view()["state"], c.state);
  }
}

TEST_F(Linked, AnEntryEndingUnfilledIsDoneAndOnePartlyFilledKeepsItsExits) {
  enter();
  broker.end("E1", "CANCELED");
  EXPECT_TRUE(broker.observe(exits).empty());
  EXPECT_EQ(view()["state"], "done");
  EXPECT_EQ(exits.armed(), 0);

  LinkedExits other;
  Broker b;
  ASSERT_TRUE(other.link(kAccount, "E2", entry()));
  b.put(row("E2", Side::Buy, 100, 0));
  b.fill("E2", 25);
  b.end("E2", "CANCELED");
  ASSERT_EQ(b.observe(other).size(), 2u);
  EXPECT_EQ(b.working(Side::Sell, OrderType::Stop), 25);
  EXPECT_EQ(other.page_view()["exits"][0]["state"], "armed");
  // The stop takes the 25 shares: the target goes and the pair is done.
  b.fill("X1", 25);
  ASSERT_EQ(b.observe(other).size(), 1u);
  EXPECT_EQ(other.page_view()["exits"][0]["state"], "armed") << "until the target's row ends";
  EXPECT_TRUE(b.observe(other).empty());
  EXPECT_EQ(other.page_view()["exits"][0]["state"], "done");
}

// A leg that ends without the app asking, or an action that fails, breaks the pair;
// the text says which leg, and nothing is sent for it again.
TEST_F(Linked, ALegGoneRejectedOrFailedBreaksThePair) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> happen;
    const char* text;
  };
  const Case cases[] = {
      {"stop rejected",
       [](Broker& b) {
         Order o = row("X1", Side::Sell, 100, 0, "REJECTED");
         o.reject_reason = "Stop price too close";
         b.put(o);
       },
       "the stop-loss X1 was rejected: Stop price too close"},
      {"target cancelled elsewhere", [](Broker& b) { b.end("X2", "CANCELED"); },
       "the take-profit X2 was cancelled outside the app"},
      {"stop gone from the orders",
       [](Broker& b) {
         b.st.orders.erase(b.st.orders.begin() + 1);  // X1
       },
       "the stop-loss X1 is gone from the orders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exits = LinkedExits();
    broker = Broker();
    enter();
    broker.fill("E1", 100);
    ASSERT_EQ(broker.observe(exits).size(), 2u);
    EXPECT_TRUE(broker.observe(exits).empty());  // the exits' rows have been seen
    c.happen(broker);
    EXPECT_TRUE(broker.observe(exits).empty());
    EXPECT_EQ(view()["state"], "broken");
    EXPECT_EQ(view()["text"], c.text);
    EXPECT_EQ(exits.armed(), 0);
    broker.fill("X2", 50);
    EXPECT_TRUE(exits.observe(broker.st).empty()) << "a broken pair is left alone";
  }
}

TEST_F(Linked, NothingIsPlacedTwice) {
  enter();
  broker.fill("E1", 100);
  auto first = exits.observe(broker.st);
  ASSERT_EQ(first.size(), 2u);
  // Until the outcomes come, the same state asks for nothing more.
  EXPECT_TRUE(exits.observe(broker.st).empty());
  EXPECT_TRUE(exits.observe(broker.st).empty());
  // The stop's outcome is unknown: never sent again; the pair says so.
  EXPECT_TRUE(exits.failed(first[0].id, "Order status unknown: check the orders table").empty());
  EXPECT_TRUE(exits.placed(first[1].id, "X9").empty());
  EXPECT_TRUE(exits.observe(broker.st).empty());
  EXPECT_EQ(view()["state"], "broken");
  EXPECT_EQ(view()["text"],
            "the stop-loss could not be placed: Order status unknown: check the orders table");
  // An outcome told twice changes nothing.
  EXPECT_TRUE(exits.placed(first[0].id, "X8").empty());
  EXPECT_EQ(view()["stopId"], nullptr);
}

TEST_F(Linked, PageViewNamesTheWorkingLegs) {
  enter();
  broker.fill("E1", 100);
  broker.observe(exits);
  EXPECT_EQ(exits.page_view(),
            Json::parse(R"({"armed":1,"exits":[{"entryId":"E1","symbol":"AAPL","stopId":"X1",)"
                        R"("targetId":"X2","state":"armed",)"
                        R"("text":"100 of 100 shares held under the exits"}]})"));
}

// What the journal kept brings the pairs back at the next start: exits still working
// are followed again, gone ones break their pair, and an action whose outcome never
// came is never guessed.
TEST_F(Linked, ARestartRelinksFromTheJournal) {
  enter();
  broker.fill("E1", 60);
  broker.observe(exits);
  ASSERT_TRUE(exits.link(kAccount, "E2", entry()));
  broker.put(row("E2", Side::Buy, 100, 0));
  broker.fill("E2", 10);
  auto unanswered = exits.observe(broker.st);  // E2's exits: sent, no outcome yet
  ASSERT_EQ(unanswered.size(), 2u);
  Json journal = Json::parse(exits.to_json().dump());

  // Rows come only after the connect: nothing is judged until they are known.
  Broker after = broker;
  AppState connecting = after.st;
  connecting.orders.clear();
  connecting.orders_status = ListStatus::Unknown;
  auto relinked = LinkedExits::from_json(journal);
  ASSERT_TRUE(relinked) << relinked.error().display();
  EXPECT_TRUE(relinked->observe(connecting).empty());

  // While away, the rest of E1 filled and its target took 20 shares.
  after.fill("E1", 100);
  after.fill("X2", 20);
  auto actions = after.observe(*relinked);
  EXPECT_EQ(after.working(Side::Sell, OrderType::Stop), 80);
  EXPECT_EQ(after.working(Side::Sell, OrderType::Limit), 80);
  Json view = relinked->page_view();
  EXPECT_EQ(view["armed"], 1);
  EXPECT_EQ(view["exits"][0]["state"], "armed");
  EXPECT_EQ(view["exits"][1]["state"], "broken");
  EXPECT_EQ(view["exits"][1]["text"],
            "a stop-loss was being sent when the app stopped; check the orders table");

  // A stop gone while away breaks its pair.
  auto again = LinkedExits::from_json(journal);
  ASSERT_TRUE(again);
  Broker gone = broker;
  gone.st.orders.erase(gone.st.orders.begin() + 1);  // X1
  gone.observe(*again);
  EXPECT_EQ(again->page_view()["exits"][0]["text"], "the stop-loss X1 is gone from the orders");

  for (const char* bad : {R"({"version":2,"pairs":[]})", R"({"version":1,"pairs":{}})",
                          R"({"version":1,"pairs":[{"account":"1001"}]})"})
    EXPECT_FALSE(LinkedExits::from_json(Json::parse(bad))) << bad;
}

TEST_F(Linked, OnlyEntriesWithExitsAreLinkedAndOnlyOnce) {
  OrderRequest plain = entry();
  plain.stop_loss.reset();
  plain.take_profit.reset();
  EXPECT_FALSE(exits.link(kAccount, "E0", plain));
  EXPECT_TRUE(exits.link(kAccount, "E1", entry()));
  EXPECT_FALSE(exits.link(kAccount, "E1", entry()));
  // A stop-loss alone: only stops are placed.
  OrderRequest stop_only = entry();
  stop_only.take_profit.reset();
  ASSERT_TRUE(exits.link(kAccount, "E2", stop_only));
  broker.put(row("E2", Side::Buy, 100, 100, "COMPLETED"));
  auto actions = broker.observe(exits);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].order.type, OrderType::Stop);
  // Pairs of another account wait while it is not the one traded.
  broker.st.current_account->id = "2002";
  broker.put(row("E1", Side::Buy, 100, 100, "COMPLETED"));
  EXPECT_TRUE(broker.observe(exits).empty());
}

}  // namespace
}  // namespace quillon
