#include "gui/notifier.h"

#include <cmath>

#include <fmt/format.h>

#include "core/types.h"
#include "gui/bridge_contract.h"

namespace quillon {

namespace {

// Orders and rejections remembered; the oldest are forgotten past these (a day's
// orders stay well below).
constexpr size_t kOrdersKept = 20000;
constexpr size_t kRejectionsKept = 2000;  // and locate quotes told

std::optional<std::string> text_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  return std::nullopt;
}

std::optional<double> number_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Shares as a trader writes them: "100", "0.5".
std::string shares_text(double q) {
  return fmt::format("{}", q);
}

// Prices with cents at least: "187.20", "0.1234".
std::string price_text(double p) {
  if (std::fabs(p * 100 - std::round(p * 100)) < 1e-6) return fmt::format("{:.2f}", p);
  return fmt::format("{}", p);
}

const Json* array_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return nullptr;
  return &*it;
}

template <class Key>
void remember_bounded(std::set<Key>& set, std::deque<Key>& age, const Key& key, size_t limit) {
  if (!set.insert(key).second) return;
  age.push_back(key);
  while (age.size() > limit) {
    set.erase(age.front());
    age.pop_front();
  }
}

}  // namespace

Notifier::Notifier(int64_t started_ms, std::chrono::milliseconds locate_warning)
    : started_ms_(started_ms), locate_warning_(locate_warning) {}

std::vector<Notice> Notifier::observe(const std::string& event, const Json& payload,
                                      const NoticeContext& ctx) {
  std::vector<Notice> out;
  if (!payload.is_object()) return out;
  if (event == contract::event::state_update) {
    auto state = payload.find("state");
    if (state != payload.end() && state->is_object()) {
      if (const Json* orders = array_at(*state, "orders")) observe_orders(*orders, ctx, out);
      if (const Json* locates = array_at(*state, "short_locate_requests"))
        observe_locates(*locates);
    }
  } else if (event == contract::event::state_delta) {
    if (const Json* orders = array_at(payload, "orders")) observe_orders(*orders, ctx, out);
    if (const Json* locates = array_at(payload, "short_locate_requests")) observe_locates(*locates);
  } else if (event == contract::event::short_locate_update) {
    observe_locate(payload);
  } else if (event == contract::event::order_rejected) {
    observe_rejection(payload, ctx, out);
  } else if (event == contract::event::connection_status) {
    observe_connection(payload, ctx, out);
  }
  // A quote that arrives with less than the warning left is told at once.
  for (auto& n : tick(ctx)) out.push_back(std::move(n));
  return out;
}

void Notifier::observe_orders(const Json& orders, const NoticeContext& ctx,
                              std::vector<Notice>& out) {
  // Snapshots and deltas are read alike: what decides is whether the order was
  // seen before and how much of it had filled then, so a snapshot repeating rows
  // already seen tells nothing, and one showing a fill the stream missed tells it.
  for (const Json& row : orders)
    if (row.is_object()) observe_order(row, ctx, out);
}

void Notifier::observe_order(const Json& row, const NoticeContext& ctx, std::vector<Notice>& out) {
  auto id = text_at(row, "orderId");
  if (!id || id->empty()) return;
  std::string status = text_at(row, "status").value_or("");
  // Sizes, whatever sign the broker writes (DXtrade writes a sell's as negative).
  auto quantity = number_at(row, "quantity");
  if (quantity) quantity = std::fabs(*quantity);
  double filled = std::fabs(
      number_at(row, "filledQuantity").value_or(status == "FILLED" ? quantity.value_or(0) : 0));

  bool news = false;
  if (auto it = orders_.find(*id); it != orders_.end()) {
    news = filled > it->second.filled + 1e-9;
    it->second.filled = std::max(it->second.filled, filled);
  } else {
    // First seen with a fill: told only when the fill came after the start (the
    // stream was down when it happened, or the row's first copy is the filled
    // one); otherwise it is the day's history.
    if (filled > 0) {
      auto when = text_at(row, "transactionTime");
      auto when_ms = when ? iso_to_epoch_ms(*when) : std::nullopt;
      news = when_ms && *when_ms >= started_ms_;
    }
    remember_order(*id, OrderSeen{filled});
  }
  if (!news || ctx.focused || !ctx.switches.fills) return;

  std::string side = text_at(row, "side").value_or("");
  std::string symbol = text_at(row, "instrument").value_or("");
  bool complete = status == "FILLED" || (quantity && filled >= *quantity - 1e-9);
  Notice n;
  n.kind = NoticeKind::Fill;
  n.id = "fill-" + *id;
  n.title = complete ? "Order filled" : "Order partly filled";
  std::string what = complete || !quantity
                         ? shares_text(filled)
                         : fmt::format("{} of {}", shares_text(filled), shares_text(*quantity));
  n.body = fmt::format("{} {} {}", side, what, symbol);
  if (auto price = number_at(row, "averagePrice"); price && *price > 0)
    n.body += " at " + price_text(*price);
  out.push_back(std::move(n));
}

void Notifier::remember_order(const std::string& id, OrderSeen seen) {
  orders_.emplace(id, seen);
  orders_age_.push_back(id);
  while (orders_age_.size() > kOrdersKept) {
    orders_.erase(orders_age_.front());
    orders_age_.pop_front();
  }
}

void Notifier::observe_rejection(const Json& payload, const NoticeContext& ctx,
                                 std::vector<Notice>& out) {
  // The page hears a rejection once per order, and again only to add a reason:
  // the second telling is not a new notification.
  auto id = text_at(payload, "orderId");
  if (id) {
    if (rejections_told_.count(*id)) return;
    remember_bounded(rejections_told_, rejections_age_, *id, kRejectionsKept);
  }
  if (ctx.focused || !ctx.switches.rejections) return;
  std::string symbol = text_at(payload, "symbol").value_or("");
  std::string reason = text_at(payload, "reason").value_or("");
  Notice n;
  n.kind = NoticeKind::Rejection;
  n.id = "rejected-" + id.value_or(symbol);
  n.title = "Order rejected";
  n.body = symbol.empty()   ? reason
           : reason.empty() ? symbol
                            : fmt::format("{}: {}", symbol, reason);
  out.push_back(std::move(n));
}

void Notifier::observe_connection(const Json& payload, const NoticeContext& ctx,
                                  std::vector<Notice>& out) {
  auto connected = payload.find("connected");
  if (connected != payload.end() && connected->is_boolean() && connected->get<bool>()) {
    connection_told_ = false;
    return;
  }
  std::string status = text_at(payload, "status").value_or("");
  // One notification per loss: the reconnect attempts that follow are not news.
  if ((status != "Connection lost" && status != "Reconnecting") || connection_told_) return;
  connection_told_ = true;
  if (ctx.focused || !ctx.switches.connection) return;
  std::string message = text_at(payload, "message").value_or("");
  constexpr std::string_view kPrefix = "Connection lost: ";
  if (message.compare(0, kPrefix.size(), kPrefix) == 0) message.erase(0, kPrefix.size());
  Notice n;
  n.kind = NoticeKind::Connection;
  n.id = "connection";
  n.title = "Connection lost";
  n.body = message;
  out.push_back(std::move(n));
}

void Notifier::observe_locates(const Json& requests) {
  for (const Json& r : requests)
    if (r.is_object()) observe_locate(r);
}

void Notifier::observe_locate(const Json& request) {
  auto id = text_at(request, "id");
  if (!id) return;
  std::string status = text_at(request, "status").value_or("");
  auto quote = request.find("quote");
  std::optional<int64_t> expires;
  if (quote != request.end() && quote->is_object())
    if (auto at = text_at(*quote, "expiresAt")) expires = iso_to_epoch_ms(*at);
  if (status != "QUOTED" || !expires) {
    locates_.erase(*id);
    return;
  }
  // A request quoted again with a new expiry is a new quote.
  std::string key = *id + "@" + std::to_string(*expires);
  if (locates_told_.count(key)) return;
  LocateQuote q;
  q.symbol = text_at(request, "symbol").value_or("");
  if (auto it = quote->find("availableQuantity"); it != quote->end() && it->is_number_integer())
    q.quantity = it->get<int64_t>();
  q.expires_ms = *expires;
  locates_[*id] = std::move(q);
}

std::vector<Notice> Notifier::tick(const NoticeContext& ctx) {
  std::vector<Notice> out;
  for (auto it = locates_.begin(); it != locates_.end();) {
    const LocateQuote& q = it->second;
    int64_t left = q.expires_ms - ctx.now_ms;
    if (left > locate_warning_.count()) {
      ++it;
      continue;
    }
    remember_bounded(locates_told_, locates_age_, it->first + "@" + std::to_string(q.expires_ms),
                     kRejectionsKept);
    if (left > 0 && !ctx.focused && ctx.switches.locates) {
      Notice n;
      n.kind = NoticeKind::Locate;
      n.id = "locate-" + it->first;
      n.title = "Locate quote expiring";
      int64_t secs = (left + 999) / 1000;
      n.body = q.quantity > 0
                   ? fmt::format("{}: {} shares, {} s left to accept", q.symbol, q.quantity, secs)
                   : fmt::format("{}: {} s left to accept", q.symbol, secs);
      out.push_back(std::move(n));
    }
    it = locates_.erase(it);
  }
  return out;
}

}  // namespace quillon
