// GuiState, the record every command shares, and the connection lifecycle around it:
// connect, disconnect, refresh and the event pump that feeds broker events to the page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/broker.h"
#include "core/config.h"
#include "core/json.h"
#include "core/state.h"
#include "gui/order_logger.h"

namespace quillon {

// Where page events go. May be called from any thread, never while a GuiState lock is held.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any named event with its JSON payload, delivered in order.
  virtual void emit(const std::string& event, Json payload) = 0;
  // A complete "state-update" snapshot. Because each one supersedes the last, a
  // sink may skip one the page would never see (it is serialised only if delivered).
  virtual void emit_state(AppState state) {
    emit("state-update", Json{{"state", state.snapshot()}});
  }
  // The held state changed; `read` copies it if and when a snapshot is delivered,
  // so a sink that skips superseded snapshots need not even copy them.
  using StateReader = std::function<std::optional<AppState>()>;
  virtual void emit_state_lazy(StateReader read) {
    if (auto st = read()) emit_state(std::move(*st));
  }
};

// A value behind its own mutex, reachable only for a short section.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  T get() {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  std::mutex& mutex() { return mu_; }
  T& unlocked() { return value_; }  // only with mutex() held

 private:
  std::mutex mu_;
  T value_{};
};

// Makes a broker session from the configuration (the adapters' connect).
using Connector = std::function<Result<BrokerSession>(const Config&)>;

// The broker handle of the session that is up, and which session that is.
struct HandleSlot {
  std::shared_ptr<BrokerHandle> handle;
  uint64_t session = 0;  // counts successful connects; 0 before the first
};

// The one shared record of the shell: each field behind its own mutex, taken for a
// few statements and never across a broker call or an emit. The only nesting is
// `state` then `order_logger`.
struct GuiState {
  explicit GuiState(std::optional<Config> cfg = std::nullopt) : config(std::move(cfg)) {}

  Guarded<bool> connected{false};
  Guarded<bool> stop_requested{false};
  Guarded<std::optional<AppState>> state;
  Guarded<std::optional<Config>> config;
  Guarded<HandleSlot> handle;
  Guarded<std::optional<OrderLogger>> order_logger;

  // Wiring, fixed before the first command.
  Connector connector;                              // default: connect_broker
  std::chrono::milliseconds pump_wait{5000};        // event pump receive time-out
  std::chrono::milliseconds journal_flush{3000};    // bound on flushing the journal at exit
  std::chrono::milliseconds reader_stop_bound{10000};  // how long a stopped stream may take to end

  // Event pumps still running (tests and shutdown wait on this).
  void pump_started();
  void pump_finished();
  bool wait_pumps_idle(std::chrono::milliseconds limit);
  int running_pumps();

 private:
  std::mutex pumps_mu_;
  std::condition_variable pumps_cv_;
  int pumps_ = 0;
};

// Returns `f()` or, when it throws, the exception's text (what a failed worker reports).
template <class F>
auto run_worker(F&& f) -> std::pair<std::optional<decltype(f())>, std::string> {
  try {
    return {std::forward<F>(f)(), std::string()};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, "task panicked"};
  }
}

// Connects with the configuration held; on success the pump is running. Answers
// the error text the page shows, or nothing on success.
std::optional<std::string> connect_session(const std::shared_ptr<GuiState>& gs,
                             const std::shared_ptr<EventSink>& sink);
// Ends the session (if any) and tells the page "Disconnected". Never fails.
void disconnect_session(GuiState& gs, EventSink& sink);
// Pulls positions and orders through the handle, journals and applies them, and
// sends a snapshot. Does nothing without a handle.
void do_refresh(GuiState& gs, EventSink& sink);

// The event pump of one session: runs until stopped, superseded by a later
// connect, or until the adapter closes the stream (which takes the session down).
void run_event_pump(std::shared_ptr<GuiState> gs, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, uint64_t session);

// Sends the journal its Shutdown and waits (bounded) so queued rows reach the disk.
void flush_journal_at_exit(GuiState& gs);

// The order-history window: local midnight in America/New_York up to `now_ms`.
std::pair<int64_t, int64_t> order_history_window(int64_t now_ms);

}  // namespace quillon
