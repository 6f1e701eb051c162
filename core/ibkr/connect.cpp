#include "core/ibkr/connect.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/stream.h"
#include "core/ibkr/types.h"

namespace quillon::ibkr {

std::atomic<int32_t> CLIENT_ID_OFFSET{0};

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

Result<BrokerSession> connect(const Config& config, const IbkrOptions& given, const ConnectProgress& progress) {
  ConnectSteps steps(progress);
  if (auto st = steps.begin("Connecting"); !st) return st.error();
  IbkrOptions options = given;
  if (config.broker.liveness_timeout_secs)
    options.liveness_timeout = std::chrono::seconds(*config.broker.liveness_timeout_secs);
  // The client takes the server for dead past the bound, and asks an idle server
  // for its time often enough that a live one always answers well within it.
  options.client.silence_limit = options.liveness_timeout;
  options.client.idle_ping_interval =
      std::min(options.client.idle_ping_interval, options.liveness_timeout / 4);

  const std::string address = config.broker.gateway_address.value_or(DEFAULT_GATEWAY_ADDRESS);
  const int32_t client_id =
      config.broker.client_id.value_or(DEFAULT_CLIENT_ID) + CLIENT_ID_OFFSET.fetch_add(1);
  log_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));

  auto connected = tws::Client::connect(address, client_id, options.client, [&] { (void)steps.begin("Handshake"); });
  if (!connected) {
    const std::string& message = connected.error().text();
    return Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                     address, client_id, message, hint_for(message)));
  }
  std::shared_ptr<tws::Client> client = std::move(connected).value();
  log_line(
      fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));
  // Returning drops the client: its socket closes and its reader is joined.
  if (auto st = steps.begin("Accounts"); !st) return st.error();
  // A cancel closes the connection, which ends the request waiting on it.
  std::optional<CancelToken::Hook> close_on_cancel;
  close_on_cancel.emplace(steps.on_cancel([c = client] { c->close(); }));

  auto managed = client->managed_accounts();
  if (auto st = steps.check(); !st) return st.error();
  if (!managed)
    return Error::io(fmt::format("Failed to get managed accounts: {}", managed.error().text()));
  if (managed->empty()) return Error::io("No managed accounts returned by TWS");

  std::string chosen = managed->front();
  if (config.account.id) {
    for (const auto& a : *managed) {
      if (a == *config.account.id) {
        chosen = a;
        break;
      }
    }
  }
  std::vector<Account> accounts;
  for (const auto& a : *managed) accounts.push_back(account_from_ibkr(a));

  AppState state;
  state.apply(event::Accounts{account_from_ibkr(chosen), accounts});

  if (!config.account.allow_live && state.current_account) {
    const auto& cur = *state.current_account;
    if (!(cur.paper_money && *cur.paper_money))
      return Error::live_account_guard(cur.id, cur.paper_money);
  }

  if (auto st = steps.begin("Snapshot"); !st) return st.error();
  if (auto positions = fetch_positions(*client, chosen); !positions.empty())
    state.apply(event::Positions{chosen, std::move(positions)});
  if (auto st = steps.check(); !st) return st.error();
  if (auto orders = fetch_session_orders(*client, chosen, known_order_ids().all()); !orders.empty())
    state.apply(event::Orders{chosen, std::move(orders)});
  if (auto st = steps.check(); !st) return st.error();
  if (auto metrics = fetch_account_summary(*client, chosen))
    state.apply(event::AccountMetrics{chosen, *metrics});
  close_on_cancel.reset();  // from here on the session owns the connection
  if (auto st = steps.check(); !st) return st.error();

  auto updates = client->order_updates();
  if (!updates)
    return Error::io(fmt::format("Failed to start order update stream: {}", updates.error().text()));
  auto pnl = client->pnl(chosen, "");
  if (!pnl) return Error::io(fmt::format("Failed to start P&L stream: {}", pnl.error().text()));

  auto handle = std::make_shared<IbkrHandle>(
      std::move(client), chosen, ManagedAccounts{*managed, config.account.allow_live}, options);
  BrokerSession session;
  session.initial_state = std::move(state);
  session.streamer =
      std::make_unique<IbkrStreamer>(std::move(updates).value(), std::move(pnl).value(), handle);
  session.handle = std::move(handle);
  return session;
}

}  // namespace quillon::ibkr
