/*
 * Keeps the page's picture of the broker session and works out what to send the page about it.
 * AppState::apply passes each BrokerEvent to the Applier visitor. The visitor updates the account,
 * figures, orders, positions, quotes, books or tape, and notes each change in `changes`. apply
 * advances `seq` only when the visitor reports a visible change. Orders and positions that name an
 * account before any account is current are held per account until an Accounts event makes that
 * account current. take_feed then turns `changes` into a whole snapshot or a delta and clears it,
 * so each noted change goes out once.
 */
#include "core/state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "core/debug.h"

namespace quillon {

namespace {

// Positions without a symbol take it from the known instrument with the same id.
void fill_missing_symbols(std::vector<Position>& positions,
                          const std::vector<Instrument>& instruments) {
  // Rows that already have a symbol, or have no key or instrument id, are skipped. Otherwise the
  // instruments are searched in order and the first one with a matching id wins.
  for (auto& p : positions) {
    if (p.symbol || !p.position_key || !p.position_key->instrument_id) continue;
    for (const auto& inst : instruments) {
      if (inst.id == p.position_key->instrument_id) {
        p.symbol = inst.symbol;
        break;
      }
    }
  }
}

// Caps unmatched_rejections. When the list is full, the front (oldest) entry is erased before the
// new one is appended, so the 65th unmatched rejection pushes out the first.
constexpr size_t kUnmatchedRejectionsKept = 64;

// The rejection's code may equal either the order's code or its id. An empty code matches nothing,
// so a rejection without a code never attaches to orders whose code is also empty.
bool rejection_matches_code(const event::OrderRejection& r, const Order& o) {
  return !r.order_code.empty() && (o.order_code == r.order_code || o.order_id == r.order_code);
}

// The fallback match only touches orders for the same instrument that are already in REJECTED
// status. An empty symbol never matches.
bool rejection_matches_symbol(const event::OrderRejection& r, const Order& o) {
  return !r.symbol.empty() && o.instrument == r.symbol &&
         o.status == std::optional<std::string>("REJECTED");
}

// Each order replaces the held row of the same order id, or joins the list.
void merge_orders(std::vector<Order>& held, std::vector<Order> changed) {
  // Orders without an id never find a held row, so they are always appended. Within one batch, a
  // later copy of an id replaces the earlier one.
  for (auto& o : changed) {
    auto same = o.order_id ? std::find_if(held.begin(), held.end(),
                                          [&](const Order& h) { return h.order_id == o.order_id; })
                           : held.end();
    if (same != held.end())
      *same = std::move(o);
    else
      held.push_back(std::move(o));
  }
}

// A fresh order list from the broker rarely repeats a reason that came in its own
// message: keep the reason an earlier row or a rejection already gave.
void keep_reject_reasons(std::vector<Order>& fresh, const std::vector<Order>& old,
                         std::vector<event::OrderRejection>& unmatched) {
  // A reason is taken in this order: one already on the fresh row, then one on the older row with
  // the same id, then the first unmatched rejection matching by code. A rejection that is used is
  // erased, so it attaches to one row only; the break right after the erase keeps the invalidated
  // iterator unused.
  for (auto& o : fresh) {
    if (o.reject_reason) continue;
    if (o.order_id) {
      for (const auto& prev : old) {
        if (prev.order_id == o.order_id && prev.reject_reason) {
          o.reject_reason = prev.reject_reason;
          break;
        }
      }
      if (o.reject_reason) continue;
    }
    for (auto it = unmatched.begin(); it != unmatched.end(); ++it) {
      if (rejection_matches_code(*it, o)) {
        o.reject_reason = it->reason;
        unmatched.erase(it);
        break;
      }
    }
  }
}

// Epoch milliseconds from the system clock. It is stored as each quote's receipt time and compared
// with the now_ms that callers pass to quote_age_ms.
int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The return after the switch covers a value outside the three enumerators.
const char* list_status_text(ListStatus s) {
  switch (s) {
    case ListStatus::Unknown:
      return "unknown";
    case ListStatus::Known:
      return "known";
    case ListStatus::Stale:
      return "stale";
  }
  return "unknown";
}

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

// With no current account, any id counts as current, the empty one included. Orders and positions
// that carry an id are buffered before this test is reached.
bool AppState::is_current_account(const std::string& account_id) const {
  if (!current_account) return true;
  return !account_id.empty() && account_id == current_account->id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // The settings key is built from the account id, for example "DEFAULT_ORDER_ROUTE_" + "U1" + "
  // STOCK" for account U1.
  return user_settings.count("DEFAULT_ORDER_ROUTE_" + current_account->id + " STOCK") > 0;
}

namespace {

// Visitor over BrokerEvent. Each overload mutates `s`, records what it touched in s.changes, and
// returns true only when something the page shows changed.
struct Applier {
  AppState& s;

  // A row's newest copy goes to the page once, after the rows applied before it.
  void note_order(const Order& o) {
    // Any pending copy with the same id is removed and this copy is appended, so the page receives
    // only the newest copy, placed after earlier rows. Rows without an id are always appended.
    auto& pending = s.changes.orders;
    if (o.order_id) {
      auto same = [&](const Order& p) { return p.order_id == o.order_id; };
      pending.erase(std::remove_if(pending.begin(), pending.end(), same), pending.end());
    }
    pending.push_back(o);
  }
  void note_orders(const std::vector<Order>& list) {
    // Batch form of note_order: pending rows whose id appears in `list` are dropped, then the
    // whole list is appended as given.
    std::set<std::string> ids;
    for (const auto& o : list)
      if (o.order_id) ids.insert(*o.order_id);
    auto& pending = s.changes.orders;
    auto superseded = [&](const Order& p) { return p.order_id && ids.count(*p.order_id); };
    pending.erase(std::remove_if(pending.begin(), pending.end(), superseded), pending.end());
    pending.insert(pending.end(), list.begin(), list.end());
  }

  void set_lists(ListStatus positions, ListStatus orders) {
    // The lists flag is raised only when a status actually moves, so a repeated Known→Known
    // produces no delta key.
    if (s.positions_status == positions && s.orders_status == orders) return;
    s.positions_status = positions;
    s.orders_status = orders;
    s.changes.lists = true;
  }

  std::optional<AccountMetrics> cached_metrics(const std::string& id) const {
    auto it = s.metrics_by_account.find(id);
    if (it == s.metrics_by_account.end()) return std::nullopt;
    return it->second;
  }

  // When the current account changes, the new account's cached metrics are shown, both lists are
  // cleared and set to Unknown, and a snapshot is requested. Any lists buffered for the
  // now-current account are then applied. This overload always reports a change.
  bool operator()(event::Accounts& e) {
    auto old_id = s.current_account_id();
    std::optional<std::string> new_id;
    if (e.current_account) new_id = e.current_account->id;
    QUILLON_DEBUG_LOG("[state] ACCOUNTS: old_current={} new_current={} available={}", dbg(old_id),
                      dbg(new_id), e.available_accounts.size());
    // The comparison of optionals also counts none→some and some→none as a change.
    if (old_id != new_id) {
      s.metrics = new_id ? cached_metrics(*new_id) : std::nullopt;
      s.metrics_from_cache = s.metrics.has_value();
      s.positions.clear();
      s.orders.clear();
      set_lists(ListStatus::Unknown, ListStatus::Unknown);
      // The page's positions, orders and figures belong to the old account.
      s.changes.snapshot = true;
      QUILLON_DEBUG_LOG("[state] Account changed — metrics_cached={}", s.metrics.has_value());
    }
    s.changes.current_account = true;
    s.changes.accounts = true;
    s.current_account = std::move(e.current_account);
    s.accounts = std::move(e.available_accounts);
    if (s.current_account) {
      const std::string id = s.current_account->id;
      // Buffered lists are erased as they are applied, so each applies once.
      if (auto it = s.pending_positions.find(id); it != s.pending_positions.end()) {
        auto list = std::move(it->second);
        s.pending_positions.erase(it);
        // Buffered positions were stored without symbols, so symbols are filled from the
        // instruments known at this point.
        fill_missing_symbols(list, s.instruments);
        QUILLON_DEBUG_LOG("[state] Applying {} buffered positions for account {}", list.size(), id);
        s.positions = std::move(list);
        s.changes.positions = true;
        set_lists(ListStatus::Known, s.orders_status);
      }
      if (auto it = s.pending_orders.find(id); it != s.pending_orders.end()) {
        auto list = std::move(it->second);
        s.pending_orders.erase(it);
        QUILLON_DEBUG_LOG("[state] Applying {} buffered orders for account {}", list.size(), id);
        s.orders = std::move(list);
        // Buffered orders bypass keep_reject_reasons; they are only noted for the page.
        note_orders(s.orders);
        set_lists(s.positions_status, ListStatus::Known);
      }
    }
    return true;
  }

  // Only an id found in `accounts` is accepted; an unknown id returns false and leaves everything
  // untouched. Metrics are reloaded from the cache even for the same account, and changes.metrics
  // is always raised.
  bool operator()(event::AccountSwitched& e) {
    auto old_id = s.current_account_id();
    QUILLON_DEBUG_LOG("[state] ACCOUNT_SWITCHED: old={} new={}", dbg(old_id), e.account_id);
    const Account* found = nullptr;
    for (const auto& a : s.accounts) {
      if (a.id == e.account_id) {
        found = &a;
        break;
      }
    }
    if (!found) {
      QUILLON_DEBUG_LOG("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                        e.account_id);
      return false;
    }
    // `same` is false when no account was current.
    bool same = old_id && *old_id == e.account_id;
    s.current_account = *found;
    s.metrics = cached_metrics(e.account_id);
    if (!same) {
      s.metrics_from_cache = s.metrics.has_value();
      s.positions.clear();
      s.orders.clear();
      set_lists(ListStatus::Unknown, ListStatus::Unknown);
      s.changes.snapshot = true;
    }
    s.changes.current_account = true;
    s.changes.metrics = true;
    QUILLON_DEBUG_LOG("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id,
                      same, s.metrics.has_value());
    return true;
  }

  bool operator()(event::AccountMetrics& e) {
    bool matches = s.is_current_account(e.account_id);
    QUILLON_DEBUG_LOG("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                      dbg(e.account_id), dbg(s.current_account_id()), matches);
    // Metrics are cached for any non-empty id, current or not, so a later switch can show them,
    // flagged as from cache.
    if (!e.account_id.empty()) s.metrics_by_account[e.account_id] = e.metrics;
    if (matches) {
      s.metrics_from_cache = false;
      QUILLON_DEBUG_LOG("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                        dbg(e.metrics.equity), dbg(e.metrics.stock_buying_power),
                        dbg(e.metrics.open_pl), dbg(e.metrics.day_closed_pl));
      s.metrics = e.metrics;
      s.changes.metrics = true;
    }
    return matches;
  }

  // With no current account, an event that names an account goes to that account's buffer. A
  // changed-only batch is merged into the buffer; any other replaces it. Nothing visible changes,
  // so this returns false.
  bool operator()(event::Orders& e) {
    if (!s.current_account && !e.account_id.empty()) {
      auto& pending = s.pending_orders[e.account_id];
      if (e.changed_only)
        merge_orders(pending, std::move(e.orders));
      else
        pending = std::move(e.orders);
      return false;
    }
    if (!s.is_current_account(e.account_id)) return false;
    // Must run before note_orders, so the noted copies carry the kept reasons. It must also run
    // before s.orders is replaced, since it reads the old rows.
    keep_reject_reasons(e.orders, s.orders, s.unmatched_rejections);
    note_orders(e.orders);
    if (e.changed_only) {
      merge_orders(s.orders, std::move(e.orders));
    } else {
      s.orders = std::move(e.orders);
      // Only a full list marks orders Known. A changed-only batch leaves the status as it was.
      set_lists(s.positions_status, ListStatus::Known);
    }
    return true;
  }

  // Positions always arrive as a whole list. A buffered list replaces any earlier buffer for that
  // account.
  bool operator()(event::Positions& e) {
    if (!s.current_account && !e.account_id.empty()) {
      s.pending_positions[e.account_id] = std::move(e.positions);
      return false;
    }
    if (!s.is_current_account(e.account_id)) return false;
    fill_missing_symbols(e.positions, s.instruments);
    s.positions = std::move(e.positions);
    s.changes.positions = true;
    set_lists(ListStatus::Known, s.orders_status);
    return true;
  }

  bool operator()(event::Instruments& e) {
    for (auto& inst : e.instruments) {
      QUILLON_DEBUG_LOG("[state] INSTRUMENT sym={} additionalFields={}", dbg(inst.symbol),
                        dbg(inst.additional_fields));
      auto held = std::find_if(s.instruments.begin(), s.instruments.end(),
                               [&](const Instrument& i) { return i.symbol == inst.symbol; });
      // The index is taken before any insertion. For a new symbol, `held` is end, so with 3
      // instruments held the index is 3, exactly where push_back puts it.
      s.changes.instruments.insert(static_cast<size_t>(held - s.instruments.begin()));
      if (held != s.instruments.end())
        *held = std::move(inst);
      else
        s.instruments.push_back(std::move(inst));
    }
    return true;
  }

  // Fields are merged one by one and only when present, so a partial tick keeps the earlier bid,
  // ask and so on. The receipt time is refreshed on every update.
  bool operator()(event::PriceUpdate& e) {
    const PriceQuote& q = e.quote;
    QUILLON_DEBUG_LOG("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, dbg(q.bid),
                      dbg(q.ask), dbg(q.last));
    auto [it, inserted] = s.prices.try_emplace(q.symbol);
    PriceQuote& stored = it->second;
    if (inserted) stored.symbol = q.symbol;
    if (q.bid) stored.bid = q.bid;
    if (q.ask) stored.ask = q.ask;
    if (q.last) stored.last = q.last;
    if (q.timestamp) stored.timestamp = q.timestamp;
    if (q.volume) stored.volume = q.volume;
    if (q.bid_size) stored.bid_size = q.bid_size;
    if (q.ask_size) stored.ask_size = q.ask_size;
    if (q.last_size) stored.last_size = q.last_size;
    if (q.delayed) stored.delayed = q.delayed;
    s.price_received_ms[q.symbol] = wall_clock_ms();
    s.changes.prices.insert(q.symbol);
    return true;
  }

  // Destinations are kept for later use but are not sent to the page, hence false.
  bool operator()(event::ShortLocateDestinations& e) {
    QUILLON_DEBUG_LOG("[state] SHORT_LOCATE_DESTINATIONS: {}", dbg(e.destinations));
    s.short_locate_destinations = std::move(e.destinations);
    return false;
  }

  // Upsert by request id. The id is recorded so the delta sends the request's latest copy.
  bool operator()(event::ShortLocateUpdate& e) {
    QUILLON_DEBUG_LOG("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", e.request.id,
                      e.request.symbol, short_locate_status_name(e.request.status));
    for (auto& r : s.short_locate_requests) {
      if (r.id == e.request.id) {
        r = std::move(e.request);
        s.changes.short_locates.insert(r.id);
        return true;
      }
    }
    s.changes.short_locates.insert(e.request.id);
    s.short_locate_requests.push_back(std::move(e.request));
    return true;
  }

  // For each order, a code match is tried first and the symbol fallback only when the code fails.
  // Every matched order gets the reason and is noted. Returns whether any row changed.
  bool operator()(event::OrderRejection& e) {
    QUILLON_DEBUG_LOG("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.order_code,
                      e.symbol, e.reason);
    bool any = false;
    bool by_code_any = false;
    for (auto& o : s.orders) {
      bool by_code = rejection_matches_code(e, o);
      bool by_symbol = !by_code && rejection_matches_symbol(e, o);
      if (by_code || by_symbol) {
        o.reject_reason = e.reason;
        note_order(o);
        any = true;
        by_code_any = by_code_any || by_code;
      }
    }
    // The rejection may come before its order's row: keep it for that row.
    if (!by_code_any && !e.order_code.empty()) {
      if (s.unmatched_rejections.size() >= kUnmatchedRejectionsKept)
        s.unmatched_rejections.erase(s.unmatched_rejections.begin());
      s.unmatched_rejections.push_back(e);
    }
    return any;
  }

  bool operator()(event::DefaultRoutes& e) {
    QUILLON_DEBUG_LOG("[state] DEFAULT_ROUTES: {}", dbg(e.routes));
    s.default_routes = std::move(e.routes);
    return false;
  }

  bool operator()(event::UserSettings& e) {
    QUILLON_DEBUG_LOG("[state] USER_SETTINGS: {} keys", e.settings.size());
    s.user_settings = std::move(e.settings);
    return false;
  }

  bool operator()(event::DepthUpdate& e) {
    // Books are kept only for symbols added through watch_depth. Each update replaces the whole
    // book rather than merging into it.
    if (!s.depth_symbols.count(e.symbol)) return false;
    // Best first on each side, whatever order the broker sent; a book deeper than
    // anyone reads is cut.
    std::stable_sort(
        e.bids.begin(), e.bids.end(),
        [](const event::DepthLevel& a, const event::DepthLevel& b) { return a.price > b.price; });
    std::stable_sort(
        e.asks.begin(), e.asks.end(),
        [](const event::DepthLevel& a, const event::DepthLevel& b) { return a.price < b.price; });
    if (e.bids.size() > AppState::kDepthLevelsKept) e.bids.resize(AppState::kDepthLevelsKept);
    if (e.asks.size() > AppState::kDepthLevelsKept) e.asks.resize(AppState::kDepthLevelsKept);
    s.changes.depth.insert(e.symbol);
    s.depth[e.symbol] = std::move(e);
    return true;
  }

  bool operator()(event::Trade& e) {
    // The print is stamped with the bid and ask held for the symbol, if any.
    if (!s.tape_symbols.count(e.symbol)) return false;
    Print p{e.time_ms, e.price, e.size, std::move(e.exchange), std::nullopt, std::nullopt};
    if (auto q = s.prices.find(e.symbol); q != s.prices.end()) {
      p.bid = q->second.bid;
      p.ask = q->second.ask;
    }
    auto& ring = s.prints[e.symbol];
    ring.push_back(std::move(p));
    // The ring drops its oldest print past kPrintsKept.
    if (ring.size() > AppState::kPrintsKept) ring.pop_front();
    size_t& added = s.changes.prints[e.symbol];
    // Counts prints added since the last delivery, capped at the ring size so the delta never
    // reads before the ring's start. For example, 600 trades between deliveries give 500, and the
    // whole ring is sent.
    added = std::min(added + 1, AppState::kPrintsKept);
    return true;
  }
  bool operator()(event::Heartbeat&) { return false; }
  bool operator()(event::ConnectionLost&) { return false; }
  // Live removes the feed from feeds_down; down records its reason. It returns false when nothing
  // changes: the feed was already live, or it is down with the same reason.
  bool operator()(event::FeedStatus& e) {
    auto it = s.feeds_down.find(e.feed);
    if (e.live) {
      if (it == s.feeds_down.end()) return false;
      s.feeds_down.erase(it);
    } else {
      if (it != s.feeds_down.end() && it->second == e.reason) return false;
      s.feeds_down[e.feed] = e.reason;
    }
    s.changes.feeds = true;
    return true;
  }
  bool operator()(event::Note& e) {
    // An empty text clears the key, and the same text again is a no-op.
    auto& said = s.notes[note_subject_text(e.subject)];
    auto it = said.find(e.key);
    if (e.text.empty()) {
      if (it == said.end()) return false;
      said.erase(it);
    } else {
      if (it != said.end() && it->second == e.text) return false;
      said[e.key] = e.text;
    }
    s.changes.notes = true;
    return true;
  }
};

}  // namespace

// The event is moved into the visitor, so handlers may move out of it. `seq` advances only on a
// reported change.
bool AppState::apply(BrokerEvent event) {
  bool changed = std::visit(Applier{*this}, event);
  if (changed) ++seq;
  return changed;
}

bool FeedChanges::empty() const {
  // Every flag and container in FeedChanges must be tested here; a change field left out would
  // never make take_feed send anything.
  return !snapshot && !current_account && !accounts && !metrics && !positions && !connected &&
         !status && !stale && !lists && !feeds && !notes && orders.empty() && instruments.empty() &&
         prices.empty() && short_locates.empty() && depth.empty() && prints.empty();
}

namespace {

void drop_watched(std::set<std::string>& watched, const std::vector<std::string>& add,
                  const std::vector<std::string>& remove,
                  const std::function<void(const std::string&)>& forget) {
  // Removals run before additions, so a symbol named in both lists ends up watched with its data
  // cleared. `forget` runs even for symbols that were not watched.
  for (const auto& sym : remove) {
    watched.erase(sym);
    forget(sym);
  }
  for (const auto& sym : add) watched.insert(sym);
}

Json price_json(double v) {
  // NaN and infinities have no JSON form, so they are sent as null.
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}
Json price_json(const std::optional<double>& v) {
  return v ? price_json(*v) : Json(nullptr);
}

Json levels_json(const std::vector<event::DepthLevel>& levels) {
  Json out = Json::array();
  for (const auto& l : levels) {
    Json venues = Json::array();
    for (const auto& [venue, size] : l.venues)
      venues.push_back(Json{{"venue", venue}, {"size", size}});
    out.push_back(
        Json{{"price", price_json(l.price)}, {"size", l.size}, {"venues", std::move(venues)}});
  }
  return out;
}

Json book_json(const event::DepthUpdate& book) {
  return Json{{"bids", levels_json(book.bids)}, {"asks", levels_json(book.asks)}};
}

// Every subject's notes, each an object (empty when nothing is said).
Json notes_json(const std::map<std::string, std::map<std::string, std::string>>& notes) {
  // All four subjects are always present, so the page can read each without checking. Subjects
  // outside these four are not sent.
  Json j = Json::object();
  for (const char* subject : {"quote", "order", "tape", "depth"}) {
    auto it = notes.find(subject);
    j[subject] = it == notes.end() ? Json::object() : Json(it->second);
  }
  return j;
}

// A quote as the page gets it: the record, and when it last changed here.
Json quote_json(const PriceQuote& q, const std::map<std::string, int64_t>& received) {
  // The quote's own Json conversion is used, then receivedMs is added, or null when the receipt
  // time is missing.
  Json j = q;
  auto it = received.find(q.symbol);
  j["receivedMs"] = it == received.end() ? Json(nullptr) : Json(it->second);
  return j;
}

Json print_json(const Print& p) {
  // Size also goes through price_json, so a non-finite size becomes null too.
  return Json{{"time", p.time_ms}, {"price", price_json(p.price)}, {"size", price_json(p.size)},
              {"venue", p.venue},  {"bid", price_json(p.bid)},     {"ask", price_json(p.ask)}};
}

}  // namespace

void AppState::watch_depth(const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) {
  // Dropping the pending delta entry as well keeps the next delta from naming a symbol no longer
  // watched.
  drop_watched(depth_symbols, add, remove, [&](const std::string& sym) {
    depth.erase(sym);
    changes.depth.erase(sym);
  });
}

void AppState::watch_prints(const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
  drop_watched(tape_symbols, add, remove, [&](const std::string& sym) {
    prints.erase(sym);
    changes.prints.erase(sym);
  });
}

// Called outside apply, so it flags the change and advances `seq` itself; a repeated value changes
// nothing.
void AppState::set_stale(bool value) {
  if (stale == value) return;
  stale = value;
  changes.stale = true;
  ++seq;
}

void AppState::mark_lists_stale(bool positions, bool orders) {
  // Only Known becomes Stale; Unknown and Stale stay as they are. For example, positions Known and
  // orders Unknown with (true, true) give Stale and Unknown.
  auto staled = [](ListStatus s) { return s == ListStatus::Known ? ListStatus::Stale : s; };
  ListStatus p = positions ? staled(positions_status) : positions_status;
  ListStatus o = orders ? staled(orders_status) : orders_status;
  if (p == positions_status && o == orders_status) return;
  positions_status = p;
  orders_status = o;
  changes.lists = true;
  ++seq;
}

std::optional<std::string> AppState::broker_link_down() const {
  auto it = feeds_down.find("broker");
  if (it == feeds_down.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AppState::quotes_not_live() const {
  // The broker link takes precedence. Otherwise the first down feed in key order is returned,
  // skipping names that start with "hist:" (rfind at position 0 is a prefix test).
  if (auto link = broker_link_down()) return link;
  // A historical-data farm feeds charts, not quotes.
  for (const auto& [feed, reason] : feeds_down)
    if (feed.rfind("hist:", 0) != 0) return reason;
  return std::nullopt;
}

std::optional<int64_t> AppState::quote_age_ms(const std::string& symbol, int64_t now_ms) const {
  auto it = price_received_ms.find(symbol);
  // Requires both a receipt time and a held quote. The result is negative if now_ms is earlier
  // than the stored time.
  if (it == price_received_ms.end() || !prices.count(symbol)) return std::nullopt;
  return now_ms - it->second;
}

void AppState::want_snapshot() {
  changes.snapshot = true;
  ++seq;
}

void AppState::continue_feed(const AppState& previous) {
  // Carries `seq` on so the page sees the numbering continue. Pending changes are discarded
  // because the snapshot covers them.
  seq = previous.seq;
  changes = FeedChanges{};
  want_snapshot();
}

std::optional<FeedMessage> AppState::take_feed() {
  if (changes.empty()) return std::nullopt;
  FeedMessage m;
  // A wanted snapshot overrides every delta flag. `seq` is not advanced here; changes are cleared
  // afterwards either way.
  if (changes.snapshot) {
    m.event = "state-update";
    m.payload = Json{{"state", snapshot()}, {"seq", seq}};
  } else {
    m.event = "state-delta";
    m.payload = delta();
  }
  changes = FeedChanges{};
  return m;
}

// Only flagged keys are written, plus `seq` every time. Entries that no longer resolve, such as an
// out-of-range instrument index or a removed price, depth or prints symbol, are skipped.
Json AppState::delta() const {
  const FeedChanges& c = changes;
  Json j = Json::object();
  j["seq"] = seq;
  if (c.current_account)
    j["current_account"] = current_account ? Json(*current_account) : Json(nullptr);
  if (c.accounts) j["accounts"] = Json(accounts);
  if (c.metrics) j["metrics"] = metrics ? Json(*metrics) : Json(nullptr);
  if (c.positions) j["positions"] = Json(positions);
  if (!c.orders.empty()) j["orders"] = Json(c.orders);
  if (!c.instruments.empty()) {
    Json list = Json::array();
    for (size_t i : c.instruments)
      if (i < instruments.size()) list.push_back(instruments[i]);
    j["instruments"] = std::move(list);
  }
  if (!c.prices.empty()) {
    Json p = Json::object();
    for (const auto& sym : c.prices)
      if (auto it = prices.find(sym); it != prices.end())
        p[sym] = quote_json(it->second, price_received_ms);
    j["prices"] = std::move(p);
  }
  if (!c.short_locates.empty()) {
    Json list = Json::array();
    // Requests are sent in held order, filtered by the ids that changed.
    for (const auto& r : short_locate_requests)
      if (c.short_locates.count(r.id)) list.push_back(r);
    j["short_locate_requests"] = std::move(list);
  }
  if (c.connected) j["connected"] = connected;
  if (c.status) j["status"] = status;
  if (c.stale) j["stale"] = stale;
  if (c.lists) {
    j["positions_status"] = list_status_text(positions_status);
    j["orders_status"] = list_status_text(orders_status);
  }
  if (c.feeds) j["feeds_down"] = feeds_down;
  if (c.notes) j["notes"] = notes_json(notes);
  if (!c.depth.empty()) {
    Json d = Json::object();
    for (const auto& sym : c.depth)
      if (auto it = depth.find(sym); it != depth.end()) d[sym] = book_json(it->second);
    j["depth"] = std::move(d);
  }
  if (!c.prints.empty()) {
    Json p = Json::object();
    for (const auto& [sym, added] : c.prints) {
      auto it = prints.find(sym);
      if (it == prints.end()) continue;
      const auto& ring = it->second;
      Json list = Json::array();
      // Sends the newest `added` prints. With 500 held and 3 added, i runs from 497 to 499; the
      // min guards against underflow.
      for (size_t i = ring.size() - std::min(added, ring.size()); i < ring.size(); ++i)
        list.push_back(print_json(ring[i]));
      p[sym] = std::move(list);
    }
    j["prints"] = std::move(p);
  }
  return j;
}

Json AppState::snapshot() const {
  // Every key is always written, whether or not it changed; metrics_from_cache is not among them.
  Json j = Json::object();
  j["current_account"] = current_account ? Json(*current_account) : Json(nullptr);
  j["accounts"] = Json(accounts);
  j["metrics"] = metrics ? Json(*metrics) : Json(nullptr);
  j["positions"] = Json(positions);
  j["orders"] = Json(orders);
  j["instruments"] = Json(instruments);
  Json p = Json::object();
  for (const auto& [sym, q] : prices) p[sym] = quote_json(q, price_received_ms);
  j["prices"] = std::move(p);
  j["connected"] = connected;
  j["status"] = status;
  j["short_locate_requests"] = Json(short_locate_requests);
  Json d = Json::object();
  for (const auto& [sym, book] : depth) d[sym] = book_json(book);
  j["depth"] = std::move(d);
  Json pr = Json::object();
  for (const auto& [sym, ring] : prints) {
    Json list = Json::array();
    for (const auto& print : ring) list.push_back(print_json(print));
    pr[sym] = std::move(list);
  }
  j["prints"] = std::move(pr);
  j["stale"] = stale;
  j["positions_status"] = list_status_text(positions_status);
  j["orders_status"] = list_status_text(orders_status);
  j["feeds_down"] = feeds_down;
  j["notes"] = notes_json(notes);
  return j;
}

}  // namespace quillon
