#include "core/dxtrade/connect.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/debug.h"
#include "core/dxtrade/auth.h"
#include "core/dxtrade/handle.h"
#include "core/dxtrade/util.h"
#include "core/json.h"

namespace quillon::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Reads and applies whatever the server sends for `duration`; ends early on a close,
// a read failure or a cancel (then the error).
Status drain(WsConnection& socket, AppState& state, Millis duration, Millis read_timeout, const ConnectSteps& steps) {
  auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) {
    if (auto st = steps.check(); !st) return st;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    auto bound = std::min<std::chrono::nanoseconds>(read_timeout, left);
    if (steps.cancellable()) bound = std::min<std::chrono::nanoseconds>(bound, kCancelPoll);
    socket.set_read_timeout(bound);
    WsFrame f = socket.read();
    if (f.kind == WsFrame::Kind::Close || f.kind == WsFrame::Kind::Error) return {};
    if (f.kind != WsFrame::Kind::Text) continue;
    for (DxTradeMessage& m : parse_atmosphere_frame(f.data).messages) apply_message(state, std::move(m));
  }
  return {};
}

std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
  auto routes = state.default_routes.find(account_id);
  if (routes == state.default_routes.end()) return std::nullopt;
  auto stock = routes->second.find("STOCK");
  if (stock == routes->second.end()) return std::nullopt;
  return stock->second;
}

void log_locates(const char* what, const AppState& state) {
  log_line(fmt::format("[connect] {} short locate: {} destinations, {} requests", what,
                       state.short_locate_destinations.size(), state.short_locate_requests.size()));
}

}  // namespace

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  ConnectSteps steps(options.progress);
  const CancelToken* cancel = options.progress.cancel ? &*options.progress.cancel : nullptr;
  if (auto st = steps.begin("Signing in"); !st) return st.error();
  auto agent = std::make_shared<HttpAgent>(
      HttpAgentOptions{kUserAgent, options.http_timeout, options.http_connect_timeout, 5});
  std::string base_url = trim_trailing_slashes(config.broker.base_url);
  bool allow_live = config.account.allow_live;
  const std::optional<std::string>& configured_account = config.account.id;

  std::pair<std::string, std::string> credentials;
  if (options.credentials) {
    credentials = *options.credentials;
  } else {
    auto loaded = load_credentials();
    if (!loaded) return loaded.error();
    credentials = std::move(loaded).value();
  }

  CookieJar jar;
  auto csrf = login(*agent, base_url, credentials.first, credentials.second, jar);
  if (!csrf) return csrf.error();
  std::string csrf_token = *csrf;

  if (auto st = steps.begin("Opening the stream"); !st) return st.error();
  auto opened = handshake(base_url, jar.to_header_string(), options.handshake, cancel);
  if (!opened) return opened.error();
  AppState state = std::move(opened->state);
  std::string tracking_id = std::move(opened->tracking_id);
  std::unique_ptr<WsConnection> socket = std::move(opened->socket);
  // A cancel from here on drops the socket at once (the peer may be slow to close).
  auto cancelled = [&](Status st) {
    if (socket) socket->abort();
    return st.error();
  };

  if (auto st = steps.begin("Choosing the account"); !st) return cancelled(st);

  std::optional<std::string> target = configured_account ? configured_account : state.current_account_id();
  if (!target) {
    // Nothing to switch to: what the stream sent so far is all there is to load.
    if (auto st = steps.begin("Loading positions and orders"); !st) return cancelled(st);
  }
  if (target) {
    std::optional<std::string> current = state.current_account_id();
    bool needs_new_ws = !current || *current != *target;
    log_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                         dbg(current), needs_new_ws));
    log_locates("Pre-drain", state);

    Status switched = switch_account(*agent, base_url, csrf_token, *target, jar);
    if (!switched) return switched.error();
    if (auto st = steps.pause(options.switch_wait); !st) return cancelled(st);
    if (auto st = steps.begin("Loading positions and orders"); !st) return cancelled(st);
    if (auto st = drain(*socket, state, options.drain_time, options.drain_read_timeout, steps); !st)
      return cancelled(st);
    socket->set_read_timeout(options.handshake.read_timeout);
    log_locates("Post-drain", state);

    if (needs_new_ws) {
      // The server binds a socket to the account it was opened for: open a new one.
      std::vector<std::string> destinations = state.short_locate_destinations;
      std::vector<ShortLocateRequest> locates = state.short_locate_requests;
      log_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS", destinations.size(),
                           locates.size()));
      socket->close();
      auto reopened = handshake(base_url, jar.to_header_string(), options.handshake, cancel);
      if (!reopened) return reopened.error();
      state = std::move(reopened->state);
      tracking_id = std::move(reopened->tracking_id);
      socket = std::move(reopened->socket);
      log_line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                           state.short_locate_destinations.size(), state.short_locate_requests.size()));
      // Locate traffic may come only once per login; keep what the first socket saw.
      if (!destinations.empty() && state.short_locate_destinations.empty())
        state.short_locate_destinations = std::move(destinations);
      if (!locates.empty() && state.short_locate_requests.empty()) state.short_locate_requests = std::move(locates);
    }
    log_locates("Final", state);
    // Orders carry the account the server trades, so it must be the one asked for.
    if (state.current_account_id() != target) {
      std::string now = state.current_account_id().value_or("unknown");
      log_line(fmt::format("[connect] the server did not switch to account {}; it trades {}", *target, now));
      return Error::http(
          fmt::format("the server did not confirm the switch to account {} (its current account is {})", *target, now));
    }
  }

  if (!allow_live) {
    if (!state.current_account) return Error::live_account_guard("unknown", std::nullopt);
    if (state.current_account->paper_money != std::optional<bool>(true))
      return Error::live_account_guard(state.current_account->id, state.current_account->paper_money);
  }

  std::optional<std::string> default_stock_route;
  if (auto current = state.current_account_id()) default_stock_route = stock_route(state, *current);

  if (target && !state.has_user_route()) {
    std::string route = stock_route(state, *target).value_or("SMART");
    std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
    Status sent = send_user_setting(*socket, key, route);
    if (sent) {
      if (auto st = steps.pause(options.route_wait); !st) return cancelled(st);
    } else {
      nlohmann::json body = {{"settings", {{key, route}}}};
      Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                         {"X-CSRF-Token", csrf_token},
                         {"Cookie", jar.to_header_string()}};
      HttpResult r = agent->send("PUT", base_url + "/api/users/settings", headers, compact_json(body));
      if (!r.ok())
        log_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", r.failure_text()));
    }
    if (!default_stock_route) default_stock_route = route;
  }

  if (auto st = steps.check(); !st) return cancelled(st);
  log_always(fmt::format("[connect] Final cookie keys: {}", dbg(cookie_names(jar.to_header_string()))));

  auto cookies = std::make_shared<CookieCell>();
  cookies->jar = std::move(jar);
  // The account the server confirmed: the one the live-account guard checked.
  auto account = std::make_shared<SessionAccount>();
  account->start({state.current_account_id(), default_stock_route}, state);

  SessionRefresher refresher(base_url, csrf_token, tracking_id, cookies, agent, options.stream.refresh_request_timeout);
  BrokerSession session;
  session.handle = std::make_shared<DxTradeHandle>(base_url, csrf_token, tracking_id, agent, cookies, account,
                                                   allow_live, options.orders, options.switching);
  StreamTiming stream = options.stream;
  if (config.broker.liveness_timeout_secs) {
    stream.idle_bound = std::chrono::seconds(*config.broker.liveness_timeout_secs);
    // A quiet but healthy server answers pings: they must go out well inside the
    // bound, or a short bound would take every idle moment for a dead server.
    stream.ping_after = std::min(stream.ping_after, stream.idle_bound / 4);
  }
  session.streamer = std::make_unique<DxTradeStreamer>(std::move(socket), std::move(refresher), stream, account);
  session.initial_state = std::move(state);
  return session;
}

}  // namespace quillon::dxtrade
