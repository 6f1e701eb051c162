// IbkrHandle: the Interactive Brokers session handle, the BrokerHandle operations
// over one shared TWS client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/ibkr/market_data.h"
#include "core/ibkr/options.h"
#include "core/ibkr/order_tracker.h"
#include "core/ibkr/snapshots.h"
#include "core/ibkr/tws/client.h"

namespace quillon::ibkr {

// The account a session trades, and how many switches led to it (the streaming
// threads move their subscriptions when the count changes).
struct AccountChoice {
  std::string id;
  uint64_t generation = 0;
};

// The accounts TWS listed for this login, and whether live ones may be traded.
struct ManagedAccounts {
  std::vector<std::string> codes;
  bool allow_live = false;
};

class IbkrHandle : public BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<tws::Client> client, std::string account_id, ManagedAccounts managed,
             IbkrOptions options);

  // A new reference to the client, or "IBKR client disconnected" after disconnect.
  Result<std::shared_ptr<tws::Client>> client() const;
  std::string account_id() const;
  AccountChoice account() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  const IbkrOptions& options() const { return options_; }
  // What this session sent, by order id (read by the order stream).
  const PlacedOrders& placed_orders() const { return placed_; }
  // The session's market-data lines (read by the market-data thread).
  MarketData& market_data() { return *market_data_; }
  // How many times TWS's link to IB came back with its subscriptions lost; the
  // P&L thread renews its subscription when the count moves.
  uint64_t data_losses() const { return data_losses_.load(); }
  void count_data_loss() { ++data_losses_; }

  // Sends the order, or a bracket: the entry (held back by TWS, transmit off), then
  // its stop-loss and take-profit, children of the entry in one OCA group of their
  // own (the last one transmits all three), so the exits stand at TWS before the
  // entry can fill. A bracket whose connection fails after its first order went out
  // is an unknown outcome, never sent again. Trailing stops go as TWS's "TRAIL" and
  // "TRAIL LIMIT".
  Result<std::string> place_order(const OrderRequest& order) override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) override;
  // Changes a working order in place: placeOrder again under its id with the new
  // size or prices and everything else as TWS holds it, then waits (bounded by
  // cancel_timeout) for TWS to confirm with the order's new description (the answer
  // says "modified") or refuse it (a Rejected error with TWS's words); silence keeps
  // "modification sent". Only an order this session placed or TWS lists as open is
  // changed: for any other id TWS would open a new order. The size of an order of a
  // bracket is never changed (its exits would no longer match the entry): cancel and
  // place the bracket again. A trailing stop's limit follows its trigger and cannot be
  // set; its stop price sets the trigger.
  Result<std::string> modify_order(const std::string& account_id, const std::string& order_id,
                                   const OrderChange& change) override;
  Result<std::string> close_position(const std::string& account_id,
                                     const std::string& position_code,
                                     const std::string& symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override;
  Result<Instrument> get_instrument_info(const std::string& symbol) override;
  // Makes the session trade another account TWS listed for this login (a live one
  // only with allow_live). Orders placed afterwards go to it; the streaming threads
  // move the P&L subscription, the account summary and the position polls to it.
  Status switch_account(const std::string& account_id) override;
  // The positions last fetched for an account (polls and snapshots keep it fresh).
  void remember_positions(const std::string& account, const std::vector<Position>& positions);
  // Quote lines for exactly these symbols; their quotes reach the stream as
  // PriceUpdate events, marked delayed where the account has no live data.
  Status subscribe_quotes(const std::vector<std::string>& symbols) override;
  // Market-depth books (DepthUpdate events) and trade prints (Trade events).
  Status subscribe_depth(const std::vector<std::string>& symbols_to_add,
                         const std::vector<std::string>& symbols_to_remove) override;
  Status subscribe_timeandsale(const std::vector<std::string>& symbols_to_add,
                               const std::vector<std::string>& symbols_to_remove) override;
  Result<event::Positions> get_positions() override;
  // The day's orders: open, completed (with their fills) and known from fills.
  Result<event::Orders> get_orders() override;
  bool fetches_snapshots() const override { return true; }
  bool native_brackets() const override { return true; }
  bool modifies_in_place() const override { return true; }
  const char* broker_name() const override { return "ibkr"; }
  void disconnect() override;

 private:
  std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;
  mutable std::shared_mutex account_mu_;
  AccountChoice account_;
  const ManagedAccounts managed_;
  IbkrOptions options_;
  PlacedOrders placed_;
  // A close sent and the quantity it closed, until the position shows it.
  struct PendingClose {
    double from_quantity = 0;
    std::chrono::steady_clock::time_point sent;
  };
  std::mutex positions_mu_;
  std::map<std::string, std::vector<Position>> known_positions_;         // by account
  std::map<std::pair<std::string, std::string>, PendingClose> closing_;  // (account, symbol)
  std::unique_ptr<MarketData> market_data_;
  std::atomic<uint64_t> data_losses_{0};
};

}  // namespace quillon::ibkr
