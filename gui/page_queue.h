// PageEventQueue: events waiting for the window's thread, in order, with the
// state's feed read as late as the order allows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/state.h"

namespace quillon {

class PageEventQueue {
 public:
  // A delivered event: its name and its payload as JSON text.
  struct Ready {
    std::string event;
    std::string payload;
  };
  using FeedReader = std::function<std::optional<FeedMessage>()>;

  // Queue an event. True when the queue was empty, i.e. the caller must schedule a
  // drain on the window's thread (one drain is pending at a time).
  bool push(std::string event, Json payload);
  // Queue a notice that the state changed. It is read when delivered, or when a
  // later event must be queued behind it (the page then sees the state as it was
  // before that event). A notice right behind another unread one adds nothing:
  // the first read takes everything pending, so a burst of changes between two
  // deliveries goes out as one "state-delta" (or one snapshot).
  bool push_feed(FeedReader read);

  // Everything queued, payloads serialised outside the lock.
  std::vector<Ready> take_all();

  // Notices that joined an unread one instead of being queued.
  uint64_t feeds_coalesced() const;

 private:
  struct Entry {
    std::string event;
    Json payload;
    FeedReader read;     // a feed notice not read yet
    bool empty = false;  // a feed notice that read nothing
  };
  static void read_feed(Entry& e);
  // With mu_ held: whether the newest entry is a notice not read yet.
  bool unread_notice_last() const;
  // With mu_ held: queues `e`; true when the queue was empty.
  bool append(Entry e);
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  uint64_t coalesced_ = 0;
};

}  // namespace quillon
