#include "gui/order_logger.h"

#include <pthread.h>
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/debug.h"

namespace quillon {

struct OrderLogger::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  void mark() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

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
    "UNIQUE(order_id, version))";

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// One open journal database with its cached insert statement.
class JournalDb {
 public:
  ~JournalDb() {
    if (insert_) sqlite3_finalize(insert_);
    if (db_) sqlite3_close(db_);
  }

  // Steps 1-4 of the thread: directory, open, WAL, table. Error text on failure.
  std::optional<std::string> open(const std::string& path) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) return fmt::format("Failed to create DB directory: {}", ec.message());
    }
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      return fmt::format("Failed to open orders DB: {}", msg);
    }
    sqlite3_busy_timeout(db_, 5000);
    if (auto err = exec("PRAGMA journal_mode=WAL;"))
      return fmt::format("Failed to set WAL mode: {}", *err);
    if (auto err = exec(kCreateTable)) return fmt::format("Failed to create orders table: {}", *err);
    return std::nullopt;
  }

  // Writes the orders in list order; stops at the first failure with its text.
  std::optional<std::string> write(const std::string& account_id, const std::vector<Order>& orders) {
    for (const auto& o : orders) {
      if (auto err = insert(account_id, o)) return err;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return msg;
  }

  // Binds the seventeen values of one order and runs the cached insert.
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
      rc = v ? sqlite3_bind_text(insert_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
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
    if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
    std::optional<std::string> err;
    if (rc != SQLITE_OK && rc != SQLITE_DONE) err = std::string(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
    return err;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void run_journal(Channel<LogEvent>::Receiver rx, std::string path,
                 std::shared_ptr<OrderLogger::Done> done) {
  pthread_setname_np(pthread_self(), "order-logger");
  {
    JournalDb db;
    if (auto err = db.open(path)) {
      log_line(fmt::format("[order-logger] thread error: {}", *err));
    } else {
      log_line(fmt::format("[order-logger] started, db={}", path));
      for (;;) {
        LogEvent ev;
        auto st = rx.recv_timeout(std::chrono::hours(1), ev);
        if (st == Channel<LogEvent>::RecvStatus::Timeout) continue;
        if (st == Channel<LogEvent>::RecvStatus::Closed) break;
        if (std::holds_alternative<log_event::Shutdown>(ev)) {
          log_line("[order-logger] shutting down");
          break;
        }
        auto& msg = std::get<log_event::Orders>(ev);
        if (auto err = db.write(msg.account_id, msg.orders))
          log_line(fmt::format("[order-logger] insert error: {}", *err));
      }
    }
  }
  // Later messages are refused rather than piling up for a thread that has ended.
  { Channel<LogEvent>::Receiver drop = std::move(rx); }
  done->mark();
}

}  // namespace

Result<OrderLogger> OrderLogger::start(const std::string& path) {
  auto [tx, rx] = Channel<LogEvent>::make();
  auto done = std::make_shared<Done>();
  try {
    std::thread t(run_journal, std::move(rx), path, done);
    t.detach();
  } catch (const std::system_error& e) {
    return Error::config(fmt::format("Failed to spawn order-logger thread: {}", e.what()));
  }
  return OrderLogger(std::move(tx), std::move(done));
}

void OrderLogger::log_orders(const std::string& account_id, const std::vector<Order>& orders) const {
  if (orders.empty()) return;
  sender_.send(log_event::Orders{account_id, orders});
}

bool OrderLogger::shutdown() const { return sender_.send(log_event::Shutdown{}); }

bool OrderLogger::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lk(done_->mu);
  return done_->cv.wait_for(lk, limit, [&] { return done_->finished; });
}

bool OrderLogger::flush_and_stop(std::chrono::milliseconds limit) const {
  shutdown();
  return wait_finished(limit);
}

}  // namespace quillon
