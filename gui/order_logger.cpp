#include "gui/order_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/json.h"
#include "core/owned_thread.h"

namespace quillon {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "stop_price REAL, "
    "UNIQUE(order_id, version))";

// Columns added since the first journals, each nullable: an older orders.db gains
// them when opened and keeps its rows (theirs read NULL).
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"stop_price", "ALTER TABLE orders ADD COLUMN stop_price REAL"},
};

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json, stop_price) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// What sent each order this program placed, and its latencies; one row an order.
constexpr const char* kCreateRecords =
    "CREATE TABLE IF NOT EXISTS order_records ("
    "account_id TEXT NOT NULL, "
    "order_id TEXT NOT NULL, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "symbol TEXT, "
    "origin TEXT, "
    "ack_ms INTEGER, "
    "fill_ms INTEGER, "
    "PRIMARY KEY(account_id, order_id))";

// The bracket exits the app holds, as LinkedExits keeps them: one row an account.
constexpr const char* kCreateHeldExits =
    "CREATE TABLE IF NOT EXISTS held_exits ("
    "account_id TEXT PRIMARY KEY, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "pairs TEXT NOT NULL)";

constexpr const char* kInsertHeldExits =
    "INSERT OR REPLACE INTO held_exits (account_id, pairs) VALUES (?1, ?2)";

constexpr const char* kInsertRecord =
    "INSERT OR REPLACE INTO order_records (account_id, order_id, symbol, origin, ack_ms, fill_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// A failed write: the database's text, and whether the disk was full.
struct WriteError {
  std::string text;
  bool disk_full = false;
};

// One open journal database with its cached insert statement.
class JournalDb {
 public:
  ~JournalDb() {
    if (insert_) sqlite3_finalize(insert_);
    if (db_) sqlite3_close(db_);
  }

  // Directory, file (new files readable by the owner only), WAL, table.
  std::optional<std::string> open(const std::string& path, std::chrono::milliseconds busy_timeout) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) return fmt::format("Failed to create DB directory: {}", ec.message());
    }
    // SQLite gives its -wal and -shm files the database file's mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return fmt::format("Failed to open orders DB: {}", msg);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
    if (auto err = exec("PRAGMA journal_mode=WAL;"))
      return fmt::format("Failed to set WAL mode: {}", err->text);
    if (auto err = exec(kCreateTable))
      return fmt::format("Failed to create orders table: {}", err->text);
    if (auto err = exec(kCreateRecords))
      return fmt::format("Failed to create order_records table: {}", err->text);
    if (auto err = exec(kCreateHeldExits))
      return fmt::format("Failed to create held_exits table: {}", err->text);
    if (auto err = add_missing_columns())
      return fmt::format("Failed to upgrade orders table: {}", *err);
    return std::nullopt;
  }

  // Writes the rows and records in one transaction: all of them, or none.
  template <class Rows, class Records, class Held>
  std::optional<WriteError> write(const Rows& rows, const Records& records, const Held& held) {
    if (auto err = exec("BEGIN IMMEDIATE")) return err;
    for (const auto& row : rows) {
      if (auto err = insert(row->first, row->second)) {
        (void)exec("ROLLBACK");
        return WriteError{*err, is_full()};
      }
    }
    for (const auto& [key, record] : records) {
      if (auto err = insert_record(key.first, record)) {
        (void)exec("ROLLBACK");
        return WriteError{*err, is_full()};
      }
    }
    for (const auto& [account, pairs] : held) {
      if (auto err = insert_texts(kInsertHeldExits, {account, pairs})) {
        (void)exec("ROLLBACK");
        return WriteError{*err, is_full()};
      }
    }
    if (auto err = exec("COMMIT")) {
      (void)exec("ROLLBACK");
      return err;
    }
    return std::nullopt;
  }

 private:
  bool is_full() const {
    int code = sqlite3_extended_errcode(db_) & 0xff;
    return code == SQLITE_FULL;
  }

  // Adds the columns an older journal lacks.
  std::optional<std::string> add_missing_columns() {
    std::set<std::string> have;
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA table_info(orders)", -1, &info, nullptr) != SQLITE_OK)
      return std::string(sqlite3_errmsg(db_));
    while (sqlite3_step(info) == SQLITE_ROW)
      if (auto* name = sqlite3_column_text(info, 1))
        have.insert(reinterpret_cast<const char*>(name));
    sqlite3_finalize(info);
    for (const auto& [column, alter] : kAddedColumns)
      if (!have.count(column))
        if (auto err = exec(alter)) return err->text;
    return std::nullopt;
  }

  std::optional<WriteError> exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return WriteError{msg, is_full()};
  }

  // Binds the eighteen values of one order and runs the cached insert.
  std::optional<std::string> insert(const std::string& account_id, const Order& o) {
    if (!insert_ && sqlite3_prepare_v3(db_, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &insert_,
                                       nullptr) != SQLITE_OK) {
      insert_ = nullptr;
      return std::string(sqlite3_errmsg(db_));
    }
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    std::string raw;
    try {
      Json j = o;
      raw = j.dump();
    } catch (const std::exception&) {
      raw.clear();
    }
    int rc = SQLITE_OK;
    int i = 0;
    auto text = [&](const std::optional<std::string>& v) {
      ++i;
      if (rc != SQLITE_OK) return;
      rc = v ? sqlite3_bind_text(insert_, i, v->data(), static_cast<int>(v->size()),
                                 SQLITE_TRANSIENT)
             : sqlite3_bind_null(insert_, i);
    };
    auto real = [&](const std::optional<double>& v) {
      ++i;
      if (rc != SQLITE_OK) return;
      rc = v ? sqlite3_bind_double(insert_, i, *v) : sqlite3_bind_null(insert_, i);
    };
    auto integer = [&](const std::optional<int64_t>& v) {
      ++i;
      if (rc != SQLITE_OK) return;
      rc = v ? sqlite3_bind_int64(insert_, i, *v) : sqlite3_bind_null(insert_, i);
    };
    text(account_id);
    text(o.order_id);
    text(o.order_chain_id);
    integer(o.version);
    text(o.instrument);
    text(o.side);
    text(o.order_type);
    text(o.status);
    integer(o.final_status ? std::optional<int64_t>(*o.final_status ? 1 : 0) : std::nullopt);
    real(o.quantity);
    real(o.limit_price);
    real(o.average_price);
    real(o.filled_quantity);
    text(o.tif);
    text(o.issue_time);
    text(o.transaction_time);
    text(raw);
    real(o.stop_price);
    if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
    std::optional<std::string> err;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) err = std::string(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
    return err;
  }

  std::optional<std::string> insert_record(const std::string& account_id, const OrderRecord& r) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, kInsertRecord, -1, &st, nullptr) != SQLITE_OK)
      return std::string(sqlite3_errmsg(db_));
    auto text = [&](int i, const std::string& v) {
      return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    auto integer = [&](int i, const std::optional<int64_t>& v) {
      return v ? sqlite3_bind_int64(st, i, *v) : sqlite3_bind_null(st, i);
    };
    int rc = text(1, account_id);
    if (rc == SQLITE_OK) rc = text(2, r.order_id);
    if (rc == SQLITE_OK) rc = text(3, r.symbol);
    if (rc == SQLITE_OK) rc = text(4, r.origin);
    if (rc == SQLITE_OK) rc = integer(5, r.ack_ms);
    if (rc == SQLITE_OK) rc = integer(6, r.fill_ms);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    std::optional<std::string> err;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) err = std::string(sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return err;
  }

  std::optional<std::string> insert_texts(const char* sql, std::initializer_list<std::string> v) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      return std::string(sqlite3_errmsg(db_));
    int rc = SQLITE_OK;
    int i = 0;
    for (const auto& text : v)
      if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(st, ++i, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    std::optional<std::string> err;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) err = std::string(sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return err;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// One row to write: account id and order. Shared, so taking a batch copies nothing.
using Row = std::shared_ptr<const std::pair<std::string, Order>>;

}  // namespace

// What the journal thread and the callers share.
struct OrderLogger::Core {
  OrderLoggerOptions options;
  JournalStatusFn on_status;
  std::string path;

  std::mutex mu;
  std::condition_variable cv;
  // Rows not yet written, oldest first. The first `in_flight` are being written.
  std::deque<Row> waiting;
  size_t in_flight = 0;
  size_t behind_flight = 0;  // rows queued behind their own copy being written
  // Rows of one order version are queued once: where each waits.
  std::map<std::tuple<std::string, std::string, int64_t>, size_t> index;
  // Order records not yet written, by account and order id (a newer one replaces
  // the older: it carries everything known of the order).
  std::map<std::pair<std::string, std::string>, OrderRecord> records;
  std::map<std::string, std::string> held;  // held exits by account, newest only
  bool stop = false;                        // write what is queued, then end
  bool abandon = false;                     // end now; what is queued is lost
  bool off = false;                         // the database could not be opened
  bool finished = false;
  JournalTotals totals;

  static std::optional<std::tuple<std::string, std::string, int64_t>> key_of(const Row& r) {
    const Order& o = r->second;
    if (!o.order_id || !o.version) return std::nullopt;
    return std::make_tuple(r->first, *o.order_id, *o.version);
  }
  // Rows waiting, a row behind its own copy being written counted once.
  size_t places() const { return waiting.size() - behind_flight; }
  // How many of `rows` are not yet queued in some version (a row behind a copy
  // being written replaces that copy in the end, see compact()).
  size_t new_places(const std::vector<Row>& rows) const {
    size_t n = 0;
    for (const auto& r : rows) {
      auto key = key_of(r);
      if (!key || index.find(*key) == index.end()) ++n;
    }
    return n;
  }
  // After a failed write: of each order version only the newest row stays.
  void compact() {
    std::set<std::tuple<std::string, std::string, int64_t>> seen;
    std::deque<Row> kept;
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
      auto key = key_of(*it);
      if (key && !seen.insert(*key).second) continue;
      kept.push_front(std::move(*it));
    }
    waiting.swap(kept);
    behind_flight = 0;
    index.clear();
    for (size_t i = 0; i < waiting.size(); ++i)
      if (auto key = key_of(waiting[i])) index[*key] = i;
  }
  // Queues `rows` behind the waiting ones; a newer row of an order version that
  // waits replaces it (unless that one is being written: then it follows it).
  void enqueue(std::vector<Row> rows) {
    for (auto& r : rows) {
      auto key = key_of(r);
      if (key) {
        auto it = index.find(*key);
        if (it != index.end() && it->second >= in_flight) {
          waiting[it->second] = std::move(r);
          continue;
        }
        if (it != index.end()) ++behind_flight;
        index[*key] = waiting.size();
      }
      waiting.push_back(std::move(r));
    }
  }
  // The first `n` rows were written.
  void written(size_t n) {
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    behind_flight = 0;
    index.clear();
    for (size_t i = 0; i < waiting.size(); ++i)
      if (auto key = key_of(waiting[i])) index[*key] = i;
    totals.written += n;
  }
  void lose_all() {
    totals.lost += places();
    behind_flight = 0;
    waiting.clear();
    index.clear();
  }
  void tell(const JournalStatus& status) {
    if (on_status) on_status(status);
  }
};

// Owns the journal thread: the last OrderLogger to go stops and joins it.
struct OrderLogger::Owner {
  std::shared_ptr<Core> core;
  OwnedThread thread;

  ~Owner() {
    {
      std::lock_guard lk(core->mu);
      core->stop = true;
    }
    core->cv.notify_all();
    if (!thread.join_for(core->options.stop_bound)) {
      {
        std::lock_guard lk(core->mu);
        core->abandon = true;
      }
      core->cv.notify_all();
      thread.join();
    }
  }
};

namespace {

std::string waiting_text(size_t n) {
  return fmt::format("{} row{} waiting", n, n == 1 ? "" : "s");
}

// Writes until stopped; the database is closed before the end is announced, so a
// reader that waited for it finds the file settled.
void write_journal(OrderLogger::Core* core) {
  JournalDb db;
  if (auto open_error = db.open(core->path, core->options.busy_timeout)) {
    log_line(fmt::format("[order-logger] thread error: {}", *open_error));
    std::string name = std::filesystem::path(core->path).filename().string();
    {
      std::lock_guard lk(core->mu);
      core->off = true;
      core->lose_all();
    }
    core->tell({false, fmt::format("Journal off: cannot open {}: {}", name, *open_error)});
  } else {
    log_line(fmt::format("[order-logger] started, db={}", core->path));
    bool failing = false;
    std::unique_lock lk(core->mu);
    for (;;) {
      if (failing) {
        core->cv.wait_for(lk, core->options.retry, [&] { return core->abandon; });
      } else {
        core->cv.wait(lk, [&] {
          return core->abandon || core->stop || !core->waiting.empty() || !core->records.empty() ||
                 !core->held.empty();
        });
      }
      if (core->abandon) break;
      if (core->waiting.empty() && core->records.empty() && core->held.empty()) {
        if (core->stop) break;
        continue;
      }
      std::vector<Row> batch(core->waiting.begin(), core->waiting.end());
      auto records = core->records;
      auto held = core->held;
      core->in_flight = batch.size();
      lk.unlock();
      auto err = db.write(batch, records, held);
      lk.lock();
      core->in_flight = 0;
      if (core->abandon) break;  // given up meanwhile: its rows are counted lost
      if (!err) {
        core->written(batch.size());
        for (const auto& [key, record] : records) {
          auto it = core->records.find(key);
          if (it != core->records.end() && it->second == record) core->records.erase(it);
        }
        for (const auto& [account, pairs] : held) {
          auto it = core->held.find(account);
          if (it != core->held.end() && it->second == pairs) core->held.erase(it);
        }
        if (failing) {
          failing = false;
          lk.unlock();
          log_line("[order-logger] writing again");
          core->tell({true, std::nullopt});
          lk.lock();
        }
        continue;
      }
      // The rows stay queued, oldest first; try again after a pause.
      core->compact();
      size_t n = core->waiting.size();
      bool first = !failing;
      failing = true;
      lk.unlock();
      if (first) log_line(fmt::format("[order-logger] insert error: {}", err->text));
      core->tell({false, fmt::format("Journal failing: {} ({})",
                                     err->disk_full ? "disk full" : err->text, waiting_text(n))});
      lk.lock();
    }
    core->lose_all();
    lk.unlock();
    log_line("[order-logger] shutting down");
  }
}

// The journal thread's body keeps the core alive for as long as it runs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void run_journal(std::shared_ptr<OrderLogger::Core> core) {
  pthread_setname_np(pthread_self(), "order-logger");
  write_journal(core.get());
  {
    std::lock_guard lk(core->mu);
    core->finished = true;
    // An abandoned journal is reported by whoever gave it up.
    if (core->totals.lost > 0 && !core->abandon)
      log_line(fmt::format("journal: {} rows written, {} lost", core->totals.written,
                           core->totals.lost));
  }
  core->cv.notify_all();
}

}  // namespace

Result<OrderLogger> OrderLogger::start(const std::string& path, OrderLoggerOptions options,
                                       JournalStatusFn on_status) {
  auto core = std::make_shared<Core>();
  core->options = options;
  core->on_status = std::move(on_status);
  core->path = path;
  auto thread = OwnedThread::start("order-logger", [core] { run_journal(core); });
  if (!thread)
    return Error::config(
        fmt::format("Failed to spawn order-logger thread: {}", thread.error().text()));
  auto owner = std::make_shared<Owner>();
  owner->core = std::move(core);
  owner->thread = std::move(thread).value();
  return OrderLogger(std::move(owner));
}

void OrderLogger::log_orders(const std::string& account_id,
                             const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  Core& c = *owner_->core;
  std::vector<Row> rows;
  rows.reserve(orders.size());
  for (const auto& o : orders)
    rows.push_back(std::make_shared<const std::pair<std::string, Order>>(account_id, o));
  {
    std::lock_guard lk(c.mu);
    if (c.off || c.finished || c.stop) {
      c.totals.lost += rows.size();
      return;
    }
    if (c.places() + c.new_places(rows) > c.options.max_waiting_rows) {
      c.totals.lost += rows.size();
      if (c.totals.lost == rows.size())
        log_line(fmt::format("[order-logger] {} rows waiting for the disk; newer rows are lost",
                             c.places()));
      return;
    }
    c.enqueue(std::move(rows));
  }
  c.cv.notify_all();
}

bool OrderLogger::shutdown() const {
  Core& c = *owner_->core;
  {
    std::lock_guard lk(c.mu);
    if (c.finished) return false;
    c.stop = true;
  }
  c.cv.notify_all();
  return true;
}

bool OrderLogger::wait_finished(std::chrono::milliseconds limit) const {
  Core& c = *owner_->core;
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&] { return c.finished; });
}

bool OrderLogger::flush_and_stop(std::chrono::milliseconds limit) const {
  shutdown();
  return wait_finished(limit);
}

JournalTotals OrderLogger::finish(std::chrono::milliseconds limit) const {
  Core& c = *owner_->core;
  if (!flush_and_stop(limit)) {
    {
      std::lock_guard lk(c.mu);
      c.abandon = true;
      c.lose_all();
      log_line(fmt::format("journal: {} rows written, {} lost", c.totals.written, c.totals.lost));
    }
    c.cv.notify_all();
  }
  return totals();
}

void OrderLogger::log_record(const std::string& account_id, const OrderRecord& record) const {
  Core& c = *owner_->core;
  {
    std::lock_guard lk(c.mu);
    if (c.off || c.finished || c.stop) return;
    auto key = std::make_pair(account_id, record.order_id);
    if (!c.records.count(key) && c.records.size() >= c.options.max_waiting_rows) return;
    c.records[key] = record;
  }
  c.cv.notify_all();
}

void OrderLogger::log_held_exits(const std::string& account_id, std::string pairs) const {
  Core& c = *owner_->core;
  {
    std::lock_guard lk(c.mu);
    if (c.off || c.finished || c.stop) return;
    c.held[account_id] = std::move(pairs);
  }
  c.cv.notify_all();
}

Result<std::optional<std::string>> read_held_exits(const std::string& path,
                                                   const std::string& account_id) {
  if (!std::filesystem::exists(path)) return std::optional<std::string>();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return Error::io(fmt::format("Failed to read the held exits: {}", msg));
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> pairs;
  int rc = sqlite3_prepare_v2(db, "SELECT pairs FROM held_exits WHERE account_id = ?1", -1, &st,
                              nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_bind_text(st, 1, account_id.data(), static_cast<int>(account_id.size()),
                           SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (auto* t = sqlite3_column_text(st, 0)) pairs = reinterpret_cast<const char*>(t);
    rc = SQLITE_DONE;
  }
  // A journal from before held exits has no such table: nothing is held.
  std::string msg = sqlite3_errmsg(db);
  bool no_table = rc != SQLITE_DONE && msg.find("no such table") != std::string::npos;
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_DONE && !no_table)
    return Error::io(fmt::format("Failed to read the held exits: {}", msg));
  return pairs;
}

JournalTotals OrderLogger::totals() const {
  Core& c = *owner_->core;
  std::lock_guard lk(c.mu);
  JournalTotals t = c.totals;
  t.waiting = c.waiting.size();
  return t;
}

}  // namespace quillon
