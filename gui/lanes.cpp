#include "gui/lanes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quillon {

struct CommandLanes::Pools {
  Pools(size_t general_workers, size_t order_workers)
      : general(general_workers), orders(order_workers) {}
  boost::asio::thread_pool general;
  boost::asio::thread_pool orders;
};

CommandLanes::CommandLanes(size_t general_workers, size_t order_workers)
    : pools_(std::make_unique<Pools>(general_workers, order_workers)) {}

CommandLanes::~CommandLanes() {
  stop();
  pools_->general.join();
  pools_->orders.join();
}

void CommandLanes::post(Lane lane, std::function<void()> job) {
  boost::asio::post(lane == Lane::Orders ? pools_->orders : pools_->general, std::move(job));
}

void CommandLanes::stop() {
  pools_->general.stop();
  pools_->orders.stop();
}

}  // namespace quillon
