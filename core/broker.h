// The broker interface: BrokerHandle (blocking requests), BrokerStreamer (starts the
// reader thread) and BrokerSession (what a connect returns).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "error.h"
#include "events.h"
#include "order.h"
#include "owned_thread.h"
#include "state.h"
#include "types.h"

namespace quillon {

// Blocking request operations of one broker session; shared between worker threads.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  // Sends one order that checked_order() accepted, at most once: a request whose
  // answer is lost fails with Error::outcome_unknown and is never sent again.
  // Answers the broker's reply text.
  virtual Result<std::string> place_order(const OrderRequest& order) = 0;
  // Cancels and closes name the account they were decided for: a handle trading
  // another account by then refuses them (empty: not checked).
  virtual Result<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_id) = 0;
  // Changes a working order: in place where the broker can (the same order id), else
  // by cancelling it and sending the replacement only once the cancel is confirmed,
  // so two never work at once. Sent at most once, like place_order. Answers the
  // broker's reply text; a broker that cannot change orders refuses.
  virtual Result<std::string> modify_order(const std::string& account_id,
                                           const std::string& order_id, const OrderChange& change);
  virtual Result<std::string> close_position(const std::string& account_id,
                                             const std::string& position_code,
                                             const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Status switch_account(const std::string& account_id) = 0;
  virtual Status subscribe_quotes(const std::vector<std::string>& symbols);
  virtual Status subscribe_depth(const std::vector<std::string>& symbols_to_add,
                                 const std::vector<std::string>& symbols_to_remove);
  virtual Status subscribe_timeandsale(const std::vector<std::string>& symbols_to_add,
                                       const std::vector<std::string>& symbols_to_remove);
  // The account's positions and the session's orders, with the account they were
  // fetched for. A request that fails is an error, never an empty list: an empty
  // list says the account holds nothing.
  virtual Result<event::Positions> get_positions();
  virtual Result<event::Orders> get_orders();
  // Whether get_positions / get_orders really ask the broker. An adapter that keeps
  // their defaults learns positions and orders from its stream only, and a refresh
  // must not replace the streamed lists with the defaults' empty ones.
  virtual bool fetches_snapshots() const { return false; }
  // Whether place_order takes a bracket whole, its exits kept at the broker from the
  // first moment; otherwise the app places the exits as the entry fills.
  virtual bool native_brackets() const { return false; }
  // Whether modify_order changes an order under its own id; otherwise a change is a
  // replacement: a new order the reply names ("... replaced by order N").
  virtual bool modifies_in_place() const { return false; }
  virtual const char* broker_name() const = 0;
  virtual Status request_order_history(int64_t from, int64_t to);
  virtual Status request_short_locate(const std::string& symbol, int64_t quantity,
                                      const std::string& destination);
  virtual Status accept_short_locate(const std::string& locate_id);
  virtual Status decline_short_locate(const std::string& locate_id);
  virtual void disconnect();
};

// A started stream: the event receiver and the reader thread that feeds it. The
// reader ends (and can be joined) once the handle is disconnected or the receiver
// is dropped; it owns and joins any helper threads of its own.
struct StreamStart {
  EventReceiver events;
  OwnedThread reader;
};

// Starts the adapter's reader thread(s); can be started once.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  virtual Result<StreamStart> start() = 0;
};

// What a successful connect returns.
struct BrokerSession {
  AppState initial_state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  // What the trader must know of how the connect went (a client id taken over
  // another, say), shown once the session is up.
  std::vector<std::string> notices;
};

}  // namespace quillon
