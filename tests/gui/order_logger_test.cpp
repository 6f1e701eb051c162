// The order journal against real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gui/order_logger.h"
#include "gui_fixture.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Rows of a query as text (NULL as "NULL").
std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
  // The database is opened read-only, so a missing file fails here instead of being created empty.
  // Failures are recorded with ADD_FAILURE, so the test carries on and the caller gets whatever
  // rows were gathered.
  std::vector<std::vector<std::string>> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed before
    // returning.
    sqlite3_close(h);
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(h);
  } else {
    // Every column is read back as text, so numbers arrive in SQLite's text form: INTEGER 4 reads
    // "4" and REAL 10 reads "10.0". That is why the expectations below write "10.0", "3.0" and
    // "240.0".
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
  }
  // Finalizing a null statement is harmless in SQLite, so this line runs whether or not prepare
  // succeeded.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Each test gets a fresh TempHome. The database lies under two directories that do not exist yet,
// so the first start has to create them.
class Journal : public ::testing::Test {
 protected:
  // Writes the batches, then flushes; answers what standard error showed.
  std::string journal(const std::vector<std::pair<std::string, std::vector<Order>>>& batches) {
    // The capture begins before the logger starts, so the "started" and "shutting down" lines are
    // both caught.
    StderrCapture cap;
    auto logger = OrderLogger::start(db);
    EXPECT_TRUE(logger.ok());
    // All batches are queued before flush_and_stop, which has 5 s to drain the queue and stop. The
    // captured stderr is returned so tests can check the logger's messages.
    for (auto& [acc, orders] : batches) logger->log_orders(acc, orders);
    EXPECT_TRUE(logger->flush_and_stop(5s));
    return cap.finish();
  }
  TempHome home;
  std::string db = home.path() + "/deep/er/orders.db";
};

// Even with no batches, starting and stopping must create the directories, the file and the table,
// and leave the journal in WAL mode.
TEST_F(Journal, CreatesDirectoryTableAndWalMode) {
  auto err = journal({});
  EXPECT_NE(err.find("[order-logger] started, db=" + db + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[order-logger] shutting down\n"), std::string::npos) << err;
  EXPECT_EQ(query(db, "PRAGMA journal_mode")[0][0], "wal");
  std::vector<std::string> cols;
  // table_info reports notnull and pk as "1" or "0". Each column is folded into "name type [NOT
  // NULL] [PK]" so the whole schema compares as one vector.
  for (auto& r : query(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('orders')"))
    cols.push_back(r[0] + " " + r[1] + (r[2] == "1" ? " NOT NULL" : "") +
                   (r[3] == "1" ? " PK" : ""));
  EXPECT_EQ(cols, (std::vector<std::string>{"id INTEGER PK",        "logged_at TEXT NOT NULL",
                                            "account_id TEXT",      "order_id TEXT",
                                            "order_chain_id TEXT",  "version INTEGER",
                                            "instrument TEXT",      "side TEXT",
                                            "order_type TEXT",      "status TEXT",
                                            "final_status INTEGER", "quantity REAL",
                                            "limit_price REAL",     "average_price REAL",
                                            "filled_quantity REAL", "tif TEXT",
                                            "issue_time TEXT",      "transaction_time TEXT",
                                            "raw_json TEXT",        "stop_price REAL"}));
  // AUTOINCREMENT, the unique pair and the default do not appear in table_info, so they are
  // searched for in the stored CREATE text.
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
  full.stop_price = 99.5;
  // A default Order leaves every optional field absent. Each of those must land as SQL NULL, not
  // as an empty string or zero.
  Order bare;
  journal({{"ACC", {full, bare}}});
  auto rows = query(
      db,
      "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
      "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
      "transaction_time, raw_json, stop_price FROM orders ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // raw_json holds the Order's own Json conversion, so the expected text is built from that same
  // conversion.
  Json raw = full;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"ACC", "o-1", "chain-1", "4", "MSFT", "BUY", "LIMIT",
                                               "WORKING", "1", "10.0", "101.5", "100.25", "3.0",
                                               "DAY", "2024-07-01T14:00:00Z",
                                               "2024-07-01T14:00:01Z", raw.dump(), "99.5"}));
  // 17 NULLs plus "ACC" in front make the 18 selected columns. Index 16 is raw_json, the one
  // non-NULL value after account_id; stop_price at 17 stays NULL.
  std::vector<std::string> nulls(17, "NULL");
  nulls.insert(nulls.begin(), "ACC");
  Json bare_json = bare;
  nulls[16] = bare_json.dump();
  EXPECT_EQ(rows[1], nulls);
}

// The same order id is logged twice for ACC and once for OTHER. ACC keeps one row carrying the
// newest latencies (ack 40, fill 95), while OTHER's row stays separate, so rows are keyed per
// account as well as per order.
TEST_F(Journal, KeepsOneRecordAnOrderWithItsNewestLatencies) {
  {
    auto logger = OrderLogger::start(db);
    ASSERT_TRUE(logger.ok());
    logger->log_record("ACC", OrderRecord{"91", "MSFT", "F1", 40, std::nullopt});
    logger->log_record("ACC", OrderRecord{"91", "MSFT", "F1", 40, 95});
    logger->log_record("OTHER", OrderRecord{"91", "MSFT", "cli", std::nullopt, std::nullopt});
    ASSERT_TRUE(logger->flush_and_stop(5s));
  }
  EXPECT_EQ(
      query(db,
            "SELECT account_id, order_id, symbol, origin, ack_ms, fill_ms FROM "
            "order_records ORDER BY account_id"),
      (std::vector<std::vector<std::string>>{{"ACC", "91", "MSFT", "F1", "40", "95"},
                                             {"OTHER", "91", "MSFT", "cli", "NULL", "NULL"}}));
}

TEST_F(Journal, HeldExitsAreKeptPerAccountAndReadBack) {
  // With no journal file, read_held_exits succeeds and holds nullopt rather than reporting an
  // error.
  EXPECT_EQ(read_held_exits(db, "ACC").value(), std::nullopt) << "no journal yet: none held";
  {
    auto logger = OrderLogger::start(db);
    ASSERT_TRUE(logger.ok());
    // The second write for ACC replaces the first, and OTHER's value is stored apart from it.
    logger->log_held_exits("ACC", R"({"pairs":[1]})");
    logger->log_held_exits("ACC", R"({"pairs":[2]})");
    logger->log_held_exits("OTHER", R"({"pairs":[]})");
    ASSERT_TRUE(logger->flush_and_stop(5s));
  }
  EXPECT_EQ(read_held_exits(db, "ACC").value(), R"({"pairs":[2]})");
  EXPECT_EQ(read_held_exits(db, "OTHER").value(), R"({"pairs":[]})");
  EXPECT_EQ(read_held_exits(db, "NONE").value(), std::nullopt);
}

TEST_F(Journal, AnOlderJournalOpensKeepsItsRowsAndGainsTheNewColumns) {
  // A journal as the first versions wrote it, with one row.
  std::filesystem::create_directories(std::filesystem::path(db).parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  const char* old_schema =
      "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, "
      "instrument "
      "TEXT, side TEXT, order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, "
      "limit_price REAL, "
      "average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, transaction_time TEXT, "
      "raw_json "
      "TEXT, UNIQUE(order_id, version));"
      "INSERT INTO orders (account_id, order_id, version, instrument, status) "
      "VALUES ('ACC', 'old-1', 1, 'AAPL', 'FILLED');";
  // sqlite3_exec runs both statements in the string, in order, leaving an older table that lacks
  // stop_price.
  ASSERT_EQ(sqlite3_exec(h, old_schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);

  Order stop = order("new-1", 1, "TSLA");
  stop.order_type = "STOP";
  // The STOP order has no limit price, so only stop_price is set. It can only be stored if the new
  // column was added on open.
  stop.limit_price.reset();
  stop.stop_price = 240.0;
  auto err = journal({{"ACC", {stop}}});
  // Any "Failed" text on stderr would mean the schema upgrade or the insert reported an error.
  EXPECT_EQ(err.find("Failed"), std::string::npos) << err;
  EXPECT_EQ(query(db, "SELECT order_id, instrument, status, stop_price FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"old-1", "AAPL", "FILLED", "NULL"},
                                                   {"new-1", "TSLA", "WORKING", "240.0"}}));
  // Opened again, the upgraded journal is left as it is.
  journal({});
  // Reopening an already upgraded journal neither duplicates nor drops rows.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM orders")[0][0], "2");
}

TEST_F(Journal, ReplacesSameVersionAndKeepsHistoryOfVersions) {
  // Written, then written again: the stored row is replaced. (Rows of one order
  // version still waiting together are written once, the newest.)
  journal({{"A", {order("o1", 1)}}});
  // The empty last batch writes nothing. The pairs with a null id or version each stay as their
  // own row.
  journal({{"A", {order("o1", 1)}},          // same id and version: replaced
           {"A", {order("o1", 2)}},          // a new version: a new row
           {"A", {order(std::nullopt, 1)}},  // no id: never collides
           {"A", {order(std::nullopt, 1)}},
           {"A", {order("o9", std::nullopt)}},  // no version: never collides
           {"A", {order("o9", std::nullopt)}},
           {"A", {}}});
  // SQLite treats NULLs in a UNIQUE constraint as distinct, so rows missing an id or version never
  // replace each other. Replacing o1/1 removes its first row (id 1) and inserts a new one (id 2).
  auto rows = query(db, "SELECT id, order_id, version FROM orders ORDER BY id");
  std::vector<std::string> seen;
  for (auto& r : rows) seen.push_back(r[1] + "/" + r[2]);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"o1/1", "o1/2", "NULL/1", "NULL/1", "o9/NULL", "o9/NULL"}));
  EXPECT_EQ(rows[0][0], "2");  // the replacement got a larger id than the first write
}

TEST_F(Journal, UnopenableDatabaseReportsAndTheSessionRunsOn) {
  // The journal's file name is taken by a directory.
  std::filesystem::create_directories(home.path() + "/.config/quillon/orders.db");
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  StderrCapture cap;
  // The session still connects (connect_session reports no error) even though the journal could
  // not open.
  ASSERT_FALSE(connect_session(h.gs, h.sink));
  auto logger = h.gs->order_logger.get();
  ASSERT_TRUE(logger);
  // The logger's thread ends after its open error. Orders logged afterwards go nowhere and nothing
  // is printed about them.
  EXPECT_TRUE(logger->wait_finished(5s));
  logger->log_orders("A1", {order("late", 1)});  // dropped silently
  // A price update still produces a state-delta, showing the pump runs on without a journal.
  h.send(event::PriceUpdate{PriceQuote{"AAPL", 5.0, {}, {}, {}, {}}});
  EXPECT_TRUE(h.sink->wait_count("state-delta", 1));
  auto err = cap.finish();
  EXPECT_NE(err.find("[order-logger] thread error: Failed to open orders DB: "), std::string::npos)
      << err;
  EXPECT_TRUE(h.gs->session.connected());
}

TEST_F(Journal, QueuedRowsReachTheDiskWhenFlushedAtExit) {
  Harness h;
  auto logger = OrderLogger::start(db);
  ASSERT_TRUE(logger.ok());
  std::vector<Order> many;
  for (int i = 0; i < 500; ++i) many.push_back(order("o" + std::to_string(i), 1));
  logger->log_orders("A", many);
  // The logger is put into the shared state only after its 500 rows are queued, so the exit flush
  // must drain a full queue.
  h.gs->order_logger.set(*logger);
  StderrCapture cap;
  flush_journal_at_exit(*h.gs);
  cap.finish();
  // After the exit flush the logger slot is empty, and all 500 queued rows are on disk.
  EXPECT_FALSE(h.gs->order_logger.get());
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM orders")[0][0], "500");
}

// What the journal told the page, in order.
struct StatusLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<JournalStatus> seen;
  // The callback captures this, so a StatusLog must outlive any logger it is given to. Each status
  // is appended under mu, and waiters are notified after the lock is released.
  JournalStatusFn fn() {
    return [this](const JournalStatus& s) {
      {
        std::lock_guard lk(mu);
        seen.push_back(s);
      }
      cv.notify_all();
    };
  }
  bool wait_for(const std::function<bool(const JournalStatus&)>& pred,
                std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    // Only the newest status is tested, so a wait succeeds once the latest report matches, not
    // when an earlier one did.
    return cv.wait_for(lk, limit, [&] { return !seen.empty() && pred(seen.back()); });
  }
};

// Ids run prefix0 to prefix(n-1), all version 1. Two calls with the same prefix therefore give
// identical (order id, version) pairs.
std::vector<Order> orders_named(const std::string& prefix, int n) {
  std::vector<Order> out;
  for (int i = 0; i < n; ++i) out.push_back(order(prefix + std::to_string(i), 1));
  return out;
}

// Another process holding the database makes every write fail: the rows wait in
// memory (as many as the bound allows), the page hears the journal is failing, and
// once the database is free again every waiting row is written in one go.
TEST_F(Journal, RowsWaitWhileTheDatabaseRefusesThem) {
  { journal({}); }  // create the file and table
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // The other connection holds an exclusive transaction, so every write by the logger fails with
  // "database is locked" once its busy timeout runs out.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  StatusLog status;
  OrderLoggerOptions opts;
  // Bound 50, retry every 20 ms and a 10 ms busy timeout keep the failing loop fast. Traced: 30
  // "a" rows, the same 30 merged, 15 "b" rows give 45 waiting; the 10 "c" rows are then all
  // counted lost.
  opts.max_waiting_rows = 50;
  opts.retry = 20ms;
  opts.busy_timeout = 10ms;
  StderrCapture cap;
  auto logger = OrderLogger::start(db, opts, status.fn());
  ASSERT_TRUE(logger.ok());
  logger->log_orders("A", orders_named("a", 30));
  // The test waits for the first failing status before logging more, so the later batches arrive
  // while rows are already being held.
  ASSERT_TRUE(status.wait_for([](const JournalStatus& s) { return !s.ok; }));
  logger->log_orders("A", orders_named("a", 30));  // the same order versions: kept once
  logger->log_orders("A", orders_named("b", 15));
  logger->log_orders("A", orders_named("c", 10));  // past the bound: lost
  ASSERT_TRUE(status.wait_for([](const JournalStatus& s) {
    return s.message && s.message->find("(45 rows") != std::string::npos;
  }));
  {
    std::lock_guard lk(status.mu);
    EXPECT_EQ(*status.seen.back().message, "Journal failing: database is locked (45 rows waiting)");
  }
  EXPECT_EQ(logger->totals().lost, 10u);

  // Releasing the lock lets the next retry write all 45 waiting rows. The status then returns to
  // ok with no message.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(status.wait_for([](const JournalStatus& s) { return s.ok && !s.message; }));
  // finish reports the running totals and prints the "written, lost" summary because rows were
  // lost.
  auto totals = logger->finish(5s);
  EXPECT_EQ(totals.written, 45u);
  EXPECT_EQ(totals.lost, 10u);
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM orders")[0][0], "45");
  auto err = cap.finish();
  EXPECT_NE(err.find("[order-logger] insert error: database is locked"), std::string::npos) << err;
  EXPECT_NE(err.find("journal: 45 rows written, 10 lost\n"), std::string::npos) << err;
}

// At exit the queue is written within a bound; what cannot be written then is
// reported lost, and nothing is reported when nothing was lost.
TEST_F(Journal, ExitReportsOnlyRowsLost) {
  { journal({}); }
  {
    // On an unlocked database all 100 rows are written, and no "journal:" line appears because
    // nothing was lost.
    StderrCapture cap;
    auto logger = OrderLogger::start(db);
    ASSERT_TRUE(logger.ok());
    logger->log_orders("A", orders_named("ok", 100));
    auto totals = logger->finish(10s);
    EXPECT_EQ(totals.written, 100u);
    EXPECT_EQ(totals.lost, 0u);
    EXPECT_EQ(cap.finish().find("journal:"), std::string::npos);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // The lock is held through finish(200ms), so none of the 7 rows can be written in time and all
  // are reported lost. The rollback comes afterwards.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  OrderLoggerOptions opts;
  opts.retry = 20ms;
  opts.busy_timeout = 10ms;
  StderrCapture cap;
  auto logger = OrderLogger::start(db, opts);
  ASSERT_TRUE(logger.ok());
  logger->log_orders("A", orders_named("stuck", 7));
  auto totals = logger->finish(200ms);
  EXPECT_EQ(totals.lost, 7u);
  EXPECT_NE(cap.finish().find("journal: 0 rows written, 7 lost\n"), std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// A new journal is its owner's alone; an existing file keeps its mode.
TEST_F(Journal, NewFilesAreTheOwnersAlone) {
  journal({{"A", {order("o1", 1)}}});
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // A new database file gets mode 0600. The -wal and -shm files are checked only if present, and
  // must carry no group or other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* side : {"-wal", "-shm"}) {
    if (stat((db + side).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0077, 0u) << side;
    }
  }
  // The file is set to 0640 by hand; reopening it must keep that mode rather than reset it to
  // 0600.
  chmod(db.c_str(), 0640);
  journal({{"A", {order("o2", 1)}}});
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A journal that cannot open says so to the page, and the session runs on.
TEST_F(Journal, AJournalThatCannotOpenIsShownOnThePage) {
  std::filesystem::create_directories(home.path() + "/.config/quillon/orders.db");
  Harness h;
  h.initial = trading_state();
  h.gs->config.set(Config{});
  StderrCapture cap;
  ASSERT_FALSE(connect_session(h.gs, h.sink));
  ASSERT_TRUE(h.sink->wait_count("journal-status", 1));
  cap.finish();
  auto told = h.sink->payloads("journal-status")[0];
  EXPECT_EQ(told["ok"], false);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message holds the open error.
  EXPECT_EQ(told["message"].get<std::string>().rfind(
                "Journal off: cannot open orders.db: Failed to open orders DB: ", 0),
            0u)
      << told.dump();
  EXPECT_TRUE(h.gs->session.connected());
}

// On a small file system that fills up, rows wait and are written once there is
// room again (needs root to mount a size-limited tmpfs).
TEST_F(Journal, AFullDiskKeepsTheRowsUntilThereIsRoom) {
  std::string mnt = home.path() + "/small";
  std::filesystem::create_directories(mnt);
  // This test needs root to mount a 512 KiB tmpfs; otherwise it is skipped.
  if (geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=512k tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "mounting a size-limited tmpfs needs root";
  // It is declared before the logger and capture, so it is destroyed after them, and the unmount
  // also runs when an assertion ends the test early.
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (std::system(("umount " + at).c_str()) != 0) ADD_FAILURE() << "could not unmount " << at;
    }
  } unmount{mnt};
  std::string full_db = mnt + "/orders.db";
  std::string filler = mnt + "/filler";

  StatusLog status;
  OrderLoggerOptions opts;
  opts.retry = 20ms;
  StderrCapture cap;
  auto logger = OrderLogger::start(full_db, opts, status.fn());
  ASSERT_TRUE(logger.ok());
  logger->log_orders("A", orders_named("before", 20));
  // The first 20 rows are written before the disk fills, so the file and table already exist when
  // writes start failing.
  ASSERT_TRUE(eventually([&] { return logger->totals().written == 20u; }));
  // Fill the disk to the last block.
  {
    std::string block(4096, 'x');
    FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_TRUE(f);
    // 4096-byte blocks are written and flushed one at a time until a write or flush fails, which
    // means the file system is full.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // With the default bound, all 300 rows must wait in memory (lost stays 0) while the status
  // reports a full disk.
  logger->log_orders("A", orders_named("during", 300));
  ASSERT_TRUE(status.wait_for([](const JournalStatus& s) {
    return !s.ok && s.message && s.message->rfind("Journal failing: disk full (", 0) == 0;
  })) << "no disk-full status";
  EXPECT_EQ(logger->totals().lost, 0u);
  // Removing the filler frees space. The retry then writes the waiting rows, giving 20 + 300 =
  // 320.
  std::filesystem::remove(filler);
  ASSERT_TRUE(status.wait_for([](const JournalStatus& s) { return s.ok; }));
  auto totals = logger->finish(10s);
  cap.finish();
  EXPECT_EQ(totals.written, 320u);
  EXPECT_EQ(totals.lost, 0u);
  EXPECT_EQ(query(full_db, "SELECT COUNT(*) FROM orders")[0][0], "320");
}

}  // namespace
}  // namespace quillon::test
