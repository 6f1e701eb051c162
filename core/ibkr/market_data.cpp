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
  DelayedBid = 66,
  DelayedAsk = 67,
  DelayedLast = 68,
  DelayedBidSize = 69,
  DelayedAskSize = 70,
  DelayedLastSize = 71,
  DelayedVolume = 74,
};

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
  if (p <= 0 || tws::is_unset(p)) return std::nullopt;
  return p;
}

}  // namespace

bool needs_delayed_data(int32_t code) {
  // 354: not subscribed; 10089: needs an additional subscription for the API.
  return code == 354 || code == 10089;
}

MarketData::MarketData(tws::MarketDataFeed feed, size_t line_limit)
    : feed_(std::move(feed)), line_limit_(line_limit) {}

MarketData::~MarketData() {
  std::lock_guard lk(mu_);
  for (auto& [symbol, line] : lines_) feed_.cancel(line.request_id);
}

Status MarketData::open_line(const std::string& symbol, Line& line) {
  auto req = feed_.open_quotes(tws::stock_contract(symbol));
  if (!req) return req.error();
  line.request_id = *req;
  by_request_[*req] = symbol;
  return {};
}

void MarketData::release(std::map<std::string, Line>::iterator it) {
  feed_.cancel(it->second.request_id);
  by_request_.erase(it->second.request_id);
  lines_.erase(it);
}

Status MarketData::subscribe_quotes(const std::vector<std::string>& symbols) {
  std::lock_guard lk(mu_);
  const std::set<std::string> wanted(symbols.begin(), symbols.end());
  for (auto it = lines_.begin(); it != lines_.end();)
    if (wanted.count(it->first))
      ++it;
    else
      release(it++);
  std::vector<std::string> refused;
  std::set<std::string> done;
  for (const auto& symbol : symbols) {
    if (symbol.empty() || !done.insert(symbol).second) continue;
    if (lines_.count(symbol)) continue;
    if (lines_.size() >= line_limit_) {
      refused.push_back(symbol);
      continue;
    }
    Line line;
    line.quote.symbol = symbol;
    if (auto st = open_line(symbol, line); !st)
      return Error::io(
          fmt::format("Quote subscription for {} failed: {}", symbol, st.error().text()));
    lines_.emplace(symbol, std::move(line));
  }
  if (!refused.empty())
    return Error::invalid(fmt::format("No market-data line left for {} (at most {} lines)",
                                      fmt::join(refused, ", "), line_limit_));
  return {};
}

std::vector<std::string> MarketData::symbols() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [symbol, line] : lines_) out.push_back(symbol);
  return out;
}

MarketData::Line* MarketData::line_of(int32_t request_id) {
  auto it = by_request_.find(request_id);
  if (it == by_request_.end()) return nullptr;
  auto line = lines_.find(it->second);
  return line == lines_.end() ? nullptr : &line->second;
}

std::optional<PriceQuote> MarketData::on_notice(const tws::Notice& n) {
  Line* line = line_of(n.id);
  if (!line) return std::nullopt;
  const std::string symbol = line->quote.symbol;
  if (n.code == 10167) {  // shown delayed: the data that follows is delayed
    line->quote.delayed = true;
    return std::nullopt;
  }
  if (n.is_warning() || n.code == 10090) return std::nullopt;
  if (needs_delayed_data(n.code) && !line->fell_back) {
    log_line(fmt::format("[ibkr] no live market data for {} ({}); asking for delayed data", symbol,
                         n.text()));
    if (!delayed_requested_) {
      if (auto st = feed_.request_delayed(); !st) {
        log_line(fmt::format("[ibkr] delayed market data request failed: {}", st.error().text()));
        return std::nullopt;
      }
      delayed_requested_ = true;
    }
    feed_.cancel(line->request_id);
    by_request_.erase(line->request_id);
    line->fell_back = true;
    line->quote.delayed = true;
    if (auto st = open_line(symbol, *line); !st) {
      log_line(fmt::format("[ibkr] reopening the quote line of {} failed: {}", symbol,
                           st.error().text()));
      lines_.erase(symbol);
    }
    return std::nullopt;
  }
  // Anything else ends the line: TWS sends nothing more for it.
  log_line(fmt::format("[ibkr] quote line of {} ended: {}", symbol, n.text()));
  by_request_.erase(line->request_id);
  lines_.erase(symbol);
  return std::nullopt;
}

std::optional<PriceQuote> MarketData::on_message(const tws::Message& m) {
  if (auto* n = std::get_if<tws::Notice>(&m)) return on_notice(*n);
  if (auto* t = std::get_if<tws::MarketDataType>(&m)) {
    if (Line* line = line_of(t->request_id)) line->quote.delayed = t->type == 3 || t->type == 4;
    return std::nullopt;
  }
  Line* line = nullptr;
  PriceQuote before;
  if (auto* t = std::get_if<tws::TickPrice>(&m)) {
    line = line_of(t->request_id);
    if (!line) return std::nullopt;
    before = line->quote;
    PriceQuote& q = line->quote;
    const auto price = usable_price(t->price);
    switch (t->tick_type) {
      case Bid:
      case DelayedBid:
        if (price) q.bid = price;
        if (t->size) q.bid_size = t->size;
        break;
      case Ask:
      case DelayedAsk:
        if (price) q.ask = price;
        if (t->size) q.ask_size = t->size;
        break;
      case Last:
      case DelayedLast:
        if (price) q.last = price;
        if (t->size) q.last_size = t->size;
        break;
      default:
        return std::nullopt;
    }
    if (is_delayed_tick(t->tick_type)) q.delayed = true;
  } else if (auto* t = std::get_if<tws::TickSize>(&m)) {
    line = line_of(t->request_id);
    if (!line || !t->size) return std::nullopt;
    before = line->quote;
    PriceQuote& q = line->quote;
    switch (t->tick_type) {
      case BidSize:
      case DelayedBidSize:
        q.bid_size = t->size;
        break;
      case AskSize:
      case DelayedAskSize:
        q.ask_size = t->size;
        break;
      case LastSize:
      case DelayedLastSize:
        q.last_size = t->size;
        break;
      case Volume:
      case DelayedVolume:
        q.volume = static_cast<int64_t>(*t->size);
        break;
      default:
        return std::nullopt;
    }
    if (is_delayed_tick(t->tick_type)) q.delayed = true;
  } else {
    return std::nullopt;
  }
  PriceQuote& q = line->quote;
  if (!q.delayed) q.delayed = false;
  if (!q.bid && !q.ask && !q.last) return std::nullopt;
  before.timestamp = q.timestamp;
  if (before == q) return std::nullopt;
  q.timestamp = now_ms();
  return q;
}

tws::Wait MarketData::next_quote(std::chrono::milliseconds timeout, PriceQuote& out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    tws::Message m;
    tws::Wait w = feed_.next_for(left, m);
    if (w != tws::Wait::Item) return w;
    std::lock_guard lk(mu_);
    if (auto q = on_message(m)) {
      out = std::move(*q);
      return tws::Wait::Item;
    }
  }
}

}  // namespace quillon::ibkr
