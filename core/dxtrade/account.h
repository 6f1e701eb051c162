// SessionAccount: the account a DXtrade session trades, as the server last confirmed it,
// with what the session knows of its accounts; shared by the handle, the connect
// sequence and the stream thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/dxtrade/types.h"
#include "core/state.h"

namespace quillon::dxtrade {

// Bounds of an account switch (defaults are the production values).
struct SwitchTiming {
  // The server confirms a switch on the socket; without that confirmation within this
  // long, the switch has failed and the old account stays.
  std::chrono::milliseconds confirm_timeout{5000};
  // How long an order waits for a switch under way to end before it is refused.
  std::chrono::milliseconds settle_wait{10000};
};

class SessionAccount {
 public:
  // What an order carries: the confirmed account and its default stock route.
  struct Trading {
    std::optional<std::string> id;
    std::optional<std::string> stock_route;
  };

  // Seeds what the connect sequence settled: the confirmed account, its route, and what
  // the first messages said about accounts, routes and user settings.
  void start(Trading trading, const AppState& state);

  // The confirmed account now, even while a switch is under way.
  Trading trading() const;
  // The confirmed account once no switch is under way (waiting at most `bound`), so an
  // order never reads an account that is being replaced; nullopt when the switch did
  // not end in time.
  std::optional<Trading> trading_when_settled(std::chrono::milliseconds bound) const;

  // The paper flag of a known account; absent when the account is unknown or does not
  // say.
  std::optional<bool> paper_money(const std::string& id) const;

  // What the stream learns from each message: the server confirming its current
  // account, the accounts' paper flags, default routes and user settings.
  void observe(const DxTradeMessage& message);

  // A switch: begin_switch marks one under way (waiting at most `bound` for another to
  // end; false when it does not); await_confirmation waits at most `bound` until the
  // current account the server last reported since the switch began is `id`, and then
  // makes `id` the trading account with its stock route read afresh; end_switch lets
  // orders read the account again, whatever the outcome.
  bool begin_switch(std::chrono::milliseconds bound);
  bool await_confirmation(const std::string& id, std::chrono::milliseconds bound);
  void end_switch();

 private:
  void confirm(const std::string& id);                                  // lock held
  void refresh_route();                                                 // lock held
  std::optional<std::string> stock_route(const std::string& id) const;  // lock held

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Trading trading_;
  bool switching_ = false;
  // The server's current account as last reported since the switch under way began.
  std::optional<std::string> reported_since_switch_;
  std::map<std::string, std::optional<bool>> paper_;
  std::map<std::string, std::map<std::string, std::string>> routes_;
  std::map<std::string, std::string> settings_;
};

}  // namespace quillon::dxtrade
