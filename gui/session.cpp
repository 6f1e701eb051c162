#include "gui/session.h"

#include <filesystem>
#include <thread>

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

Json connection_status(bool connected, const std::optional<std::string>& account) {
  Json j = Json::object();
  j["connected"] = connected;
  j["account"] = account ? Json(*account) : Json(nullptr);
  j["status"] = connected ? "Connected" : "Disconnected";
  return j;
}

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

std::optional<std::string> connect_session(const std::shared_ptr<GuiState>& gs,
                                           const std::shared_ptr<EventSink>& sink) {
  auto cfg = gs->config.get();
  if (!cfg) return std::string("No config loaded. Press Escape to configure.");

  Connector connector = gs->connector ? gs->connector : Connector(connect_broker);
  auto [outcome, join_error] = run_worker([&] { return connector(*cfg); });
  if (!outcome) return fmt::format("Task join error: {}", join_error);
  if (!outcome->ok()) return fmt::format("Connection failed: {}", outcome->error().display());
  BrokerSession session = std::move(*outcome).value();

  uint64_t id = gs->handle.with([&](HandleSlot& slot) {
    slot.handle = session.handle;
    return ++slot.session;
  });
  gs->state.set(session.initial_state);
  gs->connected.set(true);
  gs->stop_requested.set(false);

  sink->emit("connection-status", connection_status(true, session.initial_state.current_account_id()));
  sink->emit_state(session.initial_state);

  auto cfg_path = default_config_path();
  if (!cfg_path.ok()) return fmt::format("Failed to determine DB path: {}", cfg_path.error().display());
  std::string db_path = std::filesystem::path(*cfg_path).replace_filename("orders.db").string();

  auto logger = OrderLogger::start(db_path);
  if (!logger.ok()) return fmt::format("Failed to start order logger: {}", logger.error().text());
  gs->order_logger.set(std::move(logger).value());

  do_refresh(*gs, *sink);

  gs->pump_started();
  try {
    std::thread(run_event_pump, gs, sink, std::move(session.streamer), id).detach();
  } catch (const std::system_error& e) {
    gs->pump_finished();
    log_line(fmt::format("[gui-ws] could not start the event pump: {}", e.what()));
  }
  return std::nullopt;
}

namespace {

// The disconnect steps; `only_session` limits them to that session still being up.
void take_down(GuiState& gs, EventSink& sink) {
  gs.stop_requested.set(true);
  gs.connected.set(false);
  auto handle = gs.handle.with([](HandleSlot& slot) { return slot.handle; });
  if (handle) {
    (void)run_worker([&] {
      handle->disconnect();
      return true;
    });
  }
  gs.handle.with([](HandleSlot& slot) { slot.handle.reset(); });
  handle.reset();
  auto logger = gs.order_logger.with([](std::optional<OrderLogger>& l) {
    auto out = std::move(l);
    l.reset();
    return out;
  });
  if (logger) logger->shutdown();
  sink.emit("connection-status", connection_status(false, std::nullopt));
}

}  // namespace

void disconnect_session(GuiState& gs, EventSink& sink) { take_down(gs, sink); }

void do_refresh(GuiState& gs, EventSink& sink) {
  auto handle = gs.handle.with([](HandleSlot& slot) { return slot.handle; });
  if (!handle) return;

  struct Fetched {
    std::optional<std::vector<Position>> positions;
    std::optional<std::vector<Order>> orders;
  };
  auto [fetched, join_error] = run_worker([&] {
    Fetched f;
    // A broker that only streams its lists has nothing to fetch: leaving both lists
    // absent keeps the streamed positions and orders instead of wiping them.
    if (handle->fetches_snapshots()) {
      auto positions = handle->get_positions();
      if (positions.ok())
        f.positions = std::move(positions).value();
      else
        log_line(fmt::format("[refresh] get_positions failed: {}", positions.error().display()));
      auto orders = handle->get_orders();
      if (orders.ok())
        f.orders = std::move(orders).value();
      else
        log_line(fmt::format("[refresh] get_orders failed: {}", orders.error().display()));
    }
    auto [from, to] = order_history_window(now_epoch_ms());
    auto history = handle->request_order_history(from, to);
    if (!history.ok())
      log_line(fmt::format("[refresh] request_order_history failed: {}", history.error().display()));
    return f;
  });
  handle.reset();
  if (!fetched) {
    log_line(fmt::format("[refresh] task join error: {}", join_error));
    return;
  }

  if (fetched->positions || fetched->orders) {
    std::string account = gs.state.with([](std::optional<AppState>& st) {
      return st ? st->current_account_id().value_or("") : std::string();
    });
    gs.state.with([&](std::optional<AppState>& st) {
      if (!st) return;
      if (fetched->positions)
        (void)st->apply(event::Positions{account, std::move(*fetched->positions)});
      if (fetched->orders) {
        gs.order_logger.with([&](std::optional<OrderLogger>& l) {
          if (l) l->log_orders(account, *fetched->orders);
        });
        (void)st->apply(event::Orders{account, std::move(*fetched->orders)});
      }
    });
  }

  auto copy = gs.state.get();
  if (copy) sink.emit_state(std::move(*copy));
}

void run_event_pump(std::shared_ptr<GuiState> gs, std::shared_ptr<EventSink> sink,
                    std::unique_ptr<BrokerStreamer> streamer, uint64_t session) {
  struct Finished {
    GuiState& gs;
    ~Finished() { gs.pump_finished(); }
  } finished{*gs};

  auto started = streamer->start();
  streamer.reset();
  if (!started.ok()) return;
  EventReceiver rx = std::move(started->events);
  OwnedThread reader = std::move(started->reader);

  // Stopped by disconnect, or superseded by a later connect.
  auto stopped = [&] {
    if (gs->stop_requested.get()) return true;
    return gs->handle.with([&](HandleSlot& slot) { return slot.session != session; });
  };

  bool stream_lost = false;
  const bool debug = debug_enabled();
  for (;;) {
    BrokerEvent ev;
    auto status = rx.recv_timeout(gs->pump_wait, ev);
    if (status == EventChannel::RecvStatus::Timeout) {
      if (stopped()) break;
      continue;
    }
    if (status == EventChannel::RecvStatus::Closed) {
      stream_lost = !stopped();
      break;
    }
    if (stopped()) break;

    if (auto* orders = std::get_if<event::Orders>(&ev)) {
      gs->order_logger.with([&](std::optional<OrderLogger>& l) {
        if (l) l->log_orders(orders->account_id, orders->orders);
      });
    } else if (auto* upd = std::get_if<event::ShortLocateUpdate>(&ev)) {
      sink->emit("short-locate-update", Json(upd->request));
    } else if (auto* dest = std::get_if<event::ShortLocateDestinations>(&ev)) {
      sink->emit("short-locate-destinations", Json(dest->destinations));
    }

    std::string summary = debug ? cut_chars(debug_text(ev), 200) : std::string();
    bool applied = gs->state.with([&](std::optional<AppState>& st) {
      if (!st) {
        if (debug) log_line(fmt::format("[gui-ws] event={} — no state to apply to", summary));
        return false;
      }
      if (!debug) return st->apply(std::move(ev));
      auto before = st->current_account_id();
      bool changed = st->apply(std::move(ev));
      auto after = st->current_account_id();
      log_line(fmt::format("[gui-ws] event={} applied={} account_before={} account_after={}",
                           summary, changed, dbg(before), dbg(after)));
      return changed;
    });
    if (!applied) continue;

    if (!debug) {
      // Copied only if the page gets to see it (a later snapshot may supersede it).
      sink->emit_state_lazy([gs] { return gs->state.get(); });
      continue;
    }
    auto copy = gs->state.get();
    if (!copy) continue;
    log_line(fmt::format("[gui-ws] emitting state-update: account={} metrics={} positions={} orders={}",
                         dbg(copy->current_account_id()), copy->metrics.has_value(), copy->positions.size(),
                         copy->orders.size()));
    sink->emit_state(std::move(*copy));
  }

  // The reader ends once its receiver is gone or the handle is disconnected.
  { EventReceiver drop = std::move(rx); }
  if (!reader.join_for(gs->reader_stop_bound))
    log_line(fmt::format("[gui-ws] the broker reader thread is still running after {} ms; waiting for it",
                         gs->reader_stop_bound.count()));

  if (stream_lost) {
    bool ours = gs->handle.with(
        [&](HandleSlot& slot) { return slot.session == session && slot.handle != nullptr; });
    if (ours) {
      log_line("[gui-ws] broker event stream closed; session ended");
      take_down(*gs, *sink);
    }
  }
}

void flush_journal_at_exit(GuiState& gs) {
  auto logger = gs.order_logger.with([](std::optional<OrderLogger>& l) {
    auto out = std::move(l);
    l.reset();
    return out;
  });
  if (logger && !logger->flush_and_stop(gs.journal_flush))
    log_line("[order-logger] journal did not finish writing before exit");
}

}  // namespace quillon
