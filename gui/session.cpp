#include "gui/session.h"

#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/connect.h"
#include "core/debug.h"
#include "core/events.h"
#include "core/text.h"
#include "gui/bridge_contract.h"
#include "gui/lanes.h"

namespace quillon {

namespace {

// Whether `event` starts a new generation: what the earlier one started is no longer
// wanted.
bool starts_generation(SessionEvent event) {
  return event == SessionEvent::Connect || event == SessionEvent::Disconnect ||
         event == SessionEvent::Cancel || event == SessionEvent::GaveUp;
}

}  // namespace

SessionController::SessionController() : executor_(std::make_unique<WorkLane>("session", 1)) {
  (void)executor_->post([this] { executor_thread_.store(std::this_thread::get_id()); });
}

SessionController::~SessionController() {
  executor_->stop();
  executor_->join();
}

std::optional<uint64_t> SessionController::transition(SessionEvent event,
                                                      std::optional<uint64_t> generation,
                                                      const std::function<void()>& on_move) {
  // Already on the executor (a move made from another's bookkeeping): made here.
  if (std::this_thread::get_id() == executor_thread_.load())
    return move(event, generation, on_move);
  std::promise<std::optional<uint64_t>> done;
  auto answer = done.get_future();
  if (executor_->post([&] { done.set_value(move(event, generation, on_move)); }))
    return answer.get();
  // No executor (none could be started, or it is stopping): made here, one at a time.
  std::lock_guard lk(unstarted_);
  return move(event, generation, on_move);
}

std::optional<uint64_t> SessionController::move(SessionEvent event,
                                                std::optional<uint64_t> generation,
                                                const std::function<void()>& on_move) {
  uint64_t in = 0;
  {
    std::lock_guard lk(mu_);
    if (generation && *generation != generation_) return std::nullopt;
    auto next = next_phase(phase_, event);
    if (!next) return std::nullopt;
    phase_ = *next;
    if (starts_generation(event)) ++generation_;
    in = generation_;
  }
  changed_.notify_all();
  // After the move, so that what the page is told is already so; before any other.
  if (on_move) on_move();
  return in;
}

SessionPhase SessionController::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

uint64_t SessionController::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

bool SessionController::wait_for(SessionPhase p, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return phase_ == p; });
}

void GuiState::pump_started() {
  std::lock_guard lk(pumps_mu_);
  ++pumps_;
}

void GuiState::pump_finished() {
  {
    std::lock_guard lk(pumps_mu_);
    --pumps_;
  }
  pumps_cv_.notify_all();
}

bool GuiState::wait_pumps_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(pumps_mu_);
  return pumps_cv_.wait_for(lk, limit, [&] { return pumps_ == 0; });
}

int GuiState::running_pumps() {
  std::lock_guard lk(pumps_mu_);
  return pumps_;
}

namespace {

int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::pair<int64_t, int64_t> order_history_window(int64_t now_ms) {
  constexpr int64_t kFallback = 64'800'000;  // 18 hours
  try {
    const auto* zone = date::locate_zone("America/New_York");
    date::sys_time<std::chrono::milliseconds> now{std::chrono::milliseconds(now_ms)};
    auto local = zone->to_local(now);
    auto midnight = date::local_days(date::floor<date::days>(local));
    auto start = zone->to_sys(midnight);  // throws when midnight is skipped or doubled
    return {std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count(),
            now_ms};
  } catch (const std::exception&) {
    return {now_ms - kFallback, now_ms};
  }
}

namespace {

using namespace std::chrono_literals;

Json connection_status(bool connected, const std::optional<std::string>& account,
                       const char* status, std::optional<std::string> message = std::nullopt,
                       std::optional<int> attempt = std::nullopt) {
  Json j = Json::object();
  j["connected"] = connected;
  j["account"] = account ? Json(*account) : Json(nullptr);
  j["status"] = status;
  j["message"] = message ? Json(*message) : Json(nullptr);
  j["attempt"] = attempt ? Json(*attempt) : Json(nullptr);
  return j;
}

// Whether the connect, reconnect or session of `generation` is still wanted: no
// disconnect, cancel or later connect since.
bool still_wanted(GuiState& gs, uint64_t generation) {
  return gs.session.current(generation);
}

void disconnect_handle(const std::shared_ptr<BrokerHandle>& handle) {
  if (!handle) return;
  (void)call_catching([&] {
    handle->disconnect();
    return true;
  });
}

// Joins a stream's reader, its receiver gone, within the bound; past it the log
// says so and the reader is waited for when it goes out of scope.
void join_reader(GuiState& gs, OwnedThread& reader) {
  if (!reader.join_for(gs.reader_stop_bound))
    log_line(fmt::format(
        "[session] the broker reader thread is still running after {} ms; waiting for it",
        gs.reader_stop_bound.count()));
}

// Ends a started stream that will never be pumped: its receiver goes, its reader
// is joined (bounded).
void drop_stream(GuiState& gs, StreamStart& stream) {
  { EventReceiver drop = std::move(stream.events); }
  join_reader(gs, stream.reader);
}

// A session whose every fallible step has succeeded, not yet published.
struct Opened {
  BrokerSession session;
  StreamStart stream;
  std::optional<OrderLogger> journal;  // started for this session (none when one runs already)

  // Takes down what was started: the handle first, then its stream and journal.
  void abandon(GuiState& gs) {
    disconnect_handle(session.handle);
    drop_stream(gs, stream);
    if (journal) journal->shutdown();
  }
};

std::string journal_path(GuiState& gs, std::string& error) {
  if (!gs.journal_path.empty()) return gs.journal_path;
  auto cfg_path = default_config_path();
  if (!cfg_path.ok()) {
    error = fmt::format("Failed to determine DB path: {}", cfg_path.error().display());
    return {};
  }
  return std::filesystem::path(*cfg_path).replace_filename("orders.db").string();
}

Json journal_status_json(const JournalStatus& st) {
  Json j = Json::object();
  j["ok"] = st.ok;
  j["message"] = st.message ? Json(*st.message) : Json(nullptr);
  return j;
}

Json connect_progress(const std::string& step, int64_t elapsed_ms) {
  Json j = Json::object();
  j["step"] = step;
  j["elapsed_ms"] = elapsed_ms;
  return j;
}

// The progress of the connect or reconnect of `generation`: each step goes to the
// page, and its token is where cancel_connect (or a disconnect) finds it.
ConnectProgress start_progress(GuiState& gs, const std::shared_ptr<EventSink>& sink,
                               uint64_t generation) {
  ConnectProgress progress;
  progress.cancel.emplace();
  std::weak_ptr<EventSink> page = sink;
  // Called only while the connector runs inside open_session, so `gs` is alive.
  // Checked and told together: no step reaches the page after "Connect cancelled".
  progress.on_step = [&gs, page, generation](const std::string& step, int64_t elapsed_ms) {
    auto s = page.lock();
    if (!s) return;
    (void)gs.session.transition(SessionEvent::Step, generation, [&] {
      s->emit(contract::event::connect_progress, connect_progress(step, elapsed_ms));
    });
  };
  gs.connect_cancel.set(progress.cancel);
  // A cancel that came before the token was in place has bumped the generation.
  if (!still_wanted(gs, generation)) progress.cancel->cancel();
  return progress;
}

// Clears the running connect's token, if it is still this one (a cancelled connect
// may end after the next one has begun).
void end_progress(GuiState& gs, const ConnectProgress& progress) {
  gs.connect_cancel.with([&](std::optional<CancelToken>& t) {
    if (t == progress.cancel) t.reset();
  });
}

// Stops the connector that runs, if any.
void cancel_running_connect(GuiState& gs) {
  if (auto t = gs.connect_cancel.get()) t->cancel();
}

// Connects and starts everything the session needs, publishing nothing. On a
// failure whatever was started is taken down again and the error text answered.
// Why a connect came to nothing, as the page reads it, and whether trying again
// could change it (a refusal of the account itself will not).
struct ConnectFailure {
  std::string text;
  bool final = false;
};

std::variant<ConnectFailure, Opened> open_session(GuiState& gs,
                                                  const std::shared_ptr<EventSink>& sink,
                                                  const Config& cfg, uint64_t generation) {
  ConnectProgress progress = start_progress(gs, sink, generation);
  Connector connector = gs.connector ? gs.connector : Connector(connect_broker);
  auto [outcome, thrown] = call_catching([&] { return connector(cfg, progress); });
  end_progress(gs, progress);
  if (!outcome) return ConnectFailure{Error::internal(thrown).display()};
  if (!outcome->ok()) {
    const Error& e = outcome->error();
    // The trader's own doing: said as such, not as a failure.
    if (e.kind() == Error::Kind::Cancelled) return ConnectFailure{e.display()};
    // The broker's word on the account (not offered by this login, or live while
    // live trading is off) stands however often it is asked.
    bool final = e.kind() == Error::Kind::Invalid || e.kind() == Error::Kind::LiveAccountGuard;
    return ConnectFailure{fmt::format("Connection failed: {}", e.display()), final};
  }
  Opened opened{std::move(*outcome).value(), {}, std::nullopt};

  bool journal_running =
      gs.order_logger.with([](std::optional<OrderLogger>& l) { return l.has_value(); });
  if (!journal_running) {
    std::string error;
    std::string path = journal_path(gs, error);
    if (path.empty()) {
      disconnect_handle(opened.session.handle);
      return ConnectFailure{error};
    }
    std::weak_ptr<EventSink> page = sink;
    auto journal = OrderLogger::start(path, gs.journal_options, [page](const JournalStatus& st) {
      if (auto s = page.lock()) s->emit(contract::event::journal_status, journal_status_json(st));
    });
    if (!journal.ok()) {
      disconnect_handle(opened.session.handle);
      return ConnectFailure{
          fmt::format("Failed to start order logger: {}", journal.error().text())};
    }
    opened.journal = std::move(journal).value();
  }

  auto started = opened.session.streamer->start();
  opened.session.streamer.reset();
  if (!started.ok()) {
    disconnect_handle(opened.session.handle);
    if (opened.journal) opened.journal->shutdown();
    return ConnectFailure{fmt::format("Connection failed: {}", started.error().display())};
  }
  opened.stream = std::move(started).value();
  return opened;
}

// Makes an opened session the one the commands and the page see, if its connect
// is still wanted. False when it was not.
bool publish(GuiState& gs, EventSink& sink, Opened& opened, uint64_t generation) {
  std::shared_ptr<BrokerHandle> replaced;
  auto published = gs.session.transition(SessionEvent::Opened, generation, [&] {
    AppState fresh = opened.session.initial_state;
    fresh.stale = false;
    gs.handle.with([&](HandleSlot& slot) {
      replaced = std::move(slot.handle);
      slot.handle = opened.session.handle;
    });
    auto account = fresh.current_account_id();
    gs.state.with([&](std::optional<AppState>& st) {
      if (st)
        fresh.continue_feed(*st);
      else
        fresh.want_snapshot();
      st = std::move(fresh);
    });
    if (opened.journal) gs.order_logger.set(std::move(opened.journal));
    opened.journal.reset();
    sink.emit(contract::event::connection_status, connection_status(true, account, "Connected"));
    for (const auto& notice : opened.session.notices) {
      log_line(fmt::format("[session] {}", notice));
      sink.emit(contract::event::broker_notice, Json{{"text", notice}});
    }
    feed_page(gs, sink);
  });
  // Never the case (a connect starts only from Disconnected, a reconnect after the
  // lost handle is taken); kept so that a session can never be replaced without its
  // predecessor being disconnected.
  disconnect_handle(replaced);
  return published.has_value();
}

// The lost session's state stays on screen, marked stale; its handle is
// disconnected before anything replaces it. False when the loss needs no
// reconnect (the trader disconnected meanwhile).
bool mark_lost(GuiState& gs, EventSink& sink, uint64_t generation, const std::string& reason,
               std::optional<std::string>& account) {
  std::shared_ptr<BrokerHandle> old;
  auto lost = gs.session.transition(SessionEvent::Lost, generation, [&] {
    old = gs.handle.with([](HandleSlot& slot) { return std::move(slot.handle); });
    gs.state.with([&](std::optional<AppState>& st) {
      if (!st) return;
      st->set_stale(true);
      account = st->current_account_id();
    });
    log_line(fmt::format("[session] connection lost: {}", reason));
    sink.emit(contract::event::connection_status,
              connection_status(false, account, "Connection lost",
                                fmt::format("Connection lost: {}", reason)));
    feed_page(gs, sink);
  });
  disconnect_handle(old);
  return lost.has_value();
}

// Stops reconnecting after an answer that no retry can change: the session ends as
// a disconnect ends it (the last state stays, stale), and the page hears why.
void give_up(GuiState& gs, EventSink& sink, uint64_t generation, const std::string& why) {
  std::optional<OrderLogger> journal;
  (void)gs.session.transition(SessionEvent::GaveUp, generation, [&] {
    journal = gs.order_logger.with(
        [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
    log_line(fmt::format("[reconnect] stopped: {}", why));
    sink.emit(contract::event::connection_status,
              connection_status(false, std::nullopt, "Disconnected", why));
  });
  if (journal) journal->shutdown();
}

// Reconnects with backoff until it succeeds, the trader disconnects, or the broker
// gives an answer no retry changes. Answers the new session's stream.
std::optional<StreamStart> reconnect(GuiState& gs, const std::shared_ptr<EventSink>& sink,
                                     uint64_t generation,
                                     const std::optional<std::string>& account) {
  for (int attempt = 1;; ++attempt) {
    const auto& backoff = gs.reconnect_backoff;
    auto delay = backoff.empty() ? std::chrono::milliseconds(1000)
                                 : backoff[std::min<size_t>(attempt - 1, backoff.size() - 1)];
    gs.backoff_wait(delay, [&] { return !still_wanted(gs, generation); });
    // Checked and told together: the page never hears "Reconnecting" after a
    // disconnect or a cancel.
    auto retry = gs.session.transition(SessionEvent::Retry, generation, [&] {
      sink->emit(contract::event::connection_status,
                 connection_status(false, account, "Reconnecting",
                                   fmt::format("Reconnecting (attempt {})...", attempt), attempt));
    });
    if (!retry) return std::nullopt;
    auto cfg = gs.config.get();
    if (!cfg) {
      log_line(fmt::format("[reconnect] attempt {}: no configuration", attempt));
      (void)gs.session.transition(SessionEvent::Failed, generation);
      continue;
    }
    // Back to the account the trader was on, not the configured one.
    if (account) cfg->account.id = account;
    auto opened = open_session(gs, sink, *cfg, generation);
    if (auto* failed = std::get_if<ConnectFailure>(&opened)) {
      log_line(fmt::format("[reconnect] attempt {} failed: {}", attempt, failed->text));
      if (failed->final) {
        give_up(gs, *sink, generation, failed->text);
        return std::nullopt;
      }
      (void)gs.session.transition(SessionEvent::Failed, generation);
      continue;
    }
    Opened& o = std::get<Opened>(opened);
    if (!publish(gs, *sink, o, generation)) {
      o.abandon(gs);
      return std::nullopt;
    }
    log_line(fmt::format("[reconnect] back after {} attempt{}", attempt, attempt == 1 ? "" : "s"));
    do_refresh(gs, *sink);
    (void)gs.session.transition(SessionEvent::Loaded, generation);
    return std::move(o.stream);
  }
}

// The session's thread: pumps events; when the broker side ends the stream, tells
// the page, marks the state stale and reconnects, then pumps the new session.
void run_session(GuiState& gs, const std::shared_ptr<EventSink>& sink, StreamStart stream,
                 uint64_t generation) {
  for (;;) {
    StreamEnd end = pump_events(gs, *sink, std::move(stream), generation);
    if (!end.lost) return;
    std::optional<std::string> account;
    if (!mark_lost(gs, *sink, generation, end.reason, account)) return;
    auto next = reconnect(gs, sink, generation, account);
    if (!next) return;
    stream = std::move(*next);
  }
}

// Joins the thread of an earlier session (bounded); one still running stays owned.
bool join_session_thread(GuiState& gs, std::chrono::milliseconds limit) {
  auto thread = gs.session_thread.with(
      [](std::optional<OwnedThread>& t) { return std::exchange(t, std::nullopt); });
  if (!thread || thread->join_for(limit)) return true;
  log_line(fmt::format("[session] the session thread is still ending after {} ms", limit.count()));
  gs.session_thread.with([&](std::optional<OwnedThread>& t) {
    if (!t) t = std::move(thread);
  });
  return false;
}

}  // namespace

Status GuiState::rewrite_config(
    const std::function<std::optional<Config>(const std::optional<Config>&)>& change) {
  std::lock_guard writer(config_writer);
  std::optional<Config> next = change(config.with([](std::optional<Config>& c) { return c; }));
  if (!next) return {};
  if (Status written = next->save(); !written) return written;
  config.set(std::move(next));
  return {};
}

GuiState::~GuiState() {
  (void)session.transition(SessionEvent::Disconnect);
  wake();
  if (auto t = connect_cancel.get()) t->cancel();
  // Joined before any field it uses goes (the thread holds no reference to us).
  auto thread = session_thread.with(
      [](std::optional<OwnedThread>& t) { return std::exchange(t, std::nullopt); });
  if (thread) thread->join();
}

void GuiState::wake() {
  {
    std::lock_guard lk(wake_mu_);
    ++wakes_;
  }
  wake_cv_.notify_all();
}

void GuiState::sleep_unless_woken(std::chrono::milliseconds limit,
                                  const std::function<bool()>& stop) {
  std::unique_lock lk(wake_mu_);
  uint64_t seen = wakes_;
  wake_cv_.wait_for(lk, limit, [&] { return wakes_ != seen || stop(); });
}

namespace {

constexpr const char* kStillEnding =
    "Connection failed: the previous session is still ending; try again";

// Single flight: moves the phase from Disconnected to Connecting under a new
// generation, or answers why a connect may not start. A disconnect still taking the
// last session down is waited for (bounded).
std::variant<uint64_t, std::string> claim_connect(GuiState& gs) {
  if (gs.session.phase() == SessionPhase::Disconnecting &&
      !gs.session.wait_for(SessionPhase::Disconnected, gs.session_stop_bound))
    return std::string(kStillEnding);
  if (auto generation = gs.session.transition(SessionEvent::Connect)) return *generation;
  const SessionPhase now = gs.session.phase();
  if (is_connecting(now) || now == SessionPhase::Disconnecting)
    return std::string("Connect already in progress");
  return std::string("Already connected");
}

// Starts the session's thread with the opened stream; the thread waits for the
// promise answered to tell it whether the session was published (if not, it drops
// the stream). On failure the stream is back in `opened` and the error text is
// answered.
std::variant<std::shared_ptr<std::promise<bool>>, std::string> start_session_thread(
    const std::shared_ptr<GuiState>& gs, const std::shared_ptr<EventSink>& sink, Opened& opened,
    uint64_t generation) {
  auto go = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> gate = go->get_future().share();
  auto stream = std::make_shared<StreamStart>(std::move(opened.stream));
  gs->pump_started();
  // The thread is owned by (and joined before the end of) GuiState: it keeps no
  // reference to it.
  GuiState* state = gs.get();
  auto thread = OwnedThread::start("event pump", [state, sink, stream, gate, generation] {
    struct Finished {
      GuiState& gs;
      ~Finished() { gs.pump_finished(); }
    } finished{*state};
    if (!gate.get()) {
      drop_stream(*state, *stream);
      return;
    }
    run_session(*state, sink, std::move(*stream), generation);
  });
  if (!thread.ok()) {
    gs->pump_finished();
    opened.stream = std::move(*stream);
    return fmt::format("Failed to start the event pump: {}", thread.error().text());
  }
  gs->session_thread.with([&](std::optional<OwnedThread>& t) { t = std::move(thread).value(); });
  return go;
}

}  // namespace

namespace {

// The bracket exits the journal kept for the account now traded are this session's
// to manage.
void take_over_held_exits(GuiState& gs, const std::shared_ptr<EventSink>& sink) {
  auto account = gs.state.with([](std::optional<AppState>& st) -> std::optional<std::string> {
    return st ? st->current_account_id() : std::nullopt;
  });
  std::string error;
  std::string path = journal_path(gs, error);
  if (account && !path.empty()) restore_exits(gs, sink, path, *account);
}

}  // namespace

std::optional<std::string> connect_session(const std::shared_ptr<GuiState>& gs,
                                           const std::shared_ptr<EventSink>& sink) {
  auto cfg = gs->config.get();
  if (!cfg) return std::string("No config loaded. Press Escape to configure.");

  auto claimed = claim_connect(*gs);
  if (auto* refusal = std::get_if<std::string>(&claimed)) return *refusal;
  const uint64_t generation = std::get<uint64_t>(claimed);
  auto back_down = [&] { (void)gs->session.transition(SessionEvent::Failed, generation); };
  // The thread of an earlier session must be gone before this one starts.
  if (!join_session_thread(*gs, gs->session_stop_bound)) {
    back_down();
    return std::string(kStillEnding);
  }

  auto opened_or_error = open_session(*gs, sink, *cfg, generation);
  if (auto* failed = std::get_if<ConnectFailure>(&opened_or_error)) {
    back_down();
    return failed->text;
  }
  Opened& opened = std::get<Opened>(opened_or_error);
  if (!still_wanted(*gs, generation)) {
    // Cancelled or disconnected while signing in: nothing of it is kept.
    opened.abandon(*gs);
    return std::string("Connect cancelled");
  }

  // The session's thread is the last fallible step; it waits for the publish.
  auto started = start_session_thread(gs, sink, opened, generation);
  if (auto* error = std::get_if<std::string>(&started)) {
    opened.abandon(*gs);
    back_down();
    return *error;
  }
  const bool published = publish(*gs, *sink, opened, generation);
  std::get<0>(started)->set_value(published);
  if (!published) {
    // A disconnect came first: nothing was published.
    disconnect_handle(opened.session.handle);
    if (opened.journal) opened.journal->shutdown();
    return std::string("Connect cancelled");
  }
  take_over_held_exits(*gs, sink);
  do_refresh(*gs, *sink);
  (void)gs->session.transition(SessionEvent::Loaded, generation);
  return std::nullopt;
}

void disconnect_session(GuiState& gs, EventSink& sink) {
  std::shared_ptr<BrokerHandle> handle;
  std::optional<OrderLogger> journal;
  auto generation = gs.session.transition(SessionEvent::Disconnect, std::nullopt, [&] {
    handle = gs.handle.with([](HandleSlot& slot) { return std::move(slot.handle); });
    journal = gs.order_logger.with(
        [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
  });
  gs.wake();
  cancel_running_connect(gs);
  disconnect_handle(handle);
  handle.reset();
  join_session_thread(gs, gs.session_stop_bound);
  if (journal) journal->shutdown();
  // Told as the phase gets there; a later disconnect that took over the ending tells it.
  (void)gs.session.transition(SessionEvent::Ended, generation, [&] {
    sink.emit(contract::event::connection_status,
              connection_status(false, std::nullopt, "Disconnected"));
  });
}

void shutdown_at_exit(GuiState& gs) {
  auto generation = gs.session.transition(SessionEvent::Disconnect);
  gs.wake();
  cancel_running_connect(gs);
  flush_journal_at_exit(gs);
  join_session_thread(gs, gs.pump_wait + gs.reader_stop_bound);
  (void)gs.session.transition(SessionEvent::Ended, generation);
}

namespace {

// Takes in a change of the held orders or positions on the desk; answers what it
// has to tell the page (state lock held by the caller).
SessionNews desk_observe(GuiState& gs, const AppState& st) {
  int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  auto news =
      gs.desk.with([&](OrderDesk& d) { return d.observe(st, OrderDesk::Clock::now(), wall_ms); });
  if (!news.records.empty()) {
    std::string account = st.current_account_id().value_or("");
    gs.order_logger.with([&](std::optional<OrderLogger>& l) {
      if (l)
        for (const auto& r : news.records) l->log_record(account, r);
    });
  }
  return SessionNews{std::move(news), observe_exits(gs, st)};
}

}  // namespace

void emit_desk_news(GuiState& gs, EventSink& sink, SessionNews news) {
  for (auto& p : news.desk.rejections) sink.emit(contract::event::order_rejected, std::move(p));
  for (auto& p : news.desk.fates) sink.emit(contract::event::order_fate, std::move(p));
  for (const auto& r : news.desk.records)
    sink.emit(contract::event::order_record, order_record_json(r));
  // Also with nothing to do: a pair may have ended, which the page must hear.
  run_exit_actions(gs, std::move(news.exits));
}

void do_refresh(GuiState& gs, EventSink& sink) {
  auto handle = gs.handle.with([](HandleSlot& slot) { return slot.handle; });
  if (!handle) return;

  // Each list comes with the account it was fetched for, or the error that kept it.
  struct Fetched {
    std::optional<Result<event::Positions>> positions;
    std::optional<Result<event::Orders>> orders;
  };
  // Named, not a structured binding: a lambda below refers to it.
  auto caught = call_catching([&] {
    Fetched f;
    // A broker that only streams its lists has nothing to fetch: leaving both lists
    // absent keeps the streamed positions and orders instead of wiping them.
    if (handle->fetches_snapshots()) {
      f.positions = handle->get_positions();
      if (!f.positions->ok())
        log_line(fmt::format("[refresh] get_positions failed: {}", f.positions->error().display()));
      f.orders = handle->get_orders();
      if (!f.orders->ok())
        log_line(fmt::format("[refresh] get_orders failed: {}", f.orders->error().display()));
    }
    auto [from, to] = order_history_window(now_epoch_ms());
    auto history = handle->request_order_history(from, to);
    if (!history.ok())
      log_line(
          fmt::format("[refresh] request_order_history failed: {}", history.error().display()));
    return f;
  });
  std::optional<Fetched>& fetched = caught.first;
  const std::string& thrown = caught.second;
  handle.reset();
  if (!fetched) {
    log_line(fmt::format("[refresh] the broker call threw: {}", thrown));
    return;
  }

  SessionNews news;
  if (fetched->positions || fetched->orders) {
    gs.state.with([&](std::optional<AppState>& st) {
      if (!st) return;
      // A list fetched for another account (a switch came in between) is not this
      // account's: dropped. A fetch that failed keeps what is held, marked stale.
      auto current = [&](const std::string& fetched_for, const char* what) {
        if (st->is_current_account(fetched_for)) return true;
        log_line(fmt::format("[refresh] {} fetched for account {} dropped: the account is now {}",
                             what, fetched_for, st->current_account_id().value_or("none")));
        return false;
      };
      if (auto& p = fetched->positions) {
        if (!p->ok())
          st->mark_lists_stale(true, false);
        else if (current(p->value().account_id, "positions"))
          (void)st->apply(std::move(*p).value());
      }
      if (auto& o = fetched->orders) {
        if (!o->ok()) {
          st->mark_lists_stale(false, true);
        } else if (current(o->value().account_id, "orders")) {
          event::Orders orders = std::move(*o).value();
          gs.order_logger.with([&](std::optional<OrderLogger>& l) {
            if (l) l->log_orders(orders.account_id, orders.orders);
          });
          (void)st->apply(std::move(orders));
        }
      }
      news = desk_observe(gs, *st);
    });
  }

  feed_page(gs, sink, true);
  emit_desk_news(gs, sink, std::move(news));
}

void feed_page(GuiState& gs, EventSink& sink, bool whole) {
  if (whole)
    gs.state.with([](std::optional<AppState>& st) {
      if (st) st->want_snapshot();
    });
  std::weak_ptr<GuiState> weak = gs.weak_from_this();
  sink.emit_feed([weak]() -> std::optional<FeedMessage> {
    auto g = weak.lock();
    if (!g) return std::nullopt;
    return g->state.with([](std::optional<AppState>& st) -> std::optional<FeedMessage> {
      if (!st) return std::nullopt;
      return st->take_feed();
    });
  });
}

bool cancel_connect(GuiState& gs, EventSink& sink) {
  // The connect or reconnect sees itself unwanted before it publishes anything.
  auto cancelled = gs.session.transition(SessionEvent::Cancel, std::nullopt, [&] {
    sink.emit(
        contract::event::connection_status,
        connection_status(false, std::nullopt, "Disconnected", std::string("Connect cancelled")));
  });
  if (!cancelled) return false;
  // The sequence stops at its next step or wait; should the session come up all
  // the same, the publish finds it unwanted and takes it down.
  cancel_running_connect(gs);
  gs.wake();
  return true;
}

namespace {

// What an event means beside the held state, taken before it is applied.
struct EventNews {
  bool desk = false;                               // orders or positions: the desk looks again
  std::optional<event::OrderRejection> rejection;  // the desk matches it to an order sent
};

// Journals streamed orders and tells the page the short-locate events, which are
// not state; answers what the desk must hear once the event is applied.
EventNews take_news(GuiState& gs, EventSink& sink, const BrokerEvent& ev) {
  EventNews news;
  if (auto* orders = std::get_if<event::Orders>(&ev)) {
    news.desk = true;
    gs.order_logger.with([&](std::optional<OrderLogger>& l) {
      if (l) l->log_orders(orders->account_id, orders->orders);
    });
  } else if (std::holds_alternative<event::Positions>(ev)) {
    news.desk = true;
  } else if (auto* r = std::get_if<event::OrderRejection>(&ev)) {
    news.rejection = *r;
  } else if (auto* upd = std::get_if<event::ShortLocateUpdate>(&ev)) {
    sink.emit(contract::event::short_locate_update, Json(upd->request));
  } else if (auto* dest = std::get_if<event::ShortLocateDestinations>(&ev)) {
    sink.emit(contract::event::short_locate_destinations, Json(dest->destinations));
  }
  return news;
}

// Applies the event to the held state and lets the desk see it, in one section of
// the state lock. True when the state changed; `told` gets what the desk has to tell.
bool apply_event(GuiState& gs, BrokerEvent ev, const EventNews& news, bool debug,
                 SessionNews& told) {
  std::string summary = debug ? truncate_chars(debug_text(ev), 200) : std::string();
  return gs.state.with([&](std::optional<AppState>& st) {
    if (!st) {
      if (debug) log_line(fmt::format("[session] event={} — no state to apply to", summary));
      return false;
    }
    auto before = debug ? st->current_account_id() : std::nullopt;
    bool changed = st->apply(std::move(ev));
    if (debug)
      log_line(fmt::format("[session] event={} applied={} account_before={} account_after={}",
                           summary, changed, dbg(before), dbg(st->current_account_id())));
    if (news.desk && changed) told = desk_observe(gs, *st);
    if (news.rejection) {
      auto j = gs.desk.with([&](OrderDesk& d) { return d.rejection(*news.rejection, *st); });
      if (j) told.desk.rejections.push_back(std::move(*j));
    }
    return changed;
  });
}

void log_feeding(GuiState& gs) {
  gs.state.with([&](std::optional<AppState>& st) {
    if (st)
      log_line(fmt::format("[session] feeding the page: seq={} account={} positions={} orders={}",
                           st->seq, dbg(st->current_account_id()), st->positions.size(),
                           st->orders.size()));
  });
}

}  // namespace

StreamEnd pump_events(GuiState& gs, EventSink& sink, StreamStart stream, uint64_t generation) {
  EventReceiver rx = std::move(stream.events);
  OwnedThread reader = std::move(stream.reader);

  // Stopped by a disconnect, or superseded by a later session.
  auto stopped = [&] { return !gs.session.current(generation); };

  StreamEnd end;
  const bool debug = debug_enabled();
  for (;;) {
    BrokerEvent ev;
    auto status = rx.recv_timeout(gs.pump_wait, ev);
    if (status == EventChannel::RecvStatus::Timeout) {
      if (stopped()) break;
      continue;
    }
    if (status == EventChannel::RecvStatus::Closed) {
      end.lost = !stopped();
      end.reason = "the broker ended the connection";
      break;
    }
    if (stopped()) break;

    if (auto* lost = std::get_if<event::ConnectionLost>(&ev)) {
      end.lost = true;
      end.reason = lost->reason.empty() ? "the broker ended the connection" : lost->reason;
      break;
    }
    EventNews news = take_news(gs, sink, ev);
    SessionNews told;
    if (apply_event(gs, std::move(ev), news, debug, told)) {
      if (debug) log_feeding(gs);
      // Read (and serialised) only when the page gets it: what changed by then.
      feed_page(gs, sink);
    }
    emit_desk_news(gs, sink, std::move(told));
  }

  // The reader ends once its receiver is gone or the handle is disconnected.
  { EventReceiver drop = std::move(rx); }
  join_reader(gs, reader);
  return end;
}

// The pump thread's body keeps the state and the sink alive for as long as it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void run_event_pump(std::shared_ptr<GuiState> gs, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, uint64_t generation) {
  struct Finished {
    GuiState& gs;
    ~Finished() { gs.pump_finished(); }
  } finished{*gs};
  auto started = streamer->start();
  streamer.reset();
  if (!started.ok()) return;
  (void)pump_events(*gs, *sink, std::move(started).value(), generation);
}

void flush_journal_at_exit(GuiState& gs) {
  auto logger = gs.order_logger.with(
      [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
  if (logger) (void)logger->finish(gs.journal_flush);
}

}  // namespace quillon
