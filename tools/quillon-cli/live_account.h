// LiveAccount: the command line's picture of the connected account, kept current
// from the broker's stream, so that its orders, closes and flattens are checked by
// the same trading policy as the window's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/broker.h"
#include "core/owned_thread.h"
#include "core/trading/flatten.h"

namespace quillon::cli {

class LiveAccount : public TradingSeat {
 public:
  // Starts pumping `session`'s stream into its first state.
  static Result<std::unique_ptr<LiveAccount>> start(BrokerSession& session, TradingRules rules);
  ~LiveAccount() override;  // stops the pump (the stream ends with the handle's disconnect)
  LiveAccount(const LiveAccount&) = delete;
  LiveAccount& operator=(const LiveAccount&) = delete;

  // Waits until `ready` holds on the state (true), or `limit` passes.
  bool wait_until(const std::function<bool(const AppState&)>& ready,
                  std::chrono::milliseconds limit);
  // Why the stream ended, once it has; empty while it runs.
  std::string ended();

  bool with_state(const std::function<void(const AppState&, OrderDesk&)>& f) override;
  TradingRules rules() override { return rules_; }
  void wait(std::chrono::milliseconds limit) override;
  std::string answered(uint64_t seq, const std::string& symbol,
                       Result<std::string> outcome) override;

 private:
  LiveAccount(AppState first, TradingRules rules) : state_(std::move(first)), rules_(rules) {}
  void pump(EventReceiver events);

  std::mutex mu_;
  std::condition_variable changed_;
  AppState state_;
  OrderDesk desk_;
  TradingRules rules_;
  uint64_t changes_ = 0;
  std::string ended_;
  bool stopping_ = false;
  StreamStart stream_;
  std::optional<OwnedThread> pump_;
};

}  // namespace quillon::cli
