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

namespace quillon {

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

// The first `n` characters of UTF-8 text (never cuts a character in two).
std::string cut_chars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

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

// Whether the connect or reconnect of `generation` is still wanted: no disconnect
// and no later connect since.
bool still_wanted(GuiState& gs, uint64_t generation) {
  if (gs.stop_requested.get()) return false;
  return gs.link.with([&](Link& l) { return l.generation == generation; });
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
    std::lock_guard lk(gs.lifecycle);
    if (still_wanted(gs, generation))
      s->emit("connect-progress", connect_progress(step, elapsed_ms));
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
  if (!outcome) return ConnectFailure{fmt::format("Internal error: {}", thrown)};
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
      if (auto s = page.lock()) s->emit("journal-status", journal_status_json(st));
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
// is still wanted. Answers its session number, or 0 when it was not wanted.
uint64_t publish(GuiState& gs, EventSink& sink, Opened& opened, uint64_t generation) {
  std::shared_ptr<BrokerHandle> replaced;
  uint64_t session = 0;
  {
    std::lock_guard lk(gs.lifecycle);
    if (!still_wanted(gs, generation)) return 0;
    AppState fresh = opened.session.initial_state;
    fresh.stale = false;
    session = gs.handle.with([&](HandleSlot& slot) {
      replaced = std::move(slot.handle);
      slot.handle = opened.session.handle;
      return ++slot.session;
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
    gs.connected.set(true);
    gs.link.with([](Link& l) { l.phase = LinkPhase::Up; });
    sink.emit("connection-status", connection_status(true, account, "Connected"));
    for (const auto& notice : opened.session.notices) {
      log_line(fmt::format("[session] {}", notice));
      sink.emit("broker-notice", Json{{"text", notice}});
    }
    feed_page(gs, sink);
  }
  // Never the case through connect (it starts only from Down); kept so that a
  // session can never be replaced without its predecessor being disconnected.
  disconnect_handle(replaced);
  return session;
}

// The lost session's state stays on screen, marked stale; its handle is
// disconnected before anything replaces it. False when the loss needs no
// reconnect (the trader disconnected meanwhile).
bool mark_lost(GuiState& gs, EventSink& sink, uint64_t generation, const std::string& reason,
               std::optional<std::string>& account) {
  std::shared_ptr<BrokerHandle> old;
  {
    std::lock_guard lk(gs.lifecycle);
    if (!still_wanted(gs, generation)) return false;
    gs.link.with([](Link& l) { l.phase = LinkPhase::Reconnecting; });
    old = gs.handle.with([](HandleSlot& slot) { return std::move(slot.handle); });
    gs.connected.set(false);
    gs.state.with([&](std::optional<AppState>& st) {
      if (!st) return;
      st->set_stale(true);
      account = st->current_account_id();
    });
    log_line(fmt::format("[session] connection lost: {}", reason));
    sink.emit("connection-status", connection_status(false, account, "Connection lost",
                                                     fmt::format("Connection lost: {}", reason)));
    feed_page(gs, sink);
  }
  disconnect_handle(old);
  return true;
}

// Stops reconnecting after an answer that no retry can change: the session ends as
// a disconnect ends it (the last state stays, stale), and the page hears why.
void give_up(GuiState& gs, EventSink& sink, uint64_t generation, const std::string& why) {
  std::optional<OrderLogger> journal;
  {
    std::lock_guard lk(gs.lifecycle);
    if (!still_wanted(gs, generation)) return;
    gs.link.with([](Link& l) {
      l.phase = LinkPhase::Down;
      ++l.generation;
    });
    gs.connected.set(false);
    journal = gs.order_logger.with(
        [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
    log_line(fmt::format("[reconnect] stopped: {}", why));
    sink.emit("connection-status", connection_status(false, std::nullopt, "Disconnected", why));
  }
  if (journal) journal->shutdown();
}

// Reconnects with backoff until it succeeds, the trader disconnects, or the broker
// gives an answer no retry changes. Answers the new session's stream and number.
std::optional<std::pair<StreamStart, uint64_t>> reconnect(
    GuiState& gs, const std::shared_ptr<EventSink>& sink, uint64_t generation,
    const std::optional<std::string>& account) {
  for (int attempt = 1;; ++attempt) {
    const auto& backoff = gs.reconnect_backoff;
    auto delay = backoff.empty() ? std::chrono::milliseconds(1000)
                                 : backoff[std::min<size_t>(attempt - 1, backoff.size() - 1)];
    gs.backoff_wait(delay, [&] { return !still_wanted(gs, generation); });
    {
      // Checked and told together: the page never hears "Reconnecting" after a
      // disconnect or a cancel.
      std::lock_guard lk(gs.lifecycle);
      if (!still_wanted(gs, generation)) return std::nullopt;
      sink->emit("connection-status",
                 connection_status(false, account, "Reconnecting",
                                   fmt::format("Reconnecting (attempt {})...", attempt), attempt));
    }
    auto cfg = gs.config.get();
    if (!cfg) {
      log_line(fmt::format("[reconnect] attempt {}: no configuration", attempt));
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
      continue;
    }
    Opened& o = std::get<Opened>(opened);
    uint64_t session = publish(gs, *sink, o, generation);
    if (session == 0) {
      o.abandon(gs);
      return std::nullopt;
    }
    log_line(fmt::format("[reconnect] back after {} attempt{}", attempt, attempt == 1 ? "" : "s"));
    do_refresh(gs, *sink);
    return std::pair{std::move(o.stream), session};
  }
}

// The session's thread: pumps events; when the broker side ends the stream, tells
// the page, marks the state stale and reconnects, then pumps the new session.
void run_session(GuiState& gs, const std::shared_ptr<EventSink>& sink, StreamStart stream,
                 uint64_t session, uint64_t generation) {
  for (;;) {
    StreamEnd end = pump_events(gs, *sink, std::move(stream), session);
    if (!end.lost) return;
    std::optional<std::string> account;
    if (!mark_lost(gs, *sink, generation, end.reason, account)) return;
    auto next = reconnect(gs, sink, generation, account);
    if (!next) return;
    stream = std::move(next->first);
    session = next->second;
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
  stop_requested.set(true);
  link.with([](Link& l) { ++l.generation; });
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

// Single flight: moves the link from Down to Connecting under a new generation, or
// answers why a connect may not start.
std::optional<std::string> claim_connect(GuiState& gs, uint64_t& generation) {
  return gs.link.with([&](Link& l) -> std::optional<std::string> {
    if (l.phase == LinkPhase::Connecting || l.phase == LinkPhase::Reconnecting)
      return std::string("Connect already in progress");
    if (l.phase == LinkPhase::Up) return std::string("Already connected");
    l.phase = LinkPhase::Connecting;
    generation = ++l.generation;
    return std::nullopt;
  });
}

// Starts the session's thread with the opened stream; the thread waits for the
// promise answered to tell it the published session's number (0: none, and it
// drops the stream). On failure the stream is back in `opened` and the error text
// is answered.
std::variant<std::shared_ptr<std::promise<uint64_t>>, std::string> start_session_thread(
    const std::shared_ptr<GuiState>& gs, const std::shared_ptr<EventSink>& sink, Opened& opened,
    uint64_t generation) {
  auto go = std::make_shared<std::promise<uint64_t>>();
  std::shared_future<uint64_t> gate = go->get_future().share();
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
    uint64_t session = gate.get();
    if (session == 0) {
      drop_stream(*state, *stream);
      return;
    }
    run_session(*state, sink, std::move(*stream), session, generation);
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

std::optional<std::string> connect_session(const std::shared_ptr<GuiState>& gs,
                                           const std::shared_ptr<EventSink>& sink) {
  auto cfg = gs->config.get();
  if (!cfg) return std::string("No config loaded. Press Escape to configure.");

  uint64_t generation = 0;
  if (auto refusal = claim_connect(*gs, generation)) return refusal;
  auto back_down = [&] {
    gs->link.with([&](Link& l) {
      if (l.generation == generation) l.phase = LinkPhase::Down;
    });
  };
  gs->stop_requested.set(false);
  // The thread of an earlier session must be gone before this one starts.
  if (!join_session_thread(*gs, gs->session_stop_bound)) {
    back_down();
    return std::string("Connection failed: the previous session is still ending; try again");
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
  uint64_t session = publish(*gs, *sink, opened, generation);
  std::get<0>(started)->set_value(session);
  if (session == 0) {
    // A disconnect came first: nothing was published.
    disconnect_handle(opened.session.handle);
    if (opened.journal) opened.journal->shutdown();
    return std::string("Connect cancelled");
  }
  do_refresh(*gs, *sink);
  return std::nullopt;
}

void disconnect_session(GuiState& gs, EventSink& sink) {
  std::shared_ptr<BrokerHandle> handle;
  std::optional<OrderLogger> journal;
  {
    std::lock_guard lk(gs.lifecycle);
    gs.stop_requested.set(true);
    gs.link.with([](Link& l) {
      l.phase = LinkPhase::Down;
      ++l.generation;
    });
    gs.connected.set(false);
    handle = gs.handle.with([](HandleSlot& slot) { return std::move(slot.handle); });
    journal = gs.order_logger.with(
        [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
  }
  gs.wake();
  cancel_running_connect(gs);
  disconnect_handle(handle);
  handle.reset();
  join_session_thread(gs, gs.session_stop_bound);
  if (journal) journal->shutdown();
  sink.emit("connection-status", connection_status(false, std::nullopt, "Disconnected"));
}

void shutdown_at_exit(GuiState& gs) {
  {
    std::lock_guard lk(gs.lifecycle);
    gs.stop_requested.set(true);
    gs.link.with([](Link& l) {
      l.phase = LinkPhase::Down;
      ++l.generation;
    });
  }
  gs.wake();
  cancel_running_connect(gs);
  flush_journal_at_exit(gs);
  join_session_thread(gs, gs.pump_wait + gs.reader_stop_bound);
}

namespace {

// Takes in a change of the held orders or positions on the desk; answers what it
// has to tell the page (state lock held by the caller).
DeskNews desk_observe(GuiState& gs, const AppState& st) {
  return gs.desk.with([&](OrderDesk& d) { return d.observe(st, OrderDesk::Clock::now()); });
}

}  // namespace

void emit_desk_news(EventSink& sink, DeskNews news) {
  for (auto& p : news.rejections) sink.emit("order-rejected", std::move(p));
  for (auto& p : news.fates) sink.emit("order-fate", std::move(p));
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

  DeskNews news;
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
  emit_desk_news(sink, std::move(news));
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
  {
    std::lock_guard lk(gs.lifecycle);
    bool running = gs.link.with([](Link& l) {
      if (l.phase != LinkPhase::Connecting && l.phase != LinkPhase::Reconnecting) return false;
      // The connect or reconnect sees itself unwanted before it publishes anything.
      l.phase = LinkPhase::Down;
      ++l.generation;
      return true;
    });
    if (!running) return false;
    gs.connected.set(false);
    sink.emit("connection-status", connection_status(false, std::nullopt, "Disconnected",
                                                     std::string("Connect cancelled")));
  }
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
    sink.emit("short-locate-update", Json(upd->request));
  } else if (auto* dest = std::get_if<event::ShortLocateDestinations>(&ev)) {
    sink.emit("short-locate-destinations", Json(dest->destinations));
  }
  return news;
}

// Applies the event to the held state and lets the desk see it, in one section of
// the state lock. True when the state changed; `told` gets what the desk has to tell.
bool apply_event(GuiState& gs, BrokerEvent ev, const EventNews& news, bool debug, DeskNews& told) {
  std::string summary = debug ? cut_chars(debug_text(ev), 200) : std::string();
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
      if (j) told.rejections.push_back(std::move(*j));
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

StreamEnd pump_events(GuiState& gs, EventSink& sink, StreamStart stream, uint64_t session) {
  EventReceiver rx = std::move(stream.events);
  OwnedThread reader = std::move(stream.reader);

  // Stopped by disconnect, or superseded by a later session.
  auto stopped = [&] {
    if (gs.stop_requested.get()) return true;
    return gs.handle.with([&](HandleSlot& slot) { return slot.session != session; });
  };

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
    DeskNews told;
    if (apply_event(gs, std::move(ev), news, debug, told)) {
      if (debug) log_feeding(gs);
      // Read (and serialised) only when the page gets it: what changed by then.
      feed_page(gs, sink);
    }
    emit_desk_news(sink, std::move(told));
  }

  // The reader ends once its receiver is gone or the handle is disconnected.
  { EventReceiver drop = std::move(rx); }
  join_reader(gs, reader);
  return end;
}

// The pump thread's body keeps the state and the sink alive for as long as it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void run_event_pump(std::shared_ptr<GuiState> gs, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, uint64_t session) {
  struct Finished {
    GuiState& gs;
    ~Finished() { gs.pump_finished(); }
  } finished{*gs};
  auto started = streamer->start();
  streamer.reset();
  if (!started.ok()) return;
  (void)pump_events(*gs, *sink, std::move(started).value(), session);
}

void flush_journal_at_exit(GuiState& gs) {
  auto logger = gs.order_logger.with(
      [](std::optional<OrderLogger>& l) { return std::exchange(l, std::nullopt); });
  if (logger) (void)logger->finish(gs.journal_flush);
}

}  // namespace quillon
