// MarketData: the quote lines an Interactive Brokers session holds at TWS, kept
// within the line limit, and the quotes their ticks build.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ibkr/tws/subscriptions.h"
#include "core/types.h"

namespace quillon::ibkr {

// TWS errors for a line the account has no live entitlement for: the line is
// opened again on delayed data.
bool needs_delayed_data(int32_t code);

class MarketData {
 public:
  MarketData(tws::MarketDataFeed feed, size_t line_limit);
  ~MarketData();
  MarketData(const MarketData&) = delete;
  MarketData& operator=(const MarketData&) = delete;

  // Holds quote lines for exactly these symbols: lines of symbols no longer asked
  // for are released first, then new ones opened. Symbols beyond the line limit
  // fail the call (the ones within it stay subscribed).
  Status subscribe_quotes(const std::vector<std::string>& symbols);
  // The next quote a tick changed, within `timeout`; Ended once the connection
  // has closed.
  tws::Wait next_quote(std::chrono::milliseconds timeout, PriceQuote& out);
  // The symbols with an open line, in name order.
  std::vector<std::string> symbols() const;

 private:
  struct Line {
    int32_t request_id = 0;
    bool fell_back = false;  // reopened on delayed data
    PriceQuote quote;
  };
  // Under mu_. Each answers the quote to send, if the message changed one.
  std::optional<PriceQuote> on_message(const tws::Message& m);
  std::optional<PriceQuote> on_notice(const tws::Notice& n);
  Status open_line(const std::string& symbol, Line& line);
  void release(std::map<std::string, Line>::iterator it);
  Line* line_of(int32_t request_id);

  mutable std::mutex mu_;
  tws::MarketDataFeed feed_;
  const size_t line_limit_;
  std::map<std::string, Line> lines_;
  std::map<int32_t, std::string> by_request_;
  bool delayed_requested_ = false;
};

}  // namespace quillon::ibkr
