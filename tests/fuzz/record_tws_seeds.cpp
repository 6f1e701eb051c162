// Records seed inputs for the TWS decoder fuzz target from what the simulated TWS really
// sends in a scripted session (handshake, accounts, positions, open orders, summary,
// P&L, symbol search, contract details, executions, quotes, depth, prints, orders
// placed, filled, refused and cancelled), plus shapes the simulator never sends: older
// server versions, level-1 depth, tick-by-tick quotes, messages this client ignores or
// does not know, and broken framing.
//
//   fuzz_record_tws_seeds <corpus dir>   writes <corpus dir>/tws_decoder/<hash of content>
//
// A seed's first byte is the target's mode: bit 0 clear and a raw byte stream, or set
// and messages separated by '\n' that the target frames itself; the bits above choose
// the size of the pieces the stream arrives in and a second server version.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ibkr/tws/encoder.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/socket.h"
#include "core/ibkr/tws/wire.h"
#include "seed_writer.h"
#include "tools/tws-sim/tws_sim.h"

using namespace std::chrono_literals;
namespace tws = quillon::ibkr::tws;
using quillon::sim::TwsSim;

namespace {

namespace fs = std::filesystem;

class Seeds {
 public:
  // A seed is its mode byte and at least one byte of input.
  explicit Seeds(fs::path dir) : writer_(std::move(dir), 2) {}
  void add(const std::string& bytes) { writer_.add(bytes); }
  // Messages as the target frames them itself.
  void messages(const std::vector<std::string>& payloads) {
    std::string s(1, mode(1));
    for (size_t i = 0; i < payloads.size(); ++i) s += (i ? "\n" : "") + payloads[i];
    add(s);
  }
  // A raw byte stream (arriving in pieces of the target's size number `piece`, 0-7).
  void raw(const std::string& bytes) { add(std::string(1, mode(0)) + bytes); }
  void raw(const std::string& bytes, int piece) {
    add(std::string(1, static_cast<char>(piece << 1)) + bytes);
  }
  size_t count() const { return writer_.count(); }

 private:
  // Cycles through the piece sizes and the second server versions, so the seeds
  // arrive in pieces of every size and are decoded at every version.
  char mode(int framing) {
    const int n = next_mode_++;
    return static_cast<char>(framing | ((n % 8) << 1) | (((n + n / 8) % 8) << 4));
  }

  quillon::fuzz::SeedWriter writer_;
  int next_mode_ = 0;
};

std::string fields(std::initializer_list<std::string> fs) {
  std::string out;
  for (const std::string& f : fs) out += f + '\0';
  return out;
}

// Every frame the simulator sends in one scripted session, as received.
std::vector<std::string> record_session() {
  TwsSim::Options options;
  options.quote_interval = 40ms;
  options.market_data_entitled = false;
  TwsSim sim(options);
  auto fd = tws::tcp_connect({"127.0.0.1", std::to_string(sim.port())}, tws::Clock::now() + 5s, {});
  if (!fd) throw std::runtime_error("cannot connect to the simulator: " + fd.error().text());
  const int sv = tws::kMaxServerVersion;
  int err = 0;
  auto send = [&](const tws::FieldWriter& w) {
    if (!tws::write_all(*fd, w.frame(), err))
      throw std::runtime_error("write to the simulator failed");
  };
  if (!tws::write_all(*fd, tws::handshake_bytes(tws::kMinServerVersion, tws::kMaxServerVersion),
                      err))
    throw std::runtime_error("handshake failed");

  tws::FrameCutter cutter;
  std::vector<std::string> frames;
  auto read_for = [&](std::chrono::milliseconds span) {
    const auto end = tws::Clock::now() + span;
    char buf[65536];
    while (tws::Clock::now() < end) {
      if (!tws::wait_readable(*fd, 10ms)) continue;
      ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("the simulator closed the connection");
      cutter.append(std::string_view(buf, static_cast<size_t>(n)));
      for (auto p = cutter.next(); p.kind == tws::FrameCutter::Kind::Frame; p = cutter.next())
        frames.emplace_back(p.payload);
    }
  };

  read_for(100ms);  // the server's version and time
  send(tws::encode_start_api(sv, 7));
  read_for(100ms);
  send(tws::encode_req_managed_accounts());
  send(tws::encode_req_current_time());
  send(tws::encode_req_positions());
  send(tws::encode_req_all_open_orders());
  send(tws::encode_req_account_summary(9001, "All",
                                       "NetLiquidation,BuyingPower,Cushion,$LEDGER:ALL"));
  send(tws::encode_req_pnl(9002, "DU1234567", ""));
  send(tws::encode_req_matching_symbols(9003, "A"));
  send(tws::encode_req_contract_details(sv, 9004, tws::stock_contract("AAPL")));
  send(tws::encode_req_contract_details(sv, 9005, tws::stock_contract("NOPE")));
  send(tws::encode_req_executions(9006, "", ""));
  read_for(200ms);
  send(tws::encode_req_mkt_data(sv, 9007, tws::stock_contract("AAPL")));  // refused: not entitled
  send(tws::encode_req_market_data_type(3));
  send(tws::encode_req_mkt_data(sv, 9008, tws::stock_contract("MSFT")));
  send(tws::encode_req_mkt_depth(sv, 9009, tws::stock_contract("AAPL"), 5));
  send(tws::encode_req_tick_by_tick(sv, 9010, tws::stock_contract("AAPL")));
  read_for(300ms);
  sim.push_pnl("DU1234567", 125.5, -40.25, std::nullopt);
  send(tws::encode_place_order(sv, 2001, tws::stock_contract("AAPL"),
                               {"BUY", 10, "LMT", 1.0, std::nullopt, "DAY", "DU1234567"}));
  send(tws::encode_place_order(sv, 2002, tws::stock_contract("MSFT"),
                               {"SELL", 5, "MKT", std::nullopt, std::nullopt, "DAY", "DU1234567"}));
  send(tws::encode_place_order(sv, 2003, tws::stock_contract("AAPL"),
                               {"SELL", 3, "STP", std::nullopt, 1.0, "GTC", "DU1234567"}));
  send(tws::encode_place_order(sv, 2004, tws::stock_contract("NOPE"),
                               {"BUY", 1, "MKT", std::nullopt, std::nullopt, "DAY", "DU1234567"}));
  read_for(200ms);
  send(tws::encode_cancel_order(sv, 2001));
  sim.set_price("AAPL", 0.5);  // crosses the stop
  sim.send_raw(
      {"4", "2", "-1", "2107", "HMDS data farm connection is inactive \\u00e9\\ud83d\\ude00", ""});
  read_for(400ms);
  send(tws::encode_req_executions(9012, "DU1234567", ""));  // the fills of the session
  read_for(200ms);
  sim.stop();
  return frames;
}

// Shapes the simulator never sends.
void hand_written(Seeds& seeds) {
  // Older servers: a version field first, fewer fields.
  seeds.messages(
      {fields({"3", "6", "17", "Submitted", "0", "100", "0", "501017", "0", "0", "3", ""})});
  seeds.messages({fields({"11",
                          "10",
                          "-1",
                          "17",
                          "265598",
                          "AAPL",
                          "STK",
                          "",
                          "0",
                          "",
                          "",
                          "ISLAND",
                          "USD",
                          "AAPL",
                          "AAPL",
                          "0001f4e8.6578.01.01",
                          "20260105 10:30:00",
                          "DU1234567",
                          "ISLAND",
                          "BOT",
                          "100",
                          "190.25",
                          "501017",
                          "3",
                          "0",
                          "100",
                          "190.25"})});
  seeds.messages({fields({"10",
                          "8",
                          "42",
                          "AAPL",
                          "STK",
                          "",
                          "0",
                          "",
                          "SMART",
                          "USD",
                          "AAPL",
                          "NMS",
                          "AAPL",
                          "265598",
                          "0.01",
                          "100",
                          "",
                          "LMT,MKT",
                          "SMART,NASDAQ",
                          "1",
                          "0",
                          "APPLE INC",
                          "NASDAQ",
                          "",
                          "Technology",
                          "Computers",
                          "Computers",
                          "US/Eastern",
                          "20260105:0930-20260105:1600",
                          "20260105:0930-20260105:1600",
                          "",
                          "",
                          "1",
                          "ISIN",
                          "US0378331005",
                          "1",
                          "",
                          "",
                          "26",
                          "",
                          "COMMON"})});
  seeds.messages({fields({"61", "1", "DU1234567", "265598", "AAPL", "STK", "", "0", "", "",
                          "NASDAQ", "USD", "AAPL", "100"}),
                  fields({"62", "1"})});
  seeds.messages({fields({"1", "2", "9008", "1", "190.25", "300"}),
                  fields({"2", "6", "9008", "0", "300"}),
                  fields({"1", "6", "9008", "2", "-1", "1.7976931348623157E308", "0"})});
  seeds.messages({fields({"12", "1", "9009", "0", "0", "1", "190.24", "200"}),
                  fields({"12", "1", "9009", "0", "2", "1", "", ""})});
  seeds.messages({fields({"99", "9010", "3", "1736170200", "190.24", "190.26", "100", "200", "0"}),
                  fields({"99", "9010", "4", "1736170200", "190.25"}),
                  fields({"99", "9010", "1", "1736170200", "190.25", "100", "2", "NSDQ", "T"})});
  seeds.messages({fields({"59", "1", "0001f4e8.6578.01.01", "1.0", "USD", "", "", ""}),
                  fields({"6", "2", "NetLiquidation", "100000", "USD", "DU1234567"}),
                  fields({"100", "1", "7", "2001"}),
                  fields({"81", "1", "9011", "2", "NMS", "SMART"})});
  seeds.messages({fields({"4", "1", "an error from a server older than error versions"}),
                  fields({"4", "2", "2001", "201", "Order rejected - reason:\\u00e9\\ud83d", ""}),
                  fields({"4", "2", "-1", "2104", "\\uZZZZ\\u12", "{\"code\":1}"})});
  seeds.messages({fields({"15", "1", " DU1, U2 ,,\tDU3\t,"}), fields({"9", "1", "2147483647"}),
                  fields({"49", "1", "-9223372036854775808"}), fields({"58", "1", "9008", "4"})});
  seeds.messages({fields({"79", "9003", "999999", "1", "A"}),
                  fields({"79", "9003", "1", "4391", "AMD", "STK", "NASDAQ", "USD", "-1"})});
  seeds.messages({fields({"94", "9002", "1.5", "1e309", "-0"}), fields({"64", "1", "9001"}),
                  fields({"52", "1", "9004"}), fields({"55", "1", "9006"}), fields({"53", "1"})});
  seeds.messages({fields({"999", "1"}), fields({"9223372036854775807"}), fields({"-1"}),
                  fields({"abc", "1"}), fields({"+5", "1"}), std::string(),
                  std::string(300, '\0')});

  // Broken framing, arriving byte by byte and in one piece.
  const std::string after = tws::frame(fields({"9", "1", "1"}));
  for (int piece : {0, 7}) {
    seeds.raw(std::string("\xff\xff\xff\xff", 4) + after, piece);  // beyond the protocol
    seeds.raw(std::string("\x00\x50\x00\x00", 4) + after, piece);  // over the frame limit
    seeds.raw(std::string("\x00\x00\x02\x00", 4) + std::string(512, 'x') + after,
              piece);  // at the limit
    seeds.raw(std::string("\x00\x00\x02\x01", 4) + std::string(513, 'x') + after,
              piece);                                              // just over
    seeds.raw(std::string("\x00\x00\x00\x00", 4) + after, piece);  // an empty frame
    seeds.raw(
        tws::frame(fields({"49", "1", "1736170200"})) + std::string("\x00\x00\x00\x64", 4) + "torn",
        piece);
    seeds.raw(tws::frame(std::string(700, '\0')) + after, piece);  // a frame of NULs
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_record_tws_seeds <corpus dir>\n");
    return 2;
  }
  Seeds seeds(fs::path(argv[1]) / "tws_decoder");
  try {
    std::vector<std::string> frames = record_session();
    // Each kind of message on its own (a few of the frequent ones).
    std::map<std::string, int> per_id;
    for (const std::string& f : frames) {
      std::string id = f.substr(0, f.find('\0'));
      if (++per_id[id] <= 2) seeds.messages({f});
    }
    // The byte stream as received, in frame-aligned pieces of a few kilobytes.
    std::string piece;
    for (const std::string& f : frames) {
      piece += tws::frame(f);
      if (piece.size() >= 2000) {
        seeds.raw(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) seeds.raw(piece);
    hand_written(seeds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_record_tws_seeds: %s\n", e.what());
    return 1;
  }
  std::printf("%zu seeds written\n", seeds.count());
  return 0;
}
