#include "core/ibkr/connect.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/debug.h"
#include "core/ibkr/run_ids.h"
#include "core/ibkr/stream.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

namespace {

std::string hint_for(const std::string& message) {
  if (message.find("fill whole buffer") != std::string::npos ||
      message.find("connection reset") != std::string::npos)
    return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
           "failed). "
           "Check that TWS is running and API connections are enabled.";
  if (message.find("Connection refused") != std::string::npos ||
      message.find("No connection") != std::string::npos)
    return " — is TWS/Gateway running and accepting API connections?";
  return "";
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  return connect(config, IbkrOptions{});
}

namespace {

// The options as this connect uses them: the configured liveness bound, and the idle
// ping that keeps a live server well within it.
IbkrOptions effective_options(const Config& config, const IbkrOptions& given) {
  IbkrOptions options = given;
  if (config.broker.liveness_timeout_secs)
    options.liveness_timeout = std::chrono::seconds(*config.broker.liveness_timeout_secs);
  // The client takes the server for dead past the bound, and asks an idle server
  // for its time often enough that a live one always answers well within it.
  options.client.silence_limit = options.liveness_timeout;
  options.client.idle_ping_interval =
      std::min(options.client.idle_ping_interval, options.liveness_timeout / 4);
  return options;
}

Error connect_failure(const std::string& address, int32_t client_id, const Error& e) {
  const std::string& message = e.text();
  return Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                   address, client_id, message, hint_for(message)));
}

// A started API connection, and what the trader must be told about its client id.
struct Opened {
  std::shared_ptr<tws::Client> client;
  std::optional<std::string> notice;
};

// Connects as `wanted`, asking again while TWS refuses it as in use (the holder may
// be this run's own connection that TWS has not yet seen go), then as the ids after
// it. Only a refusal moves on: any other failure ends the connect.
Result<Opened> open_client(const std::string& address, int32_t wanted, const IbkrOptions& options,
                           ConnectSteps& steps) {
  bool told = false;  // the handshake step is told once, however many tries it takes
  auto attempt = [&](int32_t id) {
    log_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, id));
    return tws::Client::connect(address, id, options.client, [&] {
      if (!std::exchange(told, true)) (void)steps.begin("Handshake");
    });
  };
  std::optional<Error> refused;
  for (int tries = 1;; ++tries) {
    auto connected = attempt(wanted);
    if (connected) return Opened{std::move(connected).value(), std::nullopt};
    if (!tws::refuses_client_id(connected.error()))
      return connect_failure(address, wanted, connected.error());
    refused = connected.error();
    if (tries >= options.client_id_tries) break;
    log_line(fmt::format("[ibkr] client id {} is in use; asking again in {} ms", wanted,
                         options.client_id_retry_wait.count()));
    if (auto st = steps.pause(options.client_id_retry_wait); !st) return st.error();
  }
  for (int k = 1; k <= options.spare_client_ids && wanted <= INT32_MAX - k; ++k) {
    if (auto st = steps.check(); !st) return st.error();
    const int32_t id = wanted + k;
    auto connected = attempt(id);
    if (connected) {
      std::string notice = fmt::format(
          "Client id {} is in use by another connection; connected as {}. Orders placed under "
          "client id {} can be cancelled only in TWS.",
          wanted, id, wanted);
      log_line(fmt::format("[ibkr] {}", notice));
      return Opened{std::move(connected).value(), std::move(notice)};
    }
    if (!tws::refuses_client_id(connected.error()))
      return connect_failure(address, id, connected.error());
  }
  return connect_failure(address, wanted, *refused);
}

Result<std::vector<std::string>> managed_accounts(tws::Client& client, ConnectSteps& steps) {
  auto managed = client.managed_accounts();
  if (auto st = steps.check(); !st) return st.error();
  if (!managed)
    return Error::io(fmt::format("Failed to get managed accounts: {}", managed.error().text()));
  if (managed->empty()) return Error::io("No managed accounts returned by TWS");
  return managed;
}

// The configured account (on a reconnect, the one the trader was on), which this
// login must offer: trading another in its place would put orders where the trader
// does not look. Only with none configured is the first one TWS names taken.
Result<std::string> choose_account(const Config& config, const std::vector<std::string>& managed) {
  if (!config.account.id || config.account.id->empty()) return managed.front();
  const std::string& wanted = *config.account.id;
  if (std::find(managed.begin(), managed.end(), wanted) != managed.end()) return wanted;
  return Error::invalid(fmt::format("Account {} is not offered by this login (offered: {})", wanted,
                                    fmt::join(managed, ", ")));
}

Status guard_live_account(const Config& config, const AppState& state) {
  if (config.account.allow_live || !state.current_account) return {};
  const auto& cur = *state.current_account;
  if (!(cur.paper_money && *cur.paper_money))
    return Error::live_account_guard(cur.id, cur.paper_money);
  return {};
}

// Positions, the session's orders and the money figures. A list TWS did not give
// stays unknown (the position polls and the order stream fill it in), never empty.
Status load_snapshot(tws::Client& client, const std::string& account, AppState& state,
                     ConnectSteps& steps) {
  if (auto positions = fetch_positions_or_error(client, account))
    state.apply(event::Positions{account, std::move(positions).value()});
  else
    log_line(fmt::format("[ibkr] positions not fetched at connect: {}", positions.error().text()));
  if (auto st = steps.check(); !st) return st;
  if (auto orders = fetch_session_orders(client, account, known_order_ids().all()))
    state.apply(event::Orders{account, std::move(orders).value()});
  if (auto st = steps.check(); !st) return st;
  if (auto metrics = fetch_account_summary(client, account))
    state.apply(event::AccountMetrics{account, *metrics});
  return {};
}

// The order-update and P&L streams, and the handle that trades on the connection.
Result<BrokerSession> start_session(std::shared_ptr<tws::Client> client, const std::string& account,
                                    std::vector<std::string> managed, const Config& config,
                                    const IbkrOptions& options, AppState state) {
  auto updates = client->order_updates();
  if (!updates)
    return Error::io(
        fmt::format("Failed to start order update stream: {}", updates.error().text()));
  auto pnl = client->pnl(account, "");
  if (!pnl) return Error::io(fmt::format("Failed to start P&L stream: {}", pnl.error().text()));

  auto handle = std::make_shared<IbkrHandle>(
      std::move(client), account, ManagedAccounts{std::move(managed), config.account.allow_live},
      options);
  BrokerSession session;
  session.initial_state = std::move(state);
  session.streamer =
      std::make_unique<IbkrStreamer>(std::move(updates).value(), std::move(pnl).value(), handle);
  session.handle = std::move(handle);
  return session;
}

}  // namespace

Result<BrokerSession> connect(const Config& config, const IbkrOptions& given,
                              const ConnectProgress& progress) {
  ConnectSteps steps(progress);
  if (auto st = steps.begin("Connecting"); !st) return st.error();
  const IbkrOptions options = effective_options(config, given);
  const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS);
  const int32_t configured = config.broker.client_id.value_or(DEFAULT_CLIENT_ID);
  // Returning early drops the client: its socket closes and its reader is joined.
  auto opened = open_client(address, run_ids().client_id(address, configured), options, steps);
  if (!opened) return opened.error();
  std::shared_ptr<tws::Client> client = std::move(opened->client);
  const int32_t client_id = client->client_id();
  log_line(
      fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));
  run_ids().given(address, client_id, client->peek_order_id());

  if (auto st = steps.begin("Accounts"); !st) return st.error();
  // A cancel closes the connection, which ends the request waiting on it.
  std::optional<CancelToken::Hook> close_on_cancel;
  close_on_cancel.emplace(steps.on_cancel([client] { client->close(); }));
  auto managed = managed_accounts(*client, steps);
  if (!managed) return managed.error();
  auto chosen = choose_account(config, *managed);
  if (!chosen) return chosen.error();
  std::vector<Account> accounts;
  for (const auto& a : *managed) accounts.push_back(account_from_ibkr(a));
  AppState state;
  state.apply(event::Accounts{account_from_ibkr(*chosen), accounts});
  if (auto st = guard_live_account(config, state); !st) return st.error();

  if (auto st = steps.begin("Snapshot"); !st) return st.error();
  if (auto st = load_snapshot(*client, *chosen, state, steps); !st) return st.error();
  close_on_cancel.reset();  // from here on the session owns the connection
  if (auto st = steps.check(); !st) return st.error();
  auto session = start_session(std::move(client), *chosen, std::move(managed).value(), config,
                               options, std::move(state));
  if (!session) return session.error();
  // Only a session that stands makes its id the run's: its orders live under it.
  run_ids().keep_client_id(address, configured, client_id);
  if (opened->notice) session->notices.push_back(*opened->notice);
  return session;
}

}  // namespace quillon::ibkr
