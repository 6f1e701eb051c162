// The session's phase: the table of what may move it, and the controller that moves
// it one transition at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "gui/session.h"

namespace quillon::test {
namespace {

using P = SessionPhase;
using E = SessionEvent;

// Each case gives a starting phase, an event and the phase next_phase must return; cases that
// expect nothing check that the move is refused. Disconnect is accepted even from Disconnected and
// Disconnecting and leads to Disconnecting, and Step while Connecting keeps Connecting.
TEST(SessionPhase, EachEventMovesOnlyFromWhereItMay) {
  struct Case {
    const char* name;
    P from;
    E event;
    // An empty optional means refused. The comparison is exact, so a refused move must come back
    // empty rather than as the unchanged phase.
    std::optional<P> to;  // nothing: refused
  };
  const Case cases[] = {
      {"a connect from nothing", P::Disconnected, E::Connect, P::Connecting},
      {"a second connect while signing in", P::Connecting, E::Connect, std::nullopt},
      {"a connect over a live session", P::Live, E::Connect, std::nullopt},
      {"a connect while reconnecting", P::Reconnecting, E::Connect, std::nullopt},
      {"a connect while the last session is taken down", P::Disconnecting, E::Connect,
       std::nullopt},
      {"signed in", P::Connecting, E::Opened, P::Loading},
      {"first lists loaded", P::Loading, E::Loaded, P::Live},
      {"a connect that failed", P::Connecting, E::Failed, P::Disconnected},
      {"disconnect during connecting", P::Connecting, E::Disconnect, P::Disconnecting},
      {"cancel during connecting", P::Connecting, E::Cancel, P::Disconnected},
      {"a step told while connecting", P::Connecting, E::Step, P::Connecting},
      {"a step told after the disconnect", P::Disconnecting, E::Step, std::nullopt},
      {"a sign-in answered after the disconnect", P::Disconnecting, E::Opened, std::nullopt},
      {"lost while live", P::Live, E::Lost, P::Stale},
      {"lost while loading", P::Loading, E::Lost, P::Stale},
      {"lost while switching", P::Switching, E::Lost, P::Stale},
      {"the backoff is over", P::Stale, E::Retry, P::Reconnecting},
      {"a reconnect attempt failed", P::Reconnecting, E::Failed, P::Stale},
      {"a reconnect refused for good", P::Reconnecting, E::GaveUp, P::Disconnected},
      {"back after a reconnect", P::Reconnecting, E::Opened, P::Loading},
      {"a reconnect after disconnect requested", P::Disconnecting, E::Retry, std::nullopt},
      {"a reconnect after a cancel", P::Disconnected, E::Retry, std::nullopt},
      {"cancel during the backoff", P::Stale, E::Cancel, P::Disconnected},
      {"cancel during a reconnect attempt", P::Reconnecting, E::Cancel, P::Disconnected},
      {"cancel with nothing on its way", P::Live, E::Cancel, std::nullopt},
      {"a loss noticed twice", P::Stale, E::Lost, std::nullopt},
      // An order already on its way does not hold the switch back: it names its
      // account, and the adapter refuses it once the account has moved.
      {"switching while an order is in flight", P::Live, E::SwitchBegins, P::Switching},
      {"switching while loading", P::Loading, E::SwitchBegins, P::Switching},
      {"a second switch", P::Switching, E::SwitchBegins, std::nullopt},
      {"a switch with no session", P::Stale, E::SwitchBegins, std::nullopt},
      {"the switch answered", P::Switching, E::SwitchEnds, P::Live},
      {"a switch answered after a loss", P::Stale, E::SwitchEnds, std::nullopt},
      {"a switch answered after the disconnect", P::Disconnecting, E::SwitchEnds, std::nullopt},
      {"disconnect while switching", P::Switching, E::Disconnect, P::Disconnecting},
      {"disconnect with nothing up", P::Disconnected, E::Disconnect, P::Disconnecting},
      {"a second disconnect", P::Disconnecting, E::Disconnect, P::Disconnecting},
      {"the session is down", P::Disconnecting, E::Ended, P::Disconnected},
      {"ended without a disconnect", P::Live, E::Ended, std::nullopt},
  };
  for (const auto& c : cases) {
    // The loop runs many cases under one test, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_phase(c.from, c.event), c.to);
  }
}

// Three predicates are checked per phase. Stale and Reconnecting count as connecting though not
// connected. Switching counts as connected yet makes orders wait. Disconnecting is neither
// connected nor connecting.
TEST(SessionPhase, WhatThePageAndTheOrdersReadFromIt) {
  struct Case {
    P phase;
    bool connected;
    bool connecting;
    bool orders_wait;
  };
  const Case cases[] = {
      {P::Disconnected, false, false, false}, {P::Connecting, false, true, false},
      {P::Loading, true, false, false},       {P::Live, true, false, false},
      {P::Stale, false, true, false},         {P::Reconnecting, false, true, false},
      {P::Switching, true, false, true},      {P::Disconnecting, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(phase_name(c.phase));
    EXPECT_EQ(is_connected(c.phase), c.connected);
    EXPECT_EQ(is_connecting(c.phase), c.connecting);
    EXPECT_EQ(orders_wait(c.phase), c.orders_wait);
  }
}

// Work of an earlier connect finds itself out of date: its moves are refused and
// what goes with them never runs.
TEST(SessionController, AMoveOfAnEarlierGenerationIsRefusedAndDoesNothing) {
  SessionController s;
  // A Connect that is accepted returns a value that tests true, and a later transition can pass it
  // back to tag its move.
  auto first = s.transition(E::Connect);
  ASSERT_TRUE(first);
  ASSERT_TRUE(s.transition(E::Cancel));  // the trader stops it; a new connect begins
  auto second = s.transition(E::Connect);
  ASSERT_TRUE(second);
  // Every accepted Connect yields a new value, so work that holds the first value can be told
  // apart from the current connect.
  EXPECT_NE(first, second);
  bool ran = false;
  // The move tagged with the first connect's value is refused. Its callback is never run, and the
  // phase stays Connecting.
  EXPECT_FALSE(s.transition(E::Opened, first, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.phase(), P::Connecting);
  // The callback runs after the phase has changed, so it reads Loading.
  EXPECT_TRUE(s.transition(E::Opened, second, [&] { ran = s.phase() == P::Loading; }));
  EXPECT_TRUE(ran);  // what goes with a move sees it made
  EXPECT_TRUE(s.connected());
}

// Transitions asked for from many threads run one at a time, on one thread.
TEST(SessionController, TransitionsRunOneAtATimeOnOneThread) {
  SessionController s;
  std::atomic<int> inside{0}, overlapped{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  // inside counts callbacks running at once, so any value above one is recorded as an overlap. The
  // yield lengthens the time spent inside, which makes an overlap more likely to show.
  auto on_move = [&] {
    if (++inside > 1) ++overlapped;
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }
    std::this_thread::yield();
    --inside;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      // Each caller cycles through Connect, Disconnect and Ended 200 times. Many of these moves
      // are refused because of where other threads left the phase, so their results are discarded.
      for (int i = 0; i < 200; ++i) {
        (void)s.transition(E::Connect, std::nullopt, on_move);
        (void)s.transition(E::Disconnect, std::nullopt, on_move);
        (void)s.transition(E::Ended, std::nullopt, on_move);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(overlapped, 0);
  // Every callback ran on the same single thread, and the next check shows that this thread is not
  // the test's own.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  (void)s.transition(E::Disconnect);
  (void)s.transition(E::Ended);
  // By the table, Disconnect from Disconnected, Connecting or Disconnecting leads to
  // Disconnecting, and Ended then leads to Disconnected. The two moves just above therefore settle
  // the phase to Disconnected after the threads finish.
  EXPECT_EQ(s.phase(), P::Disconnected);
}

}  // namespace
}  // namespace quillon::test
