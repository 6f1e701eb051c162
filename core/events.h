// BrokerEvent: the one event type both adapters send to the event pump.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel.h"
#include "types.h"

namespace quillon {

namespace event {
struct Accounts {
  std::optional<Account> current_account;
  std::vector<Account> available_accounts;
};
struct AccountSwitched {
  std::string account_id;
};
struct AccountMetrics {
  std::string account_id;  // may be empty
  quillon::AccountMetrics metrics;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
  // False: the account's whole order list, replacing the one held. True: only the
  // orders that changed (a stream that reports one order at a time), merged into it.
  bool changed_only = false;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct PriceUpdate {
  PriceQuote quote;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct OrderRejection {
  std::string order_code;
  std::string symbol;
  std::string reason;
};
// One book level: price, size, and (venue, size) pairs.
struct DepthLevel {
  double price = 0;
  int64_t size = 0;
  std::vector<std::pair<std::string, int64_t>> venues;
};
struct DepthUpdate {
  std::string symbol;
  std::vector<DepthLevel> bids;
  std::vector<DepthLevel> asks;
};
struct Trade {
  std::string symbol;
  int64_t time_ms = 0;
  double price = 0;
  double size = 0;
  std::string exchange;
};
struct DefaultRoutes {
  std::map<std::string, std::map<std::string, std::string>> routes;
};
struct UserSettings {
  std::map<std::string, std::string> settings;
};
struct Heartbeat {};
// The adapter has found its connection dead (silent past its bound, or closed by
// the server); the stream ends right after this event.
struct ConnectionLost {
  std::string reason;  // e.g. "no data from the server for 20 s"
};
}  // namespace event

// What an adapter reports; variants in their fixed order.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::OrderRejection,
                 event::DepthUpdate, event::Trade, event::DefaultRoutes, event::UserSettings,
                 event::Heartbeat, event::ConnectionLost>;

// The event's debug text: variant name, then its fields by name in braces.
std::string debug_text(const BrokerEvent& ev);
// The variant's name alone, e.g. "PriceUpdate".
const char* event_name(const BrokerEvent& ev);

using EventChannel = Channel<BrokerEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

}  // namespace quillon
