// RunIds: what one run of the program keeps across its connects to each gateway:
// the client id its orders live under and the order ids it has used or been given.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillon::ibkr {

// TWS lets only the client id that placed an order cancel or change it, and sends
// that order's updates only to it, so every connect of a run keeps one client id.
// Order ids must never repeat under a client id, and a reconnected (or restarted)
// gateway may announce a next valid id below ids the run already used.
class RunIds {
 public:
  // The client id a connect configured with `configured` asks `gateway` for: the
  // one the run's sessions there last used, else `configured` itself.
  int32_t client_id(const std::string& gateway, int32_t configured) const;
  // The run's sessions at `gateway` configured with `configured` live under `used`.
  void keep_client_id(const std::string& gateway, int32_t configured, int32_t used);

  // TWS announced `next` as the next valid order id of `client_id` at `gateway`.
  void given(const std::string& gateway, int32_t client_id, int32_t next);
  // The id of a new order: `offered` (the connection's next id), raised above every
  // order id used or announced there under that client id in this run (and to 1 at
  // least); nothing once the ids have run out at the top of their range.
  std::optional<int32_t> take_order_id(const std::string& gateway, int32_t client_id,
                                       int32_t offered);

  // Forgets everything, as a new process would.
  void clear();

 private:
  using Key = std::pair<std::string, int32_t>;  // gateway address, client id
  mutable std::mutex mu_;
  std::map<Key, int32_t> client_ids_;  // by configured id
  // The lowest id neither used nor passed over; past the top once the range is used up.
  std::map<Key, int64_t> next_order_ids_;
};

// The process's one record.
RunIds& run_ids();

}  // namespace quillon::ibkr
