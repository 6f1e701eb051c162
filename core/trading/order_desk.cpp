/*
 * Tracks the orders this program sends and what the broker's rows later show of them. sent() books
 * each order with a sequence number and the keys of the symbol's rows that already existed;
 * answered() and refused() add the broker's reply. observe() takes each new state: it matches new
 * rows to booked orders, tells each rejection once, reports ticketed fates and origin timing
 * records, then stores per-row fill levels and per-symbol positions. working() sums what is
 * already leaving a symbol on one side, from working rows, booked orders with no row yet, and
 * fills the positions do not show yet.
 */
#include "core/trading/order_desk.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quillon {

namespace {

// Tolerance for every quantity comparison, so rounding noise in broker figures neither creates a
// fill nor keeps a position open.
constexpr double kEpsilon = 1e-9;
// Cap on remembered announcements; mark_announced forgets the oldest id first, and a forgotten id
// can be announced again.
constexpr size_t kAnnouncedKept = 4096;
// Cap on booked orders; sent() drops the oldest past this whatever its state.
constexpr size_t kSentKept = 1024;

// Exact, case-sensitive match; a row with no status matches no word.
bool is_status(const Order& o, std::initializer_list<const char*> words) {
  if (!o.status) return false;
  for (const char* w : words)
    if (*o.status == w) return true;
  return false;
}

// Only the exact texts "BUY" and "SELL" give a side, so a row with any other spelling is never
// size-matched to a booked order and never counts in working().
std::optional<Side> row_side(const Order& o) {
  if (o.side == std::optional<std::string>("BUY")) return Side::Buy;
  if (o.side == std::optional<std::string>("SELL")) return Side::Sell;
  return std::nullopt;
}

// The magnitude, with an absent quantity counting as 0.
double size_of(const std::optional<double>& q) {
  return q ? std::fabs(*q) : 0;
}

// The ids a row can be known by (order id, code, chain id, client id).
std::vector<std::string> row_ids(const Order& o) {
  std::vector<std::string> ids;
  for (const auto* v : {&o.order_id, &o.order_code, &o.order_chain_id, &o.client_order_id})
    if (*v && !(*v)->empty()) ids.push_back(**v);
  return ids;
}

// The key every map here uses: the order id, else the order code. A row with neither is skipped by
// matching, fill tracking and rejection telling.
std::optional<std::string> row_key(const Order& o) {
  if (o.order_id && !o.order_id->empty()) return o.order_id;
  if (o.order_code && !o.order_code->empty()) return o.order_code;
  return std::nullopt;
}

// A side that makes a position of this sign smaller.
bool reduces(Side side, double position) {
  // A position within kEpsilon of zero is reduced by neither side.
  return (position > kEpsilon && side == Side::Sell) || (position < -kEpsilon && side == Side::Buy);
}

}  // namespace

// Example: {"orderId": 12, "requestId": "abc"} gives {"12", "abc"}; the text "Order 12 submitted"
// gives {"12"}; "Order x" gives nothing.
std::set<std::string> reply_order_ids(const std::string& reply) {
  std::set<std::string> ids;
  // Parsed without throwing; a reply that does not parse as a JSON object is read as text instead.
  Json j = Json::parse(reply, nullptr, false);
  if (j.is_object()) {
    for (const char* key : {"orderId", "orderCode", "orderChainId", "requestId", "clientOrderId"}) {
      auto it = j.find(key);
      if (it == j.end()) continue;
      if (it->is_string() && !it->get<std::string>().empty()) ids.insert(it->get<std::string>());
      // Integer ids become strings so they compare with the string ids held on rows.
      if (it->is_number_integer()) ids.insert(std::to_string(it->get<int64_t>()));
    }
    return ids;
  }
  constexpr std::string_view kPrefix = "Order ";
  // A prefix test: rfind at position 0 only matches at the start.
  if (reply.rfind(kPrefix, 0) == 0) {
    size_t end = kPrefix.size();
    while (end < reply.size() && std::isdigit(static_cast<unsigned char>(reply[end]))) ++end;
    // Only the run of digits right after the prefix is taken; with no digits there, no id is
    // added.
    if (end > kPrefix.size()) ids.insert(reply.substr(kPrefix.size(), end - kPrefix.size()));
  }
  return ids;
}

// An explicit final flag outweighs the status text. Otherwise a row with no status, or one not in
// the list, counts as working.
bool order_is_working(const Order& o) {
  if (o.final_status) return !*o.final_status;
  return !is_status(o,
                    {"FILLED", "CANCELED", "CANCELLED", "REJECTED", "EXPIRED", "INACTIVE", "DONE"});
}

// The broker's own remaining figure is used when present. Otherwise quantity minus filled, floored
// at 0: a quantity of -100 with 30 filled gives 70.
double order_remaining(const Order& o) {
  if (o.remaining_quantity) return std::fabs(*o.remaining_quantity);
  if (!o.quantity) return 0;
  return std::max(0.0, std::fabs(*o.quantity) - size_of(o.filled_quantity));
}

double order_filled(const Order& o) {
  if (o.filled_quantity) return std::fabs(*o.filled_quantity);
  // A FILLED row with no filled figure counts its whole quantity as filled.
  if (is_status(o, {"FILLED"})) return size_of(o.quantity);
  return 0;
}

// The first position matching by symbol or by position code wins; the result keeps its sign, and a
// missing quantity is 0.
double position_quantity(const AppState& st, const std::string& symbol) {
  for (const auto& p : st.positions) {
    bool by_symbol = p.symbol && *p.symbol == symbol;
    bool by_code =
        p.position_key && p.position_key->position_code && *p.position_key->position_code == symbol;
    if (by_symbol || by_code) return p.quantity.value_or(0);
  }
  return 0;
}

bool OrderDesk::claim_binding(const std::string& binding) {
  // Set insertion reports false when the binding is already held, so a second claim fails until
  // release_binding.
  return bindings_.insert(binding).second;
}

void OrderDesk::release_binding(const std::string& binding) {
  bindings_.erase(binding);
}

// Books an order about to go out. Sequence numbers start at 1, so 0 is never a booked order, which
// is_last relies on.
uint64_t OrderDesk::sent(const std::string& symbol, Side side, double quantity, const AppState& st,
                         Clock::time_point now, std::optional<int64_t> ticket,
                         const OrderOrigin& origin) {
  Sent s;
  s.seq = ++last_seq_;
  s.origin = origin;
  // Empty when no account is known; working() counts such an entry whatever the current account.
  s.account = st.current_account_id().value_or("");
  s.ticket = ticket;
  s.symbol = symbol;
  s.side = side;
  s.quantity = quantity;
  s.at = now;
  // This snapshot lets match_rows skip rows that were already there, so an old order of the same
  // size is never taken for this one.
  for (const auto& o : st.orders)
    if (o.instrument == symbol)
      if (auto key = row_key(o)) s.rows_before.insert(*key);
  sent_.push_back(std::move(s));
  if (sent_.size() > kSentKept) sent_.pop_front();
  return last_seq_;
}

// Stores the ids the reply names. Only for the newest order it then looks for a rejection already
// told under one of those ids but not as the last order. The first such id is flagged as told
// last, the order is marked refused, and the stored reason is returned so the caller can tell it
// as this order's.
std::optional<std::string> OrderDesk::answered(uint64_t seq, const std::string& reply) {
  for (auto& s : sent_) {
    if (s.seq != seq) continue;
    s.ids = reply_order_ids(reply);
    // An older order keeps its ids for matching, but no reason is returned.
    if (seq != last_seq_) return std::nullopt;
    for (const auto& id : s.ids) {
      auto told = announced_.find(id);
      if (told == announced_.end() || told->second.as_last) continue;
      told->second.as_last = true;
      s.refused = true;
      return told->second.reason;
    }
  }
  return std::nullopt;
}

// Refused entries are skipped by match_rows and working(), and forget_old drops them.
void OrderDesk::refused(uint64_t seq) {
  for (auto& s : sent_)
    if (s.seq == seq) s.refused = true;
}

bool OrderDesk::is_last(uint64_t seq) const {
  return seq != 0 && seq == last_seq_;
}

// For each unmatched, unrefused booked order, oldest first, find its row: first by an id the reply
// named, else by symbol, side and size. `claimed` keeps one row from serving two orders. Example:
// two unmatched SELL 100 orders and one new SELL 100 row; the older order takes the row.
void OrderDesk::match_rows(const AppState& st) {
  std::set<std::string> claimed;
  for (const auto& s : sent_)
    if (s.row) claimed.insert(*s.row);
  for (auto& s : sent_) {
    if (s.row || s.refused) continue;
    // By an id the reply named (never a row that was there before it went out).
    for (const auto& o : st.orders) {
      auto key = row_key(o);
      if (!key || claimed.count(*key) || s.rows_before.count(*key)) continue;
      auto ids = row_ids(o);
      if (std::any_of(ids.begin(), ids.end(),
                      [&](const std::string& id) { return s.ids.count(id) > 0; })) {
        s.row = key;
        s.matched_by_id = true;
        claimed.insert(*key);
        break;
      }
    }
    if (s.row) continue;
    // Else the first new row of the same symbol, side and size.
    for (const auto& o : st.orders) {
      auto key = row_key(o);
      if (!key || claimed.count(*key) || s.rows_before.count(*key)) continue;
      if (o.instrument != s.symbol || row_side(o) != s.side) continue;
      // Sizes are compared as magnitudes, so a row written as -100 matches a sell of 100.
      if (!o.quantity || std::fabs(std::fabs(*o.quantity) - s.quantity) > kEpsilon) continue;
      s.row = key;
      claimed.insert(*key);
      break;
    }
  }
}

// Compares each row's filled figure with the last stored one. A rise on a known row, or on a row
// matched to a booked order, is a new fill. It is queued only when it reduces the book's last
// position. rows_ is rebuilt from this state, so rows gone from the state are forgotten.
void OrderDesk::note_fills(const AppState& st, Clock::time_point now) {
  std::map<std::string, RowSeen> seen;
  for (const auto& o : st.orders) {
    auto key = row_key(o);
    if (!key) continue;
    double filled = order_filled(o);
    auto prev = rows_.find(*key);
    bool known = prev != rows_.end();
    double before = known ? prev->second.filled : 0;
    auto side = row_side(o);
    // A row seen for the first time that is not ours has a stored level of 0, so its whole fill
    // would look new; it is history and is ignored.
    if (filled > before + kEpsilon && side && o.instrument && (known || row_is_ours(*key))) {
      // This creates a book for an unheld symbol. Its position is 0, so nothing is queued, and
      // note_positions erases it while it stays flat and empty.
      SymbolBook& book = books_[*o.instrument];
      if (reduces(*side, book.position)) book.unreflected.push_back(Fill{filled - before, now});
    }
    // Keeping the higher figure stops shares from counting twice if a row's filled figure dips and
    // then rises again.
    seen[*key].filled = std::max(filled, before);
    seen[*key].rejected = is_status(o, {"REJECTED"});
  }
  rows_ = std::move(seen);
}

// Takes how much each position shrank off that book's queued fills, oldest first. Example: the
// position was 100 and is now 40, with queued fills of 30 and 50; the 60 reduced removes the 30
// and then 30 of the 50, leaving 20. A flip through zero counts the whole old position as reduced.
void OrderDesk::note_positions(const AppState& st, Clock::time_point now) {
  // Positions not known are not flat: the books wait for them.
  if (!st.positions_known()) return;
  for (const auto& p : st.positions)
    if (p.symbol) books_.try_emplace(*p.symbol);
  for (auto it = books_.begin(); it != books_.end();) {
    SymbolBook& book = it->second;
    double now_q = position_quantity(st, it->first);
    double was = book.position;
    double reduced = 0;
    if (std::fabs(was) > kEpsilon) {
      bool flipped = (was > 0 && now_q < -kEpsilon) || (was < 0 && now_q > kEpsilon);
      reduced = flipped ? std::fabs(was) : std::max(0.0, std::fabs(was) - std::fabs(now_q));
    }
    while (reduced > kEpsilon && !book.unreflected.empty()) {
      Fill& f = book.unreflected.front();
      double take = std::min(f.quantity, reduced);
      f.quantity -= take;
      reduced -= take;
      if (f.quantity <= kEpsilon) book.unreflected.pop_front();
    }
    // Fills older than fill_settle are dropped even if the position never showed them.
    while (!book.unreflected.empty() && now - book.unreflected.front().at > timing_.fill_settle)
      book.unreflected.pop_front();
    book.position = now_q;
    // A flat book with no queued fills is erased; a later position recreates it.
    if (std::fabs(now_q) <= kEpsilon && book.unreflected.empty())
      it = books_.erase(it);
    else
      ++it;
  }
}

void OrderDesk::forget_old(Clock::time_point now) {
  // A refused or long-unconfirmed order no longer counts, nor does a matched one
  // once nothing more is to be told of it (a ticketed order: its final status; one
  // with an origin: its first fill or end); the newest stays for is_last's sake.
  while (sent_.size() > 1) {
    const Sent& s = sent_.front();
    bool told_all = (!s.ticket || s.final) && (s.origin.source.empty() || s.recorded);
    bool done = s.refused || (s.row && told_all) || (!s.row && now - s.at > timing_.unconfirmed);
    if (!done) break;
    sent_.pop_front();
  }
}

// account_ is what working() compares booked accounts against. Books are cleared on every change
// of account, including to or from no known account.
void OrderDesk::follow_account(const AppState& st) {
  std::string account = st.current_account_id().value_or("");
  if (account == account_) return;
  // Another account's positions: what the books knew of the last one does not apply.
  books_.clear();
  account_ = std::move(account);
}

// The pointer points into st.orders, so it is valid only while that state is unchanged.
const Order* OrderDesk::row_of(const AppState& st, uint64_t seq) const {
  for (const auto& s : sent_) {
    if (s.seq != seq || !s.row) continue;
    for (const auto& o : st.orders)
      if (row_key(o) == s.row) return &o;
  }
  return nullptr;
}

// Reports ticketed, matched, unfinished orders only when the "status filled" text changes:
// "WORKING 0" to "WORKING 50" is reported, and the same state again is not. Once the row stops
// working, `final` is set and nothing more is reported.
std::vector<Json> OrderDesk::fates(const AppState& st) {
  std::vector<Json> out;
  for (auto& s : sent_) {
    if (!s.ticket || !s.row || s.final) continue;
    const Order* o = nullptr;
    for (const auto& row : st.orders)
      if (row_key(row) == s.row) o = &row;
    if (!o) continue;
    double filled = order_filled(*o);
    std::string status = o->status.value_or("");
    std::string told = fmt::format("{} {}", status, filled);
    if (told == s.told) continue;
    s.told = told;
    s.final = !order_is_working(*o);
    Json j = Json::object();
    j["ticket"] = *s.ticket;
    j["orderId"] = *s.row;
    j["symbol"] = s.symbol;
    j["side"] = side_text(s.side);
    j["quantity"] = o->quantity ? std::fabs(*o->quantity) : s.quantity;
    j["filled"] = filled;
    j["averagePrice"] = o->average_price ? Json(*o->average_price) : Json(nullptr);
    j["status"] = status;
    j["working"] = !s.final;
    out.push_back(std::move(j));
  }
  return out;
}

// Order matters: match_rows runs first so this state's rows already count as ours. Rejections
// compare against rows_ from the previous call, before note_fills replaces it. forget_old runs
// last, after fates and records have read the entries it may drop.
DeskNews OrderDesk::observe(const AppState& st, Clock::time_point now,
                            std::optional<int64_t> wall_ms) {
  follow_account(st);
  match_rows(st);
  DeskNews news;
  std::vector<Json>& out = news.rejections;
  for (const auto& o : st.orders) {
    if (!is_status(o, {"REJECTED"})) continue;
    auto key = row_key(o);
    if (!key) continue;
    auto prev = rows_.find(*key);
    // A known row counts when it was not REJECTED before; a first-seen row counts only if it is
    // ours, otherwise its rejection is history.
    bool became_rejected = prev != rows_.end() ? !prev->second.rejected : row_is_ours(*key);
    bool adds_reason = announced_.count(*key) > 0;  // told before without a reason
    if (!became_rejected && !adds_reason) continue;
    if (auto j = announce_row(o)) out.push_back(std::move(*j));
  }
  news.fates = fates(st);
  if (wall_ms) news.records = records(st, *wall_ms);
  note_fills(st, now);
  note_positions(st, now);
  forget_old(now);
  return news;
}

// An order with an origin gives a record when its row is first matched, and again at its first
// fill. Both come in one record when the row is already filled when first seen. Latencies run from
// the press time to wall_ms, floored at 0 when the clocks disagree.
std::vector<OrderRecord> OrderDesk::records(const AppState& st, int64_t wall_ms) {
  std::vector<OrderRecord> out;
  auto since_press = [&](const Sent& s) -> std::optional<int64_t> {
    if (!s.origin.pressed_at_ms) return std::nullopt;
    return std::max<int64_t>(0, wall_ms - *s.origin.pressed_at_ms);
  };
  for (auto& s : sent_) {
    if (s.origin.source.empty() || !s.row || s.recorded) continue;
    const Order* row = nullptr;
    for (const auto& o : st.orders)
      if (row_key(o) == s.row) row = &o;
    if (!row) continue;
    bool news = false;
    if (!s.acked) {
      s.acked = news = true;
      s.ack_ms = since_press(s);
    }
    std::optional<int64_t> fill_ms;
    if (order_filled(*row) > kEpsilon) {
      s.recorded = news = true;
      fill_ms = since_press(s);
    } else if (!order_is_working(*row)) {
      s.recorded = true;  // ended unfilled: nothing more to time
    }
    if (!news) continue;
    out.push_back(
        OrderRecord{row->order_id.value_or(*s.row), s.symbol, s.origin.source, s.ack_ms, fill_ms});
  }
  return out;
}

Json order_record_json(const OrderRecord& r) {
  // Latencies not known are written as JSON null.
  auto or_null = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"orderId", r.order_id},
              {"symbol", r.symbol},
              {"origin", r.origin},
              {"ackMs", or_null(r.ack_ms)},
              {"fillMs", or_null(r.fill_ms)}};
}

// Only matched booked entries count, so a row stops being ours once forget_old drops its entry.
bool OrderDesk::row_is_ours(const std::string& key) const {
  for (const auto& s : sent_)
    if (s.row == key) return true;
  return false;
}

bool OrderDesk::announced_with_reason(const std::string& id) const {
  auto it = announced_.find(id);
  return it != announced_.end() && it->second.with_reason;
}

// On a repeat the flags only ever turn true, and the reason is replaced only by a telling that has
// one. New ids are queued in arrival order, and past kAnnouncedKept the oldest is forgotten.
void OrderDesk::mark_announced(const std::string& id, bool with_reason, bool last,
                               const std::string& reason) {
  auto [it, inserted] = announced_.try_emplace(id, Told{with_reason, last, reason});
  if (!inserted) {
    Told& told = it->second;
    told.with_reason = told.with_reason || with_reason;
    told.as_last = told.as_last || last;
    if (with_reason) told.reason = reason;
    return;
  }
  announced_order_.push_back(id);
  if (announced_order_.size() > kAnnouncedKept) {
    announced_.erase(announced_order_.front());
    announced_order_.pop_front();
  }
}

bool OrderDesk::row_is_last(const Order& row) const {
  // The newest order must still be booked and matched through an id from its reply; a size match
  // never makes a row "last".
  if (sent_.empty() || sent_.back().seq != last_seq_) return false;
  const Sent& last = sent_.back();
  if (!last.matched_by_id || !last.row) return false;
  auto key = row_key(row);
  return key && *key == *last.row;
}

// Both callers pass only rows that have a key: observe checks it, and rejection matches on a
// non-empty code.
std::optional<Json> OrderDesk::announce_row(const Order& row) {
  auto key = row_key(row);
  auto it = announced_.find(*key);
  bool has_reason = row.reject_reason && !row.reject_reason->empty();
  // Told once; told again only to add the reason the first telling lacked.
  if (it != announced_.end() && (it->second.with_reason || !has_reason)) return std::nullopt;
  const bool last = row_is_last(row);
  mark_announced(*key, has_reason, last, row.reject_reason.value_or(""));
  Json j = Json::object();
  // Falls back to the key when the row has no order id.
  j["orderId"] = row.order_id ? Json(*row.order_id) : Json(*key);
  j["symbol"] = row.instrument.value_or("");
  j["reason"] = row.reject_reason.value_or("");
  j["last"] = last;
  return j;
}

// A rejection whose code names a row is told through that row, copied with the reason and a
// default status, so the same once-only rule applies. Without a row it is told under the broker's
// code.
std::optional<Json> OrderDesk::rejection(const event::OrderRejection& e, const AppState& st) {
  if (e.order_code.empty()) return std::nullopt;  // only a symbol: which order is unknown
  for (const auto& o : st.orders) {
    if (o.order_code == e.order_code || o.order_id == e.order_code) {
      Order row = o;
      row.reject_reason = e.reason;
      if (!row.status) row.status = "REJECTED";
      if (!row.instrument && !e.symbol.empty()) row.instrument = e.symbol;
      return announce_row(row);
    }
  }
  // The row has not arrived: tell it now under the broker's code.
  if (announced_with_reason(e.order_code)) return std::nullopt;
  bool last = false;
  // Last only when the newest booked order is still held and its reply named this code.
  if (!sent_.empty() && sent_.back().seq == last_seq_)
    last = sent_.back().ids.count(e.order_code) > 0;
  mark_announced(e.order_code, true, last, e.reason);
  Json j = Json::object();
  j["orderId"] = e.order_code;
  j["symbol"] = e.symbol;
  j["reason"] = e.reason;
  j["last"] = last;
  return j;
}

// Example: long 200 AAPL, SELL side. A working sell row with 150 remaining, an unmatched sell of
// 30 booked 5 s ago, and a queued reducing fill of 20 give 150 + 30 + 20 = 200, so nothing is left
// to close.
double OrderDesk::working(const AppState& st, const std::string& symbol, Side side,
                          Clock::time_point now) {
  // A row may be in the state before the desk has observed it: matched here, an order
  // sent is never counted twice, once as sent and once as its working row.
  follow_account(st);
  match_rows(st);
  double total = 0;
  for (const auto& o : st.orders)
    if (o.instrument == symbol && row_side(o) == side && order_is_working(o))
      total += order_remaining(o);
  for (const auto& s : sent_)
    if (s.symbol == symbol && s.side == side && !s.refused && !s.row &&
        (s.account.empty() || s.account == account_) && now - s.at <= timing_.unconfirmed)
      total += s.quantity;
  auto book = books_.find(symbol);
  // Fills count only on the side that reduces the last seen position, and only within fill_settle.
  if (book != books_.end() && reduces(side, book->second.position))
    for (const auto& f : book->second.unreflected)
      if (now - f.at <= timing_.fill_settle) total += f.quantity;
  return total;
}

}  // namespace quillon
