// Notifier: decides which of the events the page receives deserve a desktop
// notification (a fill, a rejection, a lost connection, a locate quote about to
// expire), and remembers what it has told so that nothing is told twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/json.h"

namespace quillon {

enum class NoticeKind { Fill, Rejection, Connection, Locate };

// One desktop notification to show. A later notice with the same `id` replaces an
// earlier one still on screen (a partial fill, then the full fill).
struct Notice {
  NoticeKind kind = NoticeKind::Fill;
  std::string id;
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// What the decision depends on besides the event itself.
struct NoticeContext {
  bool focused = false;         // the window has the keyboard focus: nothing is shown
  NotificationConfig switches;  // which kinds the trader wants
  int64_t now_ms = 0;           // wall clock, milliseconds since the epoch
};

// Not thread-safe: its owner serialises the calls.
class Notifier {
 public:
  // `started_ms`: when the program started. An order first seen already filled is
  // told only when it filled after that (a fill while the stream was down); older
  // fills are history. `locate_warning`: how long before a locate quote expires
  // it is told.
  explicit Notifier(int64_t started_ms,
                    std::chrono::milliseconds locate_warning = std::chrono::seconds(10));

  // A page event ("state-update", "state-delta", "order-rejected",
  // "connection-status", "short-locate-update") with its payload. Everything is
  // remembered whatever the context; notices come only when it allows them.
  std::vector<Notice> observe(const std::string& event, const Json& payload,
                              const NoticeContext& ctx);

  // Locate quotes that reached their warning time by `ctx.now_ms`; each is told once.
  std::vector<Notice> tick(const NoticeContext& ctx);

  // Whether a locate quote is waiting for its warning time (the owner need not
  // tick otherwise).
  bool locates_pending() const { return !locates_.empty(); }

 private:
  struct OrderSeen {
    double filled = 0;
  };
  struct LocateQuote {
    std::string symbol;
    int64_t quantity = 0;
    int64_t expires_ms = 0;
  };

  void observe_orders(const Json& orders, const NoticeContext& ctx, std::vector<Notice>& out);
  void observe_order(const Json& row, const NoticeContext& ctx, std::vector<Notice>& out);
  void observe_locates(const Json& requests);
  void observe_locate(const Json& request);
  void observe_rejection(const Json& payload, const NoticeContext& ctx, std::vector<Notice>& out);
  void observe_connection(const Json& payload, const NoticeContext& ctx, std::vector<Notice>& out);
  void remember_order(const std::string& id, OrderSeen seen);

  int64_t started_ms_;
  std::chrono::milliseconds locate_warning_;
  std::map<std::string, OrderSeen> orders_;  // by order id
  std::deque<std::string> orders_age_;       // oldest first, to bound orders_
  std::set<std::string> rejections_told_;
  std::deque<std::string> rejections_age_;
  std::map<std::string, LocateQuote> locates_;  // live quotes not told yet, by request id
  std::set<std::string> locates_told_;          // request id + expiry
  std::deque<std::string> locates_age_;
  bool connection_told_ = false;  // since the session was last up
};

}  // namespace quillon
