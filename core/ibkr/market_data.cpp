/*
 * Keeps a session's market-data lines open at TWS and turns the feed's messages into broker
 * events. Each line is keyed by kind and symbol in lines_, and by_request_ maps its current TWS
 * request id back to that key; the two maps change together, under mu_. Subscribe calls open and
 * release lines within line_limit_, evicting the least recently used line. Tick-by-tick requests
 * are paced per symbol by trades_interval_ and held until due. next() drains queued notes and due
 * trade requests first, then waits on the feed outside the lock and handles each message until one
 * yields an event.
 */
#include "core/ibkr/market_data.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/debug.h"
#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr {

namespace {

// TWS tick types: live and delayed kinds of the same figures.
enum Tick : int32_t {
  BidSize = 0,
  Bid = 1,
  Ask = 2,
  AskSize = 3,
  Last = 4,
  LastSize = 5,
  Volume = 8,
  // Each delayed kind updates the same quote field as its live counterpart; only the delayed flag
  // tells them apart.
  DelayedBid = 66,
  DelayedAsk = 67,
  DelayedLast = 68,
  DelayedBidSize = 69,
  DelayedAskSize = 70,
  DelayedLastSize = 71,
  DelayedVolume = 74,
};

// Tests the whole numeric range from DelayedBid to DelayedVolume, so codes inside that span
// without a named enumerator also count as delayed.
bool is_delayed_tick(int32_t t) {
  return t >= DelayedBid && t <= DelayedVolume;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A price TWS sends as "none" (-1 for an empty side, the unset marker) is no price.
std::optional<double> usable_price(double p) {
  // The p <= 0 test also covers the -1 that TWS sends for an empty side.
  if (p <= 0 || tws::is_unset(p)) return std::nullopt;
  return p;
}

}  // namespace

bool needs_delayed_data(int32_t code) {
  // 354: not subscribed; 10089: needs an additional subscription for the API.
  return code == 354 || code == 10089;
}

const char* const kNoQuoteLineNote = "no quote line (limit reached)";
const char* const kTradesPacingNote = "waiting for the broker's pacing (tick-by-tick)";

MarketData::MarketData(tws::MarketDataFeed feed, size_t line_limit,
                       std::chrono::milliseconds trades_interval)
    : feed_(std::move(feed)), line_limit_(line_limit), trades_interval_(trades_interval) {}

// Notes queue in pending_ and leave through next() ahead of any feed message. An empty text is
// queued where a condition ends, such as a pacing wait or a missing quote line.
void MarketData::note(event::Note::Subject subject, const std::string& symbol, const char* text) {
  pending_.emplace_back(event::Note{subject, symbol, text});
}

// For example, with a 10 s interval and the last request at t=0, asking again at t=3 parks the
// symbol until t=10 and queues one Tape note. Asking again while it is parked returns true without
// another note.
bool MarketData::trades_must_wait(const std::string& symbol) {
  if (trades_waiting_.count(symbol)) return true;
  auto asked = trades_asked_.find(symbol);
  if (asked == trades_asked_.end() || Clock::now() >= asked->second + trades_interval_)
    return false;
  trades_waiting_[symbol] = asked->second + trades_interval_;
  note(event::Note::Subject::Tape, symbol, kTradesPacingNote);
  return true;
}

// Due symbols are collected before any erase so the loop never walks a map that is changing. Once
// a symbol leaves trades_waiting_ and its interval has passed, open_lines finds no reason to wait.
// Failures can only be logged because no caller is waiting for this result. Needs mu_ held.
void MarketData::send_due_trades() {
  const auto now = Clock::now();
  std::vector<std::string> due;
  for (const auto& [symbol, at] : trades_waiting_)
    if (at <= now) due.push_back(symbol);
  for (const auto& symbol : due) {
    trades_waiting_.erase(symbol);
    note(event::Note::Subject::Tape, symbol, "");
    if (auto st = open_lines(tws::LineKind::Trades, {symbol}); !st)
      log_line(fmt::format("[ibkr] trade prints of {} not opened: {}", symbol, st.error().text()));
  }
}

// Every old request id is dropped with forget rather than cancel, and leaves by_request_ before
// any new id is entered, so a reused id cannot be erased by mistake. Lines keep their quote, book
// and fell_back state.
void MarketData::request_again() {
  std::lock_guard lk(mu_);
  std::vector<Key> keys;
  for (auto& [key, line] : lines_) {
    feed_.forget(line.request_id);
    by_request_.erase(line.request_id);
    keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto it = lines_.find(key);
    // A trades line still inside its pacing window leaves lines_. Its symbol now sits in
    // trades_waiting_, and send_due_trades opens it again later as a fresh line.
    if (key.first == tws::LineKind::Trades && trades_must_wait(key.second)) {
      lines_.erase(it);
      continue;
    }
    // A line that cannot be reopened is dropped, because its old request id is already gone.
    if (auto st = open_line(key, it->second); !st) {
      log_line(fmt::format("[ibkr] asking again for the line of {} failed: {}", key.second,
                           st.error().text()));
      lines_.erase(it);
    }
  }
  log_line(fmt::format("[ibkr] asked again for {} market-data lines", keys.size()));
}

void MarketData::request_unanswered() {
  std::lock_guard lk(mu_);
  size_t asked = 0;
  for (auto it = lines_.begin(); it != lines_.end();) {
    auto& [key, line] = *it;
    // Tick-by-tick lines keep to their own pacing; a farm's return does not hurry them.
    if (line.answered || key.first == tws::LineKind::Trades) {
      ++it;
      continue;
    }
    feed_.cancel(key.first, line.request_id);
    by_request_.erase(line.request_id);
    if (auto st = open_line(key, line); !st) {
      log_line(fmt::format("[ibkr] asking again for the line of {} failed: {}", key.second,
                           st.error().text()));
      it = lines_.erase(it);
      continue;
    }
    ++asked;
    ++it;
  }
  if (asked > 0)
    log_line(fmt::format("[ibkr] asked again for {} unanswered market-data lines", asked));
}

// Cancels every line still open, under the lock so no subscribe call runs at the same time.
MarketData::~MarketData() {
  std::lock_guard lk(mu_);
  for (auto& [key, line] : lines_) feed_.cancel(key.first, line.request_id);
}

// On failure the line and both maps are left untouched. The caller must already have removed any
// old request id from by_request_. For trades lines, the send time recorded here is what
// trades_must_wait measures the interval from.
Status MarketData::open_line(const Key& key, Line& line) {
  auto req = feed_.open(key.first, tws::stock_contract(key.second));
  if (!req) return req.error();
  if (key.first == tws::LineKind::Trades) trades_asked_[key.second] = Clock::now();
  line.request_id = *req;
  by_request_[*req] = key;
  return {};
}

// Invalidates it, which is why callers iterating lines_ pass it++.
void MarketData::release(std::map<Key, Line>::iterator it) {
  feed_.cancel(it->first.first, it->second.request_id);
  by_request_.erase(it->second.request_id);
  lines_.erase(it);
}

// The lines being asked for now (same kind and listed in wanted) are never evicted, so a request
// cannot push out its own symbols. Lines of other kinds can be evicted. For example, with a limit
// of 2, Quotes AAA (last_used 1) and Depth BBB (last_used 2), opening Depth CCC releases AAA.
// Returns false only when every remaining line is protected.
bool MarketData::make_room(tws::LineKind kind, const std::vector<std::string>& wanted) {
  while (lines_.size() >= line_limit_) {
    auto victim = lines_.end();
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      const bool asked = it->first.first == kind &&
                         std::find(wanted.begin(), wanted.end(), it->first.second) != wanted.end();
      if (!asked && (victim == lines_.end() || it->second.last_used < victim->second.last_used))
        victim = it;
    }
    if (victim == lines_.end()) return false;
    log_line(fmt::format("[ibkr] market-data line limit ({}) reached: releasing {}", line_limit_,
                         victim->first.second));
    release(victim);
  }
  return true;
}

// A symbol that is already open just has its last_used bumped from the logical counter clock_.
// Refused symbols are reported together after all others have been tried. An open failure returns
// at once, and symbols opened before it stay open.
Status MarketData::open_lines(tws::LineKind kind, const std::vector<std::string>& symbols) {
  std::vector<std::string> refused;
  for (const auto& symbol : symbols) {
    if (symbol.empty()) continue;
    const Key key{kind, symbol};
    if (auto it = lines_.find(key); it != lines_.end()) {
      it->second.last_used = ++clock_;
      continue;
    }
    if (kind == tws::LineKind::Trades && trades_must_wait(symbol)) continue;
    if (!make_room(kind, symbols)) {
      refused.push_back(symbol);
      continue;
    }
    Line line;
    line.last_used = ++clock_;
    line.quote.symbol = symbol;
    if (auto st = open_line(key, line); !st)
      return Error::io(
          fmt::format("Market data subscription for {} failed: {}", symbol, st.error().text()));
    lines_.emplace(key, std::move(line));
  }
  if (!refused.empty())
    return Error::invalid(fmt::format("No market-data line left for {} (at most {} lines)",
                                      fmt::join(refused, ", "), line_limit_));
  return {};
}

// Stale no-quote notes are cleared and unwanted quote lines are released before any opening, so
// the freed slots are available to the new symbols.
Status MarketData::subscribe_quotes(const std::vector<std::string>& symbols) {
  std::lock_guard lk(mu_);
  const std::set<std::string> wanted(symbols.begin(), symbols.end());
  for (auto it = no_quote_line_.begin(); it != no_quote_line_.end();)
    if (!wanted.count(*it)) {
      note(event::Note::Subject::Quote, *it, "");
      it = no_quote_line_.erase(it);
    } else {
      ++it;
    }
  for (auto it = lines_.begin(); it != lines_.end();)
    if (it->first.first == tws::LineKind::Quotes && !wanted.count(it->first.second))
      release(it++);
    else
      ++it;
  return open_lines(tws::LineKind::Quotes, symbols);
}

// Removing a symbol whose tick-by-tick request is still parked cancels the wait and clears its
// Tape note.
Status MarketData::subscribe(tws::LineKind kind, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  std::lock_guard lk(mu_);
  for (const auto& symbol : remove) {
    if (auto it = lines_.find({kind, symbol}); it != lines_.end()) release(it);
    if (kind == tws::LineKind::Trades && trades_waiting_.erase(symbol))
      note(event::Note::Subject::Tape, symbol, "");
  }
  return open_lines(kind, add);
}

// Only open lines are listed; trades requests still waiting on pacing are not.
std::vector<std::string> MarketData::symbols(tws::LineKind kind) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, line] : lines_)
    if (key.first == kind) out.push_back(key.second);
  return out;
}

// Returns lines_.end() for ids that have no line, such as those of released or reopened lines.
std::map<MarketData::Key, MarketData::Line>::iterator MarketData::line_of(int32_t request_id) {
  auto it = by_request_.find(request_id);
  if (it == by_request_.end()) return lines_.end();
  return lines_.find(it->second);
}

std::optional<BrokerEvent> MarketData::on_notice(const tws::Notice& n) {
  auto it = line_of(n.id);
  if (it == lines_.end()) return std::nullopt;
  const Key key = it->first;
  Line& line = it->second;
  // The codes handled below, in order: 10167 marks the line delayed, 317 resets the book, and
  // warnings and 10090 are ignored. A missing subscription on a quote line falls back to delayed
  // data, and 101 on a quote line drops it. Any other code ends the line.
  if (n.code == 10167) {  // shown delayed: the data that follows is delayed
    line.quote.delayed = true;
    return std::nullopt;
  }
  if (n.code == 317) {  // depth reset: the book starts again from empty
    line.asks.clear();
    line.bids.clear();
    return std::nullopt;
  }
  if (n.is_warning() || n.code == 10090) return std::nullopt;
  if (key.first == tws::LineKind::Quotes && needs_delayed_data(n.code) && !line.fell_back) {
    log_line(fmt::format("[ibkr] no live market data for {} ({}); asking for delayed data",
                         key.second, n.text()));
    // Delayed data is requested from the feed once per MarketData. Each line that needs it is then
    // reopened under a new request id. fell_back stops the same line from falling back a second
    // time.
    if (!delayed_requested_) {
      if (auto st = feed_.request_delayed(); !st) {
        log_line(fmt::format("[ibkr] delayed market data request failed: {}", st.error().text()));
        return std::nullopt;
      }
      delayed_requested_ = true;
    }
    feed_.cancel(key.first, line.request_id);
    by_request_.erase(line.request_id);
    line.fell_back = true;
    line.quote.delayed = true;
    if (auto st = open_line(key, line); !st) {
      log_line(fmt::format("[ibkr] reopening the quote line of {} failed: {}", key.second,
                           st.error().text()));
      lines_.erase(it);
    }
    return std::nullopt;
  }
  if (n.code == 101 && key.first == tws::LineKind::Quotes) {
    // The account's lines are all taken: the symbol shows no quote until a line is
    // asked for again and granted.
    log_line(fmt::format("[ibkr] no quote line for {}: {}", key.second, n.text()));
    by_request_.erase(line.request_id);
    lines_.erase(it);
    no_quote_line_.insert(key.second);
    return event::Note{event::Note::Subject::Quote, key.second, kNoQuoteLineNote};
  }
  // Anything else ends the line: TWS sends nothing more for it.
  log_line(fmt::format("[ibkr] market-data line of {} ended: {}", key.second, n.text()));
  by_request_.erase(line.request_id);
  lines_.erase(it);
  return std::nullopt;
}

namespace {

// Moves a quote by one price tick; false for a tick the quote does not show.
bool apply_price_tick(PriceQuote& q, const tws::TickPrice& t) {
  // A price tick may also carry a size, and that size updates the same side. An unusable price
  // leaves the previous one in place.
  const auto price = usable_price(t.price);
  switch (t.tick_type) {
    case Bid:
    case DelayedBid:
      if (price) q.bid = price;
      if (t.size) q.bid_size = t.size;
      break;
    case Ask:
    case DelayedAsk:
      if (price) q.ask = price;
      if (t.size) q.ask_size = t.size;
      break;
    case Last:
    case DelayedLast:
      if (price) q.last = price;
      if (t.size) q.last_size = t.size;
      break;
    default:
      return false;
  }
  if (is_delayed_tick(t.tick_type)) q.delayed = true;
  return true;
}

// Moves a quote by one size tick; false for a tick the quote does not show.
bool apply_size_tick(PriceQuote& q, const tws::TickSize& sz) {
  switch (sz.tick_type) {
    case BidSize:
    case DelayedBidSize:
      q.bid_size = sz.size;
      break;
    case AskSize:
    case DelayedAskSize:
      q.ask_size = sz.size;
      break;
    case LastSize:
    case DelayedLastSize:
      q.last_size = sz.size;
      break;
    case Volume:
    case DelayedVolume:
      // Dereferences size without a check; on_tick has already dropped size ticks with no size.
      q.volume = static_cast<int64_t>(*sz.size);
      break;
    default:
      return false;
  }
  if (is_delayed_tick(sz.tick_type)) q.delayed = true;
  return true;
}

}  // namespace

std::optional<BrokerEvent> MarketData::on_tick(const tws::Message& m) {
  const auto* price = std::get_if<tws::TickPrice>(&m);
  // Every message routed here is either a TickPrice or a TickSize, so the std::get cannot fail.
  const tws::TickSize* size = price ? nullptr : &std::get<tws::TickSize>(m);
  auto it = line_of(price ? price->request_id : size->request_id);
  if (it == lines_.end() || (size && !size->size)) return std::nullopt;
  PriceQuote& q = it->second.quote;
  PriceQuote before = q;
  if (!(price ? apply_price_tick(q, *price) : apply_size_tick(q, *size))) return std::nullopt;
  if (!q.delayed) q.delayed = false;
  // No event is sent until at least one of bid, ask or last is known.
  if (!q.bid && !q.ask && !q.last) return std::nullopt;
  // Copying the timestamp makes the comparison ignore it, so a tick that changes nothing sends no
  // event.
  before.timestamp = q.timestamp;
  if (before == q) return std::nullopt;
  // The line is granted: a note that said there was none goes.
  if (it->first.first == tws::LineKind::Quotes && no_quote_line_.erase(it->first.second))
    note(event::Note::Subject::Quote, it->first.second, "");
  q.timestamp = now_ms();
  return event::PriceUpdate{q};
}

std::optional<BrokerEvent> MarketData::on_depth(const tws::DepthRow& d) {
  auto it = line_of(d.request_id);
  if (it == lines_.end()) return std::nullopt;
  // Side 1 is the bid book; any other side value goes to the asks.
  std::vector<Row>& rows = d.side == 1 ? it->second.bids : it->second.asks;
  // Rows beyond the ones asked for, or positions that skip ahead, are not trusted.
  if (d.position < 0 || d.position >= tws::kDepthRows) return std::nullopt;
  const auto pos = static_cast<size_t>(d.position);
  Row row{d.price, d.size.value_or(0), d.market_maker};
  switch (d.operation) {
    case 0:  // insert
      // An insert may land at most one past the end. The book is then trimmed back to kDepthRows
      // rows.
      if (pos > rows.size()) return std::nullopt;
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), row);
      if (rows.size() > static_cast<size_t>(tws::kDepthRows)) rows.pop_back();
      break;
    case 1:  // update (at the end: a new row)
      if (pos < rows.size())
        rows[pos] = row;
      else if (pos == rows.size())
        rows.push_back(row);
      else
        return std::nullopt;
      break;
    case 2:  // delete
      if (pos >= rows.size()) return std::nullopt;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
      break;
    default:
      return std::nullopt;
  }
  // One level per price, best first, with the size each venue shows at it.
  auto levels = [](const std::vector<Row>& side, bool bids) {
    std::map<double, event::DepthLevel> by_price;
    for (const auto& r : side) {
      if (!usable_price(r.price)) continue;
      auto& level = by_price[r.price];
      level.price = r.price;
      const auto size = static_cast<int64_t>(r.size);
      level.size += size;
      if (!r.venue.empty()) level.venues.emplace_back(r.venue, size);
    }
    std::vector<event::DepthLevel> out;
    out.reserve(by_price.size());
    for (auto& [price, level] : by_price) out.push_back(std::move(level));
    if (bids) std::reverse(out.begin(), out.end());
    return out;
  };
  event::DepthUpdate update;
  update.symbol = it->first.second;
  update.bids = levels(it->second.bids, true);
  update.asks = levels(it->second.asks, false);
  return update;
}

std::optional<BrokerEvent> MarketData::on_message(const tws::Message& m) {
  if (auto* n = std::get_if<tws::Notice>(&m)) return on_notice(*n);
  // Any message carrying a request id marks its line answered, which keeps request_unanswered from
  // asking for it again. Notices return before this step, so they never count as an answer.
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.request_id; })
          if (auto it = line_of(v.request_id); it != lines_.end()) it->second.answered = true;
      },
      m);
  if (auto* t = std::get_if<tws::MarketDataType>(&m)) {
    if (auto it = line_of(t->request_id); it != lines_.end())
      it->second.quote.delayed = t->type == 3 || t->type == 4;
    return std::nullopt;
  }
  if (std::holds_alternative<tws::TickPrice>(m) || std::holds_alternative<tws::TickSize>(m))
    return on_tick(m);
  if (auto* d = std::get_if<tws::DepthRow>(&m)) return on_depth(*d);
  if (auto* p = std::get_if<tws::TradePrint>(&m)) {
    auto it = line_of(p->request_id);
    if (it == lines_.end() || !usable_price(p->price)) return std::nullopt;
    // A print with no size is reported with size 0.
    return event::Trade{it->first.second, p->time * 1000, p->price, p->size.value_or(0),
                        p->exchange};
  }
  return std::nullopt;
}

// Must be called without mu_ held. The lock is released while waiting on the feed so subscribe
// calls can run meanwhile. A message that yields no event makes the loop wait again for the time
// left; when the feed returns anything other than an item, that result is returned.
tws::Wait MarketData::next(std::chrono::milliseconds timeout, BrokerEvent& out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool trades_waiting = false;
    {
      std::lock_guard lk(mu_);
      send_due_trades();
      if (!pending_.empty()) {
        out = std::move(pending_.front());
        pending_.pop_front();
        return tws::Wait::Item;
      }
      trades_waiting = !trades_waiting_.empty();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, the feed is still polled with a zero wait.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // Tick-by-tick requests that wait go out soon after their time, not a whole
    // timeout later.
    if (trades_waiting) left = std::min(left, std::chrono::milliseconds(50));
    tws::Message m;
    tws::Wait w = feed_.next_for(left, m);
    if (w != tws::Wait::Item) return w;
    std::lock_guard lk(mu_);
    if (auto ev = on_message(m)) {
      out = std::move(*ev);
      return tws::Wait::Item;
    }
  }
}

}  // namespace quillon::ibkr
