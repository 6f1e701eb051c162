// Which page events become desktop notifications: live fills only, once each;
// rejections, lost connections and expiring locate quotes; nothing while the
// window has the focus or the kind is switched off.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "gui/notifier.h"

namespace quillon::test {
namespace {

// The Notifier's start time. kBefore and kAfter sit one second either side of it, which decides
// whether an order first seen already FILLED counts as the day's history or as a live fill.
const int64_t kStart = *iso_to_epoch_ms("2026-12-16T14:00:00Z");
const char* kBefore = "2026-12-16T13:59:59Z";
const char* kAfter = "2026-12-16T14:00:01Z";

// An order row in the shape the Notifier reads. Each optional left unset stays JSON null, so the
// cases also cover rows missing a fill quantity, a price or a time.
Json order(const std::string& id, const std::string& status, std::optional<double> filled,
           std::optional<double> avg = std::nullopt,
           std::optional<std::string> when = std::nullopt) {
  // Side BUY and quantity 100 match the "BUY ... 100 AAPL" text the cases expect; signed_sell
  // overwrites both.
  Json j = {{"orderId", id},           {"instrument", "AAPL"},      {"side", "BUY"},
            {"status", status},        {"quantity", 100.0},         {"filledQuantity", nullptr},
            {"averagePrice", nullptr}, {"transactionTime", nullptr}};
  if (filled) j["filledQuantity"] = *filled;
  if (avg) j["averagePrice"] = *avg;
  if (when) j["transactionTime"] = *when;
  return j;
}

// The two ways order rows arrive: a delta carries them at the top level, while a snapshot nests
// them under "state" beside the locate requests.
Json delta(std::vector<Json> rows) {
  return Json{{"seq", 1}, {"orders", Json(std::move(rows))}};
}
Json snapshot(std::vector<Json> rows, std::vector<Json> locates = {}) {
  return Json{
      {"state",
       {{"orders", Json(std::move(rows))}, {"short_locate_requests", Json(std::move(locates))}}},
      {"seq", 1}};
}
// A connection-status payload. `message` carries a lost connection's reason, and the expected
// notices show it without its leading "Connection lost: ".
Json status(bool connected, const std::string& text,
            std::optional<std::string> message = std::nullopt) {
  return Json{{"connected", connected},
              {"account", nullptr},
              {"status", text},
              {"message", message ? Json(*message) : Json(nullptr)},
              {"attempt", nullptr}};
}
// A rejection payload; a null orderId stands for an order refused before it had an id.
Json rejected(std::optional<std::string> id, const std::string& reason) {
  return Json{{"orderId", id ? Json(*id) : Json(nullptr)},
              {"symbol", "TSLA"},
              {"reason", reason},
              {"last", true}};
}
// A short locate request; with no `expires` its quote stays null, as for a declined request.
Json locate(const std::string& id, const std::string& st, std::optional<std::string> expires) {
  Json j = {{"id", id},
            {"symbol", "GME"},
            {"requestedQuantity", 500},
            {"destination", "D1"},
            {"status", st},
            {"quote", nullptr},
            {"createdAt", "2026-12-16T14:00:00Z"}};
  // A quote of 500 shares, the count the warning text reports.
  if (expires)
    j["quote"] = {{"availableQuantity", 500},
                  {"ratePerShare", 0.01},
                  {"totalCost", 5.0},
                  {"expiresAt", *expires}};
  return j;
}

// One thing that happens: an event, or the clock ticking with none.
struct Step {
  std::string event;  // empty: a tick
  Json payload;
  int64_t at_secs = 0;  // after kStart
  bool focused = false;
  // A default-constructed NotificationConfig unless a case turns one kind off with only_off.
  NotificationConfig switches{};
};

// Starts from the default config and switches off the one kind the member pointer names:
// only_off(&NotificationConfig::fills) clears fills and leaves the rest as they were.
NotificationConfig only_off(bool NotificationConfig::*kind) {
  NotificationConfig c;
  c.*kind = false;
  return c;
}

// One Notifier lives across all steps, so what it remembers from earlier steps shapes later ones.
// Each step's clock is kStart plus its seconds in milliseconds, so at_secs 50 gives kStart +
// 50000. Every notice is flattened to "title | body" for comparing.
std::vector<std::string> run(const std::vector<Step>& steps) {
  Notifier n(kStart);
  std::vector<std::string> told;
  for (const auto& s : steps) {
    NoticeContext ctx{s.focused, s.switches, kStart + s.at_secs * 1000};
    // An empty event is a tick, which lets time-driven notices such as locate warnings fire with
    // no event.
    auto out = s.event.empty() ? n.tick(ctx) : n.observe(s.event, s.payload, ctx);
    for (const auto& notice : out) told.push_back(notice.title + " | " + notice.body);
  }
  return told;
}

using Told = std::vector<std::string>;

TEST(Notifier, FillsObservedLiveAreToldOnceAndHistoryNever) {
  // Order 7 before any fill, the baseline against which a later fill is live.
  const Json working = order("7", "WORKING", 0.0);
  // A sell with negative quantities. A fill of -100 equals the whole quantity and so is FILLED,
  // and the expected text shows the counts unsigned, as in 40 of 100.
  auto signed_sell = [](double filled) {
    Json j = order("9", filled == -100 ? "FILLED" : "WORKING", filled, 187.2);
    j["side"] = "SELL";
    j["quantity"] = -100.0;
    return j;
  };
  // Timestamped after kStart, so it counts as live even in a case where it is the first row seen
  // for order 7.
  const Json filled = order("7", "FILLED", 100.0, 187.2, kAfter);
  // Each case holds a name, the steps fed in order, and the notices expected in order, empty
  // meaning none.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Told told;
  } cases[] = {
      {"working, then filled",
       {{"state-delta", delta({working})}, {"state-delta", delta({filled})}},
       {"Order filled | BUY 100 AAPL at 187.20"}},
      {"partial fill, then the rest",
       {{"state-delta", delta({working})},
        {"state-delta", delta({order("7", "WORKING", 30.0, 187.2)})},
        {"state-delta", delta({order("7", "FILLED", 100.0, 187.2534)})}},
       {"Order partly filled | BUY 30 of 100 AAPL at 187.20",
        "Order filled | BUY 100 AAPL at 187.2534"}},
      {"a sell as DXtrade writes it, its quantities signed",
       {{"state-delta", delta({signed_sell(0)})},
        {"state-delta", delta({signed_sell(-40)})},
        {"state-delta", delta({signed_sell(-100)})}},
       {"Order partly filled | SELL 40 of 100 AAPL at 187.20",
        "Order filled | SELL 100 AAPL at 187.20"}},
      {"a filled row without a filled quantity counts its whole quantity",
       {{"state-delta", delta({working})},
        {"state-delta", delta({order("7", "FILLED", std::nullopt)})}},
       {"Order filled | BUY 100 AAPL"}},
      {"the fill first seen in a refresh snapshot",
       {{"state-update", snapshot({working})}, {"state-update", snapshot({filled})}},
       {"Order filled | BUY 100 AAPL at 187.20"}},
      {"replays after the fill: the same delta, a refresh, a reconnect's snapshot",
       {{"state-delta", delta({working})},
        {"state-delta", delta({filled})},
        {"state-delta", delta({filled})},
        {"state-update", snapshot({filled})},
        {"connection-status", status(true, "Connected")},
        {"state-update", snapshot({working, filled})}},
       {"Order filled | BUY 100 AAPL at 187.20"}},
      {"the day's history, filled before the start, in a snapshot or a delta",
       {{"state-update", snapshot({order("1", "FILLED", 100.0, 10.0, kBefore)})},
        {"state-delta", delta({order("2", "FILLED", 50.0, 10.0, kBefore)})}},
       {}},
      {"first seen filled, after the start (filled at once, or while the stream was down)",
       {{"state-delta", delta({order("3", "FILLED", 100.0, 12.5, kAfter)})}},
       {"Order filled | BUY 100 AAPL at 12.50"}},
      {"first seen filled with no time: history",
       {{"state-delta", delta({order("4", "FILLED", 100.0)})}},
       {}},
      {"a fill going backwards in a stale copy is not a fill",
       {{"state-delta", delta({working})},
        {"state-delta", delta({order("7", "WORKING", 30.0)})},
        {"state-delta", delta({order("7", "WORKING", 20.0)})},
        {"state-delta", delta({order("7", "WORKING", 30.0)})}},
       {"Order partly filled | BUY 30 of 100 AAPL"}},
      {"cancelled and rejected rows are not fills",
       {{"state-delta", delta({working})},
        {"state-delta", delta({order("7", "CANCELED", 0.0)})},
        {"state-delta", delta({order("8", "REJECTED", std::nullopt, std::nullopt, kAfter)})}},
       {}},
      {"while focused: remembered, never told later",
       {{"state-delta", delta({working})},
        {"state-delta", delta({filled}), 0, true},
        {"state-update", snapshot({filled}), 1, false}},
       {}},
      {"fills switched off",
       {{"state-delta", delta({working})},
        {"state-delta", delta({filled}), 0, false, only_off(&NotificationConfig::fills)},
        {"state-delta", delta({filled})}},
       {}},
      {"another kind switched off does not stop fills",
       {{"state-delta", delta({working})},
        {"state-delta", delta({filled}), 0, false, only_off(&NotificationConfig::rejections)}},
       {"Order filled | BUY 100 AAPL at 187.20"}},
      {"rows without an id and malformed payloads are ignored",
       {{"state-delta", delta({Json{{"status", "FILLED"}, {"quantity", 5}}, Json(3), Json("x")})},
        {"state-delta", Json{{"orders", "not a list"}}},
        {"state-update", Json{{"state", 5}}},
        {"state-delta", Json::array()}},
       {}},
  };
  // Each case gets a fresh Notifier through run, and SCOPED_TRACE puts the case's name on any
  // failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.told);
  }
}

// The first rejection of order 9 comes with an empty reason, so its body is the bare symbol, and
// the repeat that adds the reason is not told again. Rejections without an id are each told. Of
// the connection statuses only "Connection lost" is told, once per loss, and a loss seen while
// focused is not told later.
TEST(Notifier, RejectionsAndLostConnections) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Told told;
  } cases[] = {
      {"a rejection, then the same one again to add its reason",
       {{"order-rejected", rejected("9", "")},
        {"order-rejected", rejected("9", "Insufficient buying power")}},
       {"Order rejected | TSLA"}},
      {"a rejection with no order id (refused before it had one)",
       {{"order-rejected", rejected(std::nullopt, "Market closed")},
        {"order-rejected", rejected(std::nullopt, "Market closed")}},
       {"Order rejected | TSLA: Market closed", "Order rejected | TSLA: Market closed"}},
      {"rejections while focused or switched off",
       {{"order-rejected", rejected("1", "x"), 0, true},
        {"order-rejected", rejected("2", "x"), 0, false, only_off(&NotificationConfig::rejections)},
        {"order-rejected", rejected("1", "x")}},
       {}},
      {"one notification per loss, none for its reconnect attempts",
       {{"connection-status", status(true, "Connected")},
        {"connection-status",
         status(false, "Connection lost", "Connection lost: no data from the server for 20 s")},
        {"connection-status", status(false, "Reconnecting", "Reconnecting (attempt 1)...")},
        {"connection-status", status(false, "Reconnecting", "Reconnecting (attempt 2)...")},
        {"connection-status", status(true, "Connected")},
        {"connection-status",
         status(false, "Connection lost", "Connection lost: the broker ended the connection")}},
       {"Connection lost | no data from the server for 20 s",
        "Connection lost | the broker ended the connection"}},
      {"the trader's own disconnect and a failed connect are not losses",
       {{"connection-status", status(true, "Connected")},
        {"connection-status", status(false, "Disconnected")},
        {"connection-status", status(false, "Connecting")},
        {"connection-status", status(false, "Disconnected", "Connect cancelled")}},
       {}},
      {"a loss while focused is not told when the reconnects go on unfocused",
       {{"connection-status", status(false, "Connection lost", "Connection lost: x"), 0, true},
        {"connection-status", status(false, "Reconnecting", "Reconnecting (attempt 1)...")}},
       {}},
      {"connection switched off",
       {{"connection-status", status(false, "Connection lost", "Connection lost: x"), 0, false,
         only_off(&NotificationConfig::connection)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.told);
  }
}

// The quote expires 60 s after kStart, so the warning is due at 50 s: a tick at 45 is silent, the
// tick at 50 says 10 s left, and later ticks repeat nothing. A first sight at 51 or 55 gives 9 or
// 5 s left, a quote seen at 61 has expired, and a new quote expiring at 120 s is warned again at
// 110.
TEST(Notifier, LocateQuotesAreToldTenSecondsBeforeTheyExpire) {
  const std::string expires = "2026-12-16T14:01:00Z";  // kStart + 60 s
  const Json quoted = locate("L1", "QUOTED", expires);
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Told told;
  } cases[] = {
      {"told once, when ten seconds are left",
       {{"short-locate-update", quoted, 0}, {"", {}, 45}, {"", {}, 50}, {"", {}, 52}, {"", {}, 55}},
       {"Locate quote expiring | GME: 500 shares, 10 s left to accept"}},
      {"the same quote repeated by snapshots and deltas is told once",
       {{"state-update", snapshot({}, {quoted}), 0},
        {"state-delta", Json{{"short_locate_requests", Json::array({quoted})}}, 10},
        {"", {}, 51},
        {"short-locate-update", quoted, 53},
        {"", {}, 54}},
       {"Locate quote expiring | GME: 500 shares, 9 s left to accept"}},
      {"a quote arriving with less than ten seconds left is told at once",
       {{"short-locate-update", quoted, 55}},
       {"Locate quote expiring | GME: 500 shares, 5 s left to accept"}},
      {"accepted, declined or expired before the warning: nothing",
       {{"short-locate-update", quoted, 0},
        {"short-locate-update", locate("L1", "ACCEPTED", expires), 20},
        {"short-locate-update", locate("L2", "QUOTED", expires), 0},
        {"short-locate-update", locate("L2", "DECLINED", std::nullopt), 20},
        {"", {}, 55}},
       {}},
      {"already expired, or no readable expiry: nothing",
       {{"short-locate-update", quoted, 61},
        {"short-locate-update", locate("L3", "QUOTED", "soon"), 55},
        {"", {}, 58}},
       {}},
      {"a new quote for the same request is told again",
       {{"short-locate-update", quoted, 0},
        {"", {}, 50},
        {"short-locate-update", locate("L1", "QUOTED", "2026-12-16T14:02:00Z"), 70},
        {"", {}, 110}},
       {"Locate quote expiring | GME: 500 shares, 10 s left to accept",
        "Locate quote expiring | GME: 500 shares, 10 s left to accept"}},
      {"focused or switched off at the warning time: never told later",
       {{"short-locate-update", quoted, 0},
        {"short-locate-update", locate("L2", "QUOTED", expires), 0},
        {"", {}, 50, true},
        {"", {}, 51, false}},
       {}},
      {"locates switched off",
       {{"short-locate-update", quoted, 0},
        {"", {}, 50, false, only_off(&NotificationConfig::locates)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.told);
  }
}

// Notice ids are compared directly. The partial and full fill of order 7 share one, so a desktop
// can replace the first with the second, while a rejection of the same order id gets a different
// one.
TEST(Notifier, NoticeIdsLetAFullFillReplaceItsPartialFill) {
  Notifier n(kStart);
  // Unfocused, default switches, and the clock at kStart; the first observe only records order 7
  // as working.
  NoticeContext ctx{false, {}, kStart};
  (void)n.observe("state-delta", delta({order("7", "WORKING", 0.0)}), ctx);
  auto partial = n.observe("state-delta", delta({order("7", "WORKING", 30.0)}), ctx);
  auto full = n.observe("state-delta", delta({order("7", "FILLED", 100.0)}), ctx);
  // Each observe here must produce exactly one notice, so the [0] lookups below refer to that
  // notice.
  ASSERT_EQ(partial.size(), 1u);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(partial[0].id, full[0].id);
  EXPECT_EQ(full[0].kind, NoticeKind::Fill);
  auto rejection = n.observe("order-rejected", rejected("7", "x"), ctx);
  ASSERT_EQ(rejection.size(), 1u);
  EXPECT_NE(rejection[0].id, full[0].id);
}

}  // namespace
}  // namespace quillon::test
