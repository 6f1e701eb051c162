// RunIds: what one run of the program keeps across its connects to each gateway:
// the client id its orders live under.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quillon::ibkr {

// TWS lets only the client id that placed an order cancel or change it, and sends
// that order's updates only to it, so every connect of a run keeps one client id.
class RunIds {
 public:
  // The client id a connect configured with `configured` asks `gateway` for: the
  // one the run's sessions there last used, else `configured` itself.
  int32_t client_id(const std::string& gateway, int32_t configured) const;
  // The run's sessions at `gateway` configured with `configured` live under `used`.
  void keep_client_id(const std::string& gateway, int32_t configured, int32_t used);

  // Forgets everything, as a new process would.
  void clear();

 private:
  using Key = std::pair<std::string, int32_t>;  // gateway address, client id
  mutable std::mutex mu_;
  std::map<Key, int32_t> client_ids_;  // by configured id
};

// The process's one record.
RunIds& run_ids();

}  // namespace quillon::ibkr
