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
// A feed the broker's figures come through changed: TWS's own link to the broker
// ("broker") or one of its market-data farms. While a feed is not live, what it
// feeds is not live either: quotes are stale, and without the broker link orders
// are refused.
struct FeedStatus {
  // "broker"; "md:" and a market-data farm's name ("md:usfarm"); "hist:" and a
  // historical-data farm's ("hist:ushmds"), which feeds charts, not quotes.
  std::string feed;
  bool live = true;
  std::string reason;  // the broker's words for it, e.g. "TWS lost its connection to the broker"
};
// What the broker says of something on screen that is neither a rejection nor a
// state: a symbol without a quote line, an order held or warned about, a tape or
// book waiting on the broker's pacing. An empty text withdraws it.
struct Note {
  enum class Subject { Quote, Order, Tape, Depth };
  Subject subject = Subject::Quote;
  std::string key;  // the symbol, or the order id
  std::string text;
};
}  // namespace event

// What an adapter reports; variants in their fixed order.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::OrderRejection,
                 event::DepthUpdate, event::Trade, event::DefaultRoutes, event::UserSettings,
                 event::Heartbeat, event::ConnectionLost, event::FeedStatus, event::Note>;

// "quote", "order", "tape", "depth".
const char* note_subject_text(event::Note::Subject s);

// The event's debug text: variant name, then its fields by name in braces.
std::string debug_text(const BrokerEvent& ev);
// The variant's name alone, e.g. "PriceUpdate".
const char* event_name(const BrokerEvent& ev);

using EventChannel = Channel<BrokerEvent>;
using EventSender = EventChannel::Sender;
using EventReceiver = EventChannel::Receiver;

}  // namespace quillon
