#include "tools/tws-sim/control.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
  o.precision(17);
  o << v;
  return o.str();
}

std::string orders_json(const TwsSim& sim) {
  std::string out = "[";
  for (const auto& o : sim.orders()) {
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + std::to_string(o.id) + ",\"client_id\":" + std::to_string(o.client_id) +
           ",\"account\":" + json_text(o.account) + ",\"symbol\":" + json_text(o.symbol) +
           ",\"action\":" + json_text(o.action) + ",\"quantity\":" + json_number(o.quantity) +
           ",\"order_type\":" + json_text(o.order_type) +
           ",\"limit_price\":" + (o.limit_price ? json_number(*o.limit_price) : "null") +
           ",\"status\":" + json_text(o.status) + "}";
  }
  return out + "]";
}

// A whole number of 32 bits as given on a control line.
std::optional<int32_t> whole_number(const std::string& word) {
  auto v = quillon::parse_int(word);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A P&L figure as given on a control line: a number, or "-" for TWS's "no value".
bool pnl_figure(std::istringstream& line, std::optional<double>& out) {
  std::string word;
  if (!(line >> word)) return false;
  if (word == "-") {
    out.reset();
    return true;
  }
  char* end = nullptr;
  double v = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

std::string control_line(TwsSim& sim, const std::string& text) {
  std::istringstream line(text);
  std::string cmd;
  line >> cmd;
  if (cmd == "price") {
    std::string symbol;
    double last = 0;
    if (!(line >> symbol >> last)) return "ERR usage: price SYMBOL LAST";
    if (!sim.set_price(symbol, last)) return "ERR unknown symbol or bad price";
    return "OK";
  }
  if (cmd == "silent") {
    std::string word;
    if (!(line >> word) || (word != "on" && word != "off")) return "ERR usage: silent on|off";
    sim.set_silent(word == "on");
    return "OK";
  }
  if (cmd == "pnl") {
    std::string account;
    std::optional<double> daily, unrealized, realized;
    if (!(line >> account) || !pnl_figure(line, daily) || !pnl_figure(line, unrealized) ||
        !pnl_figure(line, realized))
      return "ERR usage: pnl ACCOUNT DAILY UNREALIZED REALIZED (a figure may be -)";
    sim.push_pnl(account, daily, unrealized, realized);
    return "OK";
  }
  if (cmd == "orders") return "OK " + orders_json(sim);
  if (cmd == "clients") {
    std::string out = "OK [";
    for (int32_t id : sim.client_ids()) out += (out.size() > 4 ? "," : "") + std::to_string(id);
    return out + "]";
  }
  if (cmd == "drop") {
    std::string word;
    if (!(line >> word)) {
      sim.drop_clients();
      return "OK";
    }
    auto id = whole_number(word);
    if (!id) return "ERR usage: drop [CLIENT_ID]";
    sim.drop_client(*id);
    return "OK";
  }
  if (cmd == "hold-ids") {
    std::string word;
    auto ms = line >> word ? whole_number(word) : std::nullopt;
    if (!ms || *ms < 0) return "ERR usage: hold-ids MILLISECONDS";
    sim.set_client_id_hold(std::chrono::milliseconds(*ms));
    return "OK";
  }
  if (cmd == "refuse-id") {
    std::string word, sw;
    auto id = line >> word ? whole_number(word) : std::nullopt;
    if (!id || !(line >> sw) || (sw != "on" && sw != "off"))
      return "ERR usage: refuse-id CLIENT_ID on|off";
    if (sw == "on")
      sim.reject_client_id(*id);
    else
      sim.accept_client_id(*id);
    return "OK";
  }
  if (cmd == "next-id") {
    std::string word;
    auto id = line >> word ? whole_number(word) : std::nullopt;
    if (!id || *id < 0) return "ERR usage: next-id N";
    sim.set_next_valid_id(*id);
    return "OK";
  }
  if (cmd == "positions-unanswered") {
    std::string word;
    if (!(line >> word) || (word != "on" && word != "off"))
      return "ERR usage: positions-unanswered on|off";
    sim.set_positions_unanswered(word == "on");
    return "OK";
  }
  if (cmd == "connectivity") {
    std::string word;
    line >> word;
    if (word == "lost")
      sim.set_connectivity(TwsSim::Connectivity::Lost);
    else if (word == "restored-lost")
      sim.set_connectivity(TwsSim::Connectivity::RestoredDataLost);
    else if (word == "restored-kept")
      sim.set_connectivity(TwsSim::Connectivity::RestoredDataKept);
    else
      return "ERR usage: connectivity lost|restored-lost|restored-kept";
    return "OK";
  }
  if (cmd == "farm") {
    std::string state, kind, name;
    if (!(line >> state >> kind >> name) || (state != "broken" && state != "ok") ||
        (kind != "md" && kind != "hist"))
      return "ERR usage: farm broken|ok md|hist NAME";
    sim.set_farm(kind == "md" ? TwsSim::Farm::MarketData : TwsSim::Farm::Historical, name,
                 state == "ok");
    return "OK";
  }
  if (cmd == "restart") {
    std::string word;
    auto ms = line >> word ? whole_number(word) : std::nullopt;
    if (!ms || *ms < 0) return "ERR usage: restart MILLISECONDS";
    sim.restart(std::chrono::milliseconds(*ms));
    return "OK";
  }
  if (cmd == "pacing") {
    std::string word, rate;
    if (!(line >> word) || (word != "on" && word != "off"))
      return "ERR usage: pacing on|off [PER_SECOND]";
    std::optional<int32_t> per_second = 50;
    if (line >> rate) per_second = whole_number(rate);
    if (!per_second || *per_second < 1) return "ERR usage: pacing on|off [PER_SECOND]";
    sim.set_pacing(word == "on", *per_second);
    return "OK";
  }
  if (cmd == "max-tickers") {
    std::string word;
    auto n = line >> word ? whole_number(word) : std::nullopt;
    if (!n || *n < 0) return "ERR usage: max-tickers N";
    sim.set_max_tickers(*n);
    return "OK";
  }
  if (cmd == "order-notice") {
    std::string id_word, code_word, notice;
    auto id = line >> id_word ? whole_number(id_word) : std::nullopt;
    auto code = line >> code_word ? whole_number(code_word) : std::nullopt;
    std::getline(line >> std::ws, notice);
    if (!id || !code || notice.empty()) return "ERR usage: order-notice ID CODE TEXT";
    sim.send_order_notice(*id, *code, notice);
    return "OK";
  }
  return "ERR unknown command " + cmd;
}

}  // namespace quillon::sim
