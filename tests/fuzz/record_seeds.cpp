// Records seed inputs for the fuzz targets from what the simulated DXtrade server really
// sends: every WebSocket frame of a scripted session (opening messages, quotes, depth,
// prints, orders that work, fill and are refused, account switch, short locates in both
// of the server's styles), each message on its own, the login page, the set-cookie
// values and the error bodies of refused requests.
//
//   fuzz_record_seeds <corpus dir>   writes <corpus dir>/<target>/<hash of content>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "seed_writer.h"
#include "sim.h"
#include "sim_client.h"

using namespace std::chrono_literals;
using quillon::Json;
using quillon::sim::DxSimOptions;
using quillon::sim::DxtradeSim;
using quillon::simtest::Browser;
using quillon::simtest::Socket;

namespace {

namespace fs = std::filesystem;

// One writer per target, each into its own folder of the corpus.
class Seeds {
 public:
  explicit Seeds(fs::path root) : root_(std::move(root)) {}
  // The first add for a target creates its writer on the folder root/target; later adds reuse it,
  // and that writer drops bytes it has already written.
  void add(const std::string& target, const std::string& bytes) {
    writers_.try_emplace(target, root_ / target).first->second.add(bytes);
  }
  // Sums the distinct seeds of each target, so the same bytes recorded for two targets count
  // twice.
  size_t count() const {
    size_t n = 0;
    for (const auto& [target, writer] : writers_) n += writer.count();
    return n;
  }

 private:
  fs::path root_;
  std::map<std::string, quillon::fuzz::SeedWriter> writers_;
};

// Builds a single-leg order body for account 1001: a SELL carries a negative quantity (SELL 150
// gives -150), limitPrice appears only for LIMIT, and the requestId ends in the whole quantity (50
// gives "gwt-uid-931-50").
Json order(const std::string& symbol, const std::string& side, double qty, const std::string& type,
           double limit = 0) {
  Json leg = Json{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}};
  Json b = Json{{"accountId", "1001"}, {"legs", Json::array({leg})}};
  if (type == "LIMIT") b["limitPrice"] = limit;
  b["orderSide"] = side;
  b["orderType"] = type;
  b["quantity"] = side == "SELL" ? -qty : qty;
  b["requestId"] = "gwt-uid-931-" + std::to_string(static_cast<int>(qty));
  b["timeInForce"] = "DAY";
  return b;
}

// Runs one scripted session against a fresh simulator and records what it sends under three
// targets: the login page, cookies and refused bodies for dxtrade_auth; whole frames for
// dxtrade_stream; and their JSON pieces for dxtrade_envelope.
void record_session(Seeds& seeds, const std::string& locate_style, int batch) {
  DxSimOptions o;
  o.quote_interval_ms = 0;
  o.batch_messages = batch;
  o.locate_style = locate_style;
  // The sleeps below are sized against these two values: the 80 ms wait after the first issue
  // passes the 20 ms quote delay, and the later 300 ms passes the 150 ms lifetime.
  o.locate_quote_delay_ms = 20;
  o.locate_ttl_ms = 150;
  DxtradeSim sim(o);
  sim.start();

  Browser browser(sim.base_url());
  seeds.add("dxtrade_auth", browser.request("GET", "/").body);
  // A refused login throws, and main turns that into exit status 1.
  if (!browser.login("demo", "demo")) throw std::runtime_error("login refused");
  std::string cookies;
  // One cookie per line, the way the dxtrade_auth target splits its input into set-cookie values.
  for (const auto& [name, value] : browser.cookies)
    cookies += name + "=" + value + "; Path=/; HttpOnly\n";
  seeds.add("dxtrade_auth", cookies);
  seeds.add("dxtrade_auth", browser.cookie_header());

  Socket socket(sim.base_url(), browser.cookie_header());
  socket.frames(9, 5s);
  // Every request carries the page's CSRF token; a reply of status 400 or above is kept as an
  // error-body seed, and the 30 ms pause gives the server time to push the resulting stream
  // messages.
  auto api = [&](const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto reply = browser.request(
        method, path, body.is_null() ? "" : body.dump(),
        {{"Content-Type", "application/json; charset=UTF-8"}, {"X-CSRF-Token", browser.csrf()}});
    if (reply.status >= 400) seeds.add("dxtrade_auth", reply.body);
    std::this_thread::sleep_for(30ms);
    return reply;
  };
  auto subscribe = [](const Json& add) {
    return Json{{"symbolsToAdd", add}, {"symbolsToRemove", Json::array()}};
  };

  api("PUT", "/api/marketdata", subscribe(Json::array({"AAPL", "SPY", "GME"})));
  api("PUT", "/api/marketdepth",
      subscribe(Json::array({Json{{"symbol", "AAPL"}, {"modelFilter", "ORDER"}},
                             Json{{"symbol", "SPY"}, {"modelFilter", "MARKET_MAKER"}}})));
  api("PUT", "/api/timeandsale", subscribe(Json::array({"AAPL"})));
  api("PUT", "/api/instruments/subscribeInstrumentSymbols",
      Json{{"instruments", Json::array({"TSLA"})}});
  sim.step_market(6);

  sim.set_price("AAPL", 190.00, 190.02);
  api("POST", "/api/orders/single", order("AAPL", "BUY", 50, "LIMIT", 189.50));
  sim.set_price("AAPL", 189.40, 189.45);
  api("POST", "/api/orders/single", order("AAPL", "SELL", 150, "MARKET"));
  api("POST", "/api/orders/single", order("GME", "SELL", 10, "MARKET"));     // refused: no locate
  api("POST", "/api/orders/single", order("MSFT", "BUY", 5, "LIMIT", 1.0));  // stays working
  api("DELETE", "/api/orders/cancel?accountId=1001&orderChainId=100001");
  api("POST", "/api/positions/close", Json{{"accountId", "1001"}, {"symbol", "NOPE"}});
  api("POST", "/api/shortlocate/issue?accountId=1001&symbol=GME&quantity=200");
  std::this_thread::sleep_for(80ms);
  api("POST", "/api/shortlocate/issue?accountId=1001&symbol=GME&quantity=0");
  api("POST", "/api/shortlocate/decline?accountId=1001&locateId=1");
  std::this_thread::sleep_for(300ms);  // quotes offered, then expired
  api("POST", "/api/accounts/switch?accountId=2001");
  sim.step_market(4);
  std::this_thread::sleep_for(200ms);

  // Each frame is a stream seed as received; of its sized pieces, only those opening with '{' or
  // '[' are kept as envelope seeds.
  for (const std::string& frame : socket.frames(0, 0ms)) {
    seeds.add("dxtrade_stream", frame);
    for (const std::string& piece : quillon::simtest::split_sized(frame))
      if (!piece.empty() && (piece[0] == '{' || piece[0] == '['))
        seeds.add("dxtrade_envelope", piece);
  }
  sim.stop();
}

}  // namespace

// Exits 2 on a wrong argument count and 1 if either session fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_record_seeds <corpus dir>\n");
    return 2;
  }
  Seeds seeds(argv[1]);
  try {
    // Both locate styles are recorded, one with one message per batch and one with three, into the
    // same Seeds, so bytes seen in both sessions are written once per target.
    record_session(seeds, "order", 1);
    record_session(seeds, "update", 3);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_record_seeds: %s\n", e.what());
    return 1;
  }
  std::printf("%zu seeds written\n", seeds.count());
  return 0;
}
