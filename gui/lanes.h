// CommandLanes: the workers page commands run on. Order commands have a lane of
// their own, so an order never waits behind searches, subscriptions or refreshes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "gui/commands.h"

namespace quillon {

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
