/*
 * Holds requests whose outcome is unknown and releases each one when an order on the stream shows
 * it, or when its hold runs out. Stream position is a count of Orders messages: mark() reads it
 * just before a request leaves, and observe() raises it by one per Orders message while recording,
 * for each order key, the message at which that key first appeared. known() records keys at 0, so
 * orders from before the stream never count as newer than any mark. hold() also checks the orders
 * first seen within hold_for_ (recent_), so an order that arrived before the hold call still
 * releases it. Every public method takes mu_; hold, held and observe drop expired entries first.
 */
#include "core/dxtrade/unknown_outcomes.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/debug.h"

namespace quillon::dxtrade {

namespace {

// The id an order keeps through its versions; absent when it names none.
std::optional<std::string> order_key(const Order& o) {
  // Tries the chain id, then the order id, then the order code; an id that is missing or empty is
  // skipped.
  for (const OptText* id : {&o.order_chain_id, &o.order_id, &o.order_code})
    if (*id && !(*id)->empty()) return **id;
  return std::nullopt;
}

std::string upper(std::string text) {
  // Goes through unsigned char so that bytes above 127 are valid for toupper; this lets "buy"
  // match a request side "BUY".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

UnknownOutcomes::UnknownOutcomes(std::chrono::milliseconds hold_for) : hold_for_(hold_for) {}

void UnknownOutcomes::known(const std::vector<Order>& orders) {
  std::lock_guard lock(mu_);
  for (const Order& o : orders)
    if (auto key = order_key(o)) first_seen_.emplace(*key, 0);
}

uint64_t UnknownOutcomes::mark() {
  std::lock_guard lock(mu_);
  return messages_;
}

bool UnknownOutcomes::shows(const Order& order, uint64_t seen_at, const Held& held) {
  const UnknownRequest& r = held.request;
  if (order.client_order_id && !order.client_order_id->empty())
    return *order.client_order_id == r.request_id;
  // With mark 4, an order first seen in message 5 can match, but one first seen in message 4
  // cannot, because that message was observed before the request left.
  if (seen_at <= held.mark) return false;
  if (order.account != r.account || order.instrument != r.symbol) return false;
  if (r.side && (!order.side || upper(*order.side) != *r.side)) return false;
  // Compares absolute values, so an order quantity of -100 matches a request quantity of 100. A
  // close names no side or quantity, so those checks are skipped.
  if (r.quantity && (!order.quantity || std::fabs(*order.quantity) != *r.quantity)) return false;
  return true;
}

void UnknownOutcomes::hold(UnknownRequest request, uint64_t mark) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  expire(now);
  Held held{std::move(request), mark, now + hold_for_};
  // An order delivered between mark() and hold() would otherwise be missed, because observe only
  // releases requests that are already held.
  for (const Seen& seen : recent_)
    if (shows(seen.order, seen.at, held)) return;
  held_.push_back(std::move(held));
}

bool UnknownOutcomes::held(const std::string& same) {
  std::lock_guard lock(mu_);
  expire(Clock::now());
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& h) { return h.request.same == same; });
}

void UnknownOutcomes::observe(const DxTradeMessage& message) {
  const auto* orders = std::get_if<msg::Orders>(&message);
  // Other message types neither raise the counter nor release anything.
  if (!orders) return;
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  expire(now);
  // Pre-increment makes the first Orders message 1, which is above a mark of 0 taken before it.
  uint64_t at = ++messages_;
  for (const Order& o : orders->orders) {
    auto key = order_key(o);
    // An order seen before carries news of its own, not of a request sent since.
    bool fresh = key && first_seen_.emplace(*key, at).second;
    if (fresh) recent_.push_back({at, now, o});
    uint64_t seen_at = key ? first_seen_[*key] : 0;  // no id: only its client id can tell
    // One order may release several held requests.
    auto shown = std::remove_if(held_.begin(), held_.end(),
                                [&](const Held& h) { return shows(o, seen_at, h); });
    for (auto it = shown; it != held_.end(); ++it)
      log_line(
          fmt::format("[order] the stream shows the order of request {}", it->request.request_id));
    held_.erase(shown, held_.end());
  }
}

void UnknownOutcomes::expire(Clock::time_point now) {
  held_.erase(
      std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.until <= now; }),
      held_.end());
  while (!recent_.empty() && now - recent_.front().when > hold_for_) recent_.pop_front();
}

}  // namespace quillon::dxtrade
