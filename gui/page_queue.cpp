#include "gui/page_queue.h"

namespace quillon {

void PageEventQueue::read_feed(Entry& e) {
  auto m = e.read();
  e.read = nullptr;
  if (!m) {
    e.empty = true;
    return;
  }
  e.event = std::move(m->event);
  e.payload = std::move(m->payload);
}

bool PageEventQueue::unread_notice_last() const {
  return !queue_.empty() && queue_.back().read;
}

bool PageEventQueue::append(Entry e) {
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(e));
  return was_empty;
}

bool PageEventQueue::push(std::string event, Json payload) {
  std::lock_guard lk(mu_);
  // A notice not read yet must be read now: the page sees it before this event.
  if (unread_notice_last()) read_feed(queue_.back());
  Entry e;
  e.event = std::move(event);
  e.payload = std::move(payload);
  return append(std::move(e));
}

bool PageEventQueue::push_feed(FeedReader read) {
  std::lock_guard lk(mu_);
  if (unread_notice_last()) {
    ++coalesced_;
    return false;
  }
  Entry e;
  e.read = std::move(read);
  return append(std::move(e));
}

std::vector<PageEventQueue::Ready> PageEventQueue::take_all() {
  std::deque<Entry> taken;
  {
    std::lock_guard lk(mu_);
    // The last notice is read here, under the lock, so that a notice pushed
    // meanwhile queues behind it rather than joining an entry already taken.
    if (unread_notice_last()) read_feed(queue_.back());
    taken.swap(queue_);
  }
  std::vector<Ready> out;
  out.reserve(taken.size());
  for (auto& e : taken) {
    if (e.empty) continue;
    out.push_back(Ready{std::move(e.event), compact_json(e.payload)});
  }
  return out;
}

uint64_t PageEventQueue::feeds_coalesced() const {
  std::lock_guard lk(mu_);
  return coalesced_;
}

}  // namespace quillon
