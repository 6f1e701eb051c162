// The simulator's own protocol behaviour, seen through our TWS API client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/ibkr/tws/client.h"
#include "core/ibkr/tws/connection.h"
#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"
#include "support/test_support.h"
#include "tools/tws-sim/control.h"
#include "tools/tws-sim/tws_sim.h"

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;
namespace tws = ibkr::tws;
using tws::format_double;

std::string num(double v) {
  return format_double(v);
}

tws::ClientOptions fast() {
  tws::ClientOptions o;
  o.connect_timeout = 2000ms;
  o.request_timeout = 2000ms;
  return o;
}

TEST(TwsSim, ClientIdsInUseAreRefusedLikeTws) {
  TwsSim sim;
  auto first = tws::Client::connect(sim.address(), 5, fast());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->server_version(), kTwsSimServerVersion);
  auto second = tws::Client::connect(sim.address(), 5, fast());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("client id 5 is already in use (TWS error 326"),
            std::string::npos)
      << second.error().text();
  // The first session is unaffected; once it is gone the id is free again.
  auto accounts = (*first)->managed_accounts();
  ASSERT_TRUE(accounts.ok());
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "U7654321", "DU2345678"}));
  first->reset();
  ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
  EXPECT_TRUE(tws::Client::connect(sim.address(), 5, fast()).ok());
}

// A client id whose connection ended is free again at once, unless TWS has not yet
// noticed the socket went: then it stays in use for the hold.
TEST(TwsSim, AClientIdIsFreedWhenItsConnectionEndsUnlessHeld) {
  TwsSim sim;
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
    auto first = tws::Client::connect(sim.address(), 5, fast());
    ASSERT_TRUE(first.ok()) << first.error().text();
    sim.set_client_id_hold(held ? 10min : 0ms);
    sim.drop_client(5);
    ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
    auto again = tws::Client::connect(sim.address(), 5, fast());
    EXPECT_EQ(again.ok(), !held);
    if (!again.ok()) {
      EXPECT_TRUE(tws::refuses_client_id(again.error())) << again.error().text();
    }
  }
  // Ending the hold frees the id.
  sim.set_client_id_hold(0ms);
  EXPECT_TRUE(tws::Client::connect(sim.address(), 5, fast()).ok());
}

TEST(TwsSim, HandshakeNegotiatesOrRefusesTheVersion) {
  TwsSim sim;
  struct Case {
    int lo, hi;
    bool answered;
  } cases[] = {
      {100, 176, true}, {100, 193, true}, {176, 176, true}, {100, 150, false}, {177, 190, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("v{}..{}", c.lo, c.hi));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(sim.port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    std::string hs = tws::handshake_bytes(c.lo, c.hi);
    ASSERT_EQ(::send(fd, hs.data(), hs.size(), 0), static_cast<ssize_t>(hs.size()));
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (c.answered) {
      ASSERT_GT(n, 4);
      auto fields = tws::split_fields(std::string_view(buf + 4, static_cast<size_t>(n - 4)));
      ASSERT_TRUE(fields.ok());
      ASSERT_FALSE(fields->empty());
      EXPECT_EQ((*fields)[0], "176");
    } else {
      EXPECT_EQ(n, 0);
    }
    ::close(fd);
  }
}

TEST(TwsSim, MarketOrdersFillAndMoveThePosition) {
  TwsSim sim;
  auto client = tws::Client::connect(sim.address(), 1, fast());
  ASSERT_TRUE(client.ok());
  auto& c = **client;
  auto updates = c.order_updates();
  ASSERT_TRUE(updates.ok());
  EXPECT_FALSE(c.order_updates().ok());  // one stream per client
  int32_t id = c.next_order_id();
  EXPECT_EQ(c.next_order_id(), id + 1);  // consecutive ids
  tws::OrderTicket t{"SELL", 50, "MKT", std::nullopt, std::nullopt, "DAY", "DU1234567"};
  ASSERT_TRUE(c.place_order(id, tws::stock_contract("AAPL"), t).ok());
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    tws::OrderUpdate update;
    if (updates->next_for(100ms, update) != tws::Wait::Item) continue;
    if (auto* o = std::get_if<tws::OpenOrder>(&update)) {
      EXPECT_EQ(o->order_id, id);
      EXPECT_EQ(o->contract.symbol, "AAPL");
      EXPECT_EQ(o->action, "SELL");
      EXPECT_EQ(o->total_quantity, 50.0);
      EXPECT_EQ(o->limit_price, 0.0);
      EXPECT_FALSE(o->aux_price);
      seen.push_back("open:" + o->status);
    } else if (auto* s = std::get_if<tws::OrderStatus>(&update)) {
      seen.push_back("status:" + s->status);
      if (s->status == "Filled") {
        EXPECT_EQ(s->avg_fill_price, 190.25);
      }
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"open:Submitted", "status:Submitted", "status:Filled",
                                            "open:Filled"}));
  auto positions = c.positions();
  ASSERT_TRUE(positions.ok());
  for (const auto& p : *positions)
    if (p.account == "DU1234567" && p.contract.symbol == "AAPL") {
      EXPECT_EQ(p.position, 50.0);
    }

  // Closing the client ends the update stream.
  c.close();
  EXPECT_TRUE(updates->ended());
  EXPECT_FALSE(c.positions().ok());
}

// A stop rests as an open order carrying its stop price; once the price crosses it the
// client that placed it (and no other) gets the fill as status then open order.
TEST(TwsSim, StopsFillWhenThePriceCrossesAndTellTheirOwner) {
  TwsSim sim;
  auto owner = tws::Client::connect(sim.address(), 1, fast());
  auto other = tws::Client::connect(sim.address(), 2, fast());
  ASSERT_TRUE(owner.ok() && other.ok());
  auto updates = (*owner)->order_updates();
  auto others = (*other)->order_updates();
  ASSERT_TRUE(updates.ok() && others.ok());
  auto next = [](auto& stream, std::vector<std::string>& seen, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
      tws::OrderUpdate u;
      if (stream->next_for(50ms, u) != tws::Wait::Item) continue;
      if (auto* o = std::get_if<tws::OpenOrder>(&u))
        seen.push_back(fmt::format("open:{}:{}:{}", o->status, o->order_type,
                                   o->aux_price ? num(*o->aux_price) : "-"));
      else if (auto* st = std::get_if<tws::OrderStatus>(&u))
        seen.push_back(fmt::format("status:{}:{}", st->status, num(st->avg_fill_price)));
    }
  };
  int32_t id = (*owner)->next_order_id();
  tws::OrderTicket t{"SELL", 5, "STP", std::nullopt, 180.0, "DAY", "DU1234567"};
  ASSERT_TRUE((*owner)->place_order(id, tws::stock_contract("AAPL"), t).ok());
  std::vector<std::string> seen;
  next(updates, seen, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"open:Submitted:STP:180", "status:Submitted:0"}));

  EXPECT_FALSE(sim.set_price("NOPE", 1.0));
  EXPECT_FALSE(sim.set_price("AAPL", 0.0));
  ASSERT_TRUE(sim.set_price("AAPL", 185.0));  // above the stop: nothing happens
  ASSERT_TRUE(sim.set_price("AAPL", 179.5));
  next(updates, seen, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"open:Submitted:STP:180", "status:Submitted:0",
                                            "status:Filled:179.5", "open:Filled:STP:180"}));
  std::vector<std::string> elsewhere;
  next(others, elsewhere, 1);
  EXPECT_TRUE(elsewhere.empty()) << fmt::format("{}", fmt::join(elsewhere, ", "));
  auto positions = (*owner)->positions();
  ASSERT_TRUE(positions.ok());
  for (const auto& p : *positions)
    if (p.account == "DU1234567" && p.contract.symbol == "AAPL") {
      EXPECT_EQ(p.position, 95.0);
    }
}

// A limit order the quote already reaches fills at once at the quote (a buy at the
// ask, a sell at the bid), as an exchange gives the better price; one away from the
// market rests.
TEST(TwsSim, MarketableLimitOrdersFillAtTheQuote) {
  TwsSim sim;
  auto client = tws::Client::connect(sim.address(), 1, fast());
  ASSERT_TRUE(client.ok());
  auto updates = (*client)->order_updates();
  ASSERT_TRUE(updates.ok());
  ASSERT_TRUE(sim.set_price("TSLA", 250.00));  // bid 249.99, ask 250.01
  struct Case {
    std::string name, action;
    double limit;
    std::optional<double> fill;  // at once; none: rests
  } cases[] = {
      {"buy through the ask", "BUY", 250.50, 250.01},
      {"buy at the ask", "BUY", 250.01, 250.01},
      {"sell through the bid", "SELL", 249.00, 249.99},
      {"buy under the ask rests", "BUY", 250.00, std::nullopt},
      {"sell over the bid rests", "SELL", 250.00, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int32_t id = (*client)->next_order_id();
    tws::OrderTicket t{k.action, 1, "LMT", k.limit, std::nullopt, "DAY", "DU1234567"};
    ASSERT_TRUE((*client)->place_order(id, tws::stock_contract("TSLA"), t).ok());
    std::optional<SimOrder> o;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((!(o = sim.order(id)) || (k.fill && o->status != "Filled")) &&
           std::chrono::steady_clock::now() < deadline) {
      tws::OrderUpdate u;
      (void)updates->next_for(20ms, u);
    }
    ASSERT_TRUE(o);
    if (k.fill) {
      EXPECT_EQ(o->status, "Filled");
      EXPECT_NEAR(o->avg_fill_price, *k.fill, 1e-9);
    } else {
      EXPECT_EQ(o->status, "Submitted");
    }
  }
}

// Each step sends the quote before the print made against it, and the prints fall at
// the bid, the last price and the ask in turn, so a client can check the quote it
// stamps on a print.
TEST(TwsSim, PrintsFollowTheQuoteTheyHit) {
  TwsSim::Options o;
  o.quote_interval = 10ms;
  TwsSim sim(o);
  auto client = tws::Client::connect(sim.address(), 1, fast());
  ASSERT_TRUE(client.ok());
  auto feed = (*client)->market_data(1000);
  const auto aapl = tws::stock_contract("AAPL");
  // The print line first: the order of the lines must not decide the order of a step.
  auto prints = feed.open(tws::LineKind::Trades, aapl);
  auto quotes = feed.open(tws::LineKind::Quotes, aapl);
  ASSERT_TRUE(quotes.ok() && prints.ok());
  std::optional<double> bid, ask;
  std::set<std::string> where;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int seen = 0;
  while (seen < 12 && std::chrono::steady_clock::now() < deadline) {
    tws::Message m;
    if (feed.next_for(50ms, m) != tws::Wait::Item) continue;
    if (auto* t = std::get_if<tws::TickPrice>(&m)) {
      if (t->tick_type == 1) bid = t->price;
      if (t->tick_type == 2) ask = t->price;
    } else if (auto* p = std::get_if<tws::TradePrint>(&m); p && bid && ask) {
      ++seen;
      SCOPED_TRACE(fmt::format("print {} against {}/{}", p->price, *bid, *ask));
      EXPECT_NEAR(*ask - *bid, 0.02, 1e-9);
      if (std::abs(p->price - *bid) < 1e-9)
        where.insert("bid");
      else if (std::abs(p->price - *ask) < 1e-9)
        where.insert("ask");
      else if (std::abs(p->price - (*bid + 0.01)) < 1e-9)
        where.insert("between");
      else
        ADD_FAILURE() << "a print away from the quote just sent";
    }
  }
  EXPECT_EQ(seen, 12);
  EXPECT_EQ(where, (std::set<std::string>{"ask", "between", "bid"}));
}

// A cancel ends a line only when it names the line's kind, as at TWS: a client that
// cancels a book as a quote line leaves it streaming.
TEST(TwsSim, ACancelOfAnotherKindLeavesTheLineOpen) {
  TwsSim sim;
  auto client = tws::Client::connect(sim.address(), 1, fast());
  ASSERT_TRUE(client.ok());
  auto feed = (*client)->market_data(1000);
  const tws::LineKind kinds[] = {tws::LineKind::Quotes, tws::LineKind::Depth,
                                 tws::LineKind::Trades};
  const SimLine sim_kinds[] = {SimLine::Quotes, SimLine::Depth, SimLine::Trades};
  for (int opened = 0; opened < 3; ++opened) {
    for (int cancelled = 0; cancelled < 3; ++cancelled) {
      SCOPED_TRACE(fmt::format("line kind {} cancelled as kind {}", opened, cancelled));
      auto req = feed.open(kinds[opened], tws::stock_contract("MSFT"));
      ASSERT_TRUE(req.ok());
      auto open_lines = [&] { return sim.lines(sim_kinds[opened]); };
      auto wait_for = [&](const std::vector<std::string>& want) {
        return test::eventually([&] { return open_lines() == want; }, 2s);
      };
      ASSERT_TRUE(wait_for({"MSFT"}));
      feed.cancel(kinds[cancelled], *req);
      if (opened == cancelled) {
        EXPECT_TRUE(wait_for({}));
      } else {
        // A request sent after the cancel has been read once it is answered.
        ASSERT_TRUE((*client)->managed_accounts().ok());
        EXPECT_EQ(open_lines(), std::vector<std::string>{"MSFT"});
        feed.cancel(kinds[opened], *req);
        EXPECT_TRUE(wait_for({}));
      }
    }
  }
}

// The ids of the orders one open-orders request (REQ_OPEN_ORDERS: the asking
// client's own; REQ_ALL_OPEN_ORDERS: everyone's) answers, asked on a bare
// connection since our client never sends the first.
std::set<int32_t> open_orders(tws::Connection& c, int msg_id) {
  auto q = c.router().open_slot(tws::Router::Slot::OpenOrders);
  tws::FieldWriter w;
  w.integer(msg_id).integer(1);
  std::set<int32_t> ids;
  if (c.send(w).ok()) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    tws::Message m;
    while (q->pop_until(deadline, m) == tws::Wait::Item &&
           !std::holds_alternative<tws::OpenOrderEnd>(m))
      if (auto* o = std::get_if<tws::OpenOrder>(&m)) ids.insert(o->order_id);
  }
  c.router().close_slot(tws::Router::Slot::OpenOrders, q.get());
  return ids;
}

// What an order-update queue holds now, as text.
std::vector<std::string> drained(tws::AnswerQueue& q) {
  std::vector<std::string> out;
  tws::Message m;
  while (q.try_pop(m) == tws::Wait::Item) {
    if (auto* n = std::get_if<tws::Notice>(&m))
      out.push_back(fmt::format("error {} {}: {}", n->id, n->code, n->message));
    else if (auto* st = std::get_if<tws::OrderStatus>(&m))
      out.push_back(
          fmt::format("status {} {} filled {}", st->order_id, st->status, st->filled.value_or(-1)));
    else if (auto* o = std::get_if<tws::OpenOrder>(&m))
      out.push_back(fmt::format("open {} {}", o->order_id, o->status));
    else if (auto* e = std::get_if<tws::ExecutionReport>(&m))
      out.push_back(fmt::format("fill {} {}", e->order_id, e->shares));
  }
  return out;
}

// As at TWS an order belongs to the client id that placed it: its updates go to that
// client alone; another client's cancel finds no such order and its use of the id is
// a duplicate; "my open orders" lists one's own only (client id 0's: those entered in
// TWS), while all open orders are everyone's.
TEST(TwsSim, OrdersBelongToTheClientIdThatPlacedThem) {
  TwsSim sim;
  auto owner = tws::Client::connect(sim.address(), 1, fast());
  auto other = tws::Connection::open(sim.address(), 2, fast());
  auto tws_itself = tws::Connection::open(sim.address(), 0, fast());
  ASSERT_TRUE(owner.ok() && other.ok() && tws_itself.ok());
  auto owner_updates = (*owner)->order_updates();
  ASSERT_TRUE(owner_updates.ok());
  const int32_t id = (*owner)->next_order_id();
  const auto aapl = tws::stock_contract("AAPL");
  const tws::OrderTicket ticket{"BUY", 2, "LMT", 185.0, std::nullopt, "DAY", "DU1234567"};
  ASSERT_TRUE((*owner)->place_order(id, aapl, ticket).ok());
  ASSERT_TRUE(test::eventually([&] { return sim.order(id).has_value(); }));

  const std::set<int32_t> fixtures{101, 102, 103, 104};  // entered in TWS
  EXPECT_EQ(open_orders(**other, tws::out::REQ_OPEN_ORDERS), std::set<int32_t>{});
  EXPECT_EQ(open_orders(**tws_itself, tws::out::REQ_OPEN_ORDERS), fixtures);
  auto everyone = fixtures;
  everyone.insert(id);
  EXPECT_EQ(open_orders(**other, tws::out::REQ_ALL_OPEN_ORDERS), everyone);

  // Another client can neither cancel the order nor replace it under its id. (Its
  // updates are opened only now: they carry the answers to open-orders requests too.)
  auto other_updates = (*other)->router().open_order_updates();
  ASSERT_TRUE(other_updates.ok());
  tws::OrderTicket bigger = ticket;
  bigger.total_quantity = 9;
  const int v = kTwsSimServerVersion;
  ASSERT_TRUE((*other)->send(tws::encode_cancel_order(v, id)).ok());
  ASSERT_TRUE((*other)->send(tws::encode_place_order(v, id, aapl, bigger)).ok());
  // A fill goes to the owner only. Anything sent to the other client before the
  // answer to its request is read by then.
  ASSERT_TRUE(sim.fill(id, 1, 185.0));
  (void)open_orders(**other, tws::out::REQ_OPEN_ORDERS);
  EXPECT_EQ(drained(**other_updates),
            (std::vector<std::string>{
                fmt::format("error {} 10147: OrderId {} that needs to be cancelled is not found.",
                            id, id),
                fmt::format("error {} 103: Duplicate order id", id)}));
  EXPECT_EQ(sim.order(id)->quantity, 2.0);
  std::vector<std::string> seen;
  ASSERT_TRUE(test::eventually([&] {
    tws::OrderUpdate u;
    while (owner_updates->next_for(10ms, u) == tws::Wait::Item) {
      if (auto* st = std::get_if<tws::OrderStatus>(&u))
        seen.push_back(fmt::format("status {} filled {}", st->status, st->filled.value_or(-1)));
      else if (auto* e = std::get_if<tws::ExecutionReport>(&u))
        seen.push_back(fmt::format("fill {}", e->shares));
    }
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"status Submitted filled 0",
                                            "status Submitted filled 1", "fill 1"}));

  // The owner's cancel goes through; its order is then done and its id spent.
  auto cancelled = (*owner)->cancel_order(id);
  ASSERT_TRUE(cancelled.ok());
  tws::CancelAnswer answer;
  ASSERT_EQ(cancelled->next_for(2s, answer), tws::Wait::Item);
  ASSERT_TRUE(std::holds_alternative<tws::OrderStatus>(answer));
  EXPECT_EQ(std::get<tws::OrderStatus>(answer).status, "Cancelled");
  ASSERT_TRUE((*owner)->place_order(id, aapl, ticket).ok());
  ASSERT_TRUE(test::eventually([&] {
    tws::OrderUpdate u;
    return owner_updates->next_for(10ms, u) == tws::Wait::Item &&
           std::holds_alternative<tws::Notice>(u) && std::get<tws::Notice>(u).code == 103;
  }));
  EXPECT_EQ(sim.order(id)->status, "Cancelled");
}

// A bracket, trailing stops and a change as our encoder writes them: the simulator
// reads every field where TWS does (the independent client is read from the same
// places, crosscheck.js) and works the orders as TWS would.
TEST(TwsSim, BracketsTrailingStopsAndChangesAsTwsWorksThem) {
  TwsSim sim;
  auto client = tws::Client::connect(sim.address(), 3, fast());
  ASSERT_TRUE(client.ok());
  auto& c = **client;
  const auto tsla = tws::stock_contract("TSLA");
  const int32_t parent = c.next_order_id(), stop = c.next_order_id(), target = c.next_order_id();
  tws::OrderTicket entry{"BUY", 10, "LMT", 240.0, std::nullopt, "DAY", "DU1234567"};
  entry.transmit = false;
  tws::OrderTicket stop_loss{"SELL", 10, "STP", std::nullopt, 230.0, "DAY", "DU1234567"};
  stop_loss.parent_id = parent;
  stop_loss.oca_group = "g1";
  stop_loss.oca_type = 3;
  stop_loss.transmit = false;
  tws::OrderTicket take_profit{"SELL", 10, "LMT", 260.0, std::nullopt, "DAY", "DU1234567"};
  take_profit.parent_id = parent;
  take_profit.oca_group = "g1";
  take_profit.oca_type = 3;
  ASSERT_TRUE(c.place_order(parent, tsla, entry).ok());
  ASSERT_TRUE(c.place_order(stop, tsla, stop_loss).ok());
  ASSERT_TRUE(test::eventually([&] { return sim.order(stop).has_value(); }));
  // Held back: neither listed nor working.
  EXPECT_TRUE(sim.order(parent)->held);
  EXPECT_FALSE(sim.fill(parent, 1, 240));
  ASSERT_TRUE(c.place_order(target, tsla, take_profit).ok());
  ASSERT_TRUE(test::eventually([&] { return !sim.order(parent)->held; }));
  EXPECT_EQ(sim.order(parent)->status, "Submitted");
  for (int32_t id : {stop, target}) {
    auto o = sim.order(id);
    EXPECT_EQ(o->status, "PreSubmitted");
    EXPECT_EQ(o->parent_id, parent);
    EXPECT_EQ(o->oca_group, "g1");
    EXPECT_EQ(o->oca_type, 3);
    EXPECT_FALSE(o->held);
  }
  // The parent fills whole by a control line: its exits work; the target filling
  // whole cancels the stop.
  EXPECT_EQ(control_line(sim, fmt::format("fill {} 10 240", parent)), "OK");
  EXPECT_EQ(sim.order(stop)->status, "Submitted");
  EXPECT_EQ(control_line(sim, fmt::format("fill {} 10 260", target)), "OK");
  EXPECT_EQ(sim.order(stop)->status, "Cancelled");
  EXPECT_EQ(control_line(sim, fmt::format("fill {} 1 260", target)),
            "ERR no such working order, or a bad size or price");

  // Trailing stops keep their terms as sent.
  ASSERT_TRUE(sim.set_price("TSLA", 250));
  const int32_t trail = c.next_order_id();
  tws::OrderTicket trailing;
  trailing.action = "SELL";
  trailing.total_quantity = 1;
  trailing.order_type = "TRAIL LIMIT";
  trailing.tif = "GTC";
  trailing.account = "DU1234567";
  trailing.trailing_percent = 2;
  trailing.limit_price_offset = 0.25;
  trailing.trail_stop_price = 240.0;
  ASSERT_TRUE(c.place_order(trail, tsla, trailing).ok());
  // The trigger given (240) rises at once to 2% under the last price (250).
  ASSERT_TRUE(test::eventually(
      [&] { return sim.order(trail) && sim.order(trail)->trail_stop_price == 245.0; }));
  auto t = sim.order(trail);
  EXPECT_EQ(t->order_type, "TRAIL LIMIT");
  EXPECT_EQ(t->aux_price, std::nullopt);
  EXPECT_EQ(t->trailing_percent, 2.0);
  EXPECT_EQ(t->limit_price_offset, 0.25);
  // 2% under 260 is 254.8: the trigger rises to it.
  ASSERT_TRUE(sim.set_price("TSLA", 260));
  EXPECT_EQ(sim.order(trail)->trail_stop_price, 254.8);
  EXPECT_NE(control_line(sim, "orders").find("\"trail_stop_price\":254.8"), std::string::npos);

  // A change under the same id keeps what was filled; a different order type is no
  // change of this order.
  tws::OrderTicket wider = trailing;
  wider.trailing_percent = 3;
  wider.trail_stop_price.reset();
  ASSERT_TRUE(c.place_order(trail, tsla, wider).ok());
  ASSERT_TRUE(test::eventually([&] { return sim.order(trail)->trailing_percent == 3.0; }));
  EXPECT_EQ(sim.order(trail)->trail_stop_price, 254.8);

  EXPECT_EQ(control_line(sim, "drop-on-held on"), "OK");
  EXPECT_EQ(control_line(sim, "drop-on-held maybe"), "ERR usage: drop-on-held on|off");
  EXPECT_EQ(control_line(sim, "fill x 1 1"), "ERR usage: fill ID QTY PRICE");
  ASSERT_TRUE(c.place_order(c.next_order_id(), tsla, entry).ok());
  ASSERT_TRUE(test::eventually([&] { return !c.is_connected(); }));
}

// The text controls tws-sim takes on its standard input, as the end-to-end tests
// send them: each answers OK and does what it says, or ERR with its usage.
TEST(TwsSim, ControlLinesDriveTheSimulator) {
  TwsSim sim;
  tws::ClientOptions quick = fast();
  quick.request_timeout = 300ms;
  auto seven = tws::Client::connect(sim.address(), 7, quick);
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(control_line(sim, "clients"), "OK [7]");

  EXPECT_EQ(control_line(sim, "positions-unanswered on"), "OK");
  EXPECT_FALSE((*seven)->positions().ok());
  EXPECT_EQ(control_line(sim, "positions-unanswered off"), "OK");
  EXPECT_TRUE((*seven)->positions().ok());

  // A client id refused, then accepted again.
  EXPECT_EQ(control_line(sim, "refuse-id 8 on"), "OK");
  auto eight = tws::Client::connect(sim.address(), 8, quick);
  ASSERT_FALSE(eight.ok());
  EXPECT_TRUE(tws::refuses_client_id(eight.error()));
  EXPECT_EQ(control_line(sim, "refuse-id 8 off"), "OK");
  EXPECT_EQ(control_line(sim, "next-id 5"), "OK");  // below the 1000 announced so far
  eight = tws::Client::connect(sim.address(), 8, quick);
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ((*eight)->next_order_id(), 5);
  EXPECT_EQ(control_line(sim, "clients"), "OK [7,8]");

  // A dropped client whose id is held until the hold ends; a drop of everyone.
  EXPECT_EQ(control_line(sim, "hold-ids 600000"), "OK");
  EXPECT_EQ(control_line(sim, "drop 7"), "OK");
  ASSERT_TRUE(sim.wait_for_clients(1, 2000ms));
  EXPECT_FALSE(tws::Client::connect(sim.address(), 7, quick).ok());
  EXPECT_EQ(control_line(sim, "hold-ids 0"), "OK");
  EXPECT_TRUE(tws::Client::connect(sim.address(), 7, quick).ok());
  EXPECT_EQ(control_line(sim, "drop"), "OK");
  ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
  EXPECT_EQ(control_line(sim, "clients"), "OK []");

  struct Case {
    std::string line, want;
  } refused[] = {
      {"drop seven", "ERR usage: drop [CLIENT_ID]"},
      {"hold-ids -1", "ERR usage: hold-ids MILLISECONDS"},
      {"refuse-id 8", "ERR usage: refuse-id CLIENT_ID on|off"},
      {"refuse-id 99999999999 on", "ERR usage: refuse-id CLIENT_ID on|off"},
      {"next-id", "ERR usage: next-id N"},
      {"positions-unanswered maybe", "ERR usage: positions-unanswered on|off"},
      {"bogus", "ERR unknown command bogus"},
  };
  for (const auto& c : refused) EXPECT_EQ(control_line(sim, c.line), c.want) << c.line;
}

// TWS counts each connection's messages per second: beyond the limit it answers
// error 100, and the third time it closes the connection.
TEST(TwsSim, AFloodOfMessagesIsAnsweredAsTwsDoes) {
  TwsSim sim;
  ASSERT_EQ(control_line(sim, "pacing on"), "OK");
  tws::ClientOptions unpaced = fast();
  unpaced.pacing = {1e9, 1'000'000};
  auto c = tws::Connection::open(sim.address(), 3, unpaced);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto notices = (*c)->router().session_notices();
  auto rate_errors = [&] {
    int n = 0;
    tws::Message m;
    while (notices->try_pop(m) == tws::Wait::Item)
      if (auto* e = std::get_if<tws::Notice>(&m); e && e->code == 100) ++n;
    return n;
  };
  auto flood = [&] {
    for (int i = 0; i < 60; ++i) (void)(*c)->send(tws::encode_req_current_time());
  };
  for (int violation = 1; violation <= 2; ++violation) {
    SCOPED_TRACE(violation);
    flood();
    int seen = 0;
    EXPECT_TRUE(test::eventually([&] { return (seen += rate_errors()) == 1; }));
    EXPECT_EQ(sim.pacing_violations(), violation);
    EXPECT_TRUE((*c)->connected());
  }
  flood();
  EXPECT_TRUE(test::eventually([&] { return !(*c)->connected(); }));
  EXPECT_EQ(sim.pacing_violations(), 3);

  // Within the rate nothing is refused.
  auto paced = tws::Client::connect(sim.address(), 4, fast());
  ASSERT_TRUE(paced.ok());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE((*paced)->managed_accounts().ok());
  EXPECT_EQ(sim.pacing_violations(), 3);
  EXPECT_TRUE((*paced)->is_connected());
}

TEST(TwsSim, ARestartClosesEveryConnectionAndRefusesNewOnesForAWhile) {
  TwsSim sim;
  auto before = tws::Client::connect(sim.address(), 5, fast());
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(control_line(sim, "restart 600000"), "OK");
  EXPECT_TRUE(test::eventually([&] { return !(*before)->is_connected(); }));
  EXPECT_FALSE(tws::Client::connect(sim.address(), 5, fast()).ok());
  ASSERT_EQ(control_line(sim, "restart 0"), "OK");
  EXPECT_TRUE(tws::Client::connect(sim.address(), 5, fast()).ok());

  struct Case {
    std::string line, want;
  } refused[] = {
      {"connectivity flaky", "ERR usage: connectivity lost|restored-lost|restored-kept"},
      {"farm broken sec secdefnj", "ERR usage: farm broken|ok md|hist NAME"},
      {"farm down md usfarm", "ERR usage: farm broken|ok md|hist NAME"},
      {"restart soon", "ERR usage: restart MILLISECONDS"},
      {"pacing on 0", "ERR usage: pacing on|off [PER_SECOND]"},
      {"max-tickers -2", "ERR usage: max-tickers N"},
      {"order-notice 1000 399", "ERR usage: order-notice ID CODE TEXT"},
  };
  for (const auto& c : refused) EXPECT_EQ(control_line(sim, c.line), c.want) << c.line;
}

}  // namespace
}  // namespace quillon::sim
