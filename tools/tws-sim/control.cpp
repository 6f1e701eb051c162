/*
 * Carries out one control command: `control_line` reads the first word of the line, looks it up in
 * a fixed table and hands the same stream to that command's handler. The handler reads its own
 * arguments from the stream, checks them, makes one call on `TwsSim` and answers "OK", "OK
 * <payload>" or "ERR <why>". Words left after a command's arguments are ignored. The JSON helpers
 * at the top build the payload for `orders`.
 */
#include "tools/tws-sim/control.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "core/numbers.h"

namespace quillon::sim {

namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  std::ostringstream o;
  // Seventeen significant digits are enough for the printed number to read back as the same
  // double, so 0.1 comes out as 0.10000000000000001.
  o.precision(17);
  o << v;
  return o.str();
}

std::string orders_json(const TwsSim& sim) {
  std::string out = "[";
  // `out` is longer than the opening "[" only once an object has been written, so commas go only
  // between objects. Each optional price with no value is written as JSON null.
  for (const auto& o : sim.orders()) {
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + std::to_string(o.id) + ",\"client_id\":" + std::to_string(o.client_id) +
           ",\"account\":" + json_text(o.account) + ",\"symbol\":" + json_text(o.symbol) +
           ",\"action\":" + json_text(o.action) + ",\"quantity\":" + json_number(o.quantity) +
           ",\"order_type\":" + json_text(o.order_type) +
           ",\"limit_price\":" + (o.limit_price ? json_number(*o.limit_price) : "null") +
           ",\"aux_price\":" + (o.aux_price ? json_number(*o.aux_price) : "null") +
           ",\"filled\":" + json_number(o.filled) +
           ",\"parent_id\":" + std::to_string(o.parent_id) +
           ",\"oca_group\":" + json_text(o.oca_group) +
           ",\"oca_type\":" + std::to_string(o.oca_type) + ",\"trail_stop_price\":" +
           (o.trail_stop_price ? json_number(*o.trail_stop_price) : "null") +
           ",\"trailing_percent\":" +
           (o.trailing_percent ? json_number(*o.trailing_percent) : "null") +
           ",\"limit_price_offset\":" +
           (o.limit_price_offset ? json_number(*o.limit_price_offset) : "null") +
           ",\"status\":" + json_text(o.status) + "}";
  }
  return out + "]";
}

// A whole number of 32 bits as given on a control line.
std::optional<int32_t> whole_number(const std::string& word) {
  auto v = quillon::parse_int(word);
  // Values that parse but do not fit in 32 bits are refused rather than truncated, so "3000000000"
  // gives nullopt.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A P&L figure as given on a control line: a number, or "-" for TWS's "no value".
bool pnl_figure(std::istringstream& line, std::optional<double>& out) {
  std::string word;
  // A figure is required, so a line that ends early fails.
  if (!(line >> word)) return false;
  if (word == "-") {
    out.reset();
    return true;
  }
  char* end = nullptr;
  double v = std::strtod(word.c_str(), &end);
  // `strtod` must consume the whole word: "12abc" stops early and a word with no digits leaves
  // `end` at the start, so both are refused.
  if (end == word.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// One handler a command; each reads the rest of its line.
using Line = std::istringstream;

std::string price(TwsSim& sim, Line& line) {
  std::string symbol;
  double last = 0;
  // Extracting a non-numeric LAST fails the stream and gives the usage error. `set_price` decides
  // whether the symbol and value are acceptable.
  if (!(line >> symbol >> last)) return "ERR usage: price SYMBOL LAST";
  if (!sim.set_price(symbol, last)) return "ERR unknown symbol or bad price";
  return "OK";
}

std::string silent(TwsSim& sim, Line& line) {
  std::string word;
  if (!(line >> word) || (word != "on" && word != "off")) return "ERR usage: silent on|off";
  sim.set_silent(word == "on");
  return "OK";
}

std::string pnl(TwsSim& sim, Line& line) {
  std::string account;
  std::optional<double> daily, unrealized, realized;
  // The checks stop at the first missing or bad part, and all three figures are required.
  if (!(line >> account) || !pnl_figure(line, daily) || !pnl_figure(line, unrealized) ||
      !pnl_figure(line, realized))
    return "ERR usage: pnl ACCOUNT DAILY UNREALIZED REALIZED (a figure may be -)";
  sim.push_pnl(account, daily, unrealized, realized);
  return "OK";
}

std::string orders(TwsSim& sim, Line& /*line*/) {
  return "OK " + orders_json(sim);
}

std::string clients(TwsSim& sim, Line& /*line*/) {
  std::string out = "OK [";
  // "OK [" is four characters, so a length above 4 means an id is already written and a comma is
  // due.
  for (int32_t id : sim.client_ids()) out += (out.size() > 4 ? "," : "") + std::to_string(id);
  return out + "]";
}

std::string drop(TwsSim& sim, Line& line) {
  std::string word;
  // A missing argument drops every client. An argument that is not a whole number is an error, not
  // a drop of all.
  if (!(line >> word)) {
    sim.drop_clients();
    return "OK";
  }
  auto id = whole_number(word);
  if (!id) return "ERR usage: drop [CLIENT_ID]";
  sim.drop_client(*id);
  return "OK";
}

std::string hold_ids(TwsSim& sim, Line& line) {
  std::string word;
  auto ms = line >> word ? whole_number(word) : std::nullopt;
  // Both a missing word and a non-numeric one give nullopt here. A negative hold is refused, while
  // 0 is accepted.
  if (!ms || *ms < 0) return "ERR usage: hold-ids MILLISECONDS";
  sim.set_client_id_hold(std::chrono::milliseconds(*ms));
  return "OK";
}

std::string refuse_id(TwsSim& sim, Line& line) {
  std::string word, sw;
  auto id = line >> word ? whole_number(word) : std::nullopt;
  if (!id || !(line >> sw) || (sw != "on" && sw != "off"))
    return "ERR usage: refuse-id CLIENT_ID on|off";
  // "on" adds the id to the refused ones and "off" removes it.
  if (sw == "on")
    sim.reject_client_id(*id);
  else
    sim.accept_client_id(*id);
  return "OK";
}

std::string next_id(TwsSim& sim, Line& line) {
  std::string word;
  auto id = line >> word ? whole_number(word) : std::nullopt;
  // Zero is accepted as the next id; only negative values are refused.
  if (!id || *id < 0) return "ERR usage: next-id N";
  sim.set_next_valid_id(*id);
  return "OK";
}

std::string positions_unanswered(TwsSim& sim, Line& line) {
  std::string word;
  if (!(line >> word) || (word != "on" && word != "off"))
    return "ERR usage: positions-unanswered on|off";
  sim.set_positions_unanswered(word == "on");
  return "OK";
}

std::string connectivity(TwsSim& sim, Line& line) {
  static const std::map<std::string, TwsSim::Connectivity, std::less<>> kStates = {
      {"lost", TwsSim::Connectivity::Lost},
      {"restored-lost", TwsSim::Connectivity::RestoredDataLost},
      {"restored-kept", TwsSim::Connectivity::RestoredDataKept},
  };
  std::string word;
  // If the line has no word, `word` stays empty, the lookup fails and the usage text is returned.
  line >> word;
  auto state = kStates.find(word);
  if (state == kStates.end()) return "ERR usage: connectivity lost|restored-lost|restored-kept";
  sim.set_connectivity(state->second);
  return "OK";
}

std::string farm(TwsSim& sim, Line& line) {
  std::string state, kind, name;
  // All three words are required. NAME may be any word and is passed on as given.
  if (!(line >> state >> kind >> name) || (state != "broken" && state != "ok") ||
      (kind != "md" && kind != "hist"))
    return "ERR usage: farm broken|ok md|hist NAME";
  sim.set_farm(kind == "md" ? TwsSim::Farm::MarketData : TwsSim::Farm::Historical, name,
               state == "ok");
  return "OK";
}

std::string restart(TwsSim& sim, Line& line) {
  std::string word;
  auto ms = line >> word ? whole_number(word) : std::nullopt;
  if (!ms || *ms < 0) return "ERR usage: restart MILLISECONDS";
  sim.restart(std::chrono::milliseconds(*ms));
  return "OK";
}

std::string pacing(TwsSim& sim, Line& line) {
  std::string word, rate;
  if (!(line >> word) || (word != "on" && word != "off"))
    return "ERR usage: pacing on|off [PER_SECOND]";
  // The rate defaults to 50 a second. A given rate that is not a number, or is below 1, is refused
  // even for "off".
  std::optional<int32_t> per_second = 50;
  if (line >> rate) per_second = whole_number(rate);
  if (!per_second || *per_second < 1) return "ERR usage: pacing on|off [PER_SECOND]";
  sim.set_pacing(word == "on", *per_second);
  return "OK";
}

std::string max_tickers(TwsSim& sim, Line& line) {
  std::string word;
  auto n = line >> word ? whole_number(word) : std::nullopt;
  // Zero is accepted here; only negative counts are refused.
  if (!n || *n < 0) return "ERR usage: max-tickers N";
  sim.set_max_tickers(*n);
  return "OK";
}

std::string fill(TwsSim& sim, Line& line) {
  std::string word;
  double quantity = 0, at = 0;
  auto id = line >> word ? whole_number(word) : std::nullopt;
  // QTY and PRICE are read as doubles, and `sim.fill` judges the order id, the size and the price.
  if (!id || !(line >> quantity >> at)) return "ERR usage: fill ID QTY PRICE";
  if (!sim.fill(*id, quantity, at)) return "ERR no such working order, or a bad size or price";
  return "OK";
}

std::string drop_on_held(TwsSim& sim, Line& line) {
  std::string word;
  if (!(line >> word) || (word != "on" && word != "off")) return "ERR usage: drop-on-held on|off";
  sim.set_drop_on_held_order(word == "on");
  return "OK";
}

std::string order_notice(TwsSim& sim, Line& line) {
  std::string id_word, code_word, notice;
  auto id = line >> id_word ? whole_number(id_word) : std::nullopt;
  auto code = line >> code_word ? whole_number(code_word) : std::nullopt;
  // The rest of the line after leading blanks, inner spaces included, becomes the notice. If
  // reading the id or code word already failed the stream, `getline` leaves `notice` empty and the
  // usage error follows.
  std::getline(line >> std::ws, notice);
  if (!id || !code || notice.empty()) return "ERR usage: order-notice ID CODE TEXT";
  sim.send_order_notice(*id, *code, notice);
  return "OK";
}

}  // namespace

std::string control_line(TwsSim& sim, const std::string& text) {
  using Command = std::string (*)(TwsSim&, Line&);
  // `std::less<>` allows lookups without building a key string. A name missing from this table is
  // answered as an unknown command.
  static const std::map<std::string, Command, std::less<>> kCommands = {
      {"price", price},
      {"silent", silent},
      {"pnl", pnl},
      {"orders", orders},
      {"clients", clients},
      {"drop", drop},
      {"hold-ids", hold_ids},
      {"refuse-id", refuse_id},
      {"next-id", next_id},
      {"positions-unanswered", positions_unanswered},
      {"connectivity", connectivity},
      {"farm", farm},
      {"restart", restart},
      {"pacing", pacing},
      {"max-tickers", max_tickers},
      {"order-notice", order_notice},
      {"fill", fill},
      {"drop-on-held", drop_on_held},
  };
  Line line(text);
  std::string cmd;
  // A blank line leaves `cmd` empty, so the answer is "ERR unknown command " with nothing after
  // it.
  line >> cmd;
  auto command = kCommands.find(cmd);
  if (command == kCommands.end()) return "ERR unknown command " + cmd;
  return command->second(sim, line);
}

}  // namespace quillon::sim
