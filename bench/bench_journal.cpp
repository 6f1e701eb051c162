// The order journal under a burst: 10,000 order updates (2,000 orders, five versions
// each) queued as fast as the pump would, then the window's exit path. Reports rows
// written per second (from the first update to the end of the exit path) and rows
// lost, which must be 0.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/session.h"

namespace quillon {
namespace {

constexpr int kOrders = 2000;
constexpr int kVersions = 5;

Order update(int id, int version) {
  Order o;
  o.account = "ACC-1";
  o.order_id = std::to_string(100000 + id);
  o.order_chain_id = o.order_id;
  o.version = version;
  o.instrument = "SYM" + std::to_string(id % 500);
  o.side = id % 2 ? "BUY" : "SELL";
  o.order_type = "LIMIT";
  o.status = version == kVersions ? "FILLED" : "WORKING";
  o.final_status = version == kVersions;
  o.tif = "DAY";
  o.quantity = 100;
  o.filled_quantity = 20.0 * (version - 1);
  o.limit_price = 101.25;
  o.issue_time = "2026-01-05T14:30:00Z";
  return o;
}

int64_t rows_in(const std::string& db) {
  sqlite3* h = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM orders", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

void BM_JournalBurstThenExit(benchmark::State& bs) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "quillon-bench-journal-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    bs.SkipWithError("no temporary directory");
    return;
  }
  std::vector<Order> updates;
  updates.reserve(kOrders * kVersions);
  for (int v = 1; v <= kVersions; ++v)
    for (int i = 0; i < kOrders; ++i) updates.push_back(update(i, v));

  int run = 0;
  for (auto _ : bs) {
    std::string db = dir + "/orders-" + std::to_string(run++) + ".db";
    GuiState gs;
    auto logger = OrderLogger::start(db);
    if (!logger.ok()) {
      bs.SkipWithError("journal did not start");
      break;
    }
    OrderLogger journal = *logger;
    gs.order_logger.set(std::move(logger).value());

    auto t0 = std::chrono::steady_clock::now();
    // As the pump queues them: one update at a time.
    for (const auto& o : updates) journal.log_orders("ACC-1", {o});
    shutdown_at_exit(gs);
    auto t1 = std::chrono::steady_clock::now();

    JournalTotals totals = journal.totals();
    double wall = std::chrono::duration<double>(t1 - t0).count();
    bs.SetIterationTime(wall);
    bs.counters["updates"] = static_cast<double>(updates.size());
    bs.counters["rows_written"] = static_cast<double>(totals.written);
    bs.counters["rows_lost"] = static_cast<double>(totals.lost + totals.waiting);
    bs.counters["rows_in_file"] = static_cast<double>(rows_in(db));
    bs.counters["rows_per_s"] = totals.written / wall;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalBurstThenExit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
