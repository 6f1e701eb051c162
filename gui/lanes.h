// CommandLanes: the workers page commands run on. Order commands have a lane of
// their own, so an order never waits behind searches, subscriptions or refreshes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/owned_thread.h"

#include "gui/commands.h"

namespace quillon {

// One lane: a queue of jobs and the workers that take them in turn (one worker: the
// jobs run one after the other, in the order posted).
class WorkLane {
 public:
  // `name` names the workers' threads ("<name> worker").
  WorkLane(const char* name, size_t workers);
  ~WorkLane();  // stop(), then joins the workers (unbounded)
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // False, with the job dropped unrun, after stop() or when no worker could be started.
  [[nodiscard]] bool post(std::function<void()> job);
  // Asks the workers to stop after the job each is running; queued jobs are dropped.
  void stop();
  // Joins the workers that end before `deadline`; true when all have.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  void join();

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<OwnedThread> workers_;
};

class CommandLanes {
 public:
  explicit CommandLanes(size_t general_workers = 4, size_t order_workers = 2);
  ~CommandLanes();  // stops both lanes and joins their workers (unbounded: see stop_and_join)
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;

  // Runs `job` on the lane's workers (an Inline job runs on the general lane). False,
  // with the job dropped unrun, after stop() or when the lane has no worker at all
  // (none could be started): the caller answers for it instead of waiting forever.
  [[nodiscard]] bool post(Lane lane, std::function<void()> job);
  // Asks the workers to stop after the job each is running; queued jobs are dropped.
  void stop();
  // stop(), then joins every worker within `bound` overall. False when a job is still
  // running past it (a broker call inside its own, longer time-out): those workers
  // stay owned by this object, which must then outlive them.
  bool stop_and_join(std::chrono::milliseconds bound);

 private:
  struct Lanes;
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace quillon
