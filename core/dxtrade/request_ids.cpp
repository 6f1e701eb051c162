/*
 * Hands out the numbers 1000..9999 from a permutation that is shuffled again each round, under a
 * mutex. used_ starts at kCount, so the very first call shuffles the iota-filled order before
 * taking anything.
 */
#include "core/dxtrade/request_ids.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace quillon::dxtrade {

RequestIds::RequestIds() : rng_(std::random_device{}()), order_(kCount) {
  std::iota(order_.begin(), order_.end(), static_cast<uint16_t>(kFirst));
}

std::string RequestIds::next(const std::string& suffix) {
  unsigned number = 0;
  {
    std::lock_guard lock(mu_);
    if (used_ == kCount) {
      std::shuffle(order_.begin(), order_.end(), rng_);
      used_ = 0;
    }
    number = order_[used_++];
  }
  return fmt::format("gwt-uid-{}-{}", number, suffix);
}

}  // namespace quillon::dxtrade
