/*
 * Tests the broker layer's shared parts: the results BrokerHandle gives for operations an adapter
 * leaves alone, the display text of each Error kind and how context() changes it, and the closing
 * rules of the event channel between sender copies and the receiver.
 */
#include <gtest/gtest.h>

#include "core/broker.h"

namespace quillon {
namespace {

// An adapter that provides only the required operations.
class MinimalHandle : public BrokerHandle {
 public:
  Result<std::string> place_order(const OrderRequest&) override { return std::string("ok"); }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return std::string();
  }
  Result<std::string> close_position(const std::string&, const std::string&,
                                     const std::string&) override {
    return std::string();
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return Instrument{}; }
  Status switch_account(const std::string&) override { return {}; }
  const char* broker_name() const override { return "test"; }
};

TEST(BrokerHandle, DefaultOperations) {
  MinimalHandle h;
  // MinimalHandle overrides none of the calls from here on, so they reach BrokerHandle's own
  // versions, where listings and subscriptions succeed with nothing in them.
  auto orders = h.get_orders();
  ASSERT_TRUE(orders.ok());
  EXPECT_TRUE(orders->orders.empty());
  EXPECT_TRUE(h.get_positions().ok());
  EXPECT_TRUE(h.subscribe_depth({"A"}, {}).ok());
  EXPECT_TRUE(h.subscribe_quotes({"A"}).ok());
  EXPECT_TRUE(h.subscribe_timeandsale({}, {"A"}).ok());
  EXPECT_TRUE(h.request_order_history(0, 1).ok());
  // The three short-locate calls share one failure, an HTTP-kind error with a fixed message, so
  // callers can treat it like any other request error.
  for (const Status& s : {h.accept_short_locate("L"), h.decline_short_locate("L"),
                          h.request_short_locate("X", 1, "D")}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "HTTP error: Short locate not supported");
  }
  h.disconnect();
}

// Each kind puts its own prefix before the message; http_status adds the code and URL, and an
// empty body still leaves the trailing space after the colon.
TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {Error::config("x"), "config error: x"},
      {Error::login("x"), "login failed: x"},
      {Error::http("x"), "HTTP error: x"},
      {Error::websocket("x"), "WebSocket error: x"},
      {Error::json("x"), "JSON error: x"},
      {Error::io("x"), "IO error: x"},
      {Error::internal("worker blew up"), "Internal error: worker blew up"},
      {Error::http_status(404, "https://h/p?q=1", "nope"),
       "HTTP error: HTTP 404 from https://h/p?q=1: nope"},
      {Error::http_status(500, "https://h/", ""), "HTTP error: HTTP 500 from https://h/: "},
      {Error::live_account_guard("L1", std::nullopt),
       "live account guard: account L1 is not known to be a paper account: the server does not say "
       "whether it is one. "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("L1", false),
       "live account guard: account L1 is not a paper account: the server reports it as a live "
       "account. "
       "Set allow_live = true to trade on live accounts."},
      // What was being done goes in front of the cause; the kind and its display stay.
      {Error::http_status(503, "https://h/", "").context("depth subscription"),
       "HTTP error: depth subscription: HTTP 503 from https://h/: "},
      {Error::rejected("No margin").context("order"), "Rejected: order: No margin"},
      {Error::outcome_unknown("time-out").context("order"),
       "Order status unknown: check the orders table"},
      {Error::live_account_guard("L1", true).context("switch"),
       "live account guard: account L1 was refused as a live account, though the server reports it "
       "as a paper account. "
       "Set allow_live = true to trade on live accounts."},
  };
  // As the cases show, context() inserts its text between the prefix and the cause, except that
  // outcome_unknown always shows its fixed hint and the live_account_guard wording depends only on
  // what the server reported: unknown, live or paper.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(Channel, ClosesWhenTheLastSenderIsGoneAfterDraining) {
  auto [tx, rx] = EventChannel::make();
  // The copy keeps the channel open after tx is reset, so the second receive times out instead of
  // reporting Closed.
  auto tx2 = tx;
  tx.send(event::Heartbeat{});
  tx.reset();
  BrokerEvent ev;
  using S = EventChannel::RecvStatus;
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), ev), S::Value);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1), ev), S::Timeout);
  std::thread t([s = std::move(tx2)]() mutable {
    s.send(event::AccountSwitched{"A"});
    s.reset();
  });
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5), ev), S::Value);
  EXPECT_EQ(std::get<event::AccountSwitched>(ev).account_id, "A");
  // Once the thread has reset the last sender copy and its event has been taken, the receiver sees
  // Closed.
  EXPECT_EQ(rx.recv_timeout(std::chrono::seconds(5), ev), S::Closed);
  t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = EventChannel::make();
  { auto gone = std::move(rx); }
  // With the receiver destroyed, send reports failure by returning false instead of queueing.
  EXPECT_FALSE(tx.send(event::Heartbeat{}));
  EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace
}  // namespace quillon
