#include "core/dxtrade/connect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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
Status drain(WsConnection& socket, AppState& state, Millis duration, Millis read_timeout,
             const ConnectSteps& steps) {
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
    for (DxTradeMessage& m : parse_atmosphere_frame(f.data).messages)
      apply_message(state, std::move(m));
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

// The user name and password: the caller's, else the keyring's.
Result<std::pair<std::string, std::string>> session_credentials(const ConnectOptions& options) {
  if (options.credentials) return *options.credentials;
  return load_credentials();
}

// One connect, step by step. Each step returns its failure; from the moment the stream
// is open, a cancel drops the socket at once (the peer may be slow to close).
class ConnectSequence {
 public:
  ConnectSequence(const Config& config, const ConnectOptions& options)
      : config_(config),
        options_(options),
        steps_(options.progress),
        cancel_(options.progress.cancel ? &*options.progress.cancel : nullptr) {}

  // Logs in over HTTP: the CSRF token, and the session cookies in the jar.
  Status sign_in() {
    if (auto st = steps_.begin("Signing in"); !st) return st;
    agent_ = std::make_shared<HttpAgent>(
        HttpAgentOptions{kUserAgent, options_.http_timeout, options_.http_connect_timeout, 5});
    base_url_ = trim_trailing_slashes(config_.broker.base_url);
    auto credentials = session_credentials(options_);
    if (!credentials) return credentials.error();
    auto csrf = login(*agent_, base_url_, credentials->first, credentials->second, jar_);
    if (!csrf) return csrf.error();
    csrf_token_ = *csrf;
    return {};
  }

  // Opens the push channel and reads what the server sends first.
  Status open_stream() {
    if (auto st = steps_.begin("Opening the stream"); !st) return st;
    return take_stream(handshake(base_url_, jar_.to_header_string(), options_.handshake, cancel_));
  }

  // Trades the configured account, else the one the server trades now, and loads what
  // the stream sends for it.
  Status settle_account() {
    if (auto st = steps_.begin("Choosing the account"); !st) return dropped(st);
    const std::optional<std::string>& configured_account = config_.account.id;
    // The account asked for is the one traded, or none: another would put the trader's
    // orders on an account they did not choose.
    if (configured_account) {
      if (auto st = offered_by_login(*configured_account); !st) return dropped(st);
    }
    target_ = configured_account ? configured_account : state_.current_account_id();
    if (!target_) {
      // Nothing to switch to: what the stream sent so far is all there is to load.
      if (auto st = steps_.begin("Loading positions and orders"); !st) return dropped(st);
      return {};
    }
    return switch_to(*target_);
  }

  // Unless live trading is allowed, only a paper account the server confirmed passes.
  Status guard_live_account() const {
    if (config_.account.allow_live) return {};
    if (!state_.current_account) return Error::live_account_guard("unknown", std::nullopt);
    if (state_.current_account->paper_money != std::optional<bool>(true))
      return Error::live_account_guard(state_.current_account->id,
                                       state_.current_account->paper_money);
    return {};
  }

  // The stock route orders take: the account's own, or one written now when the user
  // has none.
  Status set_default_route() {
    if (auto current = state_.current_account_id())
      default_stock_route_ = stock_route(state_, *current);
    if (!target_ || state_.has_user_route()) return {};
    std::string route = stock_route(state_, *target_).value_or("SMART");
    std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target_);
    if (send_user_setting(*socket_, key, route)) {
      if (auto st = steps_.pause(options_.route_wait); !st) return dropped(st);
    } else {
      write_setting_over_rest(key, route);
    }
    if (!default_stock_route_) default_stock_route_ = route;
    return {};
  }

  // The session: the handle for commands and the streamer that takes the socket.
  Result<BrokerSession> into_session() {
    if (auto st = steps_.check(); !st) return dropped(st).error();
    log_always(
        fmt::format("[connect] Final cookie keys: {}", dbg(cookie_names(jar_.to_header_string()))));

    auto cookies = std::make_shared<CookieCell>();
    cookies->jar = std::move(jar_);
    // The account the server confirmed: the one the live-account guard checked.
    auto account = std::make_shared<SessionAccount>();
    account->start({state_.current_account_id(), default_stock_route_}, state_);

    // Orders that may have been placed without a clear answer: the stream tells their
    // fate; the orders known now are not among them.
    auto unknown = std::make_shared<UnknownOutcomes>(options_.orders.unknown_outcome_hold);
    unknown->known(state_.orders);
    // The rows a change waits on: those known now, then whatever the stream brings.
    auto rows = std::make_shared<OrderRows>();
    if (auto current = state_.current_account_id()) rows->known(*current, state_.orders);

    SessionRefresher refresher(base_url_, csrf_token_, tracking_id_, cookies, agent_,
                               options_.stream.refresh_request_timeout);
    BrokerSession session;
    session.handle = std::make_shared<DxTradeHandle>(
        base_url_, csrf_token_, tracking_id_, agent_, cookies, account, unknown,
        config_.account.allow_live, options_.orders, options_.switching, rows);
    session.streamer = std::make_unique<DxTradeStreamer>(std::move(socket_), std::move(refresher),
                                                         stream_timing(), account, unknown, rows);
    session.initial_state = std::move(state_);
    return session;
  }

 private:
  Status take_stream(Result<HandshakeResult> opened) {
    if (!opened) return opened.error();
    state_ = std::move(opened->state);
    tracking_id_ = std::move(opened->tracking_id);
    socket_ = std::move(opened->socket);
    return {};
  }

  // Whether the login offers `account`: among the accounts the server listed, or the
  // one it trades now. A login that listed none offers none.
  Status offered_by_login(const std::string& account) const {
    std::vector<std::string> offered;
    for (const Account& a : state_.accounts) offered.push_back(a.id);
    if (auto current = state_.current_account_id();
        current && std::find(offered.begin(), offered.end(), *current) == offered.end())
      offered.push_back(*current);
    if (std::find(offered.begin(), offered.end(), account) != offered.end()) return {};
    std::string listed = offered.empty() ? "none" : fmt::format("{}", fmt::join(offered, ", "));
    log_line(fmt::format("[connect] account {} is not offered by this login (offered: {})", account,
                         listed));
    return Error::invalid(
        fmt::format("Account {} is not offered by this login (offered: {})", account, listed));
  }

  // Asks the server to trade `target`, loads what that brings, and checks it did.
  Status switch_to(const std::string& target) {
    std::optional<std::string> current = state_.current_account_id();
    bool needs_new_ws = !current || *current != target;
    log_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", target,
                         dbg(current), needs_new_ws));
    log_locates("Pre-drain", state_);

    if (Status switched = switch_account(*agent_, base_url_, csrf_token_, target, jar_); !switched)
      return switched;
    if (auto st = steps_.pause(options_.switch_wait); !st) return dropped(st);
    if (auto st = steps_.begin("Loading positions and orders"); !st) return dropped(st);
    if (auto st = drain(*socket_, state_, options_.drain_time, options_.drain_read_timeout, steps_);
        !st)
      return dropped(st);
    socket_->set_read_timeout(options_.handshake.read_timeout);
    log_locates("Post-drain", state_);

    if (needs_new_ws) {
      if (auto st = reopen_stream(); !st) return st;
    }
    log_locates("Final", state_);
    return confirm_switch(target);
  }

  // The server binds a socket to the account it was opened for: open a new one.
  Status reopen_stream() {
    std::vector<std::string> destinations = state_.short_locate_destinations;
    std::vector<ShortLocateRequest> locates = state_.short_locate_requests;
    log_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS",
                         destinations.size(), locates.size()));
    socket_->close();
    if (auto st =
            take_stream(handshake(base_url_, jar_.to_header_string(), options_.handshake, cancel_));
        !st)
      return st;
    log_line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                         state_.short_locate_destinations.size(),
                         state_.short_locate_requests.size()));
    // Locate traffic may come only once per login; keep what the first socket saw.
    if (!destinations.empty() && state_.short_locate_destinations.empty())
      state_.short_locate_destinations = std::move(destinations);
    if (!locates.empty() && state_.short_locate_requests.empty())
      state_.short_locate_requests = std::move(locates);
    return {};
  }

  // Orders carry the account the server trades, so it must be the one asked for.
  Status confirm_switch(const std::string& target) const {
    if (state_.current_account_id() == target) return {};
    std::string now = state_.current_account_id().value_or("unknown");
    log_line(fmt::format("[connect] the server did not switch to account {}; it trades {}", target,
                         now));
    return Error::http(fmt::format(
        "the server did not confirm the switch to account {} (its current account is {})", target,
        now));
  }

  // The setting through the REST API, when the socket would not take it.
  void write_setting_over_rest(const std::string& key, const std::string& value) const {
    nlohmann::json body = {{"settings", {{key, value}}}};
    Headers headers = {{"Content-Type", "application/json; charset=UTF-8"},
                       {"X-CSRF-Token", csrf_token_},
                       {"Cookie", jar_.to_header_string()}};
    HttpResult r =
        agent_->send("PUT", base_url_ + "/api/users/settings", headers, compact_json(body));
    if (!r.ok())
      log_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}",
                           r.failure_text()));
  }

  StreamTiming stream_timing() const {
    StreamTiming stream = options_.stream;
    if (config_.broker.liveness_timeout_secs) {
      stream.idle_bound = std::chrono::seconds(*config_.broker.liveness_timeout_secs);
      // A quiet but healthy server answers pings: they must go out well inside the
      // bound, or a short bound would take every idle moment for a dead server.
      stream.ping_after = std::min(stream.ping_after, stream.idle_bound / 4);
    }
    return stream;
  }

  // A cancel after the stream opened: the socket is dropped at once.
  Status dropped(Status st) {
    if (socket_) socket_->abort();
    return st;
  }

  const Config& config_;
  const ConnectOptions& options_;
  ConnectSteps steps_;
  const CancelToken* cancel_;
  std::shared_ptr<HttpAgent> agent_;
  std::string base_url_;
  CookieJar jar_;
  std::string csrf_token_;
  AppState state_;
  std::string tracking_id_;
  std::unique_ptr<WsConnection> socket_;
  std::optional<std::string> target_;
  std::optional<std::string> default_stock_route_;
};

}  // namespace

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  ConnectSequence sequence(config, options);
  if (Status st = sequence.sign_in(); !st) return st.error();
  if (Status st = sequence.open_stream(); !st) return st.error();
  if (Status st = sequence.settle_account(); !st) return st.error();
  if (Status st = sequence.guard_live_account(); !st) return st.error();
  if (Status st = sequence.set_default_route(); !st) return st.error();
  return sequence.into_session();
}

}  // namespace quillon::dxtrade
