// connect_broker: connects with whichever broker the configuration names, telling
// each step of the sequence as it begins and stopping when cancelled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "config.h"

namespace quillon {

// A connect's stop flag, shared by every copy: the connecting thread checks it,
// any other thread may set it.
class CancelToken {
 public:
  CancelToken();
  void cancel();
  bool cancelled() const;
  // Waits `limit`, ending early once cancelled; true when cancelled.
  bool sleep_for(std::chrono::milliseconds limit) const;
  // The same token (copies of one another).
  bool operator==(const CancelToken&) const = default;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    uint64_t next_hook = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  };

 public:
  // While it lives, its action runs once on cancel (on the cancelling thread), or at
  // once when the token is cancelled already. Its end waits for a running action.
  class Hook {
   public:
    Hook() = default;
    Hook(std::shared_ptr<Shared> shared, uint64_t id) : shared_(std::move(shared)), id_(id) {}
    Hook(Hook&& o) noexcept : shared_(std::move(o.shared_)), id_(o.id_) {}
    Hook& operator=(Hook&&) = delete;
    ~Hook();

   private:
    std::shared_ptr<Shared> shared_;
    uint64_t id_ = 0;
  };
  // The action must end promptly and must not use this token: it runs under its lock.
  [[nodiscard]] Hook on_cancel(std::function<void()> action) const;

 private:
  std::shared_ptr<Shared> shared_;
};

// How long a cancellable connect lets one socket read block before it looks at
// its token again.
constexpr std::chrono::milliseconds kCancelPoll{200};

// What a connect tells and obeys while it runs. Both parts are optional.
struct ConnectProgress {
  // Called on the connecting thread as each step begins, with the milliseconds
  // since the connect began.
  std::function<void(const std::string& step, int64_t elapsed_ms)> on_step;
  // Checked between steps and inside the sequence's waits; a cancelled connect
  // ends with Error::cancelled() and leaves nothing running.
  std::optional<CancelToken> cancel;
};

// One connect's run through its steps.
class ConnectSteps {
 public:
  explicit ConnectSteps(const ConnectProgress& progress);
  // Tells `step` began, unless the connect was cancelled (then the error).
  Status begin(const char* step);
  // The error when the connect was cancelled.
  Status check() const;
  // Waits `limit` unless cancelled meanwhile (then the error at once).
  Status pause(std::chrono::milliseconds limit) const;
  bool cancelled() const { return progress_.cancel && progress_.cancel->cancelled(); }
  bool cancellable() const { return progress_.cancel.has_value(); }
  // Runs `action` on cancel while the hook lives (nothing without a token): how a
  // wait the sequence cannot slice (a request to the server) is cut short.
  [[nodiscard]] CancelToken::Hook on_cancel(std::function<void()> action) const;

 private:
  const ConnectProgress& progress_;
  std::chrono::steady_clock::time_point started_;
};

Result<BrokerSession> connect_broker(const Config& config, const ConnectProgress& progress = {});

}  // namespace quillon
