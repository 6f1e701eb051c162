// tws-sim: runs the simulated TWS on 127.0.0.1 until SIGTERM or SIGINT.
//
// With --control-stdin it also takes one command a line on standard input and answers
// each with "OK" or "ERR <why>" on standard output:
//   price <SYMBOL> <LAST>   moves the symbol's price (stops it crosses go off)
//   silent on|off           goes silent (sockets open, nothing sent) or speaks again
//   pnl <ACCOUNT> <DAILY> <UNREALIZED> <REALIZED>
//                           pushes a P&L update to the account's subscriptions; "-"
//                           sends a figure as TWS's "no value" marker
//   orders                  answers "OK " and every order held, as one JSON array
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "tools/tws-sim/tws_sim.h"

namespace {

using quillon::sim::TwsSim;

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

// Carries out one control line and answers "OK[ ...]" or "ERR <why>".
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
  return "ERR unknown command " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool entitled = true;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a.rfind("--port=", 0) == 0) {
      port = std::atoi(a.c_str() + 7);
    } else if (a == "--no-market-data") {
      entitled = false;  // quotes fall back to delayed data
    } else if (a == "--control-stdin") {
      control = true;
    } else {
      std::fprintf(stderr, "usage: tws-sim [--port N] [--no-market-data] [--control-stdin]\n");
      return 2;
    }
  }
  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    quillon::sim::TwsSim::Options options;
    options.port = port;
    options.market_data_entitled = entitled;
    quillon::sim::TwsSim sim(options);
    std::printf("PORT %d\n", sim.port());
    std::fflush(stdout);
    int sig_fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sig_fd < 0) {
      std::perror("signalfd");
      return 1;
    }
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {control ? STDIN_FILENO : -1, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) break;
      if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) {
        control = false;  // standard input closed: only the signals are left
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      if (pending.size() > 4096 && pending.find('\n') == std::string::npos) pending.clear();
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string text = pending.substr(0, nl);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::printf("%s\n", control_line(sim, text).c_str());
        std::fflush(stdout);
      }
    }
    close(sig_fd);
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
