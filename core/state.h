// AppState: the in-memory picture of the connected account, fed by BrokerEvents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events.h"
#include "json.h"
#include "types.h"

namespace quillon {

// What a held list is worth for the current account: not learnt yet (after a
// connect or a switch), as the broker last gave it, or kept after a fetch of it
// failed (the last known, possibly out of date).
enum class ListStatus { Unknown, Known, Stale };
const char* list_status_text(ListStatus s);  // "unknown", "known", "stale"

// One print on the tape, with the quote that stood when it printed.
struct Print {
  int64_t time_ms = 0;
  double price = 0;
  double size = 0;
  std::string venue;
  std::optional<double> bid;
  std::optional<double> ask;
};

// A message for the page about the state: "state-update" (the whole of it) or
// "state-delta" (what changed since the last one), with its payload.
struct FeedMessage {
  std::string event;
  Json payload;
};

// What changed since the state was last delivered to the page. Items are noted as
// they are applied, so a delivery costs what changed, not what is held.
struct FeedChanges {
  bool snapshot = false;  // the page needs the whole state (account change, connect)
  bool current_account = false;
  bool accounts = false;
  bool metrics = false;
  bool positions = false;
  bool connected = false;
  bool status = false;
  bool stale = false;
  bool lists = false;  // positions_status or orders_status
  bool feeds = false;
  bool notes = false;
  std::vector<Order> orders;             // rows applied, in order (a row's newest copy only)
  std::set<size_t> instruments;          // indices into AppState::instruments
  std::set<std::string> prices;          // symbols
  std::set<std::string> short_locates;   // request ids
  std::set<std::string> depth;           // symbols
  std::map<std::string, size_t> prints;  // symbol -> prints added (at most the ring's size)

  bool empty() const;
};

struct AppState {
  // Written into the snapshot, in this order.
  std::optional<Account> current_account;
  std::vector<Account> accounts;
  std::optional<AccountMetrics> metrics;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::map<std::string, PriceQuote> prices;
  bool connected = false;
  std::string status = "Disconnected";
  std::vector<ShortLocateRequest> short_locate_requests;
  // The session was lost and the figures above are frozen until a reconnect
  // replaces them (written into the snapshot after the ten keys above).
  bool stale = false;
  // Whether the positions and orders above are the current account's, as the
  // broker last gave them (written into the snapshot after `stale`). Unknown is
  // never the same as empty: an order is never sized on a position not known.
  ListStatus positions_status = ListStatus::Unknown;
  ListStatus orders_status = ListStatus::Unknown;
  // When each symbol's quote last changed (epoch ms, this machine's clock): a quote
  // nobody updates any more must not price an order.
  std::map<std::string, int64_t> price_received_ms;
  // The money figures are those last seen for this account before a switch back to
  // it, not yet confirmed by the broker: they price nothing.
  bool metrics_from_cache = false;
  // The broker's feeds that are not live (TWS's link to the broker, a data farm),
  // with the broker's words for each (written into the snapshot as "feeds_down").
  std::map<std::string, std::string> feeds_down;
  // What the broker says of quotes, orders, tapes and books that is neither a
  // rejection nor a state (event::Note): subject ("quote", ...) -> key -> text.
  std::map<std::string, std::map<std::string, std::string>> notes;
  // Market data of the symbols the page watches: the latest book, and the latest
  // prints (at most kPrintsKept per symbol, oldest first).
  std::map<std::string, event::DepthUpdate> depth;
  std::map<std::string, std::deque<Print>> prints;
  static constexpr size_t kPrintsKept = 500;
  static constexpr size_t kDepthLevelsKept = 100;  // per side

  // The feed to the page: `seq` grows with every change and every snapshot asked
  // for; `changes` holds what the page has not been sent yet.
  uint64_t seq = 0;
  FeedChanges changes;

  // Internal.
  std::set<std::string> depth_symbols;  // watched books
  std::set<std::string> tape_symbols;   // watched prints
  std::vector<std::string> short_locate_destinations;
  std::map<std::string, AccountMetrics> metrics_by_account;
  std::map<std::string, std::vector<Position>> pending_positions;
  std::map<std::string, std::vector<Order>> pending_orders;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  // Rejections whose order row has not arrived yet (newest last, a few dozen at
  // most); a row that arrives later still gets its reason.
  std::vector<event::OrderRejection> unmatched_rejections;

  // Applies one event; true when the page-visible state changed (the change is
  // noted for the page's next delivery).
  bool apply(BrokerEvent event);

  // Books and prints are kept only for watched symbols; a symbol no longer
  // watched loses what was kept for it.
  void watch_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove);
  void watch_prints(const std::vector<std::string>& add, const std::vector<std::string>& remove);
  void set_stale(bool value);
  // A fetch of the positions and/or orders failed: what is held is kept, marked
  // stale (a list not known yet stays unknown).
  void mark_lists_stale(bool positions, bool orders);
  bool positions_known() const { return positions_status != ListStatus::Unknown; }
  // Why no order can reach the market now: TWS's own link to the broker is down.
  std::optional<std::string> broker_link_down() const;
  // Why no quote can be taken as live now: a feed is down.
  std::optional<std::string> quotes_not_live() const;
  // How old the symbol's quote is at `now_ms`; nothing when there is none.
  std::optional<int64_t> quote_age_ms(const std::string& symbol, int64_t now_ms) const;

  // The page's next delivery is the whole state.
  void want_snapshot();
  // This state replaces `previous` on the page (a new session): it goes out whole,
  // numbered after everything `previous` sent.
  void continue_feed(const AppState& previous);
  // What the page has not been sent: a "state-update" {state, seq} when a snapshot
  // is wanted, else a "state-delta" {seq, ...changed keys}; nothing when nothing
  // changed. What it answers is no longer pending.
  std::optional<FeedMessage> take_feed();

  std::optional<std::string> current_account_id() const;
  // True when no account is current; otherwise only for the current, non-empty id.
  bool is_current_account(const std::string& account_id) const;
  // Whether the user's settings hold a default stock route for the current account.
  bool has_user_route() const;

  // The snapshot the page renders: the ten keys, then depth, prints and stale.
  Json snapshot() const;
  // What changed, as the page's "state-delta" payload (seq included).
  Json delta() const;
};

}  // namespace quillon
