#include "gui/page_queue.h"

namespace quillon {

std::string to_json_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool PageEventQueue::push(std::string event, Json payload) {
  std::lock_guard lk(mu_);
  // A snapshot not copied yet must be fixed now: the page sees it before this event.
  if (!queue_.empty() && queue_.back().read) {
    queue_.back().state = queue_.back().read();
    queue_.back().read = nullptr;
  }
  bool was_empty = queue_.empty();
  Entry e;
  e.event = std::move(event);
  e.payload = std::move(payload);
  queue_.push_back(std::move(e));
  return was_empty;
}

bool PageEventQueue::push_state(AppState state) {
  std::lock_guard lk(mu_);
  if (!queue_.empty() && queue_.back().is_state) {
    queue_.back().state = std::move(state);
    queue_.back().read = nullptr;
    ++replaced_;
    return false;
  }
  bool was_empty = queue_.empty();
  Entry e;
  e.event = "state-update";
  e.is_state = true;
  e.state = std::move(state);
  queue_.push_back(std::move(e));
  return was_empty;
}

bool PageEventQueue::push_state_lazy(std::function<std::optional<AppState>()> read) {
  std::lock_guard lk(mu_);
  if (!queue_.empty() && queue_.back().is_state) {
    queue_.back().state.reset();
    queue_.back().read = std::move(read);
    ++replaced_;
    return false;
  }
  bool was_empty = queue_.empty();
  Entry e;
  e.event = "state-update";
  e.is_state = true;
  e.read = std::move(read);
  queue_.push_back(std::move(e));
  return was_empty;
}

std::vector<PageEventQueue::Ready> PageEventQueue::take_all() {
  std::deque<Entry> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(queue_);
  }
  std::vector<Ready> out;
  out.reserve(taken.size());
  for (auto& e : taken) {
    if (e.is_state) {
      if (e.read) e.state = e.read();
      if (!e.state) continue;
      Json payload = Json::object();
      payload["state"] = e.state->snapshot();
      out.push_back(Ready{std::move(e.event), to_json_text(payload)});
    } else {
      out.push_back(Ready{std::move(e.event), to_json_text(e.payload)});
    }
  }
  return out;
}

uint64_t PageEventQueue::snapshots_replaced() const {
  std::lock_guard lk(mu_);
  return replaced_;
}

}  // namespace quillon
