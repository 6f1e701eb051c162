// RequestIds: the request ids of one session's orders and closes, no number repeated
// until every one has been used.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace quillon::dxtrade {

// Ids of the browser's form, "gwt-uid-NNNN-" + suffix with NNNN in 1000..9999. The
// server may take a repeated id for a repeated request, so a session goes through all
// 9,000 numbers, in an order shuffled afresh each round, before any comes back.
// Usable from several threads at once.
class RequestIds {
 public:
  static constexpr unsigned kFirst = 1000;
  static constexpr unsigned kCount = 9000;

  RequestIds();
  std::string next(const std::string& suffix);

 private:
  std::mutex mu_;
  std::mt19937_64 rng_;
  std::vector<uint16_t> order_;  // this round's numbers
  size_t used_ = kCount;         // how many of them went out
};

}  // namespace quillon::dxtrade
