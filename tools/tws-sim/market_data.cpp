// Market data: symbol search and contract details, quote, depth and print lines, the
// quote walk that moves them, and TWS's link and data farms that can stop them.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "tools/tws-sim/sim_impl.h"

namespace quillon::sim {

using records::error_msg;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const char* kind_name(SimLine kind) {
  switch (kind) {
    case SimLine::Quotes:
      return "quote";
    case SimLine::Depth:
      return "depth";
    case SimLine::Trades:
      return "trades";
  }
  return "?";
}

constexpr const char* kNoSecurity = "No security definition has been found for the request";

}  // namespace

void TwsSim::Impl::add_symbol(SimSymbol symbol) {
  std::lock_guard lk(mu_);
  symbols_.push_back(std::move(symbol));
}

const SimSymbol* TwsSim::Impl::find_symbol(const std::string& s) const {
  for (auto& sym : symbols_)
    if (sym.symbol == s) return &sym;
  return nullptr;
}

// --- contracts --------------------------------------------------------------------------

void TwsSim::Impl::on_req_matching_symbols(const ConnPtr& c, const Request& r) {
  const int32_t req = r.int_field(1);
  const std::string pattern = upper(r.field(2));
  std::vector<SimSymbol> hits;
  for (auto& s : symbols_)
    if (!pattern.empty() &&
        (s.symbol.rfind(pattern, 0) == 0 || upper(s.long_name).find(pattern) != std::string::npos))
      hits.push_back(s);
  FieldWriter w;
  w.integer(ibkr::tws::in::SYMBOL_SAMPLES).integer(req).integer(static_cast<int64_t>(hits.size()));
  for (auto& s : hits) {
    w.integer(s.con_id).str(s.symbol).str("STK").str(s.primary_exchange).str("USD");
    w.integer(2).str("OPT").str("WAR");
    w.str(s.long_name).empty();
  }
  c->send(w);
}

void TwsSim::Impl::on_req_contract_data(const ConnPtr& c, const Request& r) {
  const int32_t req = r.int_field(2);
  const SimSymbol* s = find_symbol(r.field(4));
  if (!s) {
    c->send(error_msg(req, 200, kNoSecurity));
    return;
  }
  if (s->has_details) {
    FieldWriter w;
    w.integer(ibkr::tws::in::CONTRACT_DATA)
        .integer(req)
        .str(s->symbol)
        .str("STK")
        .empty()
        .number(0);
    w.empty().str("SMART").str("USD").str(s->symbol).str("NMS").str(s->symbol).integer(s->con_id);
    w.number(s->min_tick)
        .empty()
        .str("ACTIVETIM,AD,ALERT,LMT,MKT")
        .str("SMART," + s->primary_exchange);
    w.integer(1).integer(0).str(s->long_name).str(s->primary_exchange);
    w.empty()
        .str("Technology")
        .str("Computers")
        .str("Computers");  // month, industry, category, sub
    w.str("US/Eastern").str(s->trading_hours).str(s->trading_hours);
    w.empty().empty();  // EV rule, multiplier
    w.integer(0);       // sec id list
    w.integer(1).empty().empty().str("26,26").empty().str("COMMON");
    w.number(0.0001).number(0.0001).number(100);
    c->send(w);
  }
  FieldWriter end;
  end.integer(ibkr::tws::in::CONTRACT_DATA_END).integer(1).integer(req);
  c->send(end);
}

// --- lines ------------------------------------------------------------------------------

void TwsSim::Impl::on_req_market_data_type(const ConnPtr& c, const Request& r) {
  c->market_data_type = r.int_field(2);
}

void TwsSim::Impl::on_req_mkt_data(const ConnPtr& c, const Request& r) {
  open_quote_line(c, r.int_field(2), r.field(4));
}

void TwsSim::Impl::on_req_mkt_depth(const ConnPtr& c, const Request& r) {
  open_line(c, SimLine::Depth, r.int_field(2), r.field(4));
}

void TwsSim::Impl::on_req_tick_by_tick(const ConnPtr& c, const Request& r) {
  open_line(c, SimLine::Trades, r.int_field(1), r.field(3));
}

void TwsSim::Impl::on_cancel_mkt_data(const ConnPtr& c, const Request& r) {
  close_line(c, SimLine::Quotes, r.int_field(2));
}

void TwsSim::Impl::on_cancel_mkt_depth(const ConnPtr& c, const Request& r) {
  close_line(c, SimLine::Depth, r.int_field(2));
}

void TwsSim::Impl::on_cancel_tick_by_tick(const ConnPtr& c, const Request& r) {
  close_line(c, SimLine::Trades, r.int_field(1));
}

// Every line opened and closed goes to the log, so that a test of the whole program
// can see which lines the client holds.
void TwsSim::Impl::log_line(const Conn& c, const char* what, SimLine kind, int32_t req,
                            const std::string& symbol) {
  std::fprintf(stderr, "tws-sim: client %d %s %s line %d %s\n", c.client_id.load(), what,
               kind_name(kind), req, symbol.c_str());
}

// A cancel ends only a line of its own kind, as at TWS: a depth line cancelled as a
// quote line stays open (and keeps streaming).
void TwsSim::Impl::close_line(const ConnPtr& c, SimLine kind, int32_t req) {
  std::string symbol;
  {
    std::lock_guard lk(mu_);
    auto it = quote_lines_.find({c, req});
    if (it == quote_lines_.end() || it->second.kind != kind) {
      log_line(*c, "cancels no open", kind, req, "-");
      return;
    }
    symbol = it->second.symbol;
    quote_lines_.erase(it);
  }
  log_line(*c, "closes", kind, req, symbol);
}

// While a market-data farm is broken, TWS takes a market-data request and may
// never answer it, not even after the farm is back: such a request is lost here.
bool TwsSim::Impl::lost_to_a_broken_farm(const Conn& c, SimLine kind, int32_t req,
                                         const std::string& symbol) {
  {
    std::lock_guard lk(mu_);
    if (md_farms_broken_.empty()) return false;
  }
  log_line(c, "loses (farm broken)", kind, req, symbol);
  return true;
}

// A depth book or a trade-print stream (no entitlement needed for either here).
void TwsSim::Impl::open_line(const ConnPtr& c, SimLine kind, int32_t req,
                             const std::string& symbol) {
  if (!find_symbol(symbol)) {
    c->send(error_msg(req, 200, kNoSecurity));
    return;
  }
  if (lost_to_a_broken_farm(*c, kind, req, symbol)) return;
  Quote q;
  const QuoteLine line{symbol, false, kind, /*primed=*/kind == SimLine::Trades};
  const double tick = find_symbol(symbol)->min_tick;
  {
    std::lock_guard lk(mu_);
    quote_lines_[{c, req}] = line;
    q = quote_of(symbol);
  }
  log_line(*c, "opens", kind, req, symbol);
  if (kind == SimLine::Depth) prime_line(c, req, line, tick, q);
}

// Sends a new line its first snapshot, then again whatever the walk or a set price
// changed meanwhile, until what went out is current; only then does the walk take
// the line over.
void TwsSim::Impl::prime_line(const ConnPtr& c, int32_t req, const QuoteLine& line, double tick,
                              Quote q) {
  auto same = [](const Quote& a, const Quote& b) {
    return a.bid == b.bid && a.ask == b.ask && a.last == b.last && a.bid_size == b.bid_size &&
           a.ask_size == b.ask_size && a.last_size == b.last_size && a.volume == b.volume;
  };
  for (bool first = true;; first = false) {
    if (line.kind == SimLine::Depth) {
      send_book(*c, req, q, tick, /*insert=*/first);
    } else {
      send_quote(*c, req, line.delayed, q);
    }
    std::lock_guard lk(mu_);
    auto it = quote_lines_.find({c, req});
    if (it == quote_lines_.end()) return;  // cancelled meanwhile
    Quote now = quote_of(line.symbol);
    if (same(now, q)) {
      it->second.primed = true;
      return;
    }
    q = now;
  }
}

void TwsSim::Impl::open_quote_line(const ConnPtr& c, int32_t req, const std::string& symbol) {
  if (!find_symbol(symbol)) {
    c->send(error_msg(req, 200, kNoSecurity));
    return;
  }
  if (lost_to_a_broken_farm(*c, SimLine::Quotes, req, symbol)) return;
  if (const int max = max_tickers_; max > 0) {
    int held = 0;
    {
      std::lock_guard lk(mu_);
      for (const auto& [key, line] : quote_lines_)
        if (!key.first.expired() && line.kind == SimLine::Quotes) ++held;
    }
    if (held >= max) {
      c->send(error_msg(req, 101, "Max number of tickers has been reached"));
      return;
    }
  }
  bool delayed = false;
  if (!market_data_entitled_) {
    const int type = c->market_data_type;
    if (type != 3 && type != 4) {
      c->send(error_msg(
          req, 354, "Requested market data is not subscribed.Delayed market data is available."));
      return;
    }
    delayed = true;
    c->send(error_msg(req, 10167,
                      "Requested market data is not subscribed. Displaying delayed market data."));
    FieldWriter w;
    w.integer(ibkr::tws::in::MARKET_DATA_TYPE).integer(1).integer(req).integer(3);
    c->send(w);
  }
  Quote q;
  const QuoteLine line{symbol, delayed, SimLine::Quotes};
  {
    std::lock_guard lk(mu_);
    quote_lines_[{c, req}] = line;
    q = quote_of(symbol);
  }
  log_line(*c, "opens", SimLine::Quotes, req, symbol);
  prime_line(c, req, line, find_symbol(symbol)->min_tick, q);
}

std::vector<std::string> TwsSim::Impl::lines(SimLine kind) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, line] : quote_lines_)
    if (!key.first.expired() && line.kind == kind) out.push_back(line.symbol);
  std::sort(out.begin(), out.end());
  return out;
}

// --- what a line carries ------------------------------------------------------------------

// Under mu_. The quote of a symbol: its price moved by its step count, a spread
// of two ticks around it.
TwsSim::Impl::Quote TwsSim::Impl::quote_of(const std::string& symbol) {
  const SimSymbol* s = find_symbol(symbol);
  const int64_t steps = quote_steps_[symbol];
  Quote q;
  const double tick = s->min_tick > 0 ? s->min_tick : 0.01;
  auto moved = prices_.find(symbol);
  const double base = moved != prices_.end() ? moved->second : s->price;
  q.last = on_grid(base + static_cast<double>(steps % 20 - 10) * tick, tick);
  q.bid = on_grid(q.last - tick, tick);
  q.ask = on_grid(q.last + tick, tick);
  q.bid_size = static_cast<double>(100 + (steps % 7) * 100);
  q.ask_size = static_cast<double>(200 + (steps % 5) * 100);
  q.last_size = static_cast<double>(100 + (steps % 3) * 100);
  q.volume = 100000 + steps * 300;
  return q;
}

void TwsSim::Impl::send_quote(Conn& c, int32_t req, bool delayed, const Quote& q) {
  namespace in = ibkr::tws::in;
  auto price = [&](int type, double p, double size) {
    FieldWriter w;
    w.integer(in::TICK_PRICE)
        .integer(6)
        .integer(req)
        .integer(type)
        .number(p)
        .number(size)
        .integer(0);
    c.send(w);
  };
  // Tick types: bid 1, ask 2, last 4; delayed bid 66, ask 67, last 68.
  price(delayed ? 66 : 1, q.bid, q.bid_size);
  price(delayed ? 67 : 2, q.ask, q.ask_size);
  price(delayed ? 68 : 4, q.last, q.last_size);
  // As TWS does, the sizes also come on their own (bid size 0, ask size 3, last
  // size 5, volume 8; delayed 69, 70, 71, 74).
  auto size = [&](int type, double v) {
    FieldWriter w;
    w.integer(in::TICK_SIZE).integer(6).integer(req).integer(type).number(v);
    c.send(w);
  };
  size(delayed ? 69 : 0, q.bid_size);
  size(delayed ? 70 : 3, q.ask_size);
  size(delayed ? 71 : 5, q.last_size);
  size(delayed ? 74 : 8, static_cast<double>(q.volume));
}

// Five rows a side; rows 0 and 1 (and 2 and 3) share a price at two venues.
void TwsSim::Impl::send_book(Conn& c, int32_t req, const Quote& q, double tick, bool insert) {
  static const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
  for (int side = 0; side <= 1; ++side) {
    for (int i = 0; i < 5; ++i) {
      const int steps = i / 2;  // two rows per price
      const double step = steps * tick;
      const double price = side == 1 ? q.bid - step : q.ask + step;
      FieldWriter w;
      w.integer(ibkr::tws::in::MARKET_DEPTH_L2).integer(1).integer(req).integer(i).str(venues[i]);
      w.integer(insert ? 0 : 1)
          .integer(side)
          .number(on_grid(price, tick))
          .integer(int64_t{100} * (i + 1));
      w.boolean(true);
      c.send(w);
    }
  }
}

// The n-th print of a symbol: at the bid, at the last price (between) or at the ask
// of the quote just sent, in turn.
void TwsSim::Impl::send_print(Conn& c, int32_t req, const Quote& q, int64_t n) {
  const double price = n % 3 == 0 ? q.bid : n % 3 == 1 ? q.last : q.ask;
  const auto size = static_cast<double>(100 * (1 + n % 4));
  FieldWriter w;
  w.integer(ibkr::tws::in::TICK_BY_TICK)
      .integer(req)
      .integer(2)
      .integer(static_cast<int64_t>(::time(nullptr)));
  w.number(price).number(size).integer(0).str(n % 2 ? "ARCA" : "NSDQ").empty();
  c.send(w);
}

// --- the walk ---------------------------------------------------------------------------

// Moves every subscribed symbol one step each interval and sends the new quote
// to its lines.
void TwsSim::Impl::tick_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait_for(lk, options_.quote_interval, [&] { return stopped_.load(); });
    if (stopped_) return;
    // Without its link to IB, TWS has no market data to pass on.
    if (link_lost_) continue;
    std::map<std::string, Quote> moved;
    std::vector<std::tuple<ConnPtr, int32_t, QuoteLine, double, int64_t>> targets;
    for (auto& [key, line] : quote_lines_) {
      auto c = key.first.lock();
      if (!c || !line.primed) continue;
      if (!moved.count(line.symbol)) {
        ++quote_steps_[line.symbol];
        moved[line.symbol] = quote_of(line.symbol);
      }
      targets.emplace_back(c, key.second, line, find_symbol(line.symbol)->min_tick,
                           quote_steps_[line.symbol]);
    }
    // Each step's quotes go out before its books and prints: a print is made against
    // the quote of its moment.
    std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
      return std::get<2>(a).kind < std::get<2>(b).kind;
    });
    std::vector<SimOrder> filled;
    for (const auto& [symbol, q] : moved) run_stops_locked(symbol, q, filled);
    lk.unlock();
    for (const auto& o : filled) send_to_owner(o);
    send_touched();
    for (auto& [c, req, line, tick, n] : targets) {
      const Quote& q = moved[line.symbol];
      switch (line.kind) {
        case SimLine::Quotes:
          send_quote(*c, req, line.delayed, q);
          break;
        case SimLine::Depth:
          send_book(*c, req, q, tick, /*insert=*/false);
          break;
        case SimLine::Trades:
          send_print(*c, req, q, n);
          break;
      }
    }
    lk.lock();
  }
}

bool TwsSim::Impl::set_price(const std::string& symbol, double last) {
  const SimSymbol* s = find_symbol(symbol);
  if (!s || !(last > 0) || !std::isfinite(last)) return false;
  Quote q;
  std::vector<std::pair<ConnPtr, std::pair<int32_t, QuoteLine>>> targets;
  std::vector<SimOrder> filled;
  {
    std::lock_guard lk(mu_);
    prices_[symbol] = last;
    // The walk's offset at this step is zero, so the quote shows `last` now.
    int64_t& steps = quote_steps_[symbol];
    steps += ((10 - steps % 20) + 20) % 20;
    q = quote_of(symbol);
    for (auto& [key, line] : quote_lines_)
      if (auto c = key.first.lock();
          c && line.primed && line.symbol == symbol && line.kind == SimLine::Quotes)
        targets.push_back({c, {key.second, line}});
    run_stops_locked(symbol, q, filled);
  }
  for (auto& [c, line] : targets) send_quote(*c, line.first, line.second.delayed, q);
  for (const auto& o : filled) send_to_owner(o);
  send_touched();
  return true;
}

// --- TWS's link and farms -------------------------------------------------------------------

void TwsSim::Impl::set_connectivity(Connectivity state) {
  link_lost_ = state == Connectivity::Lost;
  if (state == Connectivity::RestoredDataLost) {
    std::lock_guard lk(mu_);
    for (const auto& [key, line] : quote_lines_)
      if (auto c = key.first.lock()) log_line(*c, "loses", line.kind, key.second, line.symbol);
    quote_lines_.clear();
    pnl_subs_.clear();
  }
  const int32_t code = state == Connectivity::Lost               ? 1100
                       : state == Connectivity::RestoredDataLost ? 1101
                                                                 : 1102;
  const char* text =
      state == Connectivity::Lost ? "Connectivity between IB and Trader Workstation has been lost."
      : state == Connectivity::RestoredDataLost
          ? "Connectivity between IB and Trader Workstation has been restored - data lost."
          : "Connectivity between IB and Trader Workstation has been restored - data "
            "maintained. All data farms are connected: usfarm; ushmds; secdefnj.";
  for (auto& c : live_conns()) c->send(error_msg(-1, code, text));
}

void TwsSim::Impl::set_farm(Farm farm, const std::string& name, bool ok) {
  const bool md = farm == Farm::MarketData;
  const int32_t code = md ? (ok ? 2104 : 2103) : (ok ? 2106 : 2105);
  const std::string text = fmt::format("{} data farm connection is {}:{}", md ? "Market" : "HMDS",
                                       ok ? "OK" : "broken", name);
  if (md) {
    std::lock_guard lk(mu_);
    if (ok)
      md_farms_broken_.erase(name);
    else
      md_farms_broken_.insert(name);
  }
  for (auto& c : live_conns()) c->send(error_msg(-1, code, text));
}

}  // namespace quillon::sim
