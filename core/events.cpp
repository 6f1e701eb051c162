/*
 * Produces debug text and short names for BrokerEvent values. debug_text visits the variant with
 * DebugVisitor, which has one overload per alternative. Most overloads build their text with
 * DebugStruct, and a few are written by hand. event_name indexes a name table by the variant's
 * index, so the table must follow the order of the alternatives.
 */
#include "core/events.h"

#include "core/debug.h"

namespace quillon {

namespace {

// Prints a level as (price, size, [(first, second), ...]) over its venue pairs. An empty venue
// list prints as "[]".
std::string dbg_level(const event::DepthLevel& l) {
  std::string venues = "[";
  for (size_t i = 0; i < l.venues.size(); ++i) {
    if (i) venues += ", ";
    venues += "(" + dbg(l.venues[i].first) + ", " + dbg(l.venues[i].second) + ")";
  }
  venues += "]";
  return "(" + dbg(l.price) + ", " + dbg(l.size) + ", " + venues + ")";
}

// Joins the levels with ", " inside brackets, so no levels gives "[]".
std::string dbg_levels(const std::vector<event::DepthLevel>& levels) {
  std::string out = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ", ";
    out += dbg_level(levels[i]);
  }
  return out + "]";
}

// std::visit needs an overload for every alternative, so adding an event type without one here
// fails to compile.
struct DebugVisitor {
  std::string operator()(const event::Accounts& e) const {
    return DebugStruct("Accounts")
        .field("current_account", e.current_account)
        .field("available_accounts", e.available_accounts)
        .finish();
  }
  std::string operator()(const event::AccountSwitched& e) const {
    return DebugStruct("AccountSwitched").field("account_id", e.account_id).finish();
  }
  std::string operator()(const event::AccountMetrics& e) const {
    return DebugStruct("AccountMetrics")
        .field("account_id", e.account_id)
        .field("metrics", e.metrics)
        .finish();
  }
  std::string operator()(const event::Orders& e) const {
    return DebugStruct("Orders")
        .field("account_id", e.account_id)
        .field("orders", e.orders)
        .finish();
  }
  std::string operator()(const event::Positions& e) const {
    return DebugStruct("Positions")
        .field("account_id", e.account_id)
        .field("positions", e.positions)
        .finish();
  }
  // Events with one payload print as Name(value) rather than in the DebugStruct form.
  std::string operator()(const event::Instruments& e) const {
    return "Instruments(" + dbg(e.instruments) + ")";
  }
  std::string operator()(const event::PriceUpdate& e) const {
    return "PriceUpdate(" + dbg(e.quote) + ")";
  }
  std::string operator()(const event::ShortLocateDestinations& e) const {
    return "ShortLocateDestinations(" + dbg(e.destinations) + ")";
  }
  std::string operator()(const event::ShortLocateUpdate& e) const {
    return "ShortLocateUpdate(" + dbg(e.request) + ")";
  }
  std::string operator()(const event::OrderRejection& e) const {
    return DebugStruct("OrderRejection")
        .field("order_code", e.order_code)
        .field("symbol", e.symbol)
        .field("reason", e.reason)
        .finish();
  }
  // Written by hand because the levels go through dbg_levels rather than dbg.
  std::string operator()(const event::DepthUpdate& e) const {
    return "DepthUpdate { symbol: " + dbg(e.symbol) + ", bids: " + dbg_levels(e.bids) +
           ", asks: " + dbg_levels(e.asks) + " }";
  }
  std::string operator()(const event::Trade& e) const {
    return DebugStruct("Trade")
        .field("symbol", e.symbol)
        .field("time_ms", e.time_ms)
        .field("price", e.price)
        .field("size", e.size)
        .field("exchange", e.exchange)
        .finish();
  }
  std::string operator()(const event::DefaultRoutes& e) const {
    return "DefaultRoutes(" + dbg(e.routes) + ")";
  }
  std::string operator()(const event::UserSettings& e) const {
    return "UserSettings(" + dbg(e.settings) + ")";
  }
  // Heartbeat carries no fields, so only its name is printed.
  std::string operator()(const event::Heartbeat&) const { return "Heartbeat"; }
  std::string operator()(const event::ConnectionLost& e) const {
    return DebugStruct("ConnectionLost").field("reason", e.reason).finish();
  }
  std::string operator()(const event::FeedStatus& e) const {
    return DebugStruct("FeedStatus")
        .field("feed", e.feed)
        .field("live", e.live)
        .field("reason", e.reason)
        .finish();
  }
  // The subject enum is printed as its text from note_subject_text.
  std::string operator()(const event::Note& e) const {
    return DebugStruct("Note")
        .field("subject", std::string(note_subject_text(e.subject)))
        .field("key", e.key)
        .field("text", e.text)
        .finish();
  }
};

// Listed in the order of BrokerEvent's alternatives, because event_name looks names up by index.
constexpr const char* kEventNames[] = {"Accounts",          "AccountSwitched",
                                       "AccountMetrics",    "Orders",
                                       "Positions",         "Instruments",
                                       "PriceUpdate",       "ShortLocateDestinations",
                                       "ShortLocateUpdate", "OrderRejection",
                                       "DepthUpdate",       "Trade",
                                       "DefaultRoutes",     "UserSettings",
                                       "Heartbeat",         "ConnectionLost",
                                       "FeedStatus",        "Note"};
// Catches only a count mismatch. Two names in swapped order would still compile.
static_assert(std::size(kEventNames) == std::variant_size_v<BrokerEvent>);

}  // namespace

const char* note_subject_text(event::Note::Subject s) {
  switch (s) {
    case event::Note::Subject::Quote:
      return "quote";
    case event::Note::Subject::Order:
      return "order";
    case event::Note::Subject::Tape:
      return "tape";
    case event::Note::Subject::Depth:
      return "depth";
  }
  // Reached only for a value outside the four enumerators, which then prints as "quote".
  return "quote";
}

std::string debug_text(const BrokerEvent& ev) {
  return std::visit(DebugVisitor{}, ev);
}

// ev.index() stays within the table for any held alternative, because the static_assert ties the
// table's size to the variant's.
const char* event_name(const BrokerEvent& ev) {
  return kEventNames[ev.index()];
}

}  // namespace quillon
