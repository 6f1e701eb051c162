// IbkrHandle: the Interactive Brokers session handle; IbkrStreamer: its three
// streaming threads; and the snapshot fetches both use.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/ibkr/tws/client.h"

namespace quillon::ibkr {

// Time bounds and periods of one session. Defaults are the production values;
// tests pass short ones.
struct IbkrOptions {
  tws::ClientOptions client;
  // How long cancel_order waits for TWS to confirm.
  std::chrono::milliseconds cancel_timeout{10000};
  // Positions are polled every poll_ticks * poll_tick; the shutdown flag is checked
  // every tick.
  std::chrono::milliseconds poll_tick{1000};
  int poll_ticks = 10;
  // Idle sleep of the order-update thread when nothing is waiting.
  std::chrono::milliseconds order_idle_sleep{100};
};

// The one-shot snapshot fetches; none fails: a failure gives the empty result.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, const std::string& account);
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);
std::vector<Order> fetch_open_orders(tws::Client& client, const std::string& account);

class IbkrHandle : public BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id, IbkrOptions options);

  // A new reference to the client, or "IBKR client disconnected" after disconnect.
  Result<std::shared_ptr<tws::Client>> client() const;
  std::string account_id() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  const IbkrOptions& options() const { return options_; }

  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override;
  Result<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  Status switch_account(const std::string& account_id) override;
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  bool fetches_snapshots() const override { return true; }
  const char* broker_name() const override { return "ibkr"; }
  void disconnect() override;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;
  mutable std::shared_mutex account_mu_;
  std::string account_id_;
  IbkrOptions options_;
};

class IbkrStreamer : public BrokerStreamer {
 public:
  IbkrStreamer(tws::OrderUpdateStream order_updates, tws::PnlSubscription pnl,
               std::shared_ptr<IbkrHandle> handle);
  // Starts the position-polling thread (returned), which starts, owns and joins the
  // order-update and P&L threads.
  Result<StreamStart> start() override;

 private:
  tws::OrderUpdateStream order_updates_;
  tws::PnlSubscription pnl_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  bool started_ = false;
};

}  // namespace quillon::ibkr
