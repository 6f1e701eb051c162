/*
 * Owns one std::thread whose body sets a shared Done flag when it ends, including when it throws.
 * Both the owner and the running lambda hold the Done record through a shared_ptr, so it lives as
 * long as either needs it. join_for waits on the record's condition variable up to its limit and
 * only then calls join, so the bounded wait never blocks inside join.
 */
#include "core/owned_thread.h"

#include <system_error>

#include <fmt/format.h>

namespace quillon {

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // The thread being replaced is joined with no bound before the new one is taken over.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

OwnedThread::~OwnedThread() {
  if (thread_.joinable()) thread_.join();
}

Result<OwnedThread> OwnedThread::start_function(const std::string& what,
                                                std::function<void()> body) {
  OwnedThread t;
  t.done_ = std::make_shared<Done>();
  try {
    t.thread_ = std::thread([done = t.done_, body = std::move(body)] {
      // Marks the end even when the body throws, so a bounded join never waits in vain.
      struct Mark {
        Done& d;
        ~Mark() {
          {
            std::lock_guard lk(d.mu);
            // The flag is set under the mutex so that wait_for's predicate cannot miss it. The
            // notify follows after the lock is released.
            d.done = true;
          }
          d.cv.notify_all();
        }
      } mark{*done};
      body();
    });
  } catch (const std::system_error& e) {
    return Error::io(fmt::format("cannot start the {} thread: {}", what, e.what()));
  }
  return t;
}

bool OwnedThread::finished() const {
  if (!done_) return true;
  std::lock_guard lk(done_->mu);
  return done_->done;
}

bool OwnedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (done_) {
    std::unique_lock lk(done_->mu);
    if (!done_->cv.wait_for(lk, limit, [&] { return done_->done; })) return false;
  }
  thread_.join();
  return true;
}

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillon
