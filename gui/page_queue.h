// PageEventQueue: events waiting for the window's thread, in order, with runs of
// "state-update" snapshots collapsed to the newest one.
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

  // Queue an event. True when the queue was empty, i.e. the caller must schedule a
  // drain on the window's thread (one drain is pending at a time).
  bool push(std::string event, Json payload);
  // Queue a snapshot. When the newest queued item is a snapshot too, the new one
  // replaces it (never serialised); otherwise it is queued after the others.
  bool push_state(AppState state);
  // Like push_state, but the snapshot is read (copied) only when it is delivered,
  // or when a later event must be queued behind it.
  bool push_state_lazy(std::function<std::optional<AppState>()> read);

  // Everything queued, payloads serialised outside the lock.
  std::vector<Ready> take_all();

  uint64_t snapshots_replaced() const;

 private:
  struct Entry {
    std::string event;
    Json payload;
    bool is_state = false;
    std::optional<AppState> state;
    std::function<std::optional<AppState>()> read;  // a snapshot not copied yet
  };
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  uint64_t replaced_ = 0;
};

// JSON text that never throws on malformed UTF-8 in broker data.
std::string to_json_text(const Json& j);

}  // namespace quillon
