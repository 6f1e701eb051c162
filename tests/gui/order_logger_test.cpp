// The order journal against real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "gui/order_logger.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Rows of a query as text (NULL as "NULL").
std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

class Journal : public ::testing::Test {
 protected:
  // Writes the batches, then flushes; answers what standard error showed.
  std::string journal(const std::vector<std::pair<std::string, std::vector<Order>>>& batches) {
    StderrCapture cap;
    auto logger = OrderLogger::start(db);
    EXPECT_TRUE(logger.ok());
    for (auto& [acc, orders] : batches) logger->log_orders(acc, orders);
    EXPECT_TRUE(logger->flush_and_stop(5s));
    return cap.finish();
  }
  TempHome home;
  std::string db = home.path() + "/deep/er/orders.db";
};

TEST_F(Journal, CreatesDirectoryTableAndWalMode) {
  auto err = journal({});
  EXPECT_NE(err.find("[order-logger] started, db=" + db + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[order-logger] shutting down\n"), std::string::npos) << err;
  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], "wal");
  std::vector<std::string> cols;
  for (auto& r : query(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('orders')"))
    cols.push_back(r[0] + " " + r[1] + (r[2] == "1" ? " NOT NULL" : "") + (r[3] == "1" ? " PK" : ""));
  EXPECT_EQ(cols, (std::vector<std::string>{
                      "id INTEGER PK", "logged_at TEXT NOT NULL", "account_id TEXT", "order_id TEXT",
                      "order_chain_id TEXT", "version INTEGER", "instrument TEXT", "side TEXT", "order_type TEXT",
                      "status TEXT", "final_status INTEGER", "quantity REAL", "limit_price REAL",
                      "average_price REAL", "filled_quantity REAL", "tif TEXT", "issue_time TEXT",
                      "transaction_time TEXT", "raw_json TEXT"}));
  auto sql = query(db, "SELECT sql FROM sqlite_master WHERE name='orders'")[0][0];
  EXPECT_NE(sql.find("AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(sql.find("UNIQUE(order_id, version)"), std::string::npos);
  EXPECT_NE(sql.find("DEFAULT (datetime('now'))"), std::string::npos);
}

TEST_F(Journal, WritesEveryFieldAndNullsForAbsentOnes) {
  Order full = order("o-1", 4, "MSFT");
  full.order_chain_id = "chain-1";
  full.final_status = true;
  full.average_price = 100.25;
  full.filled_quantity = 3;
  full.issue_time = "2024-07-01T14:00:00Z";
  full.transaction_time = "2024-07-01T14:00:01Z";
  full.time_in_force = "GTC";  // the journal's tif column is `tif`
  Order bare;
  journal({{"ACC", {full, bare}}});
  auto rows = query(db,
                    "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                    "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                    "transaction_time, raw_json FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  Json raw = full;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ACC", "o-1", "chain-1", "4", "MSFT", "BUY", "LIMIT", "WORKING", "1",
                                               "10.0", "101.5", "100.25", "3.0", "DAY", "2024-07-01T14:00:00Z",
                                               "2024-07-01T14:00:01Z", raw.dump()}));
  std::vector<std::string> nulls(16, "NULL");
  nulls.insert(nulls.begin(), "ACC");
  Json bare_json = bare;
  nulls.back() = bare_json.dump();
  EXPECT_EQ(rows[1], nulls);
}

TEST_F(Journal, ReplacesSameVersionAndKeepsHistoryOfVersions) {
  journal({{"A", {order("o1", 1)}},
           {"A", {order("o1", 1)}},              // same id and version: replaced
           {"A", {order("o1", 2)}},              // a new version: a new row
           {"A", {order(std::nullopt, 1)}},      // no id: never collides
           {"A", {order(std::nullopt, 1)}},
           {"A", {order("o9", std::nullopt)}},   // no version: never collides
           {"A", {order("o9", std::nullopt)}},
           {"A", {}}});
  auto rows = query(db, "SELECT id, order_id, version FROM orders ORDER BY id");
  std::vector<std::string> seen;
  for (auto& r : rows) seen.push_back(r[1] + "/" + r[2]);
  EXPECT_EQ(seen, (std::vector<std::string>{"o1/1", "o1/2", "NULL/1", "NULL/1", "o9/NULL", "o9/NULL"}));
  EXPECT_EQ(rows[0][0], "2");  // the replacement got a larger id than the first write
}

TEST_F(Journal, UnopenableDatabaseReportsAndTheSessionRunsOn) {
  // The journal's file name is taken by a directory.
  std::filesystem::create_directories(home.path() + "/.config/quillon/orders.db");
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  StderrCapture cap;
  ASSERT_FALSE(connect_session(h.gs, h.sink));
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  EXPECT_TRUE(logger->wait_finished(5s));
  logger->log_orders("A1", {order("late", 1)});  // dropped silently
  h.send(event::PriceUpdate{PriceQuote{"AAPL", 5.0, {}, {}, {}, {}}});
  EXPECT_TRUE(h.sink->wait_count("state-update", 3));
  auto err = cap.finish();
  EXPECT_NE(err.find("[order-logger] thread error: Failed to open orders DB: "), std::string::npos) << err;
  EXPECT_TRUE(h.gs->connected.get());
}

TEST_F(Journal, QueuedRowsReachTheDiskWhenFlushedAtExit) {
  Harness h;
  auto logger = OrderLogger::start(db);
  ASSERT_TRUE(logger.ok());
  std::vector<Order> many;
  for (int i = 0; i < 500; ++i) many.push_back(order("o" + std::to_string(i), 1));
  logger->log_orders("A", many);
  h.gs->order_logger.set(*logger);
  StderrCapture cap;
  flush_journal_at_exit(*h.gs);
  cap.finish();
  EXPECT_FALSE(h.gs->order_logger.get());
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM orders")[0][0], "500");
}

}  // namespace
}  // namespace quillon::test
