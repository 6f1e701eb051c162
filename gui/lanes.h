// CommandLanes: the workers page commands run on. Order commands have a lane of
// their own, so an order never waits behind searches, subscriptions or refreshes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "gui/commands.h"

namespace quillon {

class CommandLanes {
 public:
  explicit CommandLanes(size_t general_workers = 4, size_t order_workers = 2);
  ~CommandLanes();  // stops both lanes and joins their workers
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;

  // Runs `job` on the lane's workers (an Inline job runs on the general lane).
  void post(Lane lane, std::function<void()> job);
  // Asks the workers to stop after the job each is running; queued jobs are dropped.
  void stop();

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace quillon
