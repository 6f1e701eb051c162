// OwnedThread: a thread with one owner that stops it and joins it within a bound;
// never detached, so no thread outlives what it works on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "error.h"

namespace quillon {

class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  // Joins the thread being replaced first (unbounded: stop it before).
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins: the owner must have told the thread to stop (a thread never outlives its owner).
  ~OwnedThread();

  // Runs `body` (which may be move-only) on a new thread; an Io error naming `what`
  // when none can be created.
  template <class F>
  static Result<OwnedThread> start(const std::string& what, F&& body) {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    return start_function(what, [held] { (*held)(); });
  }

  bool joinable() const { return thread_.joinable(); }
  // True once the body has returned (the thread may still need joining).
  bool finished() const;
  // Waits up to `limit` for the body to return and joins it. False when it is still
  // running: it stays owned (and joinable), and the caller decides what to report.
  bool join_for(std::chrono::milliseconds limit);
  void join();

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  static Result<OwnedThread> start_function(const std::string& what, std::function<void()> body);

  std::thread thread_;
  std::shared_ptr<Done> done_;
};

}  // namespace quillon
