// MarketData: the market-data lines (quotes, depth, trade prints) an Interactive
// Brokers session holds at TWS, kept within the line limit and TWS's tick-by-tick
// pacing, and the events their messages build.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "core/ibkr/tws/subscriptions.h"
#include "core/types.h"

namespace quillon::ibkr {

// TWS errors for a line the account has no live entitlement for: the line is
// opened again on delayed data.
bool needs_delayed_data(int32_t code);

// The notes shown while TWS gives a symbol no line of a kind.
extern const char* const kNoQuoteLineNote;
extern const char* const kTradesPacingNote;

class MarketData {
 public:
  // TWS refuses a second tick-by-tick request for an instrument within
  // `trades_interval` of the first: a request that would come sooner waits.
  MarketData(tws::MarketDataFeed feed, size_t line_limit,
             std::chrono::milliseconds trades_interval = std::chrono::seconds(15));
  ~MarketData();
  MarketData(const MarketData&) = delete;
  MarketData& operator=(const MarketData&) = delete;

  // Holds quote lines for exactly these symbols: lines of symbols no longer asked
  // for are released first, then new ones opened.
  Status subscribe_quotes(const std::vector<std::string>& symbols);
  // Releases the depth (or trade-print) lines of `remove`, then opens those of `add`.
  Status subscribe(tws::LineKind kind, const std::vector<std::string>& add,
                   const std::vector<std::string>& remove);
  // TWS's link to IB came back without its subscriptions: every line is asked for
  // again (tick-by-tick ones within their pacing).
  void request_again();
  // A market-data farm reports OK: quote and depth lines asked for while it was
  // down may have been lost by TWS without a word, so those still unanswered are
  // asked for again.
  void request_unanswered();
  // The next PriceUpdate, DepthUpdate, Trade or Note (a symbol without a line, a
  // tape waiting for the pacing) within `timeout`; Ended once the connection has
  // closed. Tick-by-tick requests that waited go out from here once due.
  tws::Wait next(std::chrono::milliseconds timeout, BrokerEvent& out);
  // The symbols with an open line of this kind, in name order.
  std::vector<std::string> symbols(tws::LineKind kind) const;

 private:
  using Key = std::pair<tws::LineKind, std::string>;
  struct Row {
    double price = 0;
    double size = 0;
    std::string venue;
  };
  struct Line {
    int32_t request_id = 0;
    uint64_t last_used = 0;
    bool fell_back = false;  // quotes reopened on delayed data
    bool answered = false;   // TWS has sent data on it
    PriceQuote quote;
    std::vector<Row> asks, bids;  // depth rows by position
  };

  // All under mu_. A line beyond the limit pushes out the least recently asked-for
  // line that is not in `wanted`; symbols that find no room fail the call.
  Status open_lines(tws::LineKind kind, const std::vector<std::string>& symbols);
  bool make_room(tws::LineKind kind, const std::vector<std::string>& wanted);
  Status open_line(const Key& key, Line& line);
  void release(std::map<Key, Line>::iterator it);
  std::map<Key, Line>::iterator line_of(int32_t request_id);
  std::optional<BrokerEvent> on_message(const tws::Message& m);
  std::optional<BrokerEvent> on_notice(const tws::Notice& n);
  std::optional<BrokerEvent> on_tick(const tws::Message& m);
  std::optional<BrokerEvent> on_depth(const tws::DepthRow& d);
  // Whether a tick-by-tick request for `symbol` must wait now; if so it is
  // scheduled and its note queued.
  bool trades_must_wait(const std::string& symbol);
  void send_due_trades();
  void note(event::Note::Subject subject, const std::string& symbol, const char* text);

  mutable std::mutex mu_;
  tws::MarketDataFeed feed_;
  const size_t line_limit_;
  std::map<Key, Line> lines_;
  std::map<int32_t, Key> by_request_;
  uint64_t clock_ = 0;
  bool delayed_requested_ = false;
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds trades_interval_;
  std::map<std::string, Clock::time_point> trades_asked_;    // last request, by symbol
  std::map<std::string, Clock::time_point> trades_waiting_;  // when it may go, by symbol
  std::set<std::string> no_quote_line_;  // refused at the line limit, with a note shown
  std::deque<BrokerEvent> pending_;      // notes made outside the message flow
};

}  // namespace quillon::ibkr
