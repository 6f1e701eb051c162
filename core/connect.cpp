/*
 * Implements the stop flag a connect obeys, the step-by-step progress a connect reports, and the
 * choice of broker connector. Every copy of a CancelToken points at one Shared block, and its
 * mutex guards the flag, the hook list and the hook counter. cancel sets the flag, runs the
 * registered hooks and wakes sleep_for waiters. A Hook removes its own action by id when it is
 * destroyed. ConnectSteps reads an optional token and callback from ConnectProgress, checking the
 * token before each step and during its pauses.
 */
#include "core/connect.h"

#include <thread>

#include "core/dxtrade/connect.h"
#include "core/ibkr/connect.h"

namespace quillon {

CancelToken::CancelToken() : shared_(std::make_shared<Shared>()) {}

void CancelToken::cancel() {
  {
    std::lock_guard lk(shared_->mu);
    // Hooks run only on the first cancel; a second call finds the flag set and does nothing.
    if (!shared_->cancelled) {
      shared_->cancelled = true;
      for (auto& [id, action] : shared_->hooks) action();
    }
  }
  // Sleepers are woken after the lock is released, and their predicate then sees the flag set.
  shared_->cv.notify_all();
}

CancelToken::Hook CancelToken::on_cancel(std::function<void()> action) const {
  std::lock_guard lk(shared_->mu);
  if (shared_->cancelled) {
    action();
    // An empty Hook has no shared block, so its destructor does nothing.
    return {};
  }
  // The counter is pre-incremented, so ids start at 1 and are never reused.
  uint64_t id = ++shared_->next_hook;
  shared_->hooks.emplace_back(id, std::move(action));
  return Hook(shared_, id);
}

CancelToken::Hook::~Hook() {
  if (!shared_) return;
  std::lock_guard lk(shared_->mu);
  std::erase_if(shared_->hooks, [&](const auto& h) { return h.first == id_; });
}

bool CancelToken::cancelled() const {
  std::lock_guard lk(shared_->mu);
  return shared_->cancelled;
}

bool CancelToken::sleep_for(std::chrono::milliseconds limit) const {
  std::unique_lock lk(shared_->mu);
  // With a predicate, wait_for returns true when cancelled before `limit` and false on timeout.
  return shared_->cv.wait_for(lk, limit, [&] { return shared_->cancelled; });
}

ConnectSteps::ConnectSteps(const ConnectProgress& progress)
    : progress_(progress), started_(std::chrono::steady_clock::now()) {}

Status ConnectSteps::begin(const char* step) {
  // Checking first means a cancelled connect reports no further step.
  if (auto st = check(); !st) return st;
  if (progress_.on_step) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    progress_.on_step(step, elapsed.count());
  }
  return {};
}

CancelToken::Hook ConnectSteps::on_cancel(std::function<void()> action) const {
  if (!progress_.cancel) return {};
  return progress_.cancel->on_cancel(std::move(action));
}

Status ConnectSteps::check() const {
  if (cancelled()) return Error::cancelled();
  return {};
}

Status ConnectSteps::pause(std::chrono::milliseconds limit) const {
  if (progress_.cancel) {
    if (progress_.cancel->sleep_for(limit)) return Error::cancelled();
    return {};
  }
  // Without a token the pause cannot be cut short.
  std::this_thread::sleep_for(limit);
  return {};
}

Result<BrokerSession> connect_broker(const Config& config, const ConnectProgress& progress) {
  // Dxtrade receives progress inside its options, while Ibkr takes it as a separate argument with
  // default options.
  switch (config.broker.broker_type) {
    case BrokerType::Dxtrade: {
      dxtrade::ConnectOptions options;
      options.progress = progress;
      return dxtrade::connect(config, options);
    }
    case BrokerType::Ibkr:
      return ibkr::connect(config, ibkr::IbkrOptions{}, progress);
  }
  return Error::config("unknown broker type");
}

}  // namespace quillon
