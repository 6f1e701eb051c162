// Flatten: cancels every working order of the account (or of one symbol), then
// closes every position (or that symbol's) at market, each step confirmed by the
// broker's answer. The window's Flatten button and hotkeys and the command line's
// `flatten` run this one procedure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/trading/policy.h"

namespace quillon {

// Where flatten reads the account, learns of its changes and reports what the
// broker answered to each order it sent.
class TradingSeat {
 public:
  virtual ~TradingSeat() = default;
  // Runs `f` on the held state and the desk under their locks; false when no state
  // is held. `f` must not call the broker.
  virtual bool with_state(const std::function<void(const AppState&, OrderDesk&)>& f) = 0;
  // The trader's rules as they stand now.
  virtual TradingRules rules() = 0;
  // Waits for news of the account, at most `limit`.
  virtual void wait(std::chrono::milliseconds limit) = 0;
  // The broker's answer to an order booked on the desk as `seq`; answers the text
  // the trader reads of a failure (empty when it was accepted).
  virtual std::string answered(uint64_t seq, const std::string& symbol,
                               Result<std::string> outcome) = 0;
};

struct FlattenTiming {
  // How long the cancelled orders may take to show as ended before the closes go;
  // a close never goes beside an order still working on the same side.
  std::chrono::milliseconds cancel_wait{10000};
  std::chrono::milliseconds poll{100};
};

// What a flatten did and what it could not.
struct FlattenReport {
  std::vector<std::string> done;  // each cancel and close the broker took
  std::vector<std::string> left;  // what still stands, and why
  bool ok() const { return left.empty(); }
  // One line: "Flatten: cancelled order 12 (AAPL SELL 100); closing AAPL (SELL 100)".
  std::string summary() const;
};

FlattenReport flatten(TradingSeat& seat, BrokerHandle& broker,
                      const std::optional<std::string>& symbol, const FlattenTiming& timing = {});

// What stands of the account (or of `symbol`): working orders and positions held,
// one line each; empty when flat with nothing working.
std::vector<std::string> still_standing(const AppState& st,
                                        const std::optional<std::string>& symbol);

// The id a cancel names an order by: its chain id, else its order id.
std::optional<std::string> cancel_id(const Order& o);

}  // namespace quillon
