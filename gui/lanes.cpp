/*
 * A WorkLane is a mutex-guarded deque of jobs drained by its worker threads. Each worker waits on
 * the condition variable until a job arrives or the stop flag is set. stop sets the flag and
 * discards queued jobs, so each worker finishes only its current job. Joining then waits for the
 * workers, either without bound or against one shared deadline. CommandLanes pairs a general lane
 * with an order lane; Orders jobs go to the order lane and every other lane goes to the general
 * one.
 */
#include "gui/lanes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/owned_thread.h"

namespace quillon {

WorkLane::WorkLane(const char* name, size_t workers) {
  for (size_t i = 0; i < workers; ++i) {
    auto t = OwnedThread::start(fmt::format("{} worker", name), [this] { work(); });
    // A worker that fails to start is logged and skipped; with none started, post refuses every
    // job.
    if (t) {
      workers_.push_back(std::move(*t));
    } else {
      log_line(fmt::format("[shell] {}", t.error().text()));
    }
  }
}

WorkLane::~WorkLane() {
  stop();
  join();
}

bool WorkLane::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || workers_.empty()) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkLane::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The queued jobs are swapped into a local, so they are destroyed when it goes out of scope,
    // after the unlock.
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // Dropped outside the lock: a job's captures may take locks of their own.
}

bool WorkLane::join_until(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (auto& w : workers_) {
    // Each worker gets what remains of the single deadline, clamped at zero, so the total wait
    // stays within it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!w.join_for(std::max(left, std::chrono::milliseconds(0)))) all = false;
  }
  return all;
}

void WorkLane::join() {
  for (auto& w : workers_) w.join();
}

void WorkLane::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      // The stop flag wins even when a job was queued in the meantime.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

struct CommandLanes::Lanes {
  Lanes(size_t general_workers, size_t order_workers)
      : general("general command", general_workers), orders("order command", order_workers) {}
  WorkLane general;
  WorkLane orders;
};

CommandLanes::CommandLanes(size_t general_workers, size_t order_workers)
    : lanes_(std::make_unique<Lanes>(general_workers, order_workers)) {}

CommandLanes::~CommandLanes() {
  stop();
  lanes_->general.join();
  lanes_->orders.join();
}

bool CommandLanes::post(Lane lane, std::function<void()> job) {
  return (lane == Lane::Orders ? lanes_->orders : lanes_->general).post(std::move(job));
}

void CommandLanes::stop() {
  lanes_->general.stop();
  lanes_->orders.stop();
}

bool CommandLanes::stop_and_join(std::chrono::milliseconds bound) {
  stop();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Both lanes are joined against the same deadline, orders first, and both joins are always
  // attempted.
  const bool orders = lanes_->orders.join_until(deadline);
  const bool general = lanes_->general.join_until(deadline);
  return orders && general;
}

}  // namespace quillon
