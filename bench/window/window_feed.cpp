// window_feed: dxtrade-sim on loopback plus a paced feed for the window benchmark. It
// prints "PORT n" like the simulator, then reads one JSON command per line on standard
// input and answers each with one JSON line when it is done:
//   {"cmd":"quotes","symbols":[...],"rate":2000,"seconds":30,"log":"/path"}
//     QUOTE messages at `rate` a second, round robin over `symbols`; the k-th quote of
//     a symbol carries markPrice base+k/100 (bid a cent under, ask a cent over), so a
//     figure on screen names the quote it came from. Each line of `log` is
//     "Q <symbol> <k> <epoch ms when written>".
//   {"cmd":"depth","symbol":"AAPL","rate":200,"prints":100,"seconds":30,"log":"/path",
//    "quotes":{...optional quotes command run alongside}}
//     LADDER books whose best bid is base+k/100 (logged "D <symbol> <k> <ms>") and
//     TIME_AND_SALE prints, each paced on its own.
// Everything the simulator's /__sim/ controls offer stays available on the port.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillon::Json;
using quillon::sim::DxtradeSim;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double cents(int64_t c) {
  return static_cast<double>(c) / 100.0;
}

// The base price of a symbol's figures, in cents: spread over 20.00 .. 419.99 so
// neighbouring symbols differ.
int64_t base_cents(size_t index) {
  return 2000 + static_cast<int64_t>((index * 7919) % 40000);
}

// Calls `tick(n)` with how many items are due so far at `rate` a second, about every
// millisecond, for `seconds`.
template <typename Tick>
void paced(double rate, double seconds, Tick tick) {
  auto start = Clock::now();
  int64_t sent = 0;
  for (;;) {
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t >= seconds) break;
    int64_t due = static_cast<int64_t>(std::floor(t * rate)) + 1;
    if (due > sent) {
      tick(due - sent);
      sent = due;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

struct QuoteFeed {
  std::vector<std::string> symbols;
  std::vector<int64_t> counters;
  size_t next = 0;

  explicit QuoteFeed(std::vector<std::string> s)
      : symbols(std::move(s)), counters(symbols.size(), 0) {}

  void send(DxtradeSim& sim, int64_t n, std::FILE* log) {
    Json body = Json::array();
    std::vector<std::pair<size_t, int64_t>> sent;
    for (int64_t i = 0; i < n; ++i) {
      size_t idx = next++ % symbols.size();
      int64_t k = ++counters[idx];
      int64_t mark = base_cents(idx) + k;
      body.push_back(Json{{"symbol", symbols[idx]},
                          {"bid", cents(mark - 1)},
                          {"ask", cents(mark + 1)},
                          {"markPrice", cents(mark)},
                          {"date", static_cast<int64_t>(epoch_ms())}});
      sent.emplace_back(idx, k);
    }
    double t = epoch_ms();
    sim.push("QUOTE", body);
    for (auto [idx, k] : sent)
      std::fprintf(log, "Q %s %lld %.3f\n", symbols[idx].c_str(), static_cast<long long>(k), t);
  }
};

Json ladder(const std::string& symbol, int64_t best_bid_c, uint32_t& rng) {
  static const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG"};
  auto side = [&](int64_t top, int dir) {
    Json levels = Json::array();
    for (int i = 0; i < 10; ++i) {
      rng = rng * 1664525u + 1013904223u;
      int64_t size = 100 * (1 + (rng >> 16) % 20);
      levels.push_back(
          Json{{"price", cents(top + dir * i)},
               {"size", size},
               {"marketMakerTOs",
                Json::array({Json{{"exchangeCode", venues[(rng >> 8) % 5]}, {"size", size}}})}});
    }
    return levels;
  };
  return Json{{"orderBookSymbol", Json{{"symbol", symbol}, {"modelFilter", "ORDER"}}},
              {"bids", side(best_bid_c, -1)},
              {"asks", side(best_bid_c + 2, +1)}};
}

Json run_quotes(DxtradeSim& sim, const Json& cmd) {
  std::vector<std::string> symbols = cmd.at("symbols").get<std::vector<std::string>>();
  double rate = cmd.at("rate").get<double>(), seconds = cmd.at("seconds").get<double>();
  std::FILE* log = std::fopen(cmd.at("log").get<std::string>().c_str(), "w");
  if (!log || symbols.empty())
    return Json{{"ok", false}, {"error", "cannot open the log or no symbols"}};
  QuoteFeed feed(symbols);
  int64_t total = 0;
  paced(rate, seconds, [&](int64_t n) {
    feed.send(sim, n, log);
    total += n;
  });
  std::fclose(log);
  return Json{{"ok", true}, {"quotes", total}};
}

Json run_depth(DxtradeSim& sim, const Json& cmd) {
  std::string symbol = cmd.at("symbol").get<std::string>();
  double rate = cmd.at("rate").get<double>(), prints = cmd.value("prints", 0.0);
  double seconds = cmd.at("seconds").get<double>();
  std::FILE* log = std::fopen(cmd.at("log").get<std::string>().c_str(), "w");
  if (!log) return Json{{"ok", false}, {"error", "cannot open the log"}};
  // Prints on a thread of their own, so each feed keeps its own pace.
  std::thread tape([&] {
    if (prints <= 0) return;
    uint32_t rng = 7;
    paced(prints, seconds, [&](int64_t n) {
      Json list = Json::array();
      auto now = static_cast<int64_t>(epoch_ms());
      for (int64_t i = 0; i < n; ++i) {
        rng = rng * 1664525u + 1013904223u;
        list.push_back(Json{{"time", now},
                            {"exchangeCode", "NSDQ"},
                            {"price", cents(10000 + (rng >> 20) % 50)},
                            {"size", static_cast<double>(100 * (1 + (rng >> 8) % 5))},
                            {"type", (rng & 1) ? "BUY" : "SELL"}});
      }
      sim.push("TIME_AND_SALE", Json::array({Json{{"symbol", symbol}, {"list", list}}}));
    });
  });
  std::thread quotes;
  Json quotes_answer;
  if (cmd.contains("quotes")) {
    Json q = cmd["quotes"];
    q["seconds"] = seconds;
    quotes = std::thread([&, q] { quotes_answer = run_quotes(sim, q); });
  }
  uint32_t rng = 11;
  int64_t k = 0;
  paced(rate, seconds, [&](int64_t) {
    ++k;  // one book per wake: only the newest of a burst matters
    Json book = ladder(symbol, 9000 + k, rng);
    double t = epoch_ms();
    sim.push("LADDER", Json::array({book}));
    std::fprintf(log, "D %s %lld %.3f\n", symbol.c_str(), static_cast<long long>(k), t);
  });
  tape.join();
  if (quotes.joinable()) quotes.join();
  std::fclose(log);
  return Json{{"ok", true}, {"books", k}, {"quotes", quotes_answer}};
}

}  // namespace

int main(int argc, char** argv) {
  quillon::sim::DxSimOptions opts;
  opts.quote_interval_ms = 0;  // only the feed moves prices
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--batch-messages") opts.batch_messages = std::stoi(argv[i + 1]);
  }
  DxtradeSim sim(opts);
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::cerr << "window_feed: cannot start: " << e.what() << "\n";
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(sim.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    Json answer;
    try {
      Json cmd = Json::parse(line);
      std::string what = cmd.at("cmd").get<std::string>();
      if (what == "quotes")
        answer = run_quotes(sim, cmd);
      else if (what == "depth")
        answer = run_depth(sim, cmd);
      else
        answer = Json{{"ok", false}, {"error", "unknown command " + what}};
    } catch (const std::exception& e) {
      answer = Json{{"ok", false}, {"error", e.what()}};
    }
    std::printf("%s\n", answer.dump().c_str());
    std::fflush(stdout);
  }
  sim.stop();
  return 0;
}
