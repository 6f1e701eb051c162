// Market data: instrument look-up, quote, depth and time-and-sales subscriptions,
// the books that drift on their own timer and the prints that hit them.
#include <algorithm>
#include <set>

#include "market.h"
#include "market_common.h"

namespace quillon::sim {

using namespace market_detail;

// ---------------------------------------------------------------------------------------
// Books and prints

Market::BookShape& Market::shape(const std::string& symbol) {
  auto [it, fresh] = shapes_.try_emplace(symbol);
  if (fresh)
    for (int i = 0; i < kBookLevels; ++i) {
      // The first request for a symbol sizes each level 100 to 2000 shares in hundreds, drawing
      // bid then ask per level; later requests return the drifted sizes.
      it->second.bid[i] = 100 * (1 + static_cast<int64_t>(md_rng_() % 20));
      it->second.ask[i] = 100 * (1 + static_cast<int64_t>(md_rng_() % 20));
    }
  return it->second;
}

// The book starts at the quote (best bid = bid, best ask = ask) and steps a cent a
// level outwards. By ORDER each level names one or two venues; the regional composite
// gives one per level.
Json Market::ladder_book(const Symbol& s, const std::string& filter) {
  // Not const, since the book of a symbol seen for the first time creates its shape.
  const BookShape& sh = shape(s.symbol);
  auto side = [&](int64_t top_c, int dir, const int64_t* sizes) {
    Json levels = Json::array();
    int i = 0;
    for (auto [price_c, size] : book_levels(top_c, dir, sizes, kBookLevels)) {
      Json makers = Json::array();
      // The venue rotates by level, with asks offset by two so the bid and ask at one level name
      // different venues; level 0 bid uses kVenues[0], ask kVenues[2].
      const char* venue = kVenues[(i + (dir > 0 ? 2 : 0)) % 5];
      if (filter == "ORDER" && size >= 200) {
        // The first venue takes the larger half in round lots: 500 splits 300 and 200, 200 splits
        // 100 and 100.
        int64_t first = 100 * ((size / 100 + 1) / 2);
        makers.push_back(Json{{"exchangeCode", venue}, {"size", first}});
        makers.push_back(Json{{"exchangeCode", kVenues[(i + 3) % 5]}, {"size", size - first}});
      } else {
        makers.push_back(Json{{"exchangeCode", venue}, {"size", size}});
      }
      levels.push_back(
          Json{{"price", from_cents(price_c)}, {"size", size}, {"marketMakerTOs", makers}});
      ++i;
    }
    return levels;
  };
  return Json{{"orderBookSymbol", Json{{"symbol", s.symbol}, {"modelFilter", filter}}},
              {"bids", side(s.bid_c, -1, sh.bid)},
              {"asks", side(s.ask_c, +1, sh.ask)}};
}

// `count` prints ending now, oldest first, each at the bid, the ask or (on a spread
// wider than a cent) between them. A burst sweeps one side, a millisecond or so apart;
// the odd print is a block trade.
Json Market::tas_group(const Symbol& s, int count, bool burst, int64_t now) {
  Json list = Json::array();
  // Drawn for every group, burst or not, so the generator advances the same way either way.
  bool sweep_ask = md_rng_() % 2;
  for (int i = 0; i < count; ++i) {
    uint32_t r = md_rng_();
    int where =
        burst ? (sweep_ask ? 2 : 0) : static_cast<int>(r % 5);  // 0,1 bid; 2,3 ask; 4 between
    int64_t price_c = where <= 1   ? s.bid_c
                      : where <= 3 ? s.ask_c
                                   : s.bid_c + (s.ask_c - s.bid_c) / 2;
    // Halving a one-cent spread lands on the bid (100 and 101 give 100), so the in-between print
    // goes to the ask instead.
    if (where == 4 && s.ask_c - s.bid_c < 2) price_c = s.ask_c;
    // One print in ten is an odd lot of 1 to 99; of the rest, those with the same bits divisible
    // by 29 are blocks of 2000 to 6500; otherwise 100 to 500.
    int64_t size = (r >> 8) % 10 == 0 ? 1 + static_cast<int64_t>((r >> 12) % 99)  // odd lot
                   : (r >> 8) % 29 == 0
                       ? 2000 + 500 * static_cast<int64_t>((r >> 12) % 10)  // block
                       : 100 * (1 + static_cast<int64_t>((r >> 12) % 5));
    // The last print is at now and earlier ones are 7 ms apart (1 ms in a burst): three regular
    // prints fall at now-14, now-7 and now.
    Json p = Json{{"time", now - int64_t{count - 1 - i} * (burst ? 1 : 7)},
                  {"exchangeCode", kVenues[(r >> 20) % 5]},
                  {"price", from_cents(price_c)},
                  {"size", static_cast<double>(size)}};
    // At or above the ask counts as a buy, at or below the bid as a sell; an in-between print gets
    // no type.
    if (price_c >= s.ask_c)
      p["type"] = "BUY";
    else if (price_c <= s.bid_c)
      p["type"] = "SELL";
    list.push_back(std::move(p));
  }
  return Json{{"symbol", s.symbol}, {"list", list}};
}

// ---------------------------------------------------------------------------------------
// Lookup and market data

HttpOut Market::suggest(const HttpIn& req) {
  // Text is uppercased and matched as a symbol prefix or anywhere in the uppercased description;
  // empty text returns no suggestions, and repeated instrumentTypes parameters restrict by type.
  std::string text = upper(param(req, "text").value_or(""));
  std::set<std::string> types;
  for (auto& [k, v] : parse_query(req.query))
    if (k == "instrumentTypes") types.insert(v);
  Json list = Json::array();
  if (!text.empty())
    for (const auto& s : symbols_) {
      if (!types.empty() && !types.count(s.type)) continue;
      if (s.symbol.rfind(text, 0) != 0 && upper(s.description).find(text) == std::string::npos)
        continue;
      list.push_back(Json{{"id", s.id},
                          {"name", s.symbol},
                          {"description", s.description},
                          {"type", s.type},
                          {"exchange", s.exchange},
                          {"tickSize", 0.01}});
    }
  return json_out(200, Json{{"root", Json{{"suggests", list}}}});
}

HttpOut Market::instrument_info(const HttpIn& req) {
  std::string sym = param(req, "symbol").value_or("");
  Symbol* s = find_symbol(sym);
  if (!s) return error_out(404, "INSTRUMENT_NOT_FOUND", "Instrument " + sym + " not found");
  return json_out(200, instrument_json(*s));
}

HttpOut Market::subscribe_instruments(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  Json list = Json::array();
  // Unknown symbols are skipped and nothing is recorded: the instruments go out once, with no
  // message when none is known.
  for (const auto& sym : string_list(*j, "instruments"))
    if (Symbol* x = find_symbol(sym)) list.push_back(instrument_json(*x));
  if (!list.empty()) to_session(s, "INSTRUMENTS", nullptr, list, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_quotes(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  // Removals run before additions, so a symbol in both lists ends up subscribed; unknown symbols
  // are never added.
  for (const auto& sym : string_list(*j, "symbolsToRemove")) s.quotes.erase(sym);
  Json quotes = Json::array();
  for (const auto& sym : string_list(*j, "symbolsToAdd"))
    if (Symbol* x = find_symbol(sym)) {
      s.quotes.insert(sym);
      quotes.push_back(quote_json(*x));
    }
  if (!quotes.empty()) to_session(s, "QUOTE", nullptr, quotes, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_depth(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  auto books = [&](const char* key) {
    std::vector<std::pair<std::string, std::string>> v;
    // Entries without a string symbol and a string modelFilter are ignored; a subscription is the
    // (symbol, filter) pair.
    if ((*j)[key].is_array())
      for (const auto& e : (*j)[key])
        if (e.is_object() && e["symbol"].is_string() && e["modelFilter"].is_string())
          v.emplace_back(e["symbol"].get<std::string>(), e["modelFilter"].get<std::string>());
    return v;
  };
  for (const auto& b : books("symbolsToRemove")) s.depth.erase(b);
  Json body = Json::array();
  for (const auto& b : books("symbolsToAdd"))
    if (Symbol* x = find_symbol(b.first)) {
      s.depth.insert(b);
      body.push_back(ladder_book(*x, b.second));
    }
  if (!body.empty()) to_session(s, "LADDER", nullptr, body, out);
  return json_out(200, Json::object());
}

HttpOut Market::subscribe_tas(const HttpIn& req, Session& s, Outbox& out) {
  auto j = parse_body(req.body);
  if (!j || !j->is_object()) return error_out(400, "BAD_REQUEST", "Malformed subscription");
  for (const auto& sym : string_list(*j, "symbolsToRemove")) s.tas.erase(sym);
  Json body = Json::array();
  int64_t t = now_ms();
  for (const auto& sym : string_list(*j, "symbolsToAdd"))
    if (Symbol* x = find_symbol(sym)) {
      s.tas.insert(sym);
      // A new subscription gets one print as its first snapshot.
      body.push_back(tas_group(*x, 1, false, t));
    }
  if (!body.empty()) to_session(s, "TIME_AND_SALE", nullptr, body, out);
  return json_out(200, Json::object());
}

// ---------------------------------------------------------------------------------------
// Depth and print timers

int64_t Market::jittered(int interval_ms) {
  // Between half and one and a half times the interval: the market does not keep time.
  int64_t half = std::max(1, interval_ms / 2);
  // An interval of 1000 gives 500 to 1500 ms; 1 gives 1 to 3, as half never drops below one.
  return half + static_cast<int64_t>(md_rng_() % static_cast<uint32_t>(2 * half + 1));
}

// The union over authenticated sessions: depth symbols when `depth` is set, time-and-sales symbols
// otherwise.
std::set<std::string> Market::watched(bool depth) const {
  std::set<std::string> out;
  for (const auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    if (depth)
      for (const auto& b : sess.depth) out.insert(b.first);
    else
      out.insert(sess.tas.begin(), sess.tas.end());
  }
  return out;
}

void Market::depth_tick(Outbox& out) {
  std::set<std::string> changed;
  for (const auto& sym : watched(true)) {
    // A few levels gain or lose size; none empties.
    BookShape& sh = shape(sym);
    // Each watched symbol changes one to three levels per tick.
    int n = 1 + static_cast<int>(md_rng_() % 3);
    for (int k = 0; k < n; ++k) {
      uint32_t r = md_rng_();
      // Bit 0 of r picks the side, bits 1 and up the level, bits 8 and up a change of 100 to 500,
      // bit 16 growth or shrinkage; shrinking stops at 100.
      int64_t* level = (r % 2 ? sh.bid : sh.ask) + (r >> 1) % kBookLevels;
      int64_t delta = 100 * (1 + static_cast<int64_t>((r >> 8) % 5));
      *level = (r >> 16) % 2 ? *level + delta : std::max<int64_t>(100, *level - delta);
    }
    changed.insert(sym);
  }
  if (changed.empty()) return;
  // Every session with depth subscriptions receives all its books again, each under its own
  // filter.
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    Json books = Json::array();
    for (const auto& b : sess.depth)
      if (Symbol* x = find_symbol(b.first)) books.push_back(ladder_book(*x, b.second));
    if (!books.empty()) to_session(sess, "LADDER", nullptr, books, out);
  }
}

void Market::print_tick(int count, bool burst, const std::string& only, Outbox& out) {
  int64_t t = now_ms();
  // One tape per symbol: every watcher sees the same prints.
  std::map<std::string, Json> groups;
  for (const auto& sym : watched(false)) {
    // `only` narrows the tick to one symbol for print_burst; it still prints only if some session
    // watches that symbol.
    if (!only.empty() && sym != only) continue;
    if (Symbol* x = find_symbol(sym)) groups[sym] = tas_group(*x, count, burst, t);
  }
  if (groups.empty()) return;
  for (auto& [id, sess] : sessions_) {
    if (!sess.authenticated) continue;
    Json body = Json::array();
    for (const auto& sym : sess.tas)
      if (auto g = groups.find(sym); g != groups.end()) body.push_back(g->second);
    if (!body.empty()) to_session(sess, "TIME_AND_SALE", nullptr, body, out);
  }
}

void Market::set_market_data_rates(int depth_interval_ms, int print_interval_ms,
                                   int burst_interval_ms) {
  std::lock_guard lk(mu_);
  // A negative value leaves that timer unchanged; zero turns it off, as poll runs only positive
  // intervals.
  auto set = [](int v, int& field, int64_t& due) {
    if (v < 0) return;
    field = v;
    due = 0;  // the next tick comes one new interval from now
  };
  set(depth_interval_ms, opts_.depth_interval_ms, next_depth_due_);
  set(print_interval_ms, opts_.print_interval_ms, next_print_due_);
  set(burst_interval_ms, opts_.burst_interval_ms, next_burst_due_);
}

bool Market::print_burst(const std::string& symbol, int count, bool sweep, Outbox& out) {
  std::lock_guard lk(mu_);
  // Counts of 1 to 50 on a listed symbol are accepted, and true is returned even when no session
  // watches it.
  if (!find_symbol(symbol) || count < 1 || count > 50) return false;
  print_tick(count, sweep, symbol, out);
  return true;
}

bool Market::set_price(const std::string& symbol, double bid, double ask, Outbox& out) {
  std::lock_guard lk(mu_);
  Symbol* s = find_symbol(symbol);
  // Bid must be above zero and ask at least the bid; the negated comparisons also refuse NaN.
  if (!s || !(bid > 0) || !(ask >= bid)) return false;
  s->bid_c = to_cents(bid);
  s->ask_c = to_cents(ask);
  // Publishes and runs orders as a step does, but with no random walk and no step counted.
  market_data(out);
  run_orders(out);
  return true;
}

}  // namespace quillon::sim
