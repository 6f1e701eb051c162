// The Interactive Brokers adapter against the simulated TWS over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/ibkr/connect.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/market_data.h"
#include "core/ibkr/run_ids.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"
#include "core/ibkr/types.h"
#include "support/test_support.h"
#include "tools/tws-sim/control.h"
#include "tools/tws-sim/tws_sim.h"

namespace quillon::ibkr {
namespace {

using namespace std::chrono_literals;
using sim::TwsSim;

IbkrOptions fast_options() {
  IbkrOptions o;
  o.client.connect_timeout = 2000ms;
  o.client.request_timeout = 2000ms;
  o.cancel_timeout = 1000ms;
  o.poll_tick = 10ms;
  o.poll_ticks = 5;
  o.held_status_fetch_interval = 50ms;
  o.client_id_retry_wait = 200ms;
  return o;
}

Config config_for(const std::string& address, std::optional<int32_t> client_id = 9100) {
  Config c;
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.gateway_address = address;
  c.broker.client_id = client_id;
  return c;
}

std::vector<int32_t> started_client_ids(const TwsSim& sim) {
  std::vector<int32_t> out;
  for (const auto& r : sim.requests())
    if (r.msg_id == tws::out::START_API) out.push_back(r.client_id);
  return out;
}

std::vector<sim::RecordedRequest> requests_of(const TwsSim& sim, int msg_id) {
  std::vector<sim::RecordedRequest> out;
  for (const auto& r : sim.requests())
    if (r.msg_id == msg_id) out.push_back(r);
  return out;
}

// Receives events until one satisfies `pred` (returned) or the wait runs out.
template <class E>
std::optional<E> wait_event(EventReceiver& rx, const std::function<bool(const E&)>& pred,
                            std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent ev;
    auto st = rx.recv_timeout(50ms, ev);
    if (st == EventChannel::RecvStatus::Closed) return std::nullopt;
    if (st != EventChannel::RecvStatus::Value) continue;
    if (auto* e = std::get_if<E>(&ev); e && pred(*e)) return *e;
  }
  return std::nullopt;
}

// Every event of type E up to and including the first one `done` accepts (the list
// ends early when the wait runs out or the stream ends).
template <class E>
std::vector<E> events_until(EventReceiver& rx, const std::function<bool(const E&)>& done,
                            std::chrono::milliseconds timeout = 5000ms) {
  std::vector<E> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent ev;
    auto st = rx.recv_timeout(50ms, ev);
    if (st == EventChannel::RecvStatus::Closed) break;
    if (st != EventChannel::RecvStatus::Value) continue;
    if (auto* e = std::get_if<E>(&ev)) {
      out.push_back(*e);
      if (done(*e)) break;
    }
  }
  return out;
}

// Receives until the channel closes (true) or the wait runs out; the names of the
// events received on the way are added to `seen`.
bool wait_closed(EventReceiver& rx, std::chrono::milliseconds timeout,
                 std::vector<std::string>* seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerEvent ev;
    auto st = rx.recv_timeout(50ms, ev);
    if (st == EventChannel::RecvStatus::Closed) return true;
    if (st == EventChannel::RecvStatus::Value && seen) seen->push_back(event_name(ev));
  }
  return false;
}

using test::eventually;

// A port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Disconnects the session when a test leaves its scope, a failed assertion
// included, so that the stream's threads end before its reader is joined.
struct DisconnectAtEnd {
  std::shared_ptr<BrokerHandle> handle;
  ~DisconnectAtEnd() { handle->disconnect(); }
};

class IbkrAdapter : public ::testing::Test {
 protected:
  // Each test is a run of its own: it starts from the configured client id.
  void SetUp() override { run_ids().clear(); }

  BrokerSession connect_ok(const Config& c) {
    auto s = connect(c, fast_options());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    if (!s.ok()) throw std::runtime_error("connect failed");
    return std::move(s).value();
  }

  TwsSim sim;
};

// Steps as the connect told them, with their elapsed milliseconds; `on_step` runs
// as each is told, on the connecting thread.
struct StepLog {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> steps;
  std::function<void(const std::string&)> on_step;

  ConnectProgress progress() {
    ConnectProgress p;
    p.on_step = [this](const std::string& step, int64_t elapsed_ms) {
      {
        std::lock_guard lk(mu);
        steps.emplace_back(step, elapsed_ms);
      }
      if (on_step) on_step(step);
    };
    return p;
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [name, ms] : steps) out.push_back(name);
    return out;
  }
};

TEST_F(IbkrAdapter, ConnectTellsItsStepsInOrderAsTheyBegin) {
  StepLog log;
  auto s = connect(config_for(sim.address()), fast_options(), log.progress());
  ASSERT_TRUE(s) << s.error().display();
  DisconnectAtEnd end{s->handle};
  EXPECT_EQ(log.names(),
            (std::vector<std::string>{"Connecting", "Handshake", "Accounts", "Snapshot"}));
  for (size_t i = 1; i < log.steps.size(); ++i)
    EXPECT_LE(log.steps[i - 1].second, log.steps[i].second);
}

// A cancel while a step waits on TWS closes the connection at once and ends the
// connect with its own error; no client stays connected.
TEST_F(IbkrAdapter, ACancelDuringAStepEndsTheConnectAndLeavesNoConnection) {
  for (const char* step : {"Accounts", "Snapshot"}) {
    SCOPED_TRACE(step);
    TwsSim fresh;
    IbkrOptions options = fast_options();
    options.client.request_timeout = 10min;  // only the cancel ends the wait
    StepLog log;
    ConnectProgress progress = log.progress();
    progress.cancel.emplace();
    std::promise<void> reached;
    log.on_step = [&](const std::string& s) {
      if (s != step) return;
      fresh.set_unresponsive(true);  // the step's request is never answered
      reached.set_value();
    };
    std::optional<Result<BrokerSession>> outcome;
    std::thread connecting(
        [&] { outcome.emplace(connect(config_for(fresh.address()), options, progress)); });
    reached.get_future().wait();
    ASSERT_TRUE(fresh.wait_for_clients(1, 5s));
    std::this_thread::sleep_for(100ms);  // well inside the step's wait
    progress.cancel->cancel();
    connecting.join();

    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), Error::Kind::Cancelled);
    EXPECT_EQ(outcome->error().display(), "Connect cancelled");
    EXPECT_EQ(log.names().back(), step);
    EXPECT_TRUE(fresh.wait_for_clients(0, 5s));
  }
}

// A cancel before the connect starts: nothing is opened.
TEST_F(IbkrAdapter, AConnectCancelledBeforeItBeginsOpensNothing) {
  StepLog log;
  ConnectProgress progress = log.progress();
  progress.cancel.emplace();
  progress.cancel->cancel();
  auto s = connect(config_for(sim.address()), fast_options(), progress);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Connect cancelled");
  EXPECT_TRUE(log.names().empty());
  EXPECT_TRUE(started_client_ids(sim).empty());
}

TEST_F(IbkrAdapter, EveryConnectOfARunAsksForTheSameClientId) {
  struct Case {
    std::optional<int32_t> configured;
    int32_t want;
  } cases[] = {{std::nullopt, 2001}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TwsSim fresh;
    for (int i = 0; i < 3; ++i) {
      auto s = connect(config_for(fresh.address(), c.configured), fast_options());
      ASSERT_TRUE(s.ok()) << s.error().display();
      EXPECT_TRUE(s->notices.empty());
      s->handle->disconnect();
    }
    const auto started = started_client_ids(fresh);
    ASSERT_GE(started.size(), 3u);
    for (int32_t id : started) EXPECT_EQ(id, c.want);
  }
}

TEST_F(IbkrAdapter, ConnectFailuresCarryTheReasonAndHint) {
  const std::string refused_addr = fmt::format("127.0.0.1:{}", closed_port());
  // A listener that accepts the TCP connection and never answers the handshake.
  int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(mute, 4);
  socklen_t len = sizeof(a);
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string mute_addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));

  TwsSim dropping;
  dropping.set_close_during_handshake(true);
  // Every id a connect would try: the configured one and the spare ones after it.
  TwsSim busy;
  for (int32_t id = 9100; id <= 9100 + fast_options().spare_client_ids; ++id)
    busy.reject_client_id(id);

  struct Case {
    std::string name, address;
    std::vector<std::string> want;
  } cases[] = {
      {"refused",
       refused_addr,
       {"config error: Failed to connect to TWS/Gateway at " + refused_addr + " (client_id=9100): ",
        "Connection refused", " — is TWS/Gateway running and accepting API connections?"}},
      {"dropped handshake",
       dropping.address(),
       {"connection reset",
        " — TWS/Gateway may have rejected the connection (duplicate client_id, or "
        "handshake failed). Check that TWS is running and API connections are enabled."}},
      {"client id in use", busy.address(), {"client id 9100 is already in use", "326"}},
      {"silent gateway", mute_addr, {"no answer to the API handshake within 2000 ms"}},
      {"bad address", "localhost", {"invalid gateway address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(config_for(c.address), fast_options());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), Error::Kind::Config);
    for (const auto& w : c.want)
      EXPECT_NE(s.error().display().find(w), std::string::npos) << s.error().display();
  }
  ::close(mute);
}

TEST_F(IbkrAdapter, FirstSnapshotMapsAccountsPositionsOrdersAndMetrics) {
  test::StderrCapture err;
  auto s = connect_ok(config_for(sim.address()));
  std::string log = err.finish();
  EXPECT_NE(log.find("[ibkr] connecting to " + sim.address() + " with client_id=9100"),
            std::string::npos);
  EXPECT_NE(log.find("[ibkr] connected successfully (server_version=176)"), std::string::npos);

  const AppState& st = s.initial_state;
  ASSERT_TRUE(st.current_account);
  EXPECT_EQ(st.current_account->id, "DU1234567");
  EXPECT_EQ(st.current_account->paper_money, true);
  ASSERT_EQ(st.accounts.size(), 3u);
  EXPECT_EQ(st.accounts[1].id, "U7654321");
  EXPECT_EQ(st.accounts[1].paper_money, false);
  EXPECT_EQ(st.accounts[2].id, "DU2345678");
  EXPECT_EQ(st.accounts[2].paper_money, true);

  // Zero-size and other accounts' positions are left out.
  ASSERT_EQ(st.positions.size(), 2u);
  EXPECT_EQ(st.positions[0].uid, "DU1234567-265598");
  EXPECT_EQ(st.positions[0].quantity, 100.0);
  EXPECT_EQ(st.positions[0].cost, 15025.0);
  EXPECT_EQ(st.positions[1].symbol, "MSFT");
  EXPECT_EQ(st.positions[1].quantity, -200.0);
  EXPECT_EQ(st.positions[1].cost, 2100.0);
  EXPECT_EQ(st.positions[1].cost_basis, 10.5);

  // Order 103 belongs to the live account. Order 101's status record follows the
  // order; order 102's came first.
  ASSERT_EQ(st.orders.size(), 2u);
  const Order& o101 = st.orders[0];
  EXPECT_EQ(o101.order_id, "101");
  EXPECT_EQ(o101.status, "WORKING");
  EXPECT_EQ(o101.limit_price, 185.5);
  EXPECT_FALSE(o101.filled_quantity);
  const Order& o102 = st.orders[1];
  EXPECT_EQ(o102.order_id, "102");
  EXPECT_EQ(o102.status, "PENDING");
  EXPECT_EQ(o102.side, "SELL");
  EXPECT_EQ(o102.tif, "GTC");
  EXPECT_EQ(o102.filled_quantity, 1.0);
  EXPECT_EQ(o102.remaining_quantity, 4.0);
  EXPECT_EQ(o102.average_price, 419.5);

  ASSERT_TRUE(st.metrics);
  EXPECT_EQ(st.metrics->net_liquidation, 100000.5);
  EXPECT_EQ(st.metrics->equity, 99000.25);
  EXPECT_EQ(st.metrics->stock_buying_power, 400000.0);
  EXPECT_EQ(st.metrics->available_funds, 98000.0);
  EXPECT_EQ(st.metrics->open_pl, 125.5);
  EXPECT_EQ(st.metrics->day_closed_pl, -30.25);
  EXPECT_FALSE(st.metrics->settled_funds);

  // The summary subscription is cancelled once answered; positions likewise (the
  // P&L request is the last one connect sends).
  ASSERT_TRUE(sim.wait_for_request(tws::out::REQ_PNL, 2000ms));
  EXPECT_FALSE(requests_of(sim, tws::out::CANCEL_ACCOUNT_SUMMARY).empty());
  EXPECT_FALSE(requests_of(sim, tws::out::CANCEL_POSITIONS).empty());
  auto summary = requests_of(sim, tws::out::REQ_ACCOUNT_SUMMARY);
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary[0].fields[3], "All");
  EXPECT_EQ(summary[0].fields[4], SUMMARY_TAGS);
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, AccountChoiceAndLiveAccountGuard) {
  struct Case {
    std::string name;
    std::optional<std::string> account;
    bool allow_live;
    std::optional<std::string> want_current;  // nullopt: the guard refuses
  } cases[] = {
      {"paper by default", std::nullopt, false, "DU1234567"},
      {"live refused", "U7654321", false, std::nullopt},
      {"live allowed", "U7654321", true, "U7654321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config_for(sim.address());
    cfg.account.id = c.account;
    cfg.account.allow_live = c.allow_live;
    auto s = connect(cfg, fast_options());
    if (!c.want_current) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().display(),
                "live account guard: account U7654321 is not a paper account: the server reports "
                "it as a live account. "
                "Set allow_live = true to trade on live accounts.");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->initial_state.current_account->id, *c.want_current);
    if (*c.want_current == "U7654321") {
      // TWS's "no value" marker in the summary is no value here either.
      ASSERT_TRUE(s->initial_state.metrics);
      EXPECT_FALSE(s->initial_state.metrics->available_funds);
      EXPECT_EQ(s->initial_state.metrics->net_liquidation, 5000.0);
      EXPECT_EQ(s->initial_state.orders.size(), 1u);
    }
    s->handle->disconnect();
  }

  sim.set_managed_accounts({});
  auto none = connect(config_for(sim.address()), fast_options());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "IO error: No managed accounts returned by TWS");
}

TEST_F(IbkrAdapter, StreamsCarryOrdersPositionsAndPnl) {
  auto s = connect_ok(config_for(sim.address()));
  auto handle = s.handle;
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  // Positions are polled even when nothing changed.
  auto pos = wait_event<event::Positions>(
      rx, [](const event::Positions& p) { return p.account_id == "DU1234567"; });
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->positions.size(), 2u);

  // A market order fills at once: the stream reports it working, then filled.
  auto placed = handle->place_order(test::order_of("AAPL", Side::Buy, 3));
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(*placed, "Order 1000 submitted");
  auto filled = wait_event<event::Orders>(rx, [](const event::Orders& o) {
    return o.orders.size() == 1 && o.orders[0].order_id == "1000" && o.orders[0].status == "FILLED";
  });
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->account_id, "DU1234567");
  EXPECT_EQ(filled->orders[0].average_price, 190.25);
  EXPECT_EQ(filled->orders[0].filled_quantity, 3.0);
  EXPECT_FALSE(filled->orders[0].limit_price);  // TWS sends 0 for a market order

  // The fill shows up in the next poll.
  auto after = wait_event<event::Positions>(rx, [](const event::Positions& p) {
    return !p.positions.empty() && p.positions[0].quantity == 103.0;
  });
  EXPECT_TRUE(after);

  // Two status changes of one order: two one-order events.
  auto limit = handle->place_order(
      test::order_of("MSFT", Side::Sell, 5, OrderType::Limit, 430.0, {}, TimeInForce::Gtc));
  ASSERT_TRUE(limit.ok());
  ASSERT_TRUE(wait_event<event::Orders>(rx, [](const event::Orders& o) {
    return o.orders[0].order_id == "1001" && o.orders[0].status == "WORKING";
  }));
  sim.set_order_status(1001, "Filled", 2, 3, 430);
  auto partial = wait_event<event::Orders>(rx, [](const event::Orders& o) {
    return o.orders[0].order_id == "1001" && o.orders[0].status == "FILLED";
  });
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->orders.size(), 1u);
  EXPECT_EQ(partial->orders[0].remaining_quantity, 3.0);
  EXPECT_EQ(partial->orders[0].limit_price, 430.0);
  sim.set_order_status(1001, "Cancelled", 2, 0, 430);
  EXPECT_TRUE(wait_event<event::Orders>(rx, [](const event::Orders& o) {
    return o.orders[0].order_id == "1001" && o.orders[0].status == "CANCELLED";
  }));

  // A status ahead of its open order is held; the open order then carries it.
  sim.add_order({777, 0, "DU1234567", "SPY", 756733, "BUY", 5, "LMT", 500.0, "DAY", "PreSubmitted",
                 0, 5, 0, false});
  sim.set_order_status(777, "PreSubmitted", 1, 4);
  sim.send_open_order(777);
  auto late = wait_event<event::Orders>(
      rx, [](const event::Orders& o) { return o.orders[0].order_id == "777"; });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->orders[0].status, "PENDING");
  EXPECT_EQ(late->orders[0].filled_quantity, 1.0);
  EXPECT_EQ(late->orders[0].remaining_quantity, 4.0);

  // Each P&L update brings fresh summary figures.
  ASSERT_TRUE(sim.wait_for_request(tws::out::REQ_PNL, 2000ms));
  auto pnl_req = requests_of(sim, tws::out::REQ_PNL);
  EXPECT_EQ(pnl_req[0].fields[2], "DU1234567");
  EXPECT_EQ(pnl_req[0].fields[3], "");
  size_t summaries_before = requests_of(sim, tws::out::REQ_ACCOUNT_SUMMARY).size();
  sim.push_pnl("DU1234567", 50.0, 20.0, std::nullopt);
  auto metrics =
      wait_event<event::AccountMetrics>(rx, [](const event::AccountMetrics&) { return true; });
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->account_id, "DU1234567");
  EXPECT_EQ(metrics->metrics.day_net_pl, 50.0);
  EXPECT_EQ(metrics->metrics.open_pl, 20.0);
  EXPECT_FALSE(metrics->metrics.day_closed_pl);  // sent as "no value"
  EXPECT_EQ(metrics->metrics.stock_buying_power, 400000.0);
  EXPECT_EQ(requests_of(sim, tws::out::REQ_ACCOUNT_SUMMARY).size(), summaries_before + 1);

  // Disconnect ends all three threads and closes the channel.
  test::StderrCapture err;
  handle->disconnect();
  // A disconnect is no lost connection.
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_closed(rx, 5000ms, &seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ConnectionLost"), 0);
  started->reader.join();
  std::this_thread::sleep_for(100ms);
  std::string log = err.finish();
  for (const char* line :
       {"[ibkr] disconnect: setting shutdown flag",
        "[ibkr] disconnect: client dropped, subscriptions will unblock",
        "[ibkr] order stream thread exited", "[ibkr] position polling thread exited",
        "[ibkr] P&L stream thread exited"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The next Orders event about `order_id`, whatever it says.
std::optional<Order> next_row_of(EventReceiver& rx, const std::string& order_id) {
  auto ev = wait_event<event::Orders>(rx, [&](const event::Orders& o) {
    return o.orders.size() == 1 && o.orders[0].order_id == order_id;
  });
  if (!ev) return std::nullopt;
  return ev->orders[0];
}

// Every row of `order_id` up to and including the first one `done` accepts (the
// list ends early when the wait runs out).
std::vector<Order> rows_until(EventReceiver& rx, const std::string& order_id,
                              const std::function<bool(const Order&)>& done) {
  std::vector<Order> out;
  while (auto row = next_row_of(rx, order_id)) {
    out.push_back(*row);
    if (done(*row)) break;
  }
  return out;
}

TEST_F(IbkrAdapter, RefusedOrdersReachTheStreamAsRejected) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  // TWS refuses these before they ever become open orders: the row is built from
  // what was sent.
  struct Case {
    std::string name;
    OrderRequest order;
    std::string want_reason;
  } cases[] = {
      {"unknown symbol", test::order_of("NOSUCH", Side::Buy, 10),
       "No security definition has been found for the request"},
      {"bad size", test::order_of("AAPL", Side::Buy, 0.5),
       "The order size 0.5 is not a whole number of shares."},
      {"off-tick price", test::order_of("AAPL", Side::Sell, 5, OrderType::Limit, 190.255),
       "The price does not conform to the minimum price variation for this contract."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto placed = s.handle->place_order(c.order);
    ASSERT_TRUE(placed.ok()) << placed.error().display();
    const std::string id = placed->substr(6, placed->find(' ', 6) - 6);
    auto row = next_row_of(rx, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "REJECTED");
    EXPECT_EQ(row->reject_reason, c.want_reason);
    EXPECT_EQ(row->instrument, c.order.symbol);
    EXPECT_EQ(row->side, side_text(c.order.side));
    EXPECT_EQ(row->order_type, order_type_text(c.order.type));
    EXPECT_EQ(row->quantity, c.order.quantity);
    EXPECT_EQ(row->limit_price, c.order.limit_price);
    EXPECT_EQ(row->account, "DU1234567");
  }

  // A working order: notices that only inform leave it alone; a margin refusal
  // rejects it, and the cancel TWS sends afterwards keeps the reason.
  auto working =
      s.handle->place_order(test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, 185.0));
  ASSERT_TRUE(working.ok());
  ASSERT_EQ(*working, "Order 1003 submitted");
  // Both the open order and its status in (the status gives the remaining size), so
  // that the notices below reach the stream after them.
  auto described =
      rows_until(rx, "1003", [](const Order& o) { return o.remaining_quantity.has_value(); });
  ASSERT_FALSE(described.empty());
  EXPECT_EQ(described.back().status, "WORKING");
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"2109", "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored"},
           {"399",
            "Order Message: Warning: your order will not be placed at the exchange until 09:30"},
           {"404", "Order held while securities are located."},
           {"10167", "Requested market data is not subscribed. Displaying delayed market data."},
           {"10148",
            "OrderId 1003 that needs to be cancelled cannot be cancelled, state: Submitted."}})
    sim.send_raw({"4", "2", "1003", code, text, ""});
  const std::string margin =
      "Order rejected - reason:YOUR ORDER IS NOT ACCEPTED. INSUFFICIENT EQUITY";
  sim.send_raw({"4", "2", "1003", "201", margin, ""});
  auto rows = rows_until(rx, "1003", [](const Order& o) { return o.status != "WORKING"; });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().status, "REJECTED");
  EXPECT_EQ(rows.back().reject_reason, margin);
  EXPECT_EQ(rows.back().limit_price, 185.0);
  sim.set_order_status(1003, "Cancelled", 0, 0);
  auto row = next_row_of(rx, "1003");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "REJECTED");
  EXPECT_EQ(row->reject_reason, margin);

  // A filled order stays filled whatever error follows.
  ASSERT_TRUE(s.handle->place_order(test::order_of("AAPL", Side::Buy, 2)).ok());
  ASSERT_FALSE(rows_until(rx, "1004", [](const Order& o) { return o.status == "FILLED"; }).empty());
  sim.send_raw({"4", "2", "1004", "201", "Order rejected - reason: too late", ""});
  sim.set_order_status(1004, "Filled", 2, 0, 190.5);
  rows = rows_until(rx, "1004", [](const Order& o) { return o.average_price == 190.5; });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().average_price, 190.5);
  for (const auto& r : rows) {
    EXPECT_EQ(r.status, "FILLED");
    EXPECT_FALSE(r.reject_reason);
  }
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, SwitchingAccountsMovesEverything) {
  auto s = connect_ok(config_for(sim.address()));
  auto handle = s.handle;
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;
  ASSERT_TRUE(
      handle->place_order(test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, 180.0)).ok());
  ASSERT_TRUE(wait_event<event::Orders>(
      rx, [](const event::Orders& o) { return o.orders[0].order_id == "1000"; }));

  // Accounts TWS did not list, and live ones without allow_live, are refused and
  // leave the session where it was.
  struct Refusal {
    std::string account, want;
  } refusals[] = {
      {"NOPE",
       "Account NOPE is not one of the accounts TWS lists for this login (DU1234567, U7654321, "
       "DU2345678)"},
      {"du2345678",
       "Account du2345678 is not one of the accounts TWS lists for this login (DU1234567, "
       "U7654321, "
       "DU2345678)"},
      {"U7654321",
       "live account guard: account U7654321 is not a paper account: the server reports it as a "
       "live account. "
       "Set allow_live = true to trade on live accounts."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.account);
    auto st = handle->switch_account(r.account);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), r.want);
    EXPECT_EQ(std::dynamic_pointer_cast<IbkrHandle>(handle)->account_id(), "DU1234567");
  }

  ASSERT_TRUE(sim.wait_for_request(tws::out::REQ_PNL, 2000ms));
  const std::string old_pnl_req = requests_of(sim, tws::out::REQ_PNL).back().fields[1];
  ASSERT_TRUE(handle->switch_account("DU2345678").ok());

  // The new account's money figures come at once from its summary, and its
  // positions with the next tick, not the next poll.
  auto metrics = wait_event<event::AccountMetrics>(
      rx, [](const event::AccountMetrics& m) { return m.account_id == "DU2345678"; });
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->metrics.net_liquidation, 250000.0);
  EXPECT_EQ(metrics->metrics.stock_buying_power, 1000000.0);
  auto positions = wait_event<event::Positions>(
      rx, [](const event::Positions& p) { return p.account_id == "DU2345678"; });
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->positions.size(), 2u);
  EXPECT_EQ(positions->positions[0].symbol, "AMD");
  EXPECT_EQ(positions->positions[1].quantity, -20.0);

  // The P&L subscription moved: the old one is cancelled, the old account's P&L no
  // longer arrives, the new account's does.
  auto pnl_reqs = requests_of(sim, tws::out::REQ_PNL);
  EXPECT_EQ(pnl_reqs.back().fields[2], "DU2345678");
  auto cancels = requests_of(sim, tws::out::CANCEL_PNL);
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels.back().fields[1], old_pnl_req);
  sim.push_pnl("DU1234567", 1.0, 1.0, 1.0);
  sim.push_pnl("DU2345678", 7.0, 8.0, 9.0);
  auto pnl = events_until<event::AccountMetrics>(
      rx, [](const event::AccountMetrics& m) { return m.metrics.day_net_pl == 7.0; });
  ASSERT_FALSE(pnl.empty());
  for (const auto& m : pnl) EXPECT_EQ(m.account_id, "DU2345678");
  EXPECT_EQ(pnl.back().metrics.open_pl, 8.0);
  EXPECT_EQ(pnl.back().metrics.day_closed_pl, 9.0);
  EXPECT_EQ(pnl.back().metrics.net_liquidation, 250000.0);

  // Orders placed now go to the new account and are reported under it; an order of
  // the old account stays the old account's.
  ASSERT_TRUE(
      handle->place_order(test::order_of("SPY", Side::Buy, 1, OrderType::Limit, 500.0)).ok());
  auto placed = wait_event<event::Orders>(
      rx, [](const event::Orders& o) { return o.orders[0].order_id == "1001"; });
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->account_id, "DU2345678");
  EXPECT_EQ(placed->orders[0].account, "DU2345678");
  EXPECT_EQ(requests_of(sim, tws::out::PLACE_ORDER).back().fields[23], "DU2345678");
  sim.set_order_status(1000, "Cancelled", 0, 1);
  auto old = wait_event<event::Orders>(
      rx, [](const event::Orders& o) { return o.orders[0].order_id == "1000"; });
  ASSERT_TRUE(old);
  EXPECT_EQ(old->account_id, "DU1234567");

  // A fresh order snapshot is the new account's.
  auto orders = handle->get_orders();
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->orders.size(), 2u);
  EXPECT_EQ(orders->orders[0].order_id, "104");
  EXPECT_EQ(orders->orders[1].order_id, "1001");
}

TEST_F(IbkrAdapter, PnlSurvivesNoticesAndIsRenewedAfterAnError) {
  IbkrOptions options = fast_options();
  options.pnl_retry_delays = {20ms, 40ms};
  auto s = connect(config_for(sim.address()), options);
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto started = s->streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s->handle};
  EventReceiver& rx = started->events;
  // The simulator records a request before it subscribes it: the update is pushed
  // until the subscription carries it through.
  auto pnl_arrives = [&](double v) {
    return eventually([&] {
      sim.push_pnl("DU1234567", v, v, v);
      return wait_event<event::AccountMetrics>(
                 rx, [v](const event::AccountMetrics& m) { return m.metrics.day_net_pl == v; },
                 200ms)
          .has_value();
    });
  };
  ASSERT_TRUE(sim.wait_for_request(tws::out::REQ_PNL, 2000ms));
  const std::string req = requests_of(sim, tws::out::REQ_PNL).back().fields[1];

  // A notice for the subscription changes nothing.
  sim.send_raw({"4", "2", req, "2104", "Market data farm connection is OK:usfarm", ""});
  EXPECT_TRUE(pnl_arrives(1.0));
  EXPECT_EQ(requests_of(sim, tws::out::REQ_PNL).size(), 1u);

  // An error ends it at TWS: it is renewed, for the same account.
  sim.send_raw({"4", "2", req, "321", "Error validating request", ""});
  ASSERT_TRUE(eventually([&] { return requests_of(sim, tws::out::REQ_PNL).size() == 2; }));
  EXPECT_EQ(requests_of(sim, tws::out::REQ_PNL).back().fields[2], "DU1234567");
  EXPECT_TRUE(pnl_arrives(2.0));

  // TWS refusing the renewals too: they go on, paced, until one holds.
  sim.set_pnl_refused(true);
  const std::string req2 = requests_of(sim, tws::out::REQ_PNL).back().fields[1];
  sim.send_raw({"4", "2", req2, "321", "Error validating request", ""});
  ASSERT_TRUE(eventually([&] { return requests_of(sim, tws::out::REQ_PNL).size() >= 5; }));
  sim.set_pnl_refused(false);
  EXPECT_TRUE(pnl_arrives(3.0));
}

TEST_F(IbkrAdapter, OrderStatusesAreNeverDropped) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  // A status that arrives right after an open-orders answer's end marker still
  // reaches the stream.
  sim.trail_next_open_orders(101, "Cancelled");
  auto orders = s.handle->get_orders();
  ASSERT_TRUE(orders.ok());
  auto rows = rows_until(rx, "101", [](const Order& o) { return o.status == "CANCELLED"; });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().status, "CANCELLED");

  // A status for an order TWS has not described is held; the stream fetches the
  // open orders and reports the order with it.
  sim.add_order({888, 0, "DU1234567", "TSLA", 76792991, "SELL", 3, "LMT", 260.0, "GTC", "Submitted",
                 1, 2, 261, false});
  const size_t fetches = requests_of(sim, tws::out::REQ_ALL_OPEN_ORDERS).size();
  sim.set_order_status(888, "Submitted", 1, 2, 261);
  auto row = next_row_of(rx, "888");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "WORKING");
  EXPECT_EQ(row->instrument, "TSLA");
  EXPECT_EQ(row->filled_quantity, 1.0);
  EXPECT_EQ(row->remaining_quantity, 2.0);
  EXPECT_EQ(row->average_price, 261.0);
  EXPECT_EQ(requests_of(sim, tws::out::REQ_ALL_OPEN_ORDERS).size(), fetches + 1);
}

TEST_F(IbkrAdapter, AnUnchangedOrderIsReportedOnceAndEveryChangeWithANewVersion) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  // TWS describes order 102 in both answers; only the change after them is new.
  ASSERT_TRUE(s.handle->get_orders().ok());
  ASSERT_TRUE(s.handle->get_orders().ok());
  sim.set_order_status(102, "Cancelled", 1, 0, 419.5);
  auto rows =
      rows_until(started->events, "102", [](const Order& o) { return o.status == "CANCELLED"; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "PENDING");
  ASSERT_TRUE(rows[0].version && rows[1].version);
  EXPECT_NE(*rows[0].version, *rows[1].version);
}

TEST_F(IbkrAdapter, ALostConnectionIsReportedAndEndsTheStream) {
  struct Case {
    std::string name;
    std::function<void(TwsSim&)> fault;
    std::string want_reason, want_line;
    std::optional<int32_t> configured_secs;  // broker.liveness_timeout_secs
  } cases[] = {
      {"socket closed", [](TwsSim& t) { t.drop_clients(); }, "closed by the gateway",
       "[ibkr] TWS connection ended: closed by the gateway"},
      // A length beyond the protocol cannot be resynchronised: the stream is corrupt.
      {"corrupt length", [](TwsSim& t) { t.send_bytes(std::string("\xff\xff\xff\xff", 4)); },
       "corrupt frame length",
       "[ibkr] TWS frame length 4294967295 is beyond the protocol's limit; closing the connection"},
      // The socket stays open and nothing comes, current-time requests included.
      {"server silent", [](TwsSim& t) { t.set_silent(true); }, "no data from the server for 0.4 s",
       "[ibkr] TWS connection ended: no data from the server for 0.4 s"},
      {"server silent past the configured bound", [](TwsSim& t) { t.set_silent(true); },
       "no data from the server for 1 s",
       "[ibkr] TWS connection ended: no data from the server for 1 s", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IbkrOptions options = fast_options();
    options.liveness_timeout = 400ms;
    Config config = config_for(sim.address());
    config.broker.liveness_timeout_secs = c.configured_secs;
    auto s = connect(config, options);
    ASSERT_TRUE(s.ok()) << s.error().display();
    auto started = s->streamer->start();
    ASSERT_TRUE(started.ok());
    DisconnectAtEnd guard{s->handle};
    test::StderrCapture err;
    c.fault(sim);
    auto lost = wait_event<event::ConnectionLost>(
        started->events, [](const event::ConnectionLost&) { return true; });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->reason, c.want_reason);
    // The stream ends right after, every thread with it.
    EXPECT_TRUE(wait_closed(started->events, 5000ms));
    EXPECT_TRUE(started->reader.join_for(5000ms));
    std::string log = err.finish();
    EXPECT_NE(log.find(c.want_line), std::string::npos) << log;
    for (const char* line :
         {"[ibkr] order stream thread exited", "[ibkr] position polling thread exited",
          "[ibkr] P&L stream thread exited"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The handle still answers, with a plain failure rather than a hang.
    auto r = s->handle->search_symbol("AAPL");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "IO error: Symbol search failed: not connected to TWS");
    sim.set_silent(false);
  }
}

TEST_F(IbkrAdapter, AnIdleButLiveServerStaysConnected) {
  // Nothing asked of TWS but the current time: positions are not polled here.
  IbkrOptions options = fast_options();
  options.liveness_timeout = 400ms;
  options.poll_ticks = 1'000'000;
  auto s = connect(config_for(sim.address()), options);
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto started = s->streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s->handle};
  EXPECT_FALSE(wait_event<event::ConnectionLost>(
      started->events, [](const event::ConnectionLost&) { return true; }, 1500ms));
  EXPECT_GE(requests_of(sim, tws::out::REQ_CURRENT_TIME).size(), 3u);

  // A server that went silent and came back takes a new connection.
  sim.set_silent(true);
  EXPECT_TRUE(wait_event<event::ConnectionLost>(started->events,
                                                [](const event::ConnectionLost&) { return true; }));
  sim.set_silent(false);
  auto again = connect(config_for(sim.address()), options);
  ASSERT_TRUE(again.ok()) << again.error().display();
  again->handle->disconnect();
}

TEST_F(IbkrAdapter, OrderEntryChecksAndWireFields) {
  auto s = connect_ok(config_for(sim.address()));
  auto& h = *s.handle;
  struct Case {
    std::string name;
    OrderRequest order;
    std::string want_error;  // empty: succeeds
    std::string want_action, want_type, want_tif, want_limit, want_aux;
  } cases[] = {
      {"limit without a price", test::order_of("AAPL", Side::Buy, 2, OrderType::Limit),
       "A LIMIT order needs a limit price"},
      {"stop without a price", test::order_of("AAPL", Side::Sell, 2, OrderType::Stop),
       "A STOP order needs a stop price"},
      {"limit day", test::order_of("AAPL", Side::Buy, 2, OrderType::Limit, 10.5), "", "BUY", "LMT",
       "DAY", "10.5", ""},
      {"market sell", test::order_of("AAPL", Side::Sell, 2), "", "SELL", "MKT", "DAY", "", ""},
      {"limit gtc",
       test::order_of("AAPL", Side::Buy, 2, OrderType::Limit, 2.0, {}, TimeInForce::Gtc), "", "BUY",
       "LMT", "GTC", "2", ""},
      {"limit ioc",
       test::order_of("AAPL", Side::Buy, 2, OrderType::Limit, 3.0, {}, TimeInForce::Ioc), "", "BUY",
       "LMT", "IOC", "3", ""},
      {"stop", test::order_of("AAPL", Side::Sell, 2, OrderType::Stop, {}, 99.0), "", "SELL", "STP",
       "DAY", "", "99"},
      {"stop limit", test::order_of("AAPL", Side::Buy, 2, OrderType::StopLimit, 1.0, 99.5), "",
       "BUY", "STP LMT", "DAY", "1", "99.5"},
  };
  int32_t expected_id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = requests_of(sim, tws::out::PLACE_ORDER).size();
    auto r = h.place_order(c.order);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.want_error);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(requests_of(sim, tws::out::PLACE_ORDER).size(), before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, fmt::format("Order {} submitted", expected_id));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (requests_of(sim, tws::out::PLACE_ORDER).size() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    auto f = requests_of(sim, tws::out::PLACE_ORDER).back().fields;
    EXPECT_EQ(f[1], std::to_string(expected_id));
    EXPECT_EQ(f[3], "AAPL");
    EXPECT_EQ(f[4], "STK");
    EXPECT_EQ(f[9], "SMART");
    EXPECT_EQ(f[11], "USD");
    EXPECT_EQ(f[16], c.want_action);
    EXPECT_EQ(f[17], "2");
    EXPECT_EQ(f[18], c.want_type);
    EXPECT_EQ(f[19], c.want_limit);
    EXPECT_EQ(f[20], c.want_aux);
    EXPECT_EQ(f[21], c.want_tif);
    EXPECT_EQ(f[23], "DU1234567");
    ++expected_id;
  }
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, CancelParsesTheIdAndWaitsBoundedForTheAnswer) {
  // A working order of this client id (an earlier session's).
  sim.add_order({120, 9100, "DU1234567", "AAPL", 265598, "BUY", 10, "LMT", 185.5, "DAY",
                 "Submitted", 0, 10, 0, false});
  auto s = connect_ok(config_for(sim.address()));
  auto& h = *s.handle;
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"abc", "Invalid order ID: abc"},
      {"", "Invalid order ID: "},
      {"+-5", "Invalid order ID: +-5"},
      {"2147483648", "Invalid order ID: 2147483648"},
      {"+120", "Order 120 cancelled"},  // cancelled by TWS
      // TWS refusing the cancel is a failure, not a confirmation.
      {"4242",
       "Rejected: cancel of order 4242: TWS error 10147: OrderId 4242 that needs to "
       "be cancelled is not found."},
      {"120",
       "Rejected: cancel of order 120: TWS error 10148: OrderId 120 that needs to be "
       "cancelled cannot be cancelled, state: Cancelled."},
      // Entered in TWS itself: only TWS can cancel it.
      {"101",
       "Rejected: cancel of order 101: TWS error 10147: OrderId 101 that needs to "
       "be cancelled is not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = h.cancel_order("DU1234567", c.id);
    EXPECT_EQ(r.ok() ? *r : r.error().display(), c.want);
  }
  EXPECT_EQ(sim.order(120)->status, "Cancelled");
  EXPECT_EQ(sim.order(101)->status, "Submitted");
  auto cancels = requests_of(sim, tws::out::CANCEL_ORDER);
  ASSERT_EQ(cancels.size(), 4u);
  EXPECT_EQ(cancels[0].fields[2], "120");
  EXPECT_EQ(cancels[0].fields[3], "");  // manual cancel time

  // A TWS that does not answer: the cancel still returns once its bound passes.
  sim.set_unresponsive(true);
  auto r = h.cancel_order("DU1234567", "102");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Order 102 cancelled");
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, SymbolSearchAndContractDetails) {
  auto s = connect_ok(config_for(sim.address()));
  auto& h = *s.handle;
  auto found = h.search_symbol("aapl");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0],
            (SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock", "NASDAQ", std::nullopt}));
  auto none = h.search_symbol("QQQQQQ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto info = h.get_instrument_info("AAPL");
  ASSERT_TRUE(info.ok()) << info.error().display();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->description, "APPLE INC");
  EXPECT_EQ(info->instrument_type, "Stock");
  EXPECT_EQ(info->currency, "USD");
  EXPECT_EQ(info->price_increment, 0.01);
  EXPECT_FALSE(info->multiplier);
  EXPECT_EQ(info->trading_hours,
            "20250106:0400-20250106:2000; 20250107:0400-20250107:2000; 20250108:CLOSED");
  auto req = requests_of(sim, tws::out::REQ_CONTRACT_DATA).back().fields;
  EXPECT_EQ(req[4], "AAPL");
  EXPECT_EQ(req[5], "STK");
  EXPECT_EQ(req[10], "SMART");
  EXPECT_EQ(req[12], "USD");

  struct Case {
    std::string symbol, want;
  } cases[] = {
      {"NOSUCH",
       "IO error: Contract details failed: TWS error 200: No security definition has been found "
       "for the request"},
      {"ZZZZ", "No contract found for ZZZZ"},
  };
  for (const auto& c : cases) {
    auto r = h.get_instrument_info(c.symbol);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.want);
  }
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, AfterDisconnectEveryOperationFails) {
  auto s = connect_ok(config_for(sim.address()));
  auto h = s.handle;
  h->disconnect();
  const std::string gone = "IO error: IBKR client disconnected";
  EXPECT_EQ(h->get_orders().error().display(), gone);
  EXPECT_EQ(h->get_positions().error().display(), gone);
  EXPECT_EQ(h->search_symbol("A").error().display(), gone);
  EXPECT_EQ(h->get_instrument_info("A").error().display(), gone);
  EXPECT_EQ(h->cancel_order("", "1").error().display(), gone);
  EXPECT_EQ(h->place_order(test::order_of("A", Side::Buy, 1)).error().display(), gone);
  // Operations that need no client still answer; short locates keep the default.
  EXPECT_TRUE(h->switch_account("DU2345678").ok());
  EXPECT_EQ(h->request_short_locate("A", 1, "X").error().display(),
            "HTTP error: Short locate not supported");
  EXPECT_STREQ(h->broker_name(), "ibkr");

  test::StderrCapture err;
  h->disconnect();
  EXPECT_NE(err.finish().find("[ibkr] disconnect: client already gone"), std::string::npos);
  // The connection really closed: TWS no longer counts the client.
  EXPECT_TRUE(sim.wait_for_clients(0, 2000ms));
}

TEST_F(IbkrAdapter, SnapshotsOnDemandAndUnansweredRequests) {
  auto s = connect_ok(config_for(sim.address()));
  auto& h = *s.handle;
  auto orders = h.get_orders();
  ASSERT_TRUE(orders.ok());
  EXPECT_EQ(orders->orders.size(), 2u);
  auto positions = h.get_positions();
  ASSERT_TRUE(positions.ok());
  EXPECT_EQ(positions->positions.size(), 2u);

  // A TWS that stops answering: each request gives up at its bound.
  sim.set_unresponsive(true);
  test::StderrCapture err;
  // A list TWS did not give is an error, never an empty list.
  auto unanswered = h.get_orders();
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().display(),
            "IO error: open orders not fetched: no answer from TWS within 2000 ms");
  auto no_positions = h.get_positions();
  ASSERT_FALSE(no_positions.ok());
  EXPECT_EQ(no_positions.error().display(),
            "IO error: positions not fetched: no answer from TWS within 2000 ms");
  auto search = h.search_symbol("AAPL");
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().display(),
            "IO error: Symbol search failed: no answer from TWS within 2000 ms");
  EXPECT_NE(
      err.finish().find("[ibkr] failed to fetch open orders: no answer from TWS within 2000 ms"),
      std::string::npos);
  s.handle->disconnect();
}

TEST_F(IbkrAdapter, MalformedAndUnknownMessagesAreSkipped) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  test::StderrCapture err;
  struct Case {
    std::vector<std::string> fields;
    std::string want_line;
  } cases[] = {
      {{"999", "1"}, "[ibkr] skipping unknown TWS message id 999"},
      {{"zz", "1"}, "[ibkr] skipping message with a malformed id \"zz\""},
      {{"3", "1000", "Filled", "abc", "0", "1"},
       "[ibkr] skipping malformed TWS message 3: field 3"},
      {{"5", "1000", "265598"},
       "[ibkr] skipping malformed TWS message 5: field 3: message ended early"},
      {{"94", "x", "1", "2", "3"}, "[ibkr] skipping malformed TWS message 94"},
      {{"15"}, "[ibkr] skipping malformed TWS message 15"},
      {{"79", "1", "-5"},
       "[ibkr] skipping malformed TWS message 79: field 2: implausible count -5"},
  };
  for (const auto& c : cases) sim.send_raw(c.fields);
  // Frames over the bounds are skipped whole, without cutting them into fields.
  struct Frame {
    std::string bytes;
    std::string want_line;
  } frames[] = {
      {tws::frame(std::string(5u << 20, '\0')),
       "[ibkr] skipping a TWS frame of 5242880 bytes (limit 4194304 bytes)"},
      {tws::frame(std::string(20'000, '\0')),
       "[ibkr] skipping a TWS frame: frame of 20000 fields exceeds the 10000-field limit"},
  };
  for (const auto& f : frames) sim.send_bytes(f.bytes);
  // The connection still works afterwards.
  auto placed = s.handle->place_order(test::order_of("AAPL", Side::Buy, 1));
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(wait_event<event::Orders>(
      started->events, [](const event::Orders& o) { return o.orders[0].status == "FILLED"; }));
  std::string log = err.finish();
  for (const auto& c : cases)
    EXPECT_NE(log.find(c.want_line), std::string::npos) << c.want_line << "\n" << log;
  for (const auto& f : frames)
    EXPECT_NE(log.find(f.want_line), std::string::npos) << f.want_line << "\n" << log;
  s.handle->disconnect();
  started->reader.join();
}

// A simulator whose quotes move quickly, with or without a live entitlement.
std::unique_ptr<TwsSim> quoting_sim(bool entitled = true) {
  TwsSim::Options o;
  o.quote_interval = 20ms;
  o.market_data_entitled = entitled;
  return std::make_unique<TwsSim>(o);
}

bool has_quote(const event::PriceUpdate& u, const std::string& symbol) {
  return u.quote.symbol == symbol && u.quote.bid && u.quote.ask && u.quote.last;
}

TEST_F(IbkrAdapter, QuotesStreamWithSizesAndFollowTheAskedSymbols) {
  auto qsim = quoting_sim();
  auto s = connect_ok(config_for(qsim->address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}).ok());
  auto first =
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "AAPL"); });
  ASSERT_TRUE(first);
  const PriceQuote& q = first->quote;
  EXPECT_LT(*q.bid, *q.ask);
  EXPECT_TRUE(q.bid_size && q.ask_size && q.last_size);
  EXPECT_TRUE(q.timestamp);
  EXPECT_EQ(q.delayed, std::optional<bool>(false));
  // The quote moves.
  auto moved = wait_event<event::PriceUpdate>(
      rx, [&](const auto& u) { return has_quote(u, "AAPL") && u.quote.last != q.last; });
  ASSERT_TRUE(moved);

  auto asks = requests_of(*qsim, tws::out::REQ_MKT_DATA);
  ASSERT_EQ(asks.size(), 1u);
  const auto& f = asks[0].fields;
  ASSERT_GE(f.size(), 20u);
  EXPECT_EQ(f[4], "AAPL");
  EXPECT_EQ(f[5], "STK");
  EXPECT_EQ(f[10], "SMART");
  EXPECT_EQ(f[12], "USD");
  EXPECT_EQ(f[17], "0");  // streaming, not a snapshot

  // Asking again for the same symbol keeps its line; another symbol replaces it.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}).ok());
  EXPECT_EQ(requests_of(*qsim, tws::out::REQ_MKT_DATA).size(), 1u);
  ASSERT_TRUE(s.handle->subscribe_quotes({"MSFT"}).ok());
  EXPECT_TRUE(eventually([&] { return qsim->quote_lines() == std::vector<std::string>{"MSFT"}; }));
  ASSERT_TRUE(
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "MSFT"); }));
  // Nothing more for the released symbol once its cancellation is through.
  auto late = events_until<event::PriceUpdate>(
      rx, [](const auto&) { return false; }, 200ms);
  EXPECT_TRUE(std::none_of(late.begin(), late.end(),
                           [](const auto& u) { return u.quote.symbol == "AAPL"; }));

  // An empty list releases every line.
  ASSERT_TRUE(s.handle->subscribe_quotes({}).ok());
  EXPECT_TRUE(eventually([&] { return qsim->quote_lines().empty(); }));
}

TEST_F(IbkrAdapter, WithoutLiveEntitlementQuotesFallBackToDelayedData) {
  auto qsim = quoting_sim(/*entitled=*/false);
  auto s = connect_ok(config_for(qsim->address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}).ok());
  auto delayed =
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "AAPL"); });
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->quote.delayed, std::optional<bool>(true));
  EXPECT_TRUE(delayed->quote.bid_size && delayed->quote.ask_size);
  auto types = requests_of(*qsim, tws::out::REQ_MARKET_DATA_TYPE);
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].fields.at(2), "3");
  // The refused line was replaced, not kept beside the delayed one.
  EXPECT_EQ(qsim->quote_lines(), std::vector<std::string>{"AAPL"});

  // Later lines come delayed at once; delayed data is asked for only once.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL", "MSFT"}).ok());
  auto msft =
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "MSFT"); });
  ASSERT_TRUE(msft);
  EXPECT_EQ(msft->quote.delayed, std::optional<bool>(true));
  EXPECT_EQ(requests_of(*qsim, tws::out::REQ_MARKET_DATA_TYPE).size(), 1u);
}

TEST_F(IbkrAdapter, ClosingAPositionSendsTheOppositeOrderForItsWholeQuantity) {
  auto s = connect_ok(config_for(sim.address()));
  DisconnectAtEnd guard{s.handle};
  auto& h = *s.handle;
  struct Case {
    std::string code, symbol;
    std::string want_action, want_quantity;
  } cases[] = {
      {"AAPL", "AAPL", "SELL", "100"},  // long 100
      {"MSFT", "MSFT", "BUY", "200"},   // short 200
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    size_t before = requests_of(sim, tws::out::PLACE_ORDER).size();
    auto r = h.close_position("", c.code, c.symbol);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_TRUE(
        eventually([&] { return requests_of(sim, tws::out::PLACE_ORDER).size() == before + 1; }));
    auto sent = requests_of(sim, tws::out::PLACE_ORDER);
    const auto& f = sent.back().fields;
    EXPECT_EQ(f[3], c.symbol);
    EXPECT_EQ(f[16], c.want_action);
    EXPECT_EQ(f[17], c.want_quantity);
    EXPECT_EQ(f[18], "MKT");
  }
  // The simulator filled both closes: a second close finds nothing to close and
  // sends nothing, rather than opening the other way.
  size_t before = requests_of(sim, tws::out::PLACE_ORDER).size();
  auto again = h.close_position("", "AAPL", "AAPL");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "No position found for AAPL");
  for (auto [code, symbol] : {std::pair{"TSLA", "TSLA"}, std::pair{"NOPE", "NOPE"}})
    EXPECT_EQ(h.close_position("", code, symbol).error().display(),
              fmt::format("No position found for {}", symbol));
  EXPECT_EQ(requests_of(sim, tws::out::PLACE_ORDER).size(), before);
}

TEST_F(IbkrAdapter, ARepeatedCloseBeforeThePositionChangesIsRefused) {
  IbkrOptions o = fast_options();
  o.client.request_timeout = 200ms;
  auto s = connect(config_for(sim.address()), o);
  ASSERT_TRUE(s.ok());
  DisconnectAtEnd guard{s->handle};
  auto& h = *s->handle;
  ASSERT_EQ(h.get_positions()->positions.size(), 2u);
  // TWS stops answering: the close goes by the last known position, once.
  sim.set_unresponsive(true);
  auto first = h.close_position("", "AAPL", "AAPL");
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = h.close_position("", "AAPL", "AAPL");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "A close order for AAPL is already working");
  ASSERT_TRUE(eventually([&] { return !requests_of(sim, tws::out::PLACE_ORDER).empty(); }));
  auto sent = requests_of(sim, tws::out::PLACE_ORDER);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields[16], "SELL");
  EXPECT_EQ(sent[0].fields[17], "100");
}

const Order* order_with_id(const std::vector<Order>& orders, const std::string& id) {
  for (const auto& o : orders)
    if (o.order_id == id) return &o;
  return nullptr;
}

TEST_F(IbkrAdapter, TodaysFillsComeBackAfterARestart) {
  // Two fills of one order (one reported twice), an order placed in TWS itself (no
  // API id), another account's fill and a fill of an order that is still open.
  // Reported first, yet the sale came after the purchase and closed part of it.
  sim.add_execution(
      {905, 0, "DU1234567", "AAPL", 265598, "e6", "20250106 09:50:00", "SLD", 30, 192, 30, 192});
  sim.add_execution(
      {900, 0, "DU1234567", "AAPL", 265598, "e1", "20250106 09:31:00", "BOT", 60, 190, 60, 190});
  sim.add_execution(
      {900, 0, "DU1234567", "AAPL", 265598, "e2", "20250106 09:32:00", "BOT", 40, 191, 100, 190.4});
  sim.add_execution(
      {900, 0, "DU1234567", "AAPL", 265598, "e2", "20250106 09:32:00", "BOT", 40, 191, 100, 190.4});
  sim.add_execution(
      {0, 0, "DU1234567", "MSFT", 272093, "e3", "20250106 09:40:00", "SLD", 10, 415, 10, 415});
  sim.add_execution(
      {903, 0, "U7654321", "SPY", 756733, "e4", "20250106 09:41:00", "BOT", 1, 520, 1, 520});
  sim.add_execution(
      {102, 0, "DU1234567", "MSFT", 272093, "e5", "20250106 09:42:00", "SLD", 1, 419.5, 1, 419.5});

  auto s = connect_ok(config_for(sim.address()));
  DisconnectAtEnd guard{s.handle};
  // The session fills a market order too.
  ASSERT_TRUE(s.handle->place_order(test::order_of("TSLA", Side::Buy, 3)).ok());
  ASSERT_TRUE(eventually([&] {
    auto o = sim.order(1000);
    return o && o->status == "Filled";
  }));

  // Each row says whether it opened or closed, walked from the day's first position
  // (AAPL 100 now after +100 and -30 today: 30 at the start).
  auto effect = [](const Order* o) {
    return o && o->legs && !o->legs->empty() ? o->legs->front().position_effect.value_or("")
                                             : "none";
  };
  for (const auto& orders : {s.initial_state.orders, s.handle->get_orders()->orders}) {
    EXPECT_EQ(effect(order_with_id(orders, "900")), "OPENING");
    EXPECT_EQ(effect(order_with_id(orders, "905")), "CLOSING");
    EXPECT_EQ(effect(order_with_id(orders, "500000")), "OPENING");  // deeper into the short
    const Order* whole = order_with_id(orders, "900");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, "FILLED");
    EXPECT_EQ(whole->instrument, "AAPL");
    EXPECT_EQ(whole->side, "BUY");
    EXPECT_EQ(whole->filled_quantity, 100.0);
    EXPECT_DOUBLE_EQ(*whole->average_price, 190.4);
    EXPECT_EQ(whole->transaction_time, "20250106 09:32:00");
    const Order* from_tws = order_with_id(orders, "500000");  // named by its permanent id
    ASSERT_TRUE(from_tws);
    EXPECT_EQ(from_tws->side, "SELL");
    EXPECT_EQ(from_tws->filled_quantity, 10.0);
    EXPECT_FALSE(order_with_id(orders, "903"));  // another account's
    // The open order keeps its own row, not a second one from its fill.
    EXPECT_EQ(std::count_if(orders.begin(), orders.end(),
                            [](const Order& o) { return o.order_id == "102"; }),
              1);
  }
  // What this session filled is there after a restart.
  s.handle->disconnect();
  auto again = connect_ok(config_for(sim.address()));
  DisconnectAtEnd guard2{again.handle};
  const Order* filled = order_with_id(again.initial_state.orders, "1000");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, "FILLED");
  EXPECT_EQ(filled->filled_quantity, 3.0);
  EXPECT_EQ(filled->average_price, 250.0);
  EXPECT_EQ(effect(filled), "OPENING");
}

TEST_F(IbkrAdapter, CompletedOrdersComeBackWithTheirOutcomeAfterARestart) {
  known_order_ids().clear();  // a fresh process
  // Placed and cancelled earlier today by another client of the same login, and a
  // cancelled order of another account.
  sim::SimOrder other_client{300,
                             7,
                             "DU1234567",
                             "SPY",
                             756733,
                             "BUY",
                             4,
                             "STP LMT",
                             521.0,
                             "DAY",
                             "Cancelled",
                             0,
                             4,
                             0,
                             false,
                             520.5,
                             false,
                             "20250106 09:45:00",
                             "Cancelled by Trader"};
  sim.add_order(other_client);
  sim::SimOrder other_account{301,
                              7,
                              "U7654321",
                              "SPY",
                              756733,
                              "BUY",
                              1,
                              "LMT",
                              500.0,
                              "DAY",
                              "Cancelled",
                              0,
                              1,
                              0,
                              false,
                              {},
                              false,
                              "20250106 09:46:00",
                              "Cancelled by Trader"};
  sim.add_order(other_account);

  std::map<std::string, int32_t> ids;  // case -> API order id
  {
    auto s = connect_ok(config_for(sim.address()));
    DisconnectAtEnd guard{s.handle};
    auto& h = *s.handle;
    auto place = [&](const std::string& name, const OrderRequest& o) {
      auto r = h.place_order(o);
      ASSERT_TRUE(r.ok()) << name;
      ids[name] = std::stoi(r->substr(6, r->find(' ', 6) - 6));
    };
    auto status_is = [&](const std::string& name, const std::string& status) {
      return eventually([&] {
        auto o = sim.order(ids[name]);
        return o && o->status == status;
      });
    };
    place("filled", test::order_of("AAPL", Side::Buy, 10, OrderType::Limit, 189.0));
    place("cancelled", test::order_of("MSFT", Side::Buy, 5, OrderType::Limit, 400.0));
    place("rejected", test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, 190.255));
    place("partly filled, then cancelled",
          test::order_of("AAPL", Side::Sell, 100, OrderType::Limit, 191.0));
    place("stop, cancelled", test::order_of("TSLA", Side::Sell, 3, OrderType::Stop, {}, 240.0));
    // place_order returns once the order is sent; the sim may not have read the last ones yet.
    for (const auto& [name, id] : ids)
      ASSERT_TRUE(eventually([&, id = id] { return sim.order(id).has_value(); })) << name;
    ASSERT_TRUE(status_is("cancelled", "Submitted") && status_is("rejected", "Inactive"));
    ASSERT_TRUE(sim.fill(ids["filled"], 10, 189.0));
    ASSERT_TRUE(sim.fill(ids["partly filled, then cancelled"], 40, 191.0));
    for (const char* name : {"cancelled", "partly filled, then cancelled", "stop, cancelled"})
      ASSERT_TRUE(h.cancel_order("", std::to_string(ids[name])).ok()) << name;
    ASSERT_TRUE(status_is("filled", "Filled") && status_is("stop, cancelled", "Cancelled") &&
                status_is("partly filled, then cancelled", "Cancelled"));
  }

  // After the restart: every order once, with its outcome.
  auto s = connect_ok(config_for(sim.address()));
  DisconnectAtEnd guard{s.handle};
  auto perm = [](int32_t id) { return std::to_string(500000 + id); };
  struct Case {
    std::string name;
    std::string id;  // the API order id where the fills give it, else the permanent id
    std::string status;
    double quantity;
    std::optional<double> filled, average, limit, stop;
    std::string effect;  // of the fills; "" without
    std::string reason;  // part of the reject reason
  } cases[] = {
      {"filled",
       std::to_string(ids["filled"]),
       "FILLED",
       10,
       10.0,
       189.0,
       189.0,
       {},
       "OPENING",
       ""},
      {"cancelled", perm(ids["cancelled"]), "CANCELLED", 5, 0.0, {}, 400.0, {}, "", ""},
      {"rejected",
       perm(ids["rejected"]),
       "REJECTED",
       1,
       0.0,
       {},
       190.255,
       {},
       "",
       "minimum price variation"},
      {"partly filled, then cancelled",
       std::to_string(ids["partly filled, then cancelled"]),
       "CANCELLED",
       100,
       40.0,
       191.0,
       191.0,
       {},
       "CLOSING",
       ""},
      {"stop, cancelled", perm(ids["stop, cancelled"]), "CANCELLED", 3, 0.0, {}, {}, 240.0, "", ""},
      {"another client's", perm(300), "CANCELLED", 4, 0.0, {}, 521.0, 520.5, "", ""},
  };
  for (const auto& orders : {s.initial_state.orders, s.handle->get_orders()->orders}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(std::count_if(orders.begin(), orders.end(),
                              [&](const Order& o) { return o.order_id == c.id; }),
                1);
      const Order& o = *order_with_id(orders, c.id);
      EXPECT_EQ(o.order_chain_id, c.id);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.quantity, c.quantity);
      EXPECT_EQ(o.filled_quantity, c.filled);
      EXPECT_EQ(o.average_price, c.average);
      EXPECT_EQ(o.limit_price, c.limit);
      EXPECT_EQ(o.stop_price, c.stop);
      const std::string effect =
          o.legs && !o.legs->empty() ? o.legs->front().position_effect.value_or("?") : "";
      EXPECT_EQ(effect, c.effect);
      if (c.reason.empty())
        EXPECT_FALSE(o.reject_reason);
      else
        EXPECT_NE(o.reject_reason.value_or("").find(c.reason), std::string::npos)
            << o.reject_reason.value_or("");
    }
    // Nothing else: the two open orders of the account, and no row twice.
    EXPECT_EQ(orders.size(), std::size(cases) + 2);
    EXPECT_FALSE(order_with_id(orders, perm(301)));
    EXPECT_FALSE(order_with_id(orders, perm(ids["filled"])));
  }

  // Reconnected in the same process, the orders keep the ids the stream saw them by.
  known_order_ids().add(500000 + ids["cancelled"], ids["cancelled"]);
  auto orders = s.handle->get_orders();
  ASSERT_TRUE(orders.ok());
  EXPECT_TRUE(order_with_id(orders->orders, std::to_string(ids["cancelled"])));
  EXPECT_FALSE(order_with_id(orders->orders, perm(ids["cancelled"])));
}

TEST_F(IbkrAdapter, DepthBooksAndTradePrints) {
  auto qsim = quoting_sim();
  auto s = connect_ok(config_for(qsim->address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;

  ASSERT_TRUE(s.handle->subscribe_depth({"AAPL"}, {}).ok());
  auto full = [](const event::DepthUpdate& d) {
    return d.symbol == "AAPL" && d.bids.size() == 3 && d.asks.size() == 3;
  };
  auto book = wait_event<event::DepthUpdate>(rx, full);
  ASSERT_TRUE(book);
  // Best first on each side, one level per price with the size of each venue at it.
  EXPECT_GT(book->bids[0].price, book->bids[1].price);
  EXPECT_GT(book->bids[1].price, book->bids[2].price);
  EXPECT_LT(book->asks[0].price, book->asks[1].price);
  EXPECT_LT(book->bids[0].price, book->asks[0].price);
  EXPECT_EQ(book->bids[0].size, 300);
  EXPECT_EQ(book->bids[0].venues,
            (std::vector<std::pair<std::string, int64_t>>{{"NSDQ", 100}, {"ARCA", 200}}));
  EXPECT_EQ(book->asks[2].venues, (std::vector<std::pair<std::string, int64_t>>{{"IEX", 500}}));
  auto asks = requests_of(*qsim, tws::out::REQ_MKT_DEPTH);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].fields.at(4), "AAPL");
  EXPECT_EQ(asks[0].fields.at(15), "10");  // rows a side
  EXPECT_EQ(asks[0].fields.at(16), "1");   // SMART depth, venue per row

  // Rows at positions the book cannot have are set aside.
  const std::string req = asks[0].fields.at(2);
  qsim->send_raw({"13", "1", req, "500", "X", "0", "1", "1", "1", "1"});
  qsim->send_raw({"13", "1", req, "-1", "X", "1", "0", "1", "1", "1"});
  auto after = events_until<event::DepthUpdate>(
      rx, [](const auto&) { return false; }, 200ms);
  ASSERT_FALSE(after.empty());
  for (const auto& d : after) {
    EXPECT_LE(d.bids.size(), 5u);
    EXPECT_LE(d.asks.size(), 5u);
    for (const auto& level : d.bids) EXPECT_NE(level.price, 1.0);
    for (const auto& level : d.asks) EXPECT_NE(level.price, 1.0);
  }

  ASSERT_TRUE(s.handle->subscribe_timeandsale({"AAPL"}, {}).ok());
  auto print =
      wait_event<event::Trade>(rx, [](const event::Trade& t) { return t.symbol == "AAPL"; });
  ASSERT_TRUE(print);
  EXPECT_GT(print->price, 0);
  EXPECT_GT(print->size, 0);
  EXPECT_TRUE(print->exchange == "NSDQ" || print->exchange == "ARCA") << print->exchange;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(print->time_ms - now_ms), 60'000);
  auto ticks = requests_of(*qsim, tws::out::REQ_TICK_BY_TICK_DATA);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].fields.at(14), "AllLast");

  ASSERT_TRUE(s.handle->subscribe_depth({}, {"AAPL"}).ok());
  ASSERT_TRUE(s.handle->subscribe_timeandsale({}, {"AAPL"}).ok());
  EXPECT_TRUE(eventually([&] {
    return qsim->lines(sim::SimLine::Depth).empty() && qsim->lines(sim::SimLine::Trades).empty();
  }));
}

TEST_F(IbkrAdapter, AtTheLineLimitTheLeastRecentlyAskedForLineGoes) {
  auto qsim = quoting_sim();
  IbkrOptions o = fast_options();
  o.market_data_lines = 2;
  auto s = connect(config_for(qsim->address()), o);
  ASSERT_TRUE(s.ok());
  DisconnectAtEnd guard{s->handle};
  auto& h = *s->handle;
  auto lines = [&](sim::SimLine kind) {
    return [&, kind](std::vector<std::string> want) {
      return eventually([&] { return qsim->lines(kind) == want; });
    };
  };
  auto quotes = lines(sim::SimLine::Quotes), depth = lines(sim::SimLine::Depth),
       trades = lines(sim::SimLine::Trades);

  ASSERT_TRUE(h.subscribe_quotes({"AAPL"}).ok());
  ASSERT_TRUE(h.subscribe_depth({"MSFT"}, {}).ok());
  ASSERT_TRUE(h.subscribe_timeandsale({"SPY"}, {}).ok());
  EXPECT_TRUE(quotes({}));
  EXPECT_TRUE(depth({"MSFT"}));
  EXPECT_TRUE(trades({"SPY"}));
  // Asking again for a line makes it the most recent one.
  ASSERT_TRUE(h.subscribe_depth({"MSFT"}, {}).ok());
  ASSERT_TRUE(h.subscribe_quotes({"AAPL"}).ok());
  EXPECT_TRUE(quotes({"AAPL"}));
  EXPECT_TRUE(depth({"MSFT"}));
  EXPECT_TRUE(trades({}));
  // More symbols in one call than lines: the rest fail, what fits is kept.
  auto over = h.subscribe_quotes({"AAPL", "MSFT", "SPY"});
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().text().find("SPY"), std::string::npos) << over.error().text();
  EXPECT_TRUE(quotes({"AAPL", "MSFT"}));
  EXPECT_TRUE(depth({}));
}

// Stop orders rest at the simulator until the price crosses them: a buy stop at or
// above its stop, a sell stop at or below. Each is followed through the stream.
TEST_F(IbkrAdapter, StopOrdersWorkUntilThePriceCrossesThemThenFill) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;
  auto& h = *s.handle;
  auto place = [&](const OrderRequest& o, const std::string& want_type) -> std::string {
    auto r = h.place_order(o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    if (!r.ok()) return "";
    std::string id = r->substr(6, r->find(' ', 6) - 6);
    auto row = next_row_of(rx, id);
    EXPECT_TRUE(row && row->status == "WORKING" && row->order_type == want_type) << id;
    // The row carries the stop price TWS describes the order with.
    EXPECT_TRUE(row && row->stop_price == o.stop_price) << id;
    return id;
  };
  auto fill_of = [&](const std::string& id) {
    auto rows = rows_until(rx, id, [](const Order& o) { return o.status == "FILLED"; });
    return rows.empty() ? std::optional<Order>() : std::optional<Order>(rows.back());
  };

  // TSLA trades at 250.00.
  const std::string buy_stop =
      place(test::order_of("TSLA", Side::Buy, 2, OrderType::Stop, {}, 255.0), "STOP");
  const std::string sell_stop =
      place(test::order_of("TSLA", Side::Sell, 1, OrderType::Stop, {}, 245.0), "STOP");
  const std::string stop_limit =
      place(test::order_of("TSLA", Side::Buy, 1, OrderType::StopLimit, 261.0, 260.0), "STOP_LIMIT");
  const std::string far_stop =
      place(test::order_of("AAPL", Side::Sell, 1, OrderType::Stop, {}, 100.0), "STOP");
  ASSERT_FALSE(buy_stop.empty() || sell_stop.empty() || stop_limit.empty() || far_stop.empty());
  EXPECT_EQ(sim.order(std::stoi(stop_limit))->aux_price, 260.0);

  // Up through the buy stop only: it fills at the market.
  ASSERT_TRUE(sim.set_price("TSLA", 256.0));
  auto bought = fill_of(buy_stop);
  ASSERT_TRUE(bought);
  EXPECT_EQ(bought->average_price, 256.0);
  EXPECT_EQ(bought->filled_quantity, 2.0);
  EXPECT_EQ(bought->remaining_quantity, 0.0);
  EXPECT_EQ(sim.order(std::stoi(sell_stop))->status, "Submitted");
  EXPECT_EQ(sim.order(std::stoi(stop_limit))->status, "Submitted");

  // Past the stop-limit's stop but above its limit: it becomes a working limit order;
  // back under the stop, the limit is marketable and fills. Untriggered, it would not.
  ASSERT_TRUE(sim.set_price("TSLA", 265.0));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim.order(std::stoi(stop_limit))->status, "Submitted");
  ASSERT_TRUE(sim.set_price("TSLA", 258.0));
  auto limit_fill = fill_of(stop_limit);
  ASSERT_TRUE(limit_fill);
  EXPECT_EQ(limit_fill->average_price, 258.0);

  // Down through the sell stop.
  ASSERT_TRUE(sim.set_price("TSLA", 244.5));
  auto sold = fill_of(sell_stop);
  ASSERT_TRUE(sold);
  EXPECT_EQ(sold->average_price, 244.5);
  EXPECT_EQ(sold->side, "SELL");

  // A stop never crossed stays working and cancels like any order.
  EXPECT_EQ(sim.order(std::stoi(far_stop))->status, "Submitted");
  ASSERT_TRUE(h.cancel_order("DU1234567", far_stop).ok());
  auto cancelled = rows_until(rx, far_stop, [](const Order& o) { return o.status == "CANCELLED"; });
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back().status, "CANCELLED");
  EXPECT_EQ(cancelled.back().filled_quantity, 0.0);
}

// The shell reconnects a lost session with the same configuration (and the account
// the trader was on). TWS lets only the client id that placed an order cancel it and
// sends the order's updates to that id alone, so the new session must come back as
// the same client id for the working orders to stay in reach.
TEST_F(IbkrAdapter, AReconnectKeepsTheClientIdSoEarlierOrdersStayInReach) {
  Config config = config_for(sim.address());
  auto first = connect_ok(config);
  auto first_stream = first.streamer->start();
  ASSERT_TRUE(first_stream.ok());
  DisconnectAtEnd first_end{first.handle};
  auto placed =
      first.handle->place_order(test::order_of("AAPL", Side::Buy, 2, OrderType::Limit, 185.0));
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  ASSERT_EQ(*placed, "Order 1000 submitted");
  ASSERT_TRUE(eventually([&] { return sim.order(1000).has_value(); }));

  sim.drop_client(9100);
  ASSERT_TRUE(wait_event<event::ConnectionLost>(first_stream->events,
                                                [](const event::ConnectionLost&) { return true; }));
  first.handle->disconnect();
  config.account.id = "DU1234567";
  auto again = connect_ok(config);
  EXPECT_TRUE(again.notices.empty());
  for (int32_t id : started_client_ids(sim)) EXPECT_EQ(id, 9100);

  // The order's fill reaches the new session, which can cancel the rest.
  auto stream = again.streamer->start();
  ASSERT_TRUE(stream.ok());
  DisconnectAtEnd again_end{again.handle};
  ASSERT_TRUE(sim.fill(1000, 1, 185.0));
  auto rows =
      rows_until(stream->events, "1000", [](const Order& o) { return o.filled_quantity == 1.0; });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().filled_quantity, 1.0);
  auto cancelled = again.handle->cancel_order("DU1234567", "1000");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().display();
  EXPECT_EQ(*cancelled, "Order 1000 cancelled");
  EXPECT_EQ(sim.order(1000)->status, "Cancelled");
}

// A client id TWS refuses as in use is asked for again (the holder may be the run's
// own connection that TWS has not yet seen go); only after the tries does the
// connect take the next id, say so, and keep that id for the rest of the run.
TEST_F(IbkrAdapter, AClientIdHeldByAnotherConnectionGivesWayToTheNextWithANotice) {
  auto holder = tws::Client::connect(sim.address(), 9100, fast_options().client);
  ASSERT_TRUE(holder.ok());
  const IbkrOptions options = fast_options();
  auto s = connect(config_for(sim.address()), options);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->notices, std::vector<std::string>{
                            "Client id 9100 is in use by another connection; connected as 9101. "
                            "Orders placed under client id 9100 can be cancelled only in TWS."});
  // The holder's start, the connect's tries, then the next id.
  std::vector<int32_t> want(1 + options.client_id_tries, 9100);
  want.push_back(9101);
  EXPECT_EQ(started_client_ids(sim), want);
  s->handle->disconnect();

  // The next connect of the run asks for 9101 first: its orders live there now.
  ASSERT_TRUE(sim.wait_for_clients(1, 2000ms));
  auto again = connect(config_for(sim.address()), options);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(again->notices.empty());
  auto started = started_client_ids(sim);
  EXPECT_EQ(
      std::vector<int32_t>(started.begin() + static_cast<ptrdiff_t>(want.size()), started.end()),
      std::vector<int32_t>{9101});
  again->handle->disconnect();
}

// After a drop TWS may count the run's client id as in use for a while: a connect
// that is refused and asked again once TWS let it go comes back under the same id.
TEST_F(IbkrAdapter, AClientIdFreedWhileTheConnectAsksAgainIsKept) {
  auto first = connect_ok(config_for(sim.address()));
  sim.set_client_id_hold(10min);
  first.handle->disconnect();
  ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
  // TWS lets the id go once the connect has been refused once.
  std::thread release([&] {
    (void)eventually([&] { return started_client_ids(sim).size() >= 2; }, 10s);
    sim.set_client_id_hold(0ms);
  });
  IbkrOptions options = fast_options();
  options.client_id_tries = 5;
  auto again = connect(config_for(sim.address()), options);
  release.join();
  ASSERT_TRUE(again.ok()) << again.error().display();
  DisconnectAtEnd end{again->handle};
  EXPECT_TRUE(again->notices.empty());
  const auto started = started_client_ids(sim);
  EXPECT_GE(started.size(), 3u);  // the first connect, a refusal, the one that took
  for (int32_t id : started) EXPECT_EQ(id, 9100);
}

// A connect waiting to ask again for a client id in use stops at once when cancelled,
// and leaves no connection behind.
TEST_F(IbkrAdapter, ACancelEndsTheWaitForAClientIdInUse) {
  auto holder = tws::Client::connect(sim.address(), 9100, fast_options().client);
  ASSERT_TRUE(holder.ok());
  IbkrOptions options = fast_options();
  options.client_id_retry_wait = 10min;  // only the cancel ends the wait
  ConnectProgress progress;
  progress.cancel.emplace();
  std::optional<Result<BrokerSession>> outcome;
  std::thread connecting(
      [&] { outcome.emplace(connect(config_for(sim.address()), options, progress)); });
  const bool refused = eventually([&] { return started_client_ids(sim).size() >= 2; }, 10s);
  progress.cancel->cancel();
  connecting.join();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "Connect cancelled");
  EXPECT_EQ(started_client_ids(sim), (std::vector<int32_t>{9100, 9100}));
  EXPECT_EQ(sim.client_ids(), std::vector<int32_t>{9100});  // the holder alone
}

// A configured account, or on a reconnect the one the trader was on, that the login
// does not offer fails the connect: another account in its place would take the
// trader's orders unseen. Only with none configured is the first one taken.
TEST_F(IbkrAdapter, AnAccountTheLoginDoesNotOfferFailsTheConnect) {
  struct Case {
    std::string name;
    std::vector<std::string> offered;
    std::optional<std::string> configured;
    std::string want;  // the account traded, or the error shown
  } cases[] = {
      {"configured, not offered",
       {"DU1111111", "DU2222222"},
       "DU1234567",
       "Account DU1234567 is not offered by this login (offered: DU1111111, DU2222222)"},
      {"configured, offered", {"DU1111111", "DU1234567"}, "DU1234567", "DU1234567"},
      {"none configured", {"DU2222222", "DU1111111"}, std::nullopt, "DU2222222"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.set_managed_accounts(c.offered);
    Config config = config_for(sim.address());
    config.account.id = c.configured;
    auto s = connect(config, fast_options());
    if (s.ok()) {
      EXPECT_EQ(s->initial_state.current_account->id, c.want);
      s->handle->disconnect();
    } else {
      EXPECT_EQ(s.error().kind(), Error::Kind::Invalid);
      EXPECT_EQ(s.error().display(), c.want);
    }
    ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
  }
}

// After a reconnect (or a gateway reset) TWS may announce a next valid id below ids
// the run already used: sending one again would change or refuse an earlier order.
TEST_F(IbkrAdapter, OrderIdsNeverGoBelowThoseTheRunUsed) {
  auto first = connect_ok(config_for(sim.address()));
  for (double limit : {185.0, 186.0})
    ASSERT_TRUE(
        first.handle->place_order(test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, limit))
            .ok());
  ASSERT_TRUE(eventually([&] { return sim.order(1001).has_value(); }));
  first.handle->disconnect();
  ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));

  sim.set_next_valid_id(1000);  // what the reset gateway announces
  auto again = connect_ok(config_for(sim.address()));
  auto placed =
      again.handle->place_order(test::order_of("MSFT", Side::Sell, 3, OrderType::Limit, 430.0));
  ASSERT_TRUE(placed.ok()) << placed.error().display();
  EXPECT_EQ(*placed, "Order 1002 submitted");
  ASSERT_TRUE(eventually([&] { return sim.order(1002).has_value(); }));
  for (auto [id, limit] : {std::pair{1000, 185.0}, std::pair{1001, 186.0}}) {
    SCOPED_TRACE(id);
    auto o = sim.order(id);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->symbol, "AAPL");
    EXPECT_EQ(o->limit_price, limit);
    EXPECT_EQ(o->status, "Submitted");
  }
  again.handle->disconnect();
  ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));

  // An id announced at the top of the range is used once; then none is left.
  sim.set_next_valid_id(INT32_MAX);
  auto top = connect_ok(config_for(sim.address()));
  DisconnectAtEnd end{top.handle};
  const auto order = test::order_of("MSFT", Side::Sell, 1, OrderType::Limit, 430.0);
  auto last = top.handle->place_order(order);
  ASSERT_TRUE(last.ok()) << last.error().display();
  EXPECT_EQ(*last, "Order 2147483647 submitted");
  auto none = top.handle->place_order(order);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "No order id is left for this client id: reset the API order id sequence in TWS");
}

// A positions poll TWS leaves unanswered says nothing about the positions: the
// stream sends nothing for it (an empty list would read as flat), and the next
// answered poll brings them again.
TEST_F(IbkrAdapter, AnUnansweredPositionsPollSendsNoPositions) {
  IbkrOptions options = fast_options();
  options.client.request_timeout = 300ms;
  auto s = connect(config_for(sim.address()), options);
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto started = s->streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd end{s->handle};
  EventReceiver& rx = started->events;
  auto held = [](const event::Positions& p) { return p.positions.size() == 2; };
  ASSERT_TRUE(wait_event<event::Positions>(rx, held));

  sim.set_positions_unanswered(true);
  // Polls go one after another: once two more have been asked for, one asked after
  // the switch has failed, and whatever it sent is queued.
  const size_t asked = requests_of(sim, tws::out::REQ_POSITIONS).size();
  ASSERT_TRUE(eventually(
      [&] { return requests_of(sim, tws::out::REQ_POSITIONS).size() >= asked + 2; }, 10s));
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    BrokerEvent ev;
    if (rx.recv_timeout(50ms, ev) != EventChannel::RecvStatus::Value) break;
    if (auto* p = std::get_if<event::Positions>(&ev)) {
      EXPECT_TRUE(held(*p)) << p->positions.size();
    }
  }
  sim.set_positions_unanswered(false);
  EXPECT_TRUE(wait_event<event::Positions>(rx, held));
}

// A session started on `sim` with `options`, its stream running.
struct Running {
  BrokerSession session;
  StreamStart stream;
};
Running start_session(const TwsSim& sim, const IbkrOptions& options) {
  auto s = connect(config_for(sim.address()), options);
  if (!s.ok()) throw std::runtime_error("connect failed: " + s.error().display());
  auto started = s->streamer->start();
  if (!started.ok()) throw std::runtime_error("stream failed: " + started.error().display());
  return Running{std::move(s).value(), std::move(started).value()};
}

// Runs a control line on the simulator, as a test script or the tws-sim binary would.
void control(TwsSim& sim, const std::string& line) {
  ASSERT_EQ(sim::control_line(sim, line), "OK") << line;
}

bool same_feed(const event::FeedStatus& a, const event::FeedStatus& b) {
  return a.feed == b.feed && a.live == b.live && a.reason == b.reason;
}

TEST_F(IbkrAdapter, TwsLinkAndFarmNoticesBecomeFeedStatuses) {
  auto s = connect_ok(config_for(sim.address()));
  auto started = s.streamer->start();
  ASSERT_TRUE(started.ok());
  DisconnectAtEnd guard{s.handle};
  EventReceiver& rx = started->events;
  // The farms TWS reports at every connect, the sec-def farm aside.
  ASSERT_TRUE(wait_event<event::FeedStatus>(
      rx, [](const auto& f) { return f.feed == "hist:ushmds" && f.live; }));

  struct Case {
    std::string name;
    std::function<void()> send;
    event::FeedStatus want;
  } cases[] = {
      {"link lost",
       [&] { control(sim, "connectivity lost"); },
       {"broker", false, "TWS lost its connection to the broker"}},
      {"link back, data kept",
       [&] { control(sim, "connectivity restored-kept"); },
       {"broker", true, ""}},
      {"TWS's server link broken",
       [&] {
         sim.send_raw(
             {"4", "2", "-1", "2110",
              "Connectivity between TWS and server is broken. It will be restored automatically.",
              ""});
       },
       {"broker", false, "TWS lost its connection to the broker"}},
      {"market-data farm broken",
       [&] { control(sim, "farm broken md usfarm"); },
       {"md:usfarm", false, "market data farm usfarm is down"}},
      {"market-data farm OK", [&] { control(sim, "farm ok md usfarm"); }, {"md:usfarm", true, ""}},
      {"historical farm broken",
       [&] { control(sim, "farm broken hist euhmds"); },
       {"hist:euhmds", false, "historical data farm euhmds is down"}},
      {"historical farm OK",
       [&] { control(sim, "farm ok hist euhmds"); },
       {"hist:euhmds", true, ""}},
      {"a farm named with garbage",
       [&] {
         sim.send_raw(
             {"4", "2", "-1", "2103", "Market data farm connection is broken:<b>x</b> ;", ""});
       },
       {"md:unnamed", false, "market data farm unnamed is down"}},
      {"a farm without a name",
       [&] {
         sim.send_raw({"4", "2", "-1", "2104", "Market data farm connection is OK", ""});
       },
       {"md:unnamed", true, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    auto got = wait_event<event::FeedStatus>(rx, [](const auto&) { return true; });
    ASSERT_TRUE(got);
    EXPECT_TRUE(same_feed(*got, c.want)) << got->feed << " " << got->live << " " << got->reason;
  }

  // Farms inactive but available on demand, and the sec-def farm, only inform: the
  // next status is the one sent after them.
  sim.send_raw({"4", "2", "-1", "2107",
                "HMDS data farm connection is inactive but should be available upon demand.ushmds",
                ""});
  sim.send_raw(
      {"4", "2", "-1", "2108",
       "Market data farm connection is inactive but should be available upon demand.usfarm", ""});
  sim.send_raw({"4", "2", "-1", "2158", "Sec-def data farm connection is OK:secdefnj", ""});
  control(sim, "connectivity restored-kept");
  auto next = wait_event<event::FeedStatus>(rx, [](const auto&) { return true; });
  ASSERT_TRUE(next);
  EXPECT_TRUE(same_feed(*next, {"broker", true, ""})) << next->feed;
}

TEST_F(IbkrAdapter, ALinkBackWithoutItsDataAsksForEverythingAgain) {
  auto qsim = quoting_sim();
  auto options = fast_options();
  options.poll_ticks = 1'000'000;  // no position polls: positions come only when asked again
  auto run = start_session(*qsim, options);
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto& h = *run.session.handle;
  ASSERT_TRUE(h.subscribe_quotes({"AAPL"}).ok());
  ASSERT_TRUE(h.subscribe_depth({"MSFT"}, {}).ok());
  ASSERT_TRUE(
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "AAPL"); }));
  ASSERT_TRUE(eventually([&] {
    return qsim->wait_for_request(tws::out::REQ_PNL, 0ms) &&
           qsim->lines(sim::SimLine::Depth) == std::vector<std::string>{"MSFT"};
  }));
  const auto count = [&](int msg) { return requests_of(*qsim, msg).size(); };
  const size_t quotes = count(tws::out::REQ_MKT_DATA), books = count(tws::out::REQ_MKT_DEPTH),
               pnl = count(tws::out::REQ_PNL), open = count(tws::out::REQ_ALL_OPEN_ORDERS),
               positions = count(tws::out::REQ_POSITIONS);

  control(*qsim, "connectivity lost");
  ASSERT_TRUE(wait_event<event::FeedStatus>(
      rx, [](const auto& f) { return f.feed == "broker" && !f.live; }));
  // Back with the data kept: nothing is asked for again.
  control(*qsim, "connectivity restored-kept");
  ASSERT_TRUE(wait_event<event::FeedStatus>(
      rx, [](const auto& f) { return f.feed == "broker" && f.live; }));
  control(*qsim, "farm ok md usfarm");  // a marker: the notices are handled in order
  ASSERT_TRUE(
      wait_event<event::FeedStatus>(rx, [](const auto& f) { return f.feed == "md:usfarm"; }));
  EXPECT_EQ(count(tws::out::REQ_MKT_DATA), quotes);
  EXPECT_EQ(count(tws::out::REQ_ALL_OPEN_ORDERS), open);

  // Back with the data lost: TWS dropped every line and the P&L subscription.
  control(*qsim, "connectivity lost");
  control(*qsim, "connectivity restored-lost");
  ASSERT_TRUE(qsim->quote_lines().empty());
  ASSERT_TRUE(wait_event<event::FeedStatus>(
      rx, [](const auto& f) { return f.feed == "broker" && f.live; }));
  // The day's orders and the positions come again as whole snapshots.
  auto orders = wait_event<event::Orders>(rx, [](const auto& o) { return !o.changed_only; });
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->account_id, "DU1234567");
  EXPECT_TRUE(order_with_id(orders->orders, "101"));
  auto again = wait_event<event::Positions>(rx, [](const auto&) { return true; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->account_id, "DU1234567");
  EXPECT_FALSE(again->positions.empty());
  EXPECT_TRUE(eventually([&] {
    return qsim->quote_lines() == std::vector<std::string>{"AAPL"} &&
           qsim->lines(sim::SimLine::Depth) == std::vector<std::string>{"MSFT"};
  }));
  EXPECT_EQ(count(tws::out::REQ_MKT_DATA), quotes + 1);
  EXPECT_EQ(count(tws::out::REQ_MKT_DEPTH), books + 1);
  EXPECT_GT(count(tws::out::REQ_ALL_OPEN_ORDERS), open);
  EXPECT_GT(count(tws::out::REQ_POSITIONS), positions);
  EXPECT_TRUE(eventually([&] { return count(tws::out::REQ_PNL) > pnl; }));
  // Quotes flow again on the new line, and P&L updates reach the stream.
  const auto seen = std::chrono::system_clock::now();
  ASSERT_TRUE(wait_event<event::PriceUpdate>(rx, [&](const auto& u) {
    return has_quote(u, "AAPL") &&
           *u.quote.timestamp >
               std::chrono::duration_cast<std::chrono::milliseconds>(seen.time_since_epoch())
                   .count();
  }));
  // The renewed subscription may still be on its way to the simulator: pushed again
  // until an update comes through.
  std::optional<event::AccountMetrics> metrics;
  for (int i = 0; i < 10 && !metrics; ++i) {
    qsim->push_pnl("DU1234567", 12.5, 3.0, 1.0);
    metrics = wait_event<event::AccountMetrics>(
        rx, [](const auto&) { return true; }, 500ms);
  }
  EXPECT_TRUE(metrics);
}

// TWS may take a market-data request while a farm is down and never answer it:
// once the farm is back, the lines still unanswered are asked for again, and only
// those.
TEST_F(IbkrAdapter, LinesAskedForWhileAFarmWasDownAreAskedAgainWhenItIsBack) {
  auto qsim = quoting_sim();
  auto run = start_session(*qsim, fast_options());
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto& h = *run.session.handle;
  ASSERT_TRUE(h.subscribe_quotes({"AAPL"}).ok());
  ASSERT_TRUE(
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "AAPL"); }));
  control(*qsim, "farm broken md usfarm");
  ASSERT_TRUE(wait_event<event::FeedStatus>(
      rx, [](const auto& f) { return f.feed == "md:usfarm" && !f.live; }));
  ASSERT_TRUE(h.subscribe_quotes({"AAPL", "MSFT"}).ok());
  ASSERT_TRUE(h.subscribe_depth({"MSFT"}, {}).ok());
  const auto count = [&](int msg) { return requests_of(*qsim, msg).size(); };
  ASSERT_TRUE(eventually([&] { return count(tws::out::REQ_MKT_DEPTH) == 1; }));
  const size_t quotes = count(tws::out::REQ_MKT_DATA);
  EXPECT_EQ(qsim->quote_lines(), std::vector<std::string>{"AAPL"}) << "MSFT's request was lost";

  control(*qsim, "farm ok md usfarm");
  ASSERT_TRUE(
      wait_event<event::PriceUpdate>(rx, [](const auto& u) { return has_quote(u, "MSFT"); }));
  EXPECT_TRUE(eventually(
      [&] { return qsim->lines(sim::SimLine::Depth) == std::vector<std::string>{"MSFT"}; }));
  EXPECT_EQ(count(tws::out::REQ_MKT_DATA), quotes + 1) << "AAPL's answered line is left alone";
  EXPECT_EQ(count(tws::out::REQ_MKT_DEPTH), 2u);
}

TEST_F(IbkrAdapter, ABurstOfQuoteRequestsKeepsToTheMessageRate) {
  TwsSim busy;
  std::vector<std::string> symbols;
  for (int i = 0; i < 120; ++i) {
    symbols.push_back(fmt::format("S{:03}", i));
    busy.add_symbol(
        {900000 + i, symbols.back(), "TEST " + symbols.back(), "NASDAQ", 10.0 + i, 0.01, "", true});
  }
  control(busy, "pacing on");
  auto options = fast_options();
  options.market_data_lines = 200;
  auto run = start_session(busy, options);
  DisconnectAtEnd guard{run.session.handle};
  auto& h = *run.session.handle;

  ASSERT_TRUE(h.subscribe_quotes(symbols).ok());
  ASSERT_TRUE(eventually([&] { return busy.quote_lines().size() == symbols.size(); }, 10s));
  EXPECT_EQ(busy.pacing_violations(), 0);
  EXPECT_EQ(busy.client_ids().size(), 1u);
  EXPECT_EQ(requests_of(busy, tws::out::REQ_MKT_DATA).size(), symbols.size());
}

// Requests from many threads queue for the pacer; an order placed meanwhile goes out
// ahead of those still waiting.
TEST_F(IbkrAdapter, AnOrderGoesAheadOfRequestsWaitingForThePacer) {
  auto options = fast_options();
  options.client.pacing = {10, 1};  // a long queue without a long test
  auto s = connect(config_for(sim.address()), options);
  ASSERT_TRUE(s.ok()) << s.error().display();
  DisconnectAtEnd guard{s->handle};
  auto& h = *s->handle;
  std::vector<std::future<bool>> lookups;
  for (int i = 0; i < 16; ++i)
    lookups.push_back(
        std::async(std::launch::async, [&] { return h.get_instrument_info("AAPL").ok(); }));
  ASSERT_TRUE(
      eventually([&] { return requests_of(sim, tws::out::REQ_CONTRACT_DATA).size() >= 2; }));
  ASSERT_TRUE(h.place_order(test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, 185.0)).ok());
  for (auto& l : lookups) EXPECT_TRUE(l.get());
  ASSERT_TRUE(sim.wait_for_request(tws::out::PLACE_ORDER, 2000ms));

  const auto sent = sim.requests();
  const auto place = std::find_if(sent.begin(), sent.end(),
                                  [](const auto& r) { return r.msg_id == tws::out::PLACE_ORDER; });
  ASSERT_NE(place, sent.end());
  const auto lookups_after = std::count_if(
      place, sent.end(), [](const auto& r) { return r.msg_id == tws::out::REQ_CONTRACT_DATA; });
  EXPECT_GE(lookups_after, 8);
}

TEST_F(IbkrAdapter, BeyondTheTickerLimitASymbolShowsThatItHasNoLine) {
  auto qsim = quoting_sim();
  control(*qsim, "max-tickers 2");
  auto run = start_session(*qsim, fast_options());
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto& h = *run.session.handle;
  auto note_of = [&](const std::string& symbol) {
    return wait_event<event::Note>(rx, [&](const auto& n) {
      return n.subject == event::Note::Subject::Quote && n.key == symbol;
    });
  };

  ASSERT_TRUE(h.subscribe_quotes({"AAPL", "MSFT", "SPY"}).ok());
  auto refused = note_of("SPY");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, kNoQuoteLineNote);
  // A line freed and asked for again is granted: the note goes with the first quote.
  ASSERT_TRUE(h.subscribe_quotes({"AAPL", "SPY"}).ok());
  auto granted = note_of("SPY");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->text, "");
  EXPECT_EQ(qsim->quote_lines(), (std::vector<std::string>{"AAPL", "SPY"}));

  // A symbol no longer asked for has its note withdrawn too.
  ASSERT_TRUE(h.subscribe_quotes({"AAPL", "SPY", "MSFT"}).ok());
  auto again = note_of("MSFT");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, kNoQuoteLineNote);
  ASSERT_TRUE(h.subscribe_quotes({"AAPL", "SPY"}).ok());
  auto dropped = note_of("MSFT");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->text, "");
}

TEST_F(IbkrAdapter, TickByTickRequestsWaitForTheBrokersPacing) {
  auto qsim = quoting_sim();
  auto options = fast_options();
  options.tick_by_tick_interval = 1000ms;
  auto run = start_session(*qsim, options);
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto& h = *run.session.handle;
  auto tape_note = [&](const std::string& symbol) {
    return wait_event<event::Note>(rx, [&](const auto& n) {
      return n.subject == event::Note::Subject::Tape && n.key == symbol;
    });
  };
  const auto asked = [&] { return requests_of(*qsim, tws::out::REQ_TICK_BY_TICK_DATA).size(); };

  ASSERT_TRUE(h.subscribe_timeandsale({"AAPL"}, {}).ok());
  ASSERT_TRUE(eventually([&] { return asked() == 1u; }));
  ASSERT_TRUE(h.subscribe_timeandsale({}, {"AAPL"}).ok());

  // Asked again within the interval, then released while it waits: the request
  // never goes and the note is withdrawn.
  ASSERT_TRUE(h.subscribe_timeandsale({"AAPL"}, {}).ok());
  ASSERT_TRUE(h.subscribe_timeandsale({}, {"AAPL"}).ok());
  auto waiting = tape_note("AAPL");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->text, kTradesPacingNote);
  auto withdrawn = tape_note("AAPL");
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->text, "");
  EXPECT_EQ(asked(), 1u);

  // Asked again within the interval and kept: it waits, says so, and goes once it may.
  ASSERT_TRUE(h.subscribe_timeandsale({"AAPL"}, {}).ok());
  waiting = tape_note("AAPL");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->text, kTradesPacingNote);
  EXPECT_EQ(asked(), 1u);
  auto sent = tape_note("AAPL");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, "");
  EXPECT_TRUE(eventually([&] { return asked() == 2u; }));
  EXPECT_TRUE(eventually(
      [&] { return qsim->lines(sim::SimLine::Trades) == std::vector<std::string>{"AAPL"}; }));
  ASSERT_TRUE(wait_event<event::Trade>(rx, [](const auto& t) { return t.symbol == "AAPL"; }));
}

TEST_F(IbkrAdapter, OrderNoticesAreShownBesideTheOrderWithoutChangingIt) {
  auto run = start_session(sim, fast_options());
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto placed = run.session.handle->place_order(
      test::order_of("AAPL", Side::Buy, 1, OrderType::Limit, 185.0));
  ASSERT_TRUE(placed.ok());
  ASSERT_EQ(*placed, "Order 1000 submitted");
  ASSERT_FALSE(rows_until(rx, "1000", [](const Order& o) {
                 return o.remaining_quantity.has_value();
               }).empty());

  struct Case {
    std::string name;
    std::string control;
    std::string want_note;
  } cases[] = {
      {"order message",
       "order-notice 1000 399 Order Message: Warning: your order will not be placed at the "
       "exchange until 09:30",
       "Order Message: Warning: your order will not be placed at the exchange until 09:30"},
      {"held for a locate", "order-notice 1000 404 Order held while securities are located.",
       "Order held while securities are located."},
      {"outside hours ignored",
       "order-notice 1000 2109 Order Event Warning: Attribute 'Outside Regular Trading Hours' is "
       "ignored based on the order type and destination. PlaceOrder is now being processed.",
       "Order Event Warning: Attribute 'Outside Regular Trading Hours' is ignored based on the "
       "order type and destination. PlaceOrder is now being processed."},
      {"time in force set to DAY",
       "order-notice 1000 10349 Order TIF was set to DAY based on order preset.",
       "Order TIF was set to DAY based on order preset."},
      {"a code this program does not know", "order-notice 1000 31337 Something new from TWS",
       "Something new from TWS"},
      {"a refused price change",
       "order-notice 1000 110 The price does not conform to the minimum price variation for this "
       "contract.",
       "Change refused: The price does not conform to the minimum price variation for this "
       "contract."},
      {"a change while processing",
       "order-notice 1000 2102 Unable to modify this order as it is still being processed.",
       "Change refused: Unable to modify this order as it is still being processed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control(sim, c.control);
    std::vector<std::string> rows;
    std::optional<event::Note> note;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !note && std::chrono::steady_clock::now() < deadline;) {
      BrokerEvent ev;
      if (run.stream.events.recv_timeout(50ms, ev) != EventChannel::RecvStatus::Value) continue;
      if (auto* n = std::get_if<event::Note>(&ev)) note = *n;
      if (auto* o = std::get_if<event::Orders>(&ev))
        for (const auto& row : o->orders) rows.push_back(row.status.value_or("-"));
    }
    ASSERT_TRUE(note);
    EXPECT_EQ(note->subject, event::Note::Subject::Order);
    EXPECT_EQ(note->key, "1000");
    EXPECT_EQ(note->text, c.want_note);
    EXPECT_TRUE(rows.empty()) << fmt::format("{}", rows);
  }
  // The order still works and fills as usual.
  ASSERT_TRUE(sim.fill(1000, 1, 185.0));
  auto filled = rows_until(rx, "1000", [](const Order& o) { return o.status != "WORKING"; });
  ASSERT_FALSE(filled.empty());
  EXPECT_EQ(filled.back().status, "FILLED");
}

TEST_F(IbkrAdapter, ADuplicateOrderIdAfterARestartIsNotSentAgain) {
  {
    auto first = connect_ok(config_for(sim.address()));
    ASSERT_EQ(*first.handle->place_order(test::order_of("AAPL", Side::Buy, 1)),
              "Order 1000 submitted");
    ASSERT_TRUE(eventually([&] {
      auto o = sim.order(1000);
      return o && o->status == "Filled";
    }));
    first.handle->disconnect();
    ASSERT_TRUE(sim.wait_for_clients(0, 2000ms));
  }
  // A new run, and a gateway that announces the id the last run used.
  run_ids().clear();
  sim.set_next_valid_id(1000);
  auto run = start_session(sim, fast_options());
  DisconnectAtEnd guard{run.session.handle};
  EventReceiver& rx = run.stream.events;
  auto& h = *run.session.handle;

  auto refused = h.place_order(test::order_of("MSFT", Side::Sell, 2, OrderType::Limit, 430.0));
  ASSERT_TRUE(refused.ok());
  ASSERT_EQ(*refused, "Order 1000 submitted");
  auto row = next_row_of(rx, "1000");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "REJECTED");
  EXPECT_EQ(row->reject_reason,
            "Duplicate order id 1000: not placed; the next order takes a new id");
  EXPECT_EQ(row->instrument, "MSFT");

  // The next order takes a new id; the refused one was sent once and stays refused.
  auto next = h.place_order(test::order_of("MSFT", Side::Sell, 2, OrderType::Limit, 430.0));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "Order 1001 submitted");
  ASSERT_TRUE(eventually([&] { return sim.order(1001).has_value(); }));
  size_t sent_as_1000 = 0;
  for (const auto& r : requests_of(sim, tws::out::PLACE_ORDER))
    if (r.fields.at(1) == "1000" && r.fields.at(3) == "MSFT") ++sent_as_1000;
  EXPECT_EQ(sent_as_1000, 1u);
  EXPECT_EQ(sim.order(1000)->symbol, "AAPL");
  EXPECT_EQ(sim.order(1000)->status, "Filled");
}

}  // namespace
}  // namespace quillon::ibkr
