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
#include <thread>
#include <utility>
#include <vector>

#include "core/broker.h"
#include "core/config.h"
#include "core/connect.h"
#include "core/json.h"
#include "core/state.h"
#include "core/trading/order_desk.h"
#include "gui/held_exits.h"
#include "gui/order_logger.h"
#include "gui/session_phase.h"

namespace quillon {

// Where page events go. May be called from any thread, never while a GuiState lock is held.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Any named event with its JSON payload, delivered in order.
  virtual void emit(const std::string& event, Json payload) = 0;
  // The held state changed (or the page needs the whole of it): `read` takes what
  // the page has not been sent, a "state-update" or a "state-delta". A sink may
  // call it later, once for a run of such notices with nothing queued between
  // them (each read takes everything pending); it must call it before delivering
  // anything queued after the notice. Here: at once.
  using FeedReader = std::function<std::optional<FeedMessage>()>;
  // By value: sinks that defer the read keep it.
  virtual void emit_feed(FeedReader read) {  // NOLINT(performance-unnecessary-value-param)
    if (auto m = read()) emit(m->event, std::move(m->payload));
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

 private:
  std::mutex mu_;
  T value_{};
};

// Makes a broker session from the configuration (the adapters' connect), telling
// its steps and obeying its cancel token.
using Connector = std::function<Result<BrokerSession>(const Config&, const ConnectProgress&)>;

// The broker handle of the session that is up.
struct HandleSlot {
  std::shared_ptr<BrokerHandle> handle;
};

class WorkLane;

// The one owner of the session's phase. Transitions run on its executor (one worker),
// one after the other, each with what goes with it (the bookkeeping and what the page
// is told): no two interleave, so the page never hears "Connected" after
// "Disconnected" for the same session. The generation starts anew with every connect,
// disconnect, cancel and give-up; the work of an earlier one (a cancelled sign-in, a
// superseded pump) finds itself out of date by it.
class SessionController {
 public:
  SessionController();
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // Moves the phase by `event` if the table allows it from the phase held and, when
  // `generation` is given, that is still the current one. `on_move` runs on the
  // executor once the move shows, before any other move. Answers the generation the move was made
  // in, or nothing when it was refused (and `on_move` did not run). Never call it from `on_move`'s
  // own thread with a lock `on_move` takes.
  std::optional<uint64_t> transition(SessionEvent event,
                                     std::optional<uint64_t> generation = std::nullopt,
                                     const std::function<void()>& on_move = {});

  SessionPhase phase() const;
  uint64_t generation() const;
  bool current(uint64_t generation) const { return this->generation() == generation; }
  bool connected() const { return is_connected(phase()); }
  // Waits up to `limit` for the phase to be `p`; true when it is.
  bool wait_for(SessionPhase p, std::chrono::milliseconds limit);

 private:
  std::optional<uint64_t> move(SessionEvent event, std::optional<uint64_t> generation,
                               const std::function<void()>& on_move);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  SessionPhase phase_ = SessionPhase::Disconnected;
  uint64_t generation_ = 0;
  std::atomic<std::thread::id> executor_thread_{};
  std::mutex unstarted_;  // serialises the moves when no executor could be started
  std::unique_ptr<WorkLane> executor_;
};

// The one shared record of the shell: each field behind its own mutex, taken for a
// few statements and never across a broker call or an emit. Nesting: `state` then
// `order_logger`, `state` then `desk`, and `state` then `held_exits`; a session
// transition may take any of them.
struct GuiState : std::enable_shared_from_this<GuiState> {
  explicit GuiState(std::optional<Config> cfg = std::nullopt) : config(std::move(cfg)) {}
  ~GuiState();  // stops the session's pump and reconnect thread

  // Writes a changed configuration, and holds it once it is written. `change` gets the
  // configuration held (or none) and gives the one to write, or nothing to leave all as
  // it is. `config`'s lock is never held across the write, so an order's risk check
  // never waits on the disk; writers take turns on `config_writer` instead.
  Status rewrite_config(
      const std::function<std::optional<Config>(const std::optional<Config>&)>& change);

  // Where the session stands: connected, switching, stopping and the rest are read
  // from its phase.
  SessionController session;
  Guarded<std::optional<AppState>> state;
  Guarded<std::optional<Config>> config;
  // Takes turns among the writers of the configuration file (see rewrite_config).
  std::mutex config_writer;
  Guarded<HandleSlot> handle;
  Guarded<std::optional<OrderLogger>> order_logger;
  // Orders sent and their fate; lives across sessions (an order outlives its
  // connection). Taken inside `state` when both are needed.
  Guarded<OrderDesk> desk;
  // The bracket exits the app holds for a broker that keeps none; live across
  // sessions like the desk.
  Guarded<HeldExits> held_exits;
  // The cancel token of the connect or reconnect attempt running, if any.
  Guarded<std::optional<CancelToken>> connect_cancel;

  // Wiring, fixed before the first command.
  Connector connector;                             // default: connect_broker
  std::chrono::milliseconds pump_wait{5000};       // event pump receive time-out
  std::chrono::milliseconds journal_flush{10000};  // bound on writing the journal's queue at exit
  std::chrono::milliseconds reader_stop_bound{10000};  // how long a stopped stream may take to end
  // Waits between reconnect attempts; the last one repeats.
  std::vector<std::chrono::milliseconds> reconnect_backoff{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
      std::chrono::seconds(10), std::chrono::seconds(30)};
  // How a backoff wait is waited: up to `limit`, over as soon as `stop()` holds. Default:
  // real time, cut short by wake(). Tests give a clock of their own, so that a run of
  // reconnects never waits real seconds.
  using BackoffWait =
      std::function<void(std::chrono::milliseconds limit, const std::function<bool()>& stop)>;
  BackoffWait backoff_wait = [this](std::chrono::milliseconds limit,
                                    const std::function<bool()>& stop) {
    sleep_unless_woken(limit, stop);
  };
  // How long disconnect waits for the session's thread to end.
  std::chrono::milliseconds session_stop_bound{15000};
  // Reads the keyring's user name and password (the settings dialog); default:
  // load_credentials. Never called with a GuiState lock held.
  std::function<Result<std::pair<std::string, std::string>>()> read_credentials;
  // How long a reverse waits for its close to fill before it sends the opening order.
  std::chrono::milliseconds reverse_fill_wait{30000};
  // Runs the held exits' broker calls off the event pump (the shell: its orders
  // lane); empty: on the calling thread.
  std::function<void(std::function<void()>)> post_exit_job;
  // Where the journal lives; empty: orders.db beside the configuration file.
  std::string journal_path;
  OrderLoggerOptions journal_options;

  // The session's thread: pumps its events and, when the session is lost,
  // reconnects. Started by connect, stopped and joined by disconnect.
  Guarded<std::optional<OwnedThread>> session_thread;
  // Wakes a reconnect wait early (disconnect).
  void wake();
  // Waits up to `limit`, or until wake() or `stop()` holds.
  void sleep_unless_woken(std::chrono::milliseconds limit, const std::function<bool()>& stop);

  // Event pumps still running (tests and shutdown wait on this).
  void pump_started();
  void pump_finished();
  bool wait_pumps_idle(std::chrono::milliseconds limit);
  int running_pumps();

 private:
  std::mutex pumps_mu_;
  std::condition_variable pumps_cv_;
  int pumps_ = 0;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  uint64_t wakes_ = 0;
};

// Calls `f()` on the caller's thread: its value, or the exception's text when it
// throws (a throwing broker call becomes an error text, never an escaping exception).
template <class F>
auto call_catching(F&& f) -> std::pair<std::optional<decltype(f())>, std::string> {
  try {
    return {std::forward<F>(f)(), std::string()};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, "an exception of unknown type"};
  }
}

// Connects with the configuration held. Single-flight: refused while a connect or
// reconnect runs ("Connect already in progress") or a session is up ("Already
// connected"). Every step that can fail runs before anything is published; a
// failure takes down what was started. On success the session's thread pumps its
// events and reconnects it when lost. Answers the error text, or nothing.
std::optional<std::string> connect_session(const std::shared_ptr<GuiState>& gs,
                                           const std::shared_ptr<EventSink>& sink);
// Ends the session (if any), stops reconnecting and tells the page "Disconnected".
// Never fails.
void disconnect_session(GuiState& gs, EventSink& sink);
// Exit: stops the session's thread without broker work and writes the journal's
// queue within its bound.
void shutdown_at_exit(GuiState& gs);
// Pulls positions and orders through the handle, journals and applies them, and
// sends a snapshot. Does nothing without a handle.
void do_refresh(GuiState& gs, EventSink& sink);

// Tells the page what the order desk has to tell: "order-rejected" and "order-fate".
// What the desk and the held exits have to act on after a change of the state.
struct SessionNews {
  DeskNews desk;
  std::vector<ExitAction> exits;
};
void emit_desk_news(GuiState& gs, EventSink& sink, SessionNews news);

// Tells the page the held state changed; with `whole`, the next delivery is a
// snapshot. Never call with a GuiState lock held.
void feed_page(GuiState& gs, EventSink& sink, bool whole = false);

// Stops a connect or reconnect that is running: a session that still comes up is
// taken down at once, and the page hears "Connect cancelled". True when one was
// running.
bool cancel_connect(GuiState& gs, EventSink& sink);

// How one session's event stream ended.
struct StreamEnd {
  bool lost = false;   // the broker side ended it (not a stop)
  std::string reason;  // why, for "Connection lost: {reason}"
};

// Pumps one session's events into the state, the journal and the page until the
// session of `generation` is stopped or superseded, or the stream ends on the broker's
// side. The reader thread is joined (bounded).
StreamEnd pump_events(GuiState& gs, EventSink& sink, StreamStart stream, uint64_t generation);

// Starts `streamer` and pumps it (see pump_events), counted as a running pump.
void run_event_pump(std::shared_ptr<GuiState> gs, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, uint64_t generation);

// Writes the journal's queue (bounded by journal_flush) and stops it; reports
// "journal: N rows written, M lost" when rows were lost.
void flush_journal_at_exit(GuiState& gs);

// The order-history window: local midnight in America/New_York up to `now_ms`.
std::pair<int64_t, int64_t> order_history_window(int64_t now_ms);

}  // namespace quillon
