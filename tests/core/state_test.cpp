/*
 * Checks AppState, which holds the app's view of broker data. Events go in through apply, whose
 * result says whether anything visible changed. Lists for an account that is not yet current are
 * buffered and handed over once it becomes current. Order, position and metrics state follows
 * account switches, and quotes, books and prints are merged or bounded. take_feed turns pending
 * changes into either a whole "state-update" or a "state-delta" numbered by seq. delivered_state
 * gives a state already past its first snapshot, so the feed tests see deltas.
 */
#include <gtest/gtest.h>

#include "core/broker.h"
#include "core/state.h"

namespace quillon {
namespace {

// Only the id and the paper flag are set; the flag defaults to a paper account.
Account account(const std::string& id, std::optional<bool> paper = true) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

// Sets only the order code, symbol and status; order_id stays empty unless a test sets it.
Order order(const std::string& code, const std::string& symbol, const std::string& status) {
  Order o;
  o.order_code = code;
  o.instrument = symbol;
  o.status = status;
  return o;
}

AccountMetrics metrics(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// Builds an Accounts event. Each id becomes a paper account, and a current account is set only
// when one is given.
BrokerEvent accounts(std::optional<std::string> current, std::vector<std::string> ids) {
  event::Accounts e;
  if (current) e.current_account = account(*current);
  for (auto& id : ids) e.available_accounts.push_back(account(id));
  return e;
}

// Compares the exact dump, so adding, renaming or reordering a snapshot field breaks this test.
// Both list statuses start as "unknown", and the position and order lists are empty.
TEST(AppState, FreshSnapshot) {
  AppState s;
  EXPECT_EQ(s.snapshot().dump(),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
            R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected",)"
            R"("short_locate_requests":[],"depth":{},"prints":{},"stale":false,)"
            R"("positions_status":"unknown","orders_status":"unknown","feeds_down":{},)"
            R"("notes":{"quote":{},"order":{},"tape":{},"depth":{}}})");
}

// feeds_down is keyed by feed name. A down "broker" feed makes both broker_link_down and
// quotes_not_live return its text. Notes are kept per subject, keyed by order id or symbol.
TEST(AppState, FeedsDownAndNoticesAreKeptUntilWithdrawn) {
  AppState s;
  s.apply(event::FeedStatus{"broker", false, "TWS lost its connection to the broker"});
  s.apply(event::FeedStatus{"hist:ushmds", false, "chart data down"});
  s.apply(event::Note{event::Note::Subject::Order, "7", "held while securities are located"});
  s.apply(event::Note{event::Note::Subject::Quote, "AAPL", "no quote line (limit reached)"});
  auto j = s.snapshot();
  EXPECT_EQ(j["feeds_down"]["broker"], "TWS lost its connection to the broker");
  EXPECT_EQ(j["notes"]["order"]["7"], "held while securities are located");
  EXPECT_EQ(j["notes"]["quote"]["AAPL"], "no quote line (limit reached)");
  EXPECT_EQ(s.broker_link_down().value_or(""), "TWS lost its connection to the broker");
  EXPECT_EQ(s.quotes_not_live().value_or(""), "TWS lost its connection to the broker");

  // A feed reported up, or a note with empty text, removes its entry. The chart feed stays down,
  // so one feed is left.
  s.apply(event::FeedStatus{"broker", true, ""});
  s.apply(event::Note{event::Note::Subject::Quote, "AAPL", ""});
  j = s.snapshot();
  EXPECT_EQ(j["feeds_down"].size(), 1u);
  EXPECT_TRUE(j["notes"]["quote"].empty());
  EXPECT_FALSE(s.broker_link_down());
  // Only the chart feed is still down, and a chart feed does not count against quotes.
  EXPECT_FALSE(s.quotes_not_live()) << "a chart farm does not feed quotes";
}

// With no current account, lists for "B" are held in pending_orders and pending_positions; apply
// returns false because nothing shown changed.
TEST(AppState, ListsForAnAccountArrivingBeforeItIsCurrentAreBuffered) {
  AppState s;
  s.instruments.push_back(Instrument{.id = "9", .symbol = "MSFT"});
  EXPECT_FALSE(s.apply(event::Orders{"B", {order("O1", "AAPL", "WORKING")}}));
  Position p;
  // The position names only instrument id "9"; its symbol is filled in from the known instruments
  // when the pending list is released.
  p.position_key = PositionKey{"9", "P9"};
  EXPECT_FALSE(s.apply(event::Positions{"B", {p}}));
  EXPECT_TRUE(s.orders.empty());

  // Making B current releases both pending lists into the state and empties the buffers.
  EXPECT_TRUE(s.apply(accounts("B", {"A", "B"})));
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].order_code, "O1");
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0].symbol, "MSFT");  // filled from the known instruments
  EXPECT_TRUE(s.pending_orders.empty());
  EXPECT_TRUE(s.pending_positions.empty());

  // Lists for other accounts are dropped once an account is current.
  EXPECT_FALSE(s.apply(event::Orders{"A", {}}));
  EXPECT_EQ(s.orders.size(), 1u);
  // Once an account is current, a list with an empty account id is dropped as well.
  EXPECT_FALSE(s.apply(event::Orders{"", {}}));
  // A whole list for the current account replaces everything, even when it is empty.
  EXPECT_TRUE(s.apply(event::Orders{"B", {}}));
  EXPECT_TRUE(s.orders.empty());
}

// Unknown is not empty: the lists are known once the broker gives them for the
// current account, unknown again after a switch, and kept (stale) when a fetch fails.
TEST(AppState, ListsAreUnknownUntilTheBrokerGivesThem) {
  AppState s;
  s.apply(accounts("A", {"A", "B"}));
  EXPECT_FALSE(s.positions_known());
  // The arguments mark positions and orders stale. Neither is known yet, so both stay Unknown.
  s.mark_lists_stale(true, true);  // nothing known: nothing to call stale
  EXPECT_EQ(s.positions_status, ListStatus::Unknown);
  // The third field marks the event as changed rows only. A partial update leaves the list
  // Unknown, because a row or two does not prove what the whole list is.
  s.apply(event::Orders{"A", {order("1", "AAPL", "WORKING")}, true});
  EXPECT_EQ(s.orders_status, ListStatus::Unknown);  // one row is not the list
  s.apply(event::Positions{"B", {}});
  EXPECT_FALSE(s.positions_known());  // another account's
  // An empty list for the current account counts as known: known to be flat.
  s.apply(event::Positions{"A", {}});
  s.apply(event::Orders{"A", {}});
  EXPECT_EQ(s.positions_status, ListStatus::Known);  // known flat
  EXPECT_EQ(s.orders_status, ListStatus::Known);

  // Only the positions are marked stale. Stale still counts as known, since the last list stands;
  // a new list returns the status to Known.
  s.mark_lists_stale(true, false);
  EXPECT_EQ(s.positions_status, ListStatus::Stale);
  EXPECT_TRUE(s.positions_known());  // the last known still stands
  EXPECT_EQ(s.snapshot()["positions_status"], "stale");
  s.apply(event::Positions{"A", {}});
  EXPECT_EQ(s.positions_status, ListStatus::Known);

  // Switching to another account makes both lists Unknown again.
  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.positions_status, ListStatus::Unknown);
  EXPECT_EQ(s.orders_status, ListStatus::Unknown);
  // Switching to the account already current resets nothing: after B's positions arrive, the third
  // switch leaves them Known.
  s.apply(event::AccountSwitched{"B"});  // the same account again: nothing lost
  s.apply(event::Positions{"B", {}});
  s.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(s.positions_status, ListStatus::Known);
}

// A stream that reports one order at a time (TWS) must never make the state forget
// the others: a snapshot taken after several such updates holds every order, at its
// newest, before and after the account is known.
TEST(AppState, OrdersReportedOneAtATimeAreMergedNotReplaced) {
  // Builds a changed-only Orders event for B with an order_id and no order code, so rows can be
  // merged only by order_id.
  auto one = [](const std::string& id, const std::string& symbol, const std::string& status) {
    Order o = order("", symbol, status);
    o.order_code.reset();
    o.order_id = id;
    return event::Orders{"B", {o}, /*changed_only=*/true};
  };
  auto rows = [](const AppState& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& o : s.orders) out.emplace_back(*o.order_id, *o.status);
    return out;
  };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  AppState s;
  // Before B is current, these partial updates are buffered and apply reports nothing visible.
  EXPECT_FALSE(s.apply(one("101", "AAPL", "PENDING")));
  EXPECT_FALSE(s.apply(one("102", "MSFT", "PENDING")));
  // Both buffered rows come out when B becomes current, in the order they arrived.
  EXPECT_TRUE(s.apply(accounts("B", {"B"})));
  EXPECT_EQ(rows(s), (Rows{{"101", "PENDING"}, {"102", "PENDING"}}));

  // Row 101 is updated in place and 103 is appended; rows keep the order in which they first
  // appeared.
  EXPECT_TRUE(s.apply(one("101", "AAPL", "WORKING")));
  EXPECT_TRUE(s.apply(one("103", "TSLA", "REJECTED")));
  EXPECT_EQ(rows(s), (Rows{{"101", "WORKING"}, {"102", "PENDING"}, {"103", "REJECTED"}}));
  EXPECT_EQ(s.snapshot()["orders"].size(), 3u);

  // A whole list (a refresh) still replaces.
  EXPECT_TRUE(s.apply(event::Orders{"B", {s.orders[1]}}));
  EXPECT_EQ(rows(s), (Rows{{"102", "PENDING"}}));
}

TEST(AppState, MetricsAreCachedPerAccountAndFollowSwitches) {
  AppState s;
  // No current account: an empty id matches but is not cached.
  EXPECT_TRUE(s.apply(event::AccountMetrics{"", metrics(1)}));
  EXPECT_EQ(s.metrics->equity, 1.0);
  EXPECT_TRUE(s.metrics_by_account.empty());

  s.apply(accounts("A", {"A", "B"}));
  // Making A current clears the shown metrics, because the cache holds nothing for A.
  EXPECT_FALSE(s.metrics);  // account changed, nothing cached for A
  // Metrics for B are cached but not shown while A is current, so apply returns false.
  EXPECT_FALSE(s.apply(event::AccountMetrics{"B", metrics(200)}));
  EXPECT_FALSE(s.metrics);
  EXPECT_TRUE(s.apply(event::AccountMetrics{"A", metrics(100)}));
  EXPECT_EQ(s.metrics->equity, 100.0);

  s.orders.push_back(order("O", "X", "WORKING"));
  // The switch clears A's orders and shows B's cached equity 200 at once. metrics_from_cache stays
  // true until B's own metrics arrive.
  EXPECT_TRUE(s.apply(event::AccountSwitched{"B"}));
  EXPECT_EQ(s.current_account->id, "B");
  EXPECT_EQ(s.metrics->equity, 200.0);  // shown at once from the cache
  EXPECT_TRUE(s.metrics_from_cache);    // but not yet the broker's word on B
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.apply(event::AccountMetrics{"B", metrics(210)}));
  EXPECT_FALSE(s.metrics_from_cache);

  // Switching to the current account keeps the lists but reloads metrics.
  s.orders.push_back(order("O", "X", "WORKING"));
  // The shown metrics are overwritten with 5. Switching to B again keeps the orders but reloads
  // 210 from the cache.
  s.metrics = metrics(5);
  EXPECT_TRUE(s.apply(event::AccountSwitched{"B"}));
  EXPECT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.metrics->equity, 210.0);

  // An id not among the accounts is refused, and the current account stays B.
  EXPECT_FALSE(s.apply(event::AccountSwitched{"nope"}));
  EXPECT_EQ(s.current_account->id, "B");
}

// Fields missing from a quote keep their earlier values: the second update sets only last, and the
// bid, ask and timestamp 10 of the first survive.
TEST(AppState, PriceUpdatesMergePartialQuotes) {
  AppState s;
  EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.0, 2.0, std::nullopt, 10, 100}}));
  EXPECT_TRUE(
      s.apply(event::PriceUpdate{PriceQuote{"AAPL", std::nullopt, std::nullopt, 1.5, {}, {}}}));
  const auto& q = s.prices.at("AAPL");
  EXPECT_EQ(q.bid, 1.0);
  EXPECT_EQ(q.ask, 2.0);
  EXPECT_EQ(q.last, 1.5);
  EXPECT_EQ(q.timestamp, 10);
  EXPECT_EQ(s.snapshot()["prices"]["AAPL"]["symbol"], "AAPL");

  // Sizes and the delayed mark merge like the prices.
  PriceQuote sized{"AAPL", {}, {}, {}, {}, {}, 300, 400, 5, true};
  EXPECT_TRUE(s.apply(event::PriceUpdate{sized}));
  EXPECT_TRUE(s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.1, {}, {}, {}, {}}}));
  // q refers to the stored quote, which now holds the new bid 1.1 next to the sizes and flag kept
  // from the previous update.
  EXPECT_EQ(q.bid, 1.1);
  EXPECT_EQ(q.bid_size, 300);
  EXPECT_EQ(q.ask_size, 400);
  EXPECT_EQ(q.last_size, 5);
  EXPECT_EQ(q.delayed, true);
}

TEST(AppState, InstrumentsAndLocatesAreKeyed) {
  AppState s;
  // Instruments are keyed by symbol. The second list's AAPL, id 3, replaces id 1, and the two
  // symbol-less instruments share one key, so id 4 replaces id 2.
  s.apply(event::Instruments{{Instrument{.id = "1", .symbol = "AAPL"}, Instrument{.id = "2"}}});
  EXPECT_TRUE(s.apply(
      event::Instruments{{Instrument{.id = "3", .symbol = "AAPL"}, Instrument{.id = "4"}}}));
  ASSERT_EQ(s.instruments.size(), 2u);
  EXPECT_EQ(s.instruments[0].id, "3");
  EXPECT_EQ(s.instruments[1].id, "4");  // absent symbols count as one value
  EXPECT_TRUE(s.apply(event::Instruments{}));

  // Locate requests are keyed by their id "L1", so the Quoted update replaces the Pending one
  // instead of adding a second entry.
  ShortLocateRequest r{"L1", "GME", 100, "D", ShortLocateStatus::Pending, std::nullopt, "t"};
  EXPECT_TRUE(s.apply(event::ShortLocateUpdate{r}));
  r.status = ShortLocateStatus::Quoted;
  EXPECT_TRUE(s.apply(event::ShortLocateUpdate{r}));
  ASSERT_EQ(s.short_locate_requests.size(), 1u);
  EXPECT_EQ(s.short_locate_requests[0].status, ShortLocateStatus::Quoted);
}

// A rejection is matched by order code first, then by order_id. Failing both, it falls back to the
// symbol, where only rows already REJECTED qualify: symbol X marks C2 and not the WORKING C1.
TEST(AppState, OrderRejectionMatching) {
  struct Case {
    const char* name;
    event::OrderRejection rejection;
    std::vector<bool> marked;  // per order below
  } cases[] = {
      {"by code", {"C1", "", "r"}, {true, false, false, false}},
      {"by order id", {"ID4", "", "r"}, {false, false, false, true}},
      {"by symbol needs REJECTED", {"", "X", "r"}, {false, true, false, false}},
      {"unknown code falls back to symbol", {"nope", "X", "r"}, {false, true, false, false}},
      {"nothing", {"", "", "r"}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    AppState s;
    s.orders = {order("C1", "X", "WORKING"), order("C2", "X", "REJECTED"),
                order("C3", "Y", "REJECTED"), order("C4", "Z", "WORKING")};
    // Only the fourth order gets an order_id, which the "by order id" case matches.
    s.orders[3].order_id = "ID4";
    bool any = false;
    // apply should return true exactly when some order was marked.
    for (bool m : c.marked) any = any || m;
    EXPECT_EQ(s.apply(c.rejection), any) << c.name;
    for (size_t i = 0; i < s.orders.size(); ++i) {
      EXPECT_EQ(s.orders[i].reject_reason.has_value(), c.marked[i]) << c.name << " order " << i;
    }
  }
}

// A reason outlives the order lists that follow it, and one that arrives before its
// order's row is given to that row when it comes.
TEST(AppState, RejectReasonsSurviveFreshOrderLists) {
  // A reason matched by code C1 is kept on that row when a fresh full list arrives with the same
  // row; the new C2 row gets none.
  AppState s;
  s.apply(accounts("A1", {"A1"}));
  Order rejected = order("C1", "X", "REJECTED");
  rejected.order_id = "1";
  ASSERT_TRUE(s.apply(event::Orders{"A1", {rejected}}));
  ASSERT_TRUE(s.apply(event::OrderRejection{"C1", "X", "Insufficient buying power"}));
  ASSERT_TRUE(s.apply(event::Orders{"A1", {rejected, order("C2", "Y", "WORKING")}}));
  EXPECT_EQ(s.orders[0].reject_reason, "Insufficient buying power");
  EXPECT_FALSE(s.orders[1].reject_reason);

  // TWS names the order id in its error before the order's row exists.
  EXPECT_FALSE(s.apply(event::OrderRejection{"77", "", "No security definition has been found"}));
  Order late = order("", "ZZZZ", "REJECTED");
  late.order_code.reset();
  late.order_id = "77";
  // When a row with order_id 77 arrives, the stored reason is attached to it and removed from the
  // unmatched store.
  ASSERT_TRUE(s.apply(event::Orders{"A1", {late}}));
  EXPECT_EQ(s.orders[0].reject_reason, "No security definition has been found");
  EXPECT_TRUE(s.unmatched_rejections.empty());
  // The store keeps only the newest few unmatched rejections.
  for (int i = 0; i < 200; ++i) s.apply(event::OrderRejection{"x" + std::to_string(i), "", "r"});
  EXPECT_LE(s.unmatched_rejections.size(), 64u);
  EXPECT_EQ(s.unmatched_rejections.back().order_code, "x199");
}

TEST(AppState, SettingsRoutesAndDestinationsAreNotVisible) {
  AppState s;
  EXPECT_FALSE(s.has_user_route());
  s.apply(accounts("A1", {"A1"}));
  // Only a default-route setting for the current account's STOCK counts as a user route; the
  // FUTURE one does not. Settings never report a visible change.
  EXPECT_FALSE(s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 FUTURE", "X"}}}));
  EXPECT_FALSE(s.has_user_route());
  s.apply(event::UserSettings{{{"DEFAULT_ORDER_ROUTE_A1 STOCK", "X"}}});
  EXPECT_TRUE(s.has_user_route());
  // Default routes and locate destinations are stored, but apply returns false because they are
  // not part of the shown state.
  EXPECT_FALSE(s.apply(event::DefaultRoutes{{{"STOCK", {{"route", "R"}}}}}));
  EXPECT_FALSE(s.apply(event::ShortLocateDestinations{{"D1"}}));
  EXPECT_EQ(s.short_locate_destinations, std::vector<std::string>{"D1"});
  EXPECT_FALSE(s.apply(event::Heartbeat{}));
  // An empty Trade or DepthUpdate names no watched symbol, so nothing changes.
  EXPECT_FALSE(s.apply(event::Trade{}));
  EXPECT_FALSE(s.apply(event::DepthUpdate{}));
}

PriceQuote quote(const std::string& sym, double bid, double ask) {
  return PriceQuote{sym, bid, ask, {}, {}, {}};
}

// Each level lists a single venue that holds the whole size.
event::DepthLevel level(double price, int64_t size, std::string venue = "NSDQ") {
  return event::DepthLevel{price, size, {{std::move(venue), size}}};
}

// Every print uses the same venue; the size defaults to 100.
event::Trade trade(const std::string& sym, int64_t t, double price, double size = 100) {
  return event::Trade{sym, t, price, size, "ARCA"};
}

// The keys of a delta besides its seq.
std::vector<std::string> delta_keys(const Json& d) {
  std::vector<std::string> out;
  for (auto it = d.begin(); it != d.end(); ++it)
    if (it.key() != "seq") out.push_back(it.key());
  return out;
}

// A state with an account, past its first snapshot: what changes next is a delta.
AppState delivered_state() {
  // The accounts and both lists make the state known, and taking the feed once clears the pending
  // whole-state message, so later changes are deltas.
  AppState s;
  s.apply(accounts("A", {"A"}));
  s.apply(event::Positions{"A", {}});
  s.apply(event::Orders{"A", {}});
  s.take_feed();
  return s;
}

TEST(AppStateFeed, NothingChangedNothingToSend) {
  AppState s;
  // A fresh state has nothing to send, and neither heartbeats nor user settings add anything.
  EXPECT_FALSE(s.take_feed());
  s.apply(event::Heartbeat{});
  s.apply(event::UserSettings{{{"k", "v"}}});
  EXPECT_FALSE(s.take_feed());
}

TEST(AppStateFeed, DeltaCarriesOnlyWhatChangedWithTheNewestValues) {
  AppState s = delivered_state();
  // Prices written straight into the map bypass apply and are not marked as changed, so the delta
  // later carries only the two symbols updated through apply, not all 42.
  for (int i = 0; i < 40; ++i)
    s.prices["S" + std::to_string(i)] = quote("S" + std::to_string(i), i, i + 1);
  uint64_t before = s.seq;
  s.apply(event::PriceUpdate{quote("AAPL", 1.0, 2.0)});
  s.apply(event::PriceUpdate{quote("MSFT", 3.0, 4.0)});
  // AAPL is updated twice. The delta carries the merged newest quote: bid 1.5 from the second
  // update and ask 2.0 from the first.
  s.apply(event::PriceUpdate{PriceQuote{"AAPL", 1.5, {}, {}, {}, {}}});
  s.apply(event::AccountMetrics{"A", metrics(5000)});

  auto m = s.take_feed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->event, "state-delta");
  const Json& d = m->payload;
  // Taking a delta advances seq, and the delta carries the state's current seq.
  EXPECT_GT(d["seq"].get<uint64_t>(), before);
  EXPECT_EQ(d["seq"], s.seq);
  EXPECT_EQ(delta_keys(d), (std::vector<std::string>{"metrics", "prices"}));
  // Only the changed symbols, each the full merged quote.
  EXPECT_EQ(d["prices"].size(), 2u);
  EXPECT_EQ(d["prices"]["AAPL"]["bid"], 1.5);
  EXPECT_EQ(d["prices"]["AAPL"]["ask"], 2.0);
  EXPECT_EQ(d["metrics"]["equity"], 5000);

  // Taken means sent: nothing is pending until the next change.
  EXPECT_FALSE(s.take_feed());
  s.apply(event::PriceUpdate{quote("MSFT", 3.1, 4.0)});
  auto next = s.take_feed();
  ASSERT_TRUE(next);
  // Each later delta has a higher seq and only the symbols changed since the previous take.
  EXPECT_GT(next->payload["seq"], d["seq"]);
  EXPECT_EQ(next->payload["prices"].size(), 1u);
}

// Each case makes one change to a delivered state and lists the delta keys it must produce; an
// empty list means take_feed returns nothing at all.
TEST(AppStateFeed, EachKindOfChangeLandsUnderItsKey) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
    std::vector<std::string> keys;
  };
  ShortLocateRequest loc{"L1", "GME", 100, "D", ShortLocateStatus::Pending, std::nullopt, "t"};
  std::vector<Case> cases = {
      {"positions",
       [](AppState& s) {
         s.apply(event::Positions{"A", {Position{}}});
       },
       {"positions"}},
      {"instrument",
       [](AppState& s) { s.apply(event::Instruments{{Instrument{.id = "1", .symbol = "X"}}}); },
       {"instruments"}},
      {"locate",
       [&](AppState& s) { s.apply(event::ShortLocateUpdate{loc}); },
       {"short_locate_requests"}},
      {"stale", [](AppState& s) { s.set_stale(true); }, {"stale"}},
      {"a failed fetch of the positions",
       [](AppState& s) { s.mark_lists_stale(true, false); },
       {"positions_status", "orders_status"}},
      {"same account again",
       [](AppState& s) {
         // Receiving the current account again republishes the account fields as a delta rather
         // than the whole state.
         s.apply(accounts("A", {"A", "B"}));
       },
       {"current_account", "accounts"}},
      {"a feed going down",
       [](AppState& s) {
         s.apply(event::FeedStatus{"broker", false, "lost"});
       },
       {"feeds_down"}},
      {"a feed that was live reported live",
       [](AppState& s) { s.apply(event::FeedStatus{"md:x"}); },
       {}},
      {"a notice on an order",
       [](AppState& s) {
         s.apply(event::Note{event::Note::Subject::Order, "7", "held"});
       },
       {"notes"}},
      {"withdrawing a notice never given",
       [](AppState& s) {
         s.apply(event::Note{event::Note::Subject::Quote, "X", ""});
       },
       {}},
      {"metrics of another account",
       [](AppState& s) {
         // Metrics for an account that is not current are cached only, so there is no delta.
         s.apply(event::AccountMetrics{"B", metrics(1)});
       },
       {}},
      {"orders of another account",
       [](AppState& s) {
         // Orders for another account are dropped once an account is current, so nothing is sent.
         s.apply(event::Orders{"B", {order("x", "X", "NEW")}});
       },
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s = delivered_state();
    c.change(s);
    auto m = s.take_feed();
    if (c.keys.empty()) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->event, "state-delta");
    EXPECT_EQ(delta_keys(m->payload), c.keys);
  }
}

TEST(AppStateFeed, OrdersGoOutInOrderEachRowOnceAtItsNewest) {
  AppState s = delivered_state();
  auto row = [](const std::string& id, const std::string& status) {
    Order o = order(id, "AAPL", status);
    o.order_id = id;
    return o;
  };
  // Row 2 changes twice before the take and row 3 also gets a rejection by its code. The delta
  // lists each row once, in first-seen order, at its newest: 2 is FILLED and 3 carries the reason.
  s.apply(event::Orders{"A", {row("1", "WORKING"), row("2", "WORKING")}});
  s.apply(event::Orders{"A", {row("2", "FILLED"), row("3", "WORKING")}});
  s.apply(event::OrderRejection{"3", "AAPL", "no shares"});
  auto m = s.take_feed();
  ASSERT_TRUE(m);
  const Json& orders = m->payload["orders"];
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0]["orderId"], "1");
  EXPECT_EQ(orders[1]["orderId"], "2");
  EXPECT_EQ(orders[1]["status"], "FILLED");
  EXPECT_EQ(orders[2]["orderId"], "3");
  EXPECT_EQ(orders[2]["rejectReason"], "no shares");
}

TEST(AppStateFeed, AccountChangeOrAskingSendsTheWholeState) {
  AppState s = delivered_state();
  s.apply(event::PriceUpdate{quote("AAPL", 1, 2)});
  // A change of account sends the whole state, and the earlier price change is folded into it, so
  // nothing is left pending afterwards.
  s.apply(accounts("B", {"A", "B"}));  // positions and orders of A are gone
  auto m = s.take_feed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->event, "state-update");
  EXPECT_EQ(m->payload["seq"], s.seq);
  EXPECT_EQ(m->payload["state"]["current_account"]["id"], "B");
  EXPECT_EQ(m->payload["state"]["prices"]["AAPL"]["bid"], 1);
  EXPECT_FALSE(s.take_feed());

  uint64_t before = s.seq;
  // Asking for a snapshot forces the next take to be a whole state-update with a new seq.
  s.want_snapshot();
  m = s.take_feed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->event, "state-update");
  EXPECT_GT(m->payload["seq"].get<uint64_t>(), before);

  // A new session's state goes out whole, numbered after the old one's.
  AppState next;
  // continue_feed numbers the new state after the old one's seq, so a reader sees seq keep rising
  // across sessions; its first take is a whole update.
  next.continue_feed(s);
  EXPECT_GT(next.seq, s.seq);
  m = next.take_feed();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->event, "state-update");
}

TEST(AppStateFeed, BooksAreKeptBestFirstForWatchedSymbolsOnly) {
  AppState s = delivered_state();
  // Depth for a symbol not added through watch_depth (symbols to add, symbols to remove) is
  // ignored.
  EXPECT_FALSE(s.apply(event::DepthUpdate{"AAPL", {level(10, 1)}, {}}));  // not watched
  s.watch_depth({"AAPL"}, {});
  event::DepthUpdate book{"AAPL",
                          {level(9.9, 100), level(10.0, 200, "ARCA"), level(9.8, 50)},
                          {level(10.2, 10), level(10.1, 20)}};
  // Bids are sorted best first by price, so 9.9, 10.0, 9.8 comes out as 10.0, 9.9, 9.8. The asks
  // are kept lowest first.
  EXPECT_TRUE(s.apply(book));
  // Each update replaces the whole book, so the delta shows the second update's asks: 10.1 with
  // size 30.
  EXPECT_TRUE(s.apply(event::DepthUpdate{"AAPL", book.bids, {level(10.1, 30), level(10.2, 10)}}));

  auto m = s.take_feed();
  ASSERT_TRUE(m);
  const Json& d = m->payload["depth"]["AAPL"];
  EXPECT_EQ(
      d["bids"][0],
      (Json{{"price", 10.0}, {"size", 200}, {"venues", {{{"venue", "ARCA"}, {"size", 200}}}}}));
  EXPECT_EQ(d["bids"][1]["price"], 9.9);
  EXPECT_EQ(d["bids"][2]["price"], 9.8);
  EXPECT_EQ(d["asks"][0]["size"], 30);  // the newest book only
  EXPECT_EQ(d["asks"][1]["price"], 10.2);
  EXPECT_EQ(s.snapshot()["depth"]["AAPL"], d);

  // No longer watched: the book goes, and a late update for it is ignored.
  s.watch_depth({}, {"AAPL"});
  EXPECT_FALSE(s.apply(book));
  EXPECT_EQ(s.snapshot()["depth"], Json::object());
}

TEST(AppStateFeed, PrintsCarryTheQuoteAndTheRingStaysBounded) {
  AppState s = delivered_state();
  s.watch_prints({"AAPL"}, {});
  // Each print records the quote at its time. This one arrives before any quote, so its bid is
  // null in the snapshot.
  EXPECT_TRUE(s.apply(trade("AAPL", 1, 10.0)));  // no quote yet
  s.apply(event::PriceUpdate{quote("AAPL", 10.0, 10.1)});
  // Taking the feed clears the pending prints, so the next delta holds only the two prints after
  // it, oldest first.
  s.take_feed();
  EXPECT_TRUE(s.apply(trade("AAPL", 2, 10.1, 300)));
  EXPECT_TRUE(s.apply(trade("AAPL", 3, 10.05)));
  EXPECT_FALSE(s.apply(trade("MSFT", 4, 1.0)));  // not watched

  auto m = s.take_feed();
  ASSERT_TRUE(m);
  const Json& p = m->payload["prints"]["AAPL"];
  ASSERT_EQ(p.size(), 2u);  // new since the last delivery, oldest first
  EXPECT_EQ(p[0], (Json{{"time", 2},
                        {"price", 10.1},
                        {"size", 300},
                        {"venue", "ARCA"},
                        {"bid", 10.0},
                        {"ask", 10.1}}));
  EXPECT_EQ(p[1]["time"], 3);
  auto all = s.snapshot()["prints"]["AAPL"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["bid"], nullptr);

  // A trading day of prints keeps the latest ones only; a delivery after a burst
  // larger than the ring sends the ring.
  for (int i = 0; i < 2000; ++i) s.apply(trade("AAPL", 100 + i, 10.0));
  // The ring keeps only kPrintsKept prints. The last of the 2000 has time 100 + 1999 = 2099.
  EXPECT_EQ(s.prints["AAPL"].size(), AppState::kPrintsKept);
  EXPECT_EQ(s.prints["AAPL"].back().time_ms, 2099);
  m = s.take_feed();
  ASSERT_TRUE(m);
  // The burst is larger than the ring, so the delta sends the whole ring, not every print since
  // the last take.
  EXPECT_EQ(m->payload["prints"]["AAPL"].size(), AppState::kPrintsKept);
  EXPECT_EQ(m->payload["prints"]["AAPL"].back()["time"], 2099);

  // Unwatching removes the symbol's prints entirely.
  s.watch_prints({}, {"AAPL"});
  EXPECT_FALSE(s.prints.count("AAPL"));
}

TEST(AppState, IsCurrentAccount) {
  AppState s;
  // With no current account, every id counts as current, including the empty one; once A is
  // current, only "A" does.
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_TRUE(s.is_current_account("X"));
  s.apply(accounts("A", {"A"}));
  EXPECT_FALSE(s.is_current_account(""));
  EXPECT_FALSE(s.is_current_account("B"));
  EXPECT_TRUE(s.is_current_account("A"));
}

TEST(BrokerEventDebug, VariantNameAndNamedFields) {
  // A variant with no fields prints as its bare name. Named fields print in braces, strings quoted
  // and escaped. A variant wrapping a struct prints it in parentheses, with each optional field as
  // None or Some and doubles keeping ".0".
  EXPECT_EQ(debug_text(event::Heartbeat{}), "Heartbeat");
  EXPECT_EQ(debug_text(event::AccountSwitched{"A\"1"}),
            R"(AccountSwitched { account_id: "A\"1" })");
  EXPECT_EQ(
      debug_text(event::PriceUpdate{PriceQuote{"X", 1.0, {}, {}, {}, {}}}),
      R"(PriceUpdate(PriceQuote { symbol: "X", bid: Some(1.0), ask: None, last: None, )"
      R"(timestamp: None, volume: None, bid_size: None, ask_size: None, last_size: None, delayed: None }))");
}

}  // namespace
}  // namespace quillon
