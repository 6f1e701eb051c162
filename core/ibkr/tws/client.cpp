#include "core/ibkr/tws/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {

namespace {

using Clock = std::chrono::steady_clock;

struct End {};

// Everything the reader thread can hand to a waiting request or stream.
using Item = std::variant<OpenOrder, OrderStatus, ExecutionReport, CommissionReport, Notice,
                          PositionItem, SummaryItem, PnlUpdate, ContractDetails,
                          std::vector<ContractDescription>, std::string, End>;

Error fail(std::string text) { return Error::io(std::move(text)); }

std::string closed_text() { return "connection to TWS closed"; }

}  // namespace

// A queue of decoded messages with a close mark; closing wakes every waiter.
class Box {
 public:
  void push(Item item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Items already queued stay readable after close.
  Wait pop_until(Clock::time_point deadline, Item& out) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return !items_.empty() || closed_; });
    return take(out);
  }
  Wait pop(Item& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    return take(out);
  }
  Wait try_pop(Item& out) {
    std::lock_guard lk(mu_);
    return take(out);
  }
  bool ended() const {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }
  void clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }

 private:
  Wait take(Item& out) {
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Wait::Item;
    }
    return closed_ ? Wait::Ended : Wait::Timeout;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool closed_ = false;
};

namespace {

// ---------------------------------------------------------------------------
// Decoding of server messages.

std::optional<double> read_decimal(FieldReader& r) {
  const std::string& s = r.str();
  if (s.empty()) return std::nullopt;
  auto v = parse_double(s);
  if (!v) throw DecodeError(fmt::format("field {}: expected a quantity, got \"{:.40}\"", r.position() - 1, s));
  if (is_unset(*v)) return std::nullopt;
  return v;
}

std::optional<double> unset_as_absent(double v) {
  if (is_unset(v)) return std::nullopt;
  return v;
}

int32_t to_i32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) throw DecodeError(fmt::format("id {} out of range", v));
  return static_cast<int32_t>(v);
}

int64_t read_count(FieldReader& r) {
  int64_t n = r.integer();
  if (n < 0 || static_cast<size_t>(n) > r.size()) throw DecodeError(fmt::format("implausible count {}", n));
  return n;
}

// "None" and "" both mean "not set" for the order's optional strategy texts.
bool is_set(const std::string& s) { return !s.empty() && s != "None"; }

OpenOrder decode_open_order(FieldReader& r, int sv) {
  const int v = sv < version::ORDER_CONTAINER ? static_cast<int>(r.integer()) : sv;
  OpenOrder o;
  Contract& c = o.contract;
  o.order_id = to_i32(r.integer());
  if (v >= 17) c.con_id = r.integer();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date = r.str();
  c.strike = r.number();
  c.right = r.str();
  if (v >= 32) c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  if (v >= 2) c.local_symbol = r.str();
  if (v >= 32) c.trading_class = r.str();
  o.action = r.str();
  o.total_quantity = read_decimal(r);
  o.order_type = r.str();
  o.limit_price = v < 29 ? unset_as_absent(r.number()) : r.number_max();
  o.aux_price = v < 30 ? unset_as_absent(r.number()) : r.number_max();
  o.tif = r.str();
  r.str();  // oca group
  o.account = r.str();
  r.str();      // open/close
  r.integer();  // origin
  r.str();      // order ref
  if (v >= 3) o.client_id = to_i32(r.integer());
  if (v >= 4) {
    r.integer();  // perm id
    r.boolean();  // outside RTH
    r.integer();  // hidden
    r.number();   // discretionary amount
  }
  if (v >= 5) r.str();  // good after time
  if (v >= 6) r.str();  // shares allocation
  if (v >= 7) {
    r.skip(3);  // FA group, method, percentage
    if (v < version::FA_PROFILE_DESUPPORT) r.skip(1);
  }
  if (v >= version::MODELS_SUPPORT) r.str();  // model code
  if (v >= 8) r.str();                        // good till date
  if (v >= 9) {
    r.str();         // rule 80A
    r.number_max();  // percent offset
    r.str();         // settling firm
    r.integer();     // short sale slot
    r.str();         // designated location
    if (v == 51)
      r.integer();
    else if (v >= 23)
      r.integer();  // exempt code
    r.integer();    // auction strategy
    r.number_max();  // starting price
    r.number_max();  // stock ref price
    r.number_max();  // delta
    r.number_max();  // stock range lower
    r.number_max();  // stock range upper
    r.integer_max();  // display size
    if (v < 18) r.boolean();
    r.boolean();      // block order
    r.boolean();      // sweep to fill
    r.boolean();      // all or none
    r.integer_max();  // min qty
    r.integer();      // oca type
    r.boolean();      // e-trade only
    r.boolean();      // firm quote only
    r.number_max();   // NBBO price cap
  }
  if (v >= 10) {
    r.integer();  // parent id
    r.integer();  // trigger method
  }
  if (v >= 11) {
    r.number_max();  // volatility
    r.integer();     // volatility type
    if (v == 11) {
      r.integer();
    } else {
      std::string dn_type = r.str();
      r.number_max();  // delta-neutral aux price
      if (v >= 27 && is_set(dn_type)) r.skip(4);
      if (v >= 31 && is_set(dn_type)) r.skip(4);
    }
    r.integer();  // continuous update
    if (v == 26) r.skip(2);
    r.integer();  // reference price type
  }
  if (v >= 13) r.number_max();  // trail stop price
  if (v >= 30) r.number_max();  // trailing percent
  if (v >= 14) {
    r.number_max();   // basis points
    r.integer_max();  // basis points type
    r.str();          // combo legs description
  }
  if (v >= 29) {
    int64_t legs = read_count(r);
    for (int64_t i = 0; i < legs; ++i) r.skip(8);
    int64_t order_legs = read_count(r);
    for (int64_t i = 0; i < order_legs; ++i) r.number_max();
  }
  if (v >= 26) {
    int64_t params = read_count(r);
    for (int64_t i = 0; i < params; ++i) r.skip(2);
  }
  std::optional<double> scale_increment;
  if (v >= 15) {
    r.integer_max();
    r.integer_max();
    scale_increment = r.number_max();
  }
  if (v >= 28 && scale_increment && *scale_increment > 0) {
    r.number_max();
    r.integer_max();
    r.number_max();
    r.boolean();
    r.integer_max();
    r.integer_max();
    r.boolean();
  }
  if (v >= 24) {
    std::string hedge = r.str();
    if (is_set(hedge)) r.str();
  }
  if (v >= 25) r.boolean();  // opt out of SMART routing
  if (v >= 19) r.skip(2);    // clearing account, intent
  if (v >= 22) r.boolean();  // not held
  if (v >= 20) {
    if (r.boolean()) r.skip(3);  // delta-neutral contract
  }
  if (v >= 21) {
    std::string algo = r.str();
    if (is_set(algo)) {
      int64_t params = read_count(r);
      for (int64_t i = 0; i < params; ++i) r.skip(2);
    }
  }
  if (v >= 33) r.boolean();  // solicited
  if (v >= 16) {
    r.boolean();  // what-if
    o.status = r.str();
  }
  // The remaining fields (margins, conditions, newer attributes) are not needed.
  return o;
}

OrderStatus decode_order_status(FieldReader& r, int sv) {
  const int v = sv >= version::MARKET_CAP_PRICE ? INT_MAX : static_cast<int>(r.integer());
  OrderStatus s;
  s.order_id = to_i32(r.integer());
  s.status = r.str();
  s.filled = read_decimal(r);
  s.remaining = read_decimal(r);
  s.avg_fill_price = r.number();
  if (v >= 2) r.integer();  // perm id
  if (v >= 3) r.integer();  // parent id
  if (v >= 4) r.number();   // last fill price
  if (v >= 5) s.client_id = to_i32(r.integer());
  return s;
}

Notice decode_error(FieldReader& r, int sv) {
  Notice n;
  int64_t v = r.integer();
  if (v < 2) {
    n.message = r.str();
    return n;
  }
  n.id = to_i32(r.integer());
  n.code = to_i32(r.integer());
  n.message = r.str();
  if (sv >= version::ENCODE_MSG_ASCII7) n.message = unescape_unicode(n.message);
  return n;
}

PositionItem decode_position(FieldReader& r) {
  int64_t v = r.integer();
  PositionItem p;
  p.account = r.str();
  Contract& c = p.contract;
  c.con_id = r.integer();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date = r.str();
  c.strike = r.number();
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  if (v >= 2) c.trading_class = r.str();
  p.position = read_decimal(r).value_or(0);
  if (v >= 3) p.avg_cost = r.number();
  return p;
}

ContractDetails decode_contract_data(FieldReader& r, int sv, int32_t& req_id) {
  const int v = sv < version::SIZE_RULES ? static_cast<int>(r.integer()) : 8;
  req_id = v >= 3 ? to_i32(r.integer()) : -1;
  ContractDetails d;
  Contract& c = d.contract;
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date = r.str();
  c.strike = r.number();
  c.right = r.str();
  c.exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  d.market_name = r.str();
  c.trading_class = r.str();
  c.con_id = r.integer();
  d.min_tick = r.number();
  if (sv >= version::MD_SIZE_MULTIPLIER && sv < version::SIZE_RULES) r.integer();
  c.multiplier = r.str();
  r.str();  // order types
  r.str();  // valid exchanges
  if (v >= 2) r.integer();  // price magnifier
  if (v >= 4) r.integer();  // underlying contract id
  if (v >= 5) {
    d.long_name = r.str();
    if (sv >= version::ENCODE_MSG_ASCII7) d.long_name = unescape_unicode(d.long_name);
    c.primary_exchange = r.str();
  }
  if (v >= 6) {
    r.skip(4);  // contract month, industry, category, subcategory
    d.time_zone_id = r.str();
    d.trading_hours = r.str();
    d.liquid_hours = r.str();
  }
  if (v >= 8) {
    r.str();     // EV rule
    r.number();  // EV multiplier
  }
  if (v >= 7) {
    int64_t n = read_count(r);
    for (int64_t i = 0; i < n; ++i) r.skip(2);
  }
  if (sv >= version::AGG_GROUP) r.integer();
  if (sv >= version::UNDERLYING_INFO) r.skip(2);
  if (sv >= version::MARKET_RULES) r.str();
  if (sv >= version::REAL_EXPIRATION_DATE) r.str();
  if (sv >= version::STOCK_TYPE) d.stock_type = r.str();
  return d;
}

std::vector<ContractDescription> decode_symbol_samples(FieldReader& r, int sv, int32_t& req_id) {
  req_id = to_i32(r.integer());
  int64_t n = read_count(r);
  std::vector<ContractDescription> out;
  for (int64_t i = 0; i < n; ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer();
    d.contract.symbol = r.str();
    d.contract.sec_type = r.str();
    d.contract.primary_exchange = r.str();
    d.contract.currency = r.str();
    int64_t nd = read_count(r);
    for (int64_t j = 0; j < nd; ++j) d.derivative_sec_types.push_back(r.str());
    if (sv >= version::BOND_ISSUERID) {
      d.contract.description = r.str();
      r.str();  // issuer id
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Messages of the protocol this client has no use for: skipped quietly.
bool is_known_unused(int id) {
  static const std::set<int> known = {
      in::TICK_PRICE, in::TICK_SIZE, in::ACCT_VALUE, in::PORTFOLIO_VALUE, in::ACCT_UPDATE_TIME,
      12, 13, in::NEWS_BULLETINS, 16, 17, 18, 19, 20, 21, 45, 46, 47, in::CURRENT_TIME, 50, 51,
      in::ACCT_DOWNLOAD_END, in::EXECUTION_DATA_END, 56, 57, in::MARKET_DATA_TYPE, 65, 66, 67, 68,
      69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92,
      93, 95, 96, 97, 98, 99, in::ORDER_BOUND, 101, 102, 103, 104, 105, 106, 107};
  return known.count(id) > 0;
}

// ---------------------------------------------------------------------------
// Sockets.

enum class ReadResult { Ok, Eof, Error, Timeout };

ReadResult read_exact(int fd, char* buf, size_t n, std::optional<Clock::time_point> deadline,
                      int& err) {
  size_t got = 0;
  while (got < n) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ReadResult::Timeout;
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (pr < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return ReadResult::Error;
      }
      if (pr == 0) return ReadResult::Timeout;
    }
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r == 0) return ReadResult::Eof;
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadResult::Error;
    }
    got += static_cast<size_t>(r);
  }
  return ReadResult::Ok;
}

bool write_all(int fd, std::string_view data, int& err) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_address(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  auto p = parse_int(port);
  if (!p || *p <= 0 || *p > 65535) return std::nullopt;
  return HostPort{host, port};
}

// Connects within the deadline; on failure returns -1 with the reason in `error`.
int tcp_connect(const HostPort& hp, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0) {
    error = fmt::format("cannot resolve {}: {}", hp.host, ::gai_strerror(gai));
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int pr = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (pr <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      ::fcntl(fd, F_SETFL, flags);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      break;
    }
    error = std::strerror(err);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------

class Core {
 public:
  Core(int fd, int server_version, int32_t client_id, ClientOptions options)
      : fd_(fd), server_version_(server_version), client_id_(client_id), options_(options) {
    // A TWS that stops reading must not block a writer forever.
    timeval tv{};
    auto ms = options_.request_timeout.count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~Core() { close(); }

  void start_reader() {
    reader_ = std::thread([this] { read_loop(); });
  }

  int server_version() const { return server_version_; }
  int32_t client_id() const { return client_id_; }
  const ClientOptions& options() const { return options_; }
  bool connected() const { return !closed_.load(); }

  void close() {
    {
      std::lock_guard lk(write_mu_);
      if (!closing_) {
        closing_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      }
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    std::lock_guard lk(write_mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    closed_ = true;
  }

  Status send(const FieldWriter& w) {
    std::string bytes = w.frame();
    std::lock_guard lk(write_mu_);
    if (closing_ || closed_ || fd_ < 0) return fail("not connected to TWS");
    int err = 0;
    if (!write_all(fd_, bytes, err)) {
      closing_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return fail(fmt::format("sending to TWS failed: {}", std::strerror(err)));
    }
    return {};
  }

  // Waits until TWS has announced the first order id, refused the client id, or
  // gone away.
  Status wait_started(Clock::time_point deadline) {
    std::unique_lock lk(route_mu_);
    start_cv_.wait_until(lk, deadline, [&] { return start_done_; });
    if (!rejection_.empty()) return fail(rejection_);
    if (have_order_id_) return {};
    if (closed_) return fail("connection reset by the gateway before the API session started");
    return fail(fmt::format("no valid order id from TWS within {} ms", options_.connect_timeout.count()));
  }

  int32_t next_order_id() { return next_order_id_.fetch_add(1); }
  int32_t next_request_id() { return next_request_id_.fetch_add(1); }

  // --- routing registrations -------------------------------------------------
  std::shared_ptr<Box> register_request(int32_t id) {
    auto box = std::make_shared<Box>();
    std::lock_guard lk(route_mu_);
    if (closed_) box->close();
    requests_[id] = box;
    return box;
  }
  void unregister_request(int32_t id) {
    std::lock_guard lk(route_mu_);
    requests_.erase(id);
  }
  std::shared_ptr<Box> register_cancel(int32_t order_id) {
    auto box = std::make_shared<Box>();
    std::lock_guard lk(route_mu_);
    if (closed_) box->close();
    cancels_[order_id] = box;
    return box;
  }
  void unregister_cancel(int32_t order_id, const Box* box) {
    std::lock_guard lk(route_mu_);
    auto it = cancels_.find(order_id);
    if (it != cancels_.end() && it->second.get() == box) cancels_.erase(it);
  }
  // Single-slot answers (positions, all open orders, managed accounts) have no
  // request id, so one request of each kind runs at a time.
  std::shared_ptr<Box> open_slot(std::shared_ptr<Box>& slot) {
    auto box = std::make_shared<Box>();
    std::lock_guard lk(route_mu_);
    if (closed_) box->close();
    slot = box;
    return box;
  }
  void close_slot(std::shared_ptr<Box>& slot) {
    std::lock_guard lk(route_mu_);
    slot.reset();
  }
  Result<std::shared_ptr<Box>> open_order_updates() {
    std::lock_guard lk(route_mu_);
    if (order_updates_) return fail("the order update stream is already open");
    order_updates_ = std::make_shared<Box>();
    if (closed_) order_updates_->close();
    return order_updates_;
  }

  std::mutex positions_mu, open_orders_mu, managed_mu;
  std::shared_ptr<Box> positions_slot, open_orders_slot, managed_slot;

 private:
  void read_loop();
  void dispatch(std::vector<std::string> fields);
  void route_request(int32_t id, Item item) {
    std::shared_ptr<Box> box;
    {
      std::lock_guard lk(route_mu_);
      auto it = requests_.find(id);
      if (it != requests_.end()) box = it->second;
    }
    if (box) {
      box->push(std::move(item));
    } else {
      QUILLON_DEBUG_LOG("[ibkr] answer for unknown request {} dropped", id);
    }
  }
  void route_order_message(int32_t order_id, Item item, bool to_cancel);
  void on_closed() {
    std::vector<std::shared_ptr<Box>> boxes;
    {
      std::lock_guard lk(route_mu_);
      closed_ = true;
      start_done_ = true;
      for (auto& [id, b] : requests_) boxes.push_back(b);
      for (auto& [id, b] : cancels_) boxes.push_back(b);
      for (auto* slot : {&order_updates_, &positions_slot, &open_orders_slot, &managed_slot})
        if (*slot) boxes.push_back(*slot);
    }
    start_cv_.notify_all();
    for (auto& b : boxes) b->close();
  }

  int fd_;
  const int server_version_;
  const int32_t client_id_;
  const ClientOptions options_;
  std::thread reader_;
  std::mutex write_mu_;
  bool closing_ = false;
  std::atomic<bool> closed_{false};

  std::mutex route_mu_;
  std::condition_variable start_cv_;
  bool start_done_ = false;
  bool have_order_id_ = false;
  std::string rejection_;
  std::map<int32_t, std::shared_ptr<Box>> requests_;
  std::map<int32_t, std::shared_ptr<Box>> cancels_;
  std::shared_ptr<Box> order_updates_;

  std::atomic<int32_t> next_order_id_{1};
  // Request ids live far above order ids: TWS reports errors for both under one
  // "id" field.
  std::atomic<int32_t> next_request_id_{10'000'000};
};

void Core::read_loop() {
  std::string reason;
  for (;;) {
    char hdr[4];
    int err = 0;
    ReadResult rr = read_exact(fd_, hdr, 4, std::nullopt, err);
    if (rr != ReadResult::Ok) {
      reason = rr == ReadResult::Eof ? "closed by the gateway" : std::strerror(err);
      break;
    }
    uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(hdr[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(hdr[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(hdr[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(hdr[3]));
    if (len > kMaxFrameLength) {
      // The stream cannot be resynchronised after a bad length.
      log_line(fmt::format("[ibkr] frame of {} bytes exceeds the limit; closing the connection", len));
      reason = "corrupt frame length";
      break;
    }
    std::string payload(len, '\0');
    rr = read_exact(fd_, payload.data(), len, std::nullopt, err);
    if (rr != ReadResult::Ok) {
      reason = rr == ReadResult::Eof ? "closed by the gateway" : std::strerror(err);
      break;
    }
    dispatch(split_fields(payload));
  }
  bool ours;
  {
    std::lock_guard lk(write_mu_);
    ours = closing_;
    closing_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (!ours) log_line(fmt::format("[ibkr] TWS connection ended: {}", reason));
  on_closed();
}

void Core::route_order_message(int32_t order_id, Item item, bool to_cancel) {
  std::shared_ptr<Box> fetch, stream, cancel;
  {
    std::lock_guard lk(route_mu_);
    fetch = open_orders_slot;
    stream = order_updates_;
    if (to_cancel) {
      auto it = cancels_.find(order_id);
      if (it != cancels_.end()) cancel = it->second;
    }
  }
  if (cancel) cancel->push(item);
  // While an all-open-orders request runs, its answer belongs to that request.
  if (fetch && !std::holds_alternative<Notice>(item)) {
    fetch->push(std::move(item));
  } else if (stream) {
    stream->push(std::move(item));
  }
}

void Core::dispatch(std::vector<std::string> fields) {
  if (fields.empty()) return;
  const std::string first = fields.front();
  FieldReader r(std::move(fields));
  int64_t id_raw = 0;
  try {
    id_raw = r.integer();
  } catch (const DecodeError&) {
    log_line(fmt::format("[ibkr] skipping message with a malformed id \"{:.40}\"", first));
    return;
  }
  const int id = static_cast<int>(id_raw);
  const int sv = server_version_;
  try {
    switch (id) {
      case in::NEXT_VALID_ID: {
        r.integer();
        int32_t next = to_i32(r.integer());
        // Never hand out an id twice, even if TWS announces a lower one later.
        int32_t cur = next_order_id_.load();
        while ((!have_order_id_ || next > cur) && !next_order_id_.compare_exchange_weak(cur, next)) {
        }
        {
          std::lock_guard lk(route_mu_);
          have_order_id_ = true;
          start_done_ = true;
        }
        start_cv_.notify_all();
        break;
      }
      case in::MANAGED_ACCTS: {
        r.integer();
        std::string list = r.str();
        std::shared_ptr<Box> box;
        {
          std::lock_guard lk(route_mu_);
          box = managed_slot;
        }
        if (box) box->push(std::move(list));
        break;
      }
      case in::ERR_MSG: {
        Notice n = decode_error(r, sv);
        if (n.id == -1) {
          if (n.code == 326) {
            {
              std::lock_guard lk(route_mu_);
              if (!have_order_id_) {
                rejection_ = fmt::format("client id {} is already in use (TWS error 326: {})",
                                         client_id_, n.message);
                start_done_ = true;
              }
            }
            start_cv_.notify_all();
          }
          if (n.is_warning())
            QUILLON_DEBUG_LOG("[ibkr] TWS notice {}: {}", n.code, n.message);
          else
            log_line(fmt::format("[ibkr] TWS error {}: {}", n.code, n.message));
          break;
        }
        bool is_request;
        {
          std::lock_guard lk(route_mu_);
          is_request = requests_.count(n.id) > 0;
        }
        if (is_request) {
          route_request(n.id, n);
        } else {
          QUILLON_DEBUG_LOG("[ibkr] TWS message {} for id {}: {}", n.code, n.id, n.message);
          route_order_message(n.id, n, true);
        }
        break;
      }
      case in::OPEN_ORDER: {
        OpenOrder o = decode_open_order(r, sv);
        int32_t oid = o.order_id;
        route_order_message(oid, std::move(o), false);
        break;
      }
      case in::ORDER_STATUS: {
        OrderStatus s = decode_order_status(r, sv);
        int32_t oid = s.order_id;
        route_order_message(oid, std::move(s), true);
        break;
      }
      case in::OPEN_ORDER_END: {
        std::shared_ptr<Box> box;
        {
          std::lock_guard lk(route_mu_);
          box = open_orders_slot;
        }
        if (box) box->push(End{});
        break;
      }
      case in::EXECUTION_DATA: {
        if (sv < 136) r.integer();
        r.integer();  // request id
        ExecutionReport e{to_i32(r.integer())};
        std::shared_ptr<Box> stream;
        {
          std::lock_guard lk(route_mu_);
          stream = order_updates_;
        }
        if (stream) stream->push(e);
        break;
      }
      case in::COMMISSION_REPORT: {
        std::shared_ptr<Box> stream;
        {
          std::lock_guard lk(route_mu_);
          stream = order_updates_;
        }
        if (stream) stream->push(CommissionReport{});
        break;
      }
      case in::POSITION:
      case in::POSITION_END: {
        Item item = End{};
        if (id == in::POSITION) item = decode_position(r);
        std::shared_ptr<Box> box;
        {
          std::lock_guard lk(route_mu_);
          box = positions_slot;
        }
        if (box) box->push(std::move(item));
        break;
      }
      case in::ACCOUNT_SUMMARY: {
        r.integer();
        int32_t req = to_i32(r.integer());
        SummaryItem s;
        s.account = r.str();
        s.tag = r.str();
        s.value = r.str();
        s.currency = r.str();
        route_request(req, std::move(s));
        break;
      }
      case in::ACCOUNT_SUMMARY_END:
      case in::CONTRACT_DATA_END: {
        r.integer();
        route_request(to_i32(r.integer()), End{});
        break;
      }
      case in::PNL: {
        int32_t req = to_i32(r.integer());
        PnlUpdate p;
        // Raw values: absent only when this server version does not send the field.
        p.daily_pnl = r.number();
        if (sv >= version::UNREALIZED_PNL) p.unrealized_pnl = r.number();
        if (sv >= version::REALIZED_PNL) p.realized_pnl = r.number();
        route_request(req, p);
        break;
      }
      case in::CONTRACT_DATA: {
        int32_t req = -1;
        ContractDetails d = decode_contract_data(r, sv, req);
        route_request(req, std::move(d));
        break;
      }
      case in::SYMBOL_SAMPLES: {
        int32_t req = -1;
        auto list = decode_symbol_samples(r, sv, req);
        route_request(req, std::move(list));
        break;
      }
      default:
        if (is_known_unused(id))
          QUILLON_DEBUG_LOG("[ibkr] ignoring TWS message {}", id);
        else
          log_line(fmt::format("[ibkr] skipping unknown TWS message id {}", id));
        break;
    }
  } catch (const DecodeError& e) {
    log_line(fmt::format("[ibkr] skipping malformed TWS message {}: {}", id, e.what()));
  }
}

// ---------------------------------------------------------------------------

bool Notice::is_warning() const {
  return (code >= 2100 && code < 2200) || code == 202 || code == 399 || code == 10167;
}

std::string Notice::text() const { return fmt::format("TWS error {}: {}", code, message); }

Contract stock_contract(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// --- streams -------------------------------------------------------------------

std::optional<OrderUpdate> OrderUpdateStream::try_next() {
  if (!box_) return std::nullopt;
  Item item;
  while (box_->try_pop(item) == Wait::Item) {
    if (auto* o = std::get_if<OpenOrder>(&item)) return *o;
    if (auto* s = std::get_if<OrderStatus>(&item)) return *s;
    if (auto* e = std::get_if<ExecutionReport>(&item)) return *e;
    if (auto* c = std::get_if<CommissionReport>(&item)) return *c;
    if (auto* n = std::get_if<Notice>(&item)) return *n;
  }
  return std::nullopt;
}

bool OrderUpdateStream::ended() const { return !box_ || box_->ended(); }

PnlSubscription::PnlSubscription(std::weak_ptr<Core> core, std::shared_ptr<Box> box, int32_t req_id)
    : core_(std::move(core)), box_(std::move(box)), req_id_(req_id) {}

PnlSubscription& PnlSubscription::operator=(PnlSubscription&& o) noexcept {
  if (this != &o) {
    cancel();
    core_ = std::move(o.core_);
    box_ = std::move(o.box_);
    req_id_ = o.req_id_;
  }
  return *this;
}

PnlSubscription::~PnlSubscription() { cancel(); }

void PnlSubscription::cancel() {
  if (!box_) return;
  if (auto core = core_.lock()) {
    core->unregister_request(req_id_);
    if (core->connected()) {
      FieldWriter w;
      w.integer(out::CANCEL_PNL).integer(req_id_);
      (void)core->send(w);
    }
  }
  box_.reset();
}

std::optional<PnlUpdate> PnlSubscription::next() {
  if (!box_) return std::nullopt;
  Item item;
  for (;;) {
    if (box_->pop(item) != Wait::Item) return std::nullopt;
    if (auto* p = std::get_if<PnlUpdate>(&item)) return *p;
    if (auto* n = std::get_if<Notice>(&item)) {
      if (n->is_warning()) continue;
      log_line(fmt::format("[ibkr] P&L subscription ended: {}", n->text()));
      box_->close();
      return std::nullopt;
    }
  }
}

Wait PnlSubscription::next_for(std::chrono::milliseconds timeout, PnlUpdate& out) {
  if (!box_) return Wait::Ended;
  auto deadline = Clock::now() + timeout;
  Item item;
  for (;;) {
    Wait w = box_->pop_until(deadline, item);
    if (w != Wait::Item) return w;
    if (auto* p = std::get_if<PnlUpdate>(&item)) {
      out = *p;
      return Wait::Item;
    }
    if (auto* n = std::get_if<Notice>(&item); n && !n->is_warning()) {
      box_->close();
      return Wait::Ended;
    }
  }
}

CancelAnswers::CancelAnswers(std::weak_ptr<Core> core, std::shared_ptr<Box> box, int32_t order_id)
    : core_(std::move(core)), box_(std::move(box)), order_id_(order_id) {}

CancelAnswers::~CancelAnswers() {
  if (!box_) return;
  if (auto core = core_.lock()) core->unregister_cancel(order_id_, box_.get());
}

Wait CancelAnswers::next_for(std::chrono::milliseconds timeout, CancelAnswer& out) {
  if (!box_) return Wait::Ended;
  auto deadline = Clock::now() + timeout;
  Item item;
  for (;;) {
    Wait w = box_->pop_until(deadline, item);
    if (w != Wait::Item) return w;
    if (auto* s = std::get_if<OrderStatus>(&item)) {
      out = *s;
      return Wait::Item;
    }
    if (auto* n = std::get_if<Notice>(&item)) {
      out = *n;
      return Wait::Item;
    }
  }
}

// --- client ----------------------------------------------------------------------

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() {
  if (core_) core_->close();
}

int Client::server_version() const { return core_->server_version(); }
int32_t Client::client_id() const { return core_->client_id(); }
const ClientOptions& Client::options() const { return core_->options(); }
bool Client::is_connected() const { return core_->connected(); }
void Client::close() { core_->close(); }
int32_t Client::next_order_id() { return core_->next_order_id(); }
int32_t Client::next_request_id() { return core_->next_request_id(); }

Result<std::shared_ptr<Client>> Client::connect(const std::string& address, int32_t client_id,
                                                const ClientOptions& options) {
  auto hp = split_address(address);
  if (!hp) return fail(fmt::format("invalid gateway address \"{}\" (expected host:port)", address));
  const auto deadline = Clock::now() + options.connect_timeout;
  std::string error;
  int fd = tcp_connect(*hp, deadline, error);
  if (fd < 0) return fail(error);

  auto close_fd = [&] { ::close(fd); };
  int err = 0;
  if (!write_all(fd, handshake_bytes(kMinServerVersion, kMaxServerVersion), err)) {
    close_fd();
    if (err == ECONNRESET || err == EPIPE) return fail("connection reset by the gateway during the API handshake");
    return fail(std::strerror(err));
  }
  char hdr[4];
  ReadResult rr = read_exact(fd, hdr, 4, deadline, err);
  std::string payload;
  if (rr == ReadResult::Ok) {
    uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(hdr[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(hdr[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(hdr[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(hdr[3]));
    if (len > 4096) {
      close_fd();
      return fail("the gateway answered the API handshake with something that is not TWS");
    }
    payload.assign(len, '\0');
    rr = read_exact(fd, payload.data(), len, deadline, err);
  }
  if (rr != ReadResult::Ok) {
    close_fd();
    if (rr == ReadResult::Eof || (rr == ReadResult::Error && (err == ECONNRESET || err == EPIPE)))
      return fail("connection reset by the gateway during the API handshake");
    if (rr == ReadResult::Timeout)
      return fail(fmt::format("no answer to the API handshake within {} ms", options.connect_timeout.count()));
    return fail(std::strerror(err));
  }
  auto fields = split_fields(payload);
  auto sv = fields.empty() ? std::nullopt : parse_int(fields[0]);
  if (!sv) {
    close_fd();
    return fail("the gateway answered the API handshake with something that is not TWS");
  }
  if (*sv < kMinServerVersion || *sv > kMaxServerVersion) {
    close_fd();
    return fail(fmt::format("unsupported server version {} (this client speaks {} to {})", *sv,
                            kMinServerVersion, kMaxServerVersion));
  }

  auto core = std::make_shared<Core>(fd, static_cast<int>(*sv), client_id, options);
  core->start_reader();
  FieldWriter start;
  start.integer(out::START_API).integer(2).integer(client_id);
  if (*sv >= version::START_API_CAPABILITIES) start.empty();
  if (auto st = core->send(start); !st) {
    core->close();
    return st.error();
  }
  if (auto st = core->wait_started(deadline); !st) {
    core->close();
    return st.error();
  }
  return std::shared_ptr<Client>(new Client(core));
}

namespace {

Error timeout_error(const ClientOptions& o) {
  return fail(fmt::format("no answer from TWS within {} ms", o.request_timeout.count()));
}

}  // namespace

Result<std::vector<std::string>> Client::managed_accounts() {
  std::lock_guard serial(core_->managed_mu);
  auto box = core_->open_slot(core_->managed_slot);
  struct Done {
    Core& c;
    ~Done() { c.close_slot(c.managed_slot); }
  } done{*core_};
  FieldWriter w;
  w.integer(out::REQ_MANAGED_ACCTS).integer(1);
  if (auto st = core_->send(w); !st) return st.error();
  Item item;
  auto deadline = Clock::now() + options().request_timeout;
  for (;;) {
    Wait wt = box->pop_until(deadline, item);
    if (wt == Wait::Timeout) return timeout_error(options());
    if (wt == Wait::Ended) return fail(closed_text());
    if (auto* s = std::get_if<std::string>(&item)) {
      std::vector<std::string> out;
      size_t start = 0;
      while (start <= s->size()) {
        size_t comma = s->find(',', start);
        std::string part = s->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Trim blanks around each code.
        size_t b = part.find_first_not_of(" \t");
        size_t e = part.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
  }
}

Result<std::vector<PositionItem>> Client::positions() {
  std::lock_guard serial(core_->positions_mu);
  auto box = core_->open_slot(core_->positions_slot);
  struct Done {
    Core& c;
    ~Done() {
      c.close_slot(c.positions_slot);
      if (c.connected()) {
        FieldWriter w;
        w.integer(out::CANCEL_POSITIONS).integer(1);
        (void)c.send(w);
      }
    }
  } done{*core_};
  FieldWriter w;
  w.integer(out::REQ_POSITIONS).integer(1);
  if (auto st = core_->send(w); !st) return st.error();
  std::vector<PositionItem> out;
  Item item;
  auto deadline = Clock::now() + options().request_timeout;
  for (;;) {
    Wait wt = box->pop_until(deadline, item);
    if (wt == Wait::Timeout) return timeout_error(options());
    if (wt == Wait::Ended) return fail(closed_text());
    if (std::holds_alternative<End>(item)) return out;
    if (auto* p = std::get_if<PositionItem>(&item)) out.push_back(std::move(*p));
  }
}

Result<std::vector<OpenOrdersItem>> Client::all_open_orders() {
  std::lock_guard serial(core_->open_orders_mu);
  auto box = core_->open_slot(core_->open_orders_slot);
  struct Done {
    Core& c;
    ~Done() { c.close_slot(c.open_orders_slot); }
  } done{*core_};
  FieldWriter w;
  w.integer(out::REQ_ALL_OPEN_ORDERS).integer(1);
  if (auto st = core_->send(w); !st) return st.error();
  std::vector<OpenOrdersItem> out;
  Item item;
  auto deadline = Clock::now() + options().request_timeout;
  for (;;) {
    Wait wt = box->pop_until(deadline, item);
    if (wt == Wait::Timeout) return timeout_error(options());
    if (wt == Wait::Ended) return fail(closed_text());
    if (std::holds_alternative<End>(item)) return out;
    if (auto* o = std::get_if<OpenOrder>(&item)) out.emplace_back(std::move(*o));
    if (auto* s = std::get_if<OrderStatus>(&item)) out.emplace_back(std::move(*s));
  }
}

namespace {

// Collects the answer of one request-id request until its end marker.
template <class T, class OnItem>
Status collect(Core& core, const std::shared_ptr<Box>& box, OnItem on_item) {
  Item item;
  auto deadline = Clock::now() + core.options().request_timeout;
  for (;;) {
    Wait wt = box->pop_until(deadline, item);
    if (wt == Wait::Timeout) return timeout_error(core.options());
    if (wt == Wait::Ended) return fail(closed_text());
    if (std::holds_alternative<End>(item)) return {};
    if (auto* n = std::get_if<Notice>(&item)) {
      if (n->is_warning()) continue;
      return fail(n->text());
    }
    if (auto* v = std::get_if<T>(&item)) {
      if (on_item(std::move(*v))) return {};
    }
  }
}

}  // namespace

Result<std::vector<SummaryItem>> Client::account_summary(const std::string& group,
                                                         const std::string& tags) {
  int32_t req = next_request_id();
  auto box = core_->register_request(req);
  FieldWriter w;
  w.integer(out::REQ_ACCOUNT_SUMMARY).integer(1).integer(req).str(group).str(tags);
  std::vector<SummaryItem> out;
  Status st = core_->send(w);
  if (st) st = collect<SummaryItem>(*core_, box, [&](SummaryItem s) {
    out.push_back(std::move(s));
    return false;
  });
  core_->unregister_request(req);
  if (core_->connected()) {
    FieldWriter c;
    c.integer(out::CANCEL_ACCOUNT_SUMMARY).integer(1).integer(req);
    (void)core_->send(c);
  }
  if (!st) return st.error();
  return out;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& c) {
  int32_t req = next_request_id();
  auto box = core_->register_request(req);
  const int sv = server_version();
  FieldWriter w;
  w.integer(out::REQ_CONTRACT_DATA).integer(8).integer(req);
  w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).number(c.strike).str(c.right);
  w.str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency).str(c.local_symbol);
  w.str(c.trading_class).boolean(false).empty().empty();  // include expired, sec id type, sec id
  if (sv >= version::BOND_ISSUERID) w.empty();             // issuer id
  std::vector<ContractDetails> out;
  Status st = core_->send(w);
  if (st) st = collect<ContractDetails>(*core_, box, [&](ContractDetails d) {
    out.push_back(std::move(d));
    return false;
  });
  core_->unregister_request(req);
  if (!st) return st.error();
  return out;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(const std::string& pattern) {
  if (server_version() < version::REQ_MATCHING_SYMBOLS)
    return fail(fmt::format("server version {} does not support symbol search", server_version()));
  int32_t req = next_request_id();
  auto box = core_->register_request(req);
  FieldWriter w;
  w.integer(out::REQ_MATCHING_SYMBOLS).integer(req).str(pattern);
  std::vector<ContractDescription> out;
  Status st = core_->send(w);
  if (st) st = collect<std::vector<ContractDescription>>(*core_, box, [&](std::vector<ContractDescription> v) {
    out = std::move(v);
    return true;  // one message carries the whole answer
  });
  core_->unregister_request(req);
  if (!st) return st.error();
  return out;
}

Result<OrderUpdateStream> Client::order_updates() {
  auto box = core_->open_order_updates();
  if (!box) return box.error();
  return OrderUpdateStream(std::move(box).value());
}

Result<PnlSubscription> Client::pnl(const std::string& account, const std::string& model_code) {
  if (server_version() < version::PNL)
    return fail(fmt::format("server version {} does not support P&L requests (needs {})",
                            server_version(), version::PNL));
  int32_t req = next_request_id();
  auto box = core_->register_request(req);
  FieldWriter w;
  w.integer(out::REQ_PNL).integer(req).str(account).str(model_code);
  if (auto st = core_->send(w); !st) {
    core_->unregister_request(req);
    return st.error();
  }
  return PnlSubscription(core_, std::move(box), req);
}

Status Client::place_order(int32_t id, const Contract& c, const OrderTicket& o) {
  const int sv = server_version();
  FieldWriter w;
  w.integer(out::PLACE_ORDER);
  if (sv < version::ORDER_CONTAINER) w.integer(45);
  w.integer(id);
  w.integer(c.con_id).str(c.symbol).str(c.sec_type).str(c.last_trade_date).number(c.strike).str(c.right);
  w.str(c.multiplier).str(c.exchange).str(c.primary_exchange).str(c.currency).str(c.local_symbol);
  w.str(c.trading_class).empty().empty();  // sec id type, sec id
  w.str(o.action);
  if (sv >= version::FRACTIONAL_POSITIONS)
    w.number(o.total_quantity);
  else
    w.integer(static_cast<int64_t>(std::llround(o.total_quantity)));
  w.str(o.order_type).number_or_empty(o.limit_price).number_or_empty(o.aux_price);
  w.str(o.tif).empty().str(o.account).empty().integer(0).empty();  // oca, open/close, origin, ref
  w.boolean(true).integer(0);                                      // transmit, parent id
  w.boolean(false).boolean(false).integer(0).integer(0).boolean(false).boolean(false);
  w.empty().number(0).empty().empty();  // shares allocation, discretionary, GAT, GTD
  w.empty().empty().empty();            // FA group, method, percentage
  if (sv < version::FA_PROFILE_DESUPPORT) w.empty();
  if (sv >= version::MODELS_SUPPORT) w.empty();
  w.integer(0).empty().integer(-1);  // short sale slot, designated location, exempt code
  w.integer(0).empty().empty().boolean(false);  // oca type, rule 80A, settling firm, all or none
  w.empty().empty().boolean(false).boolean(false).empty().integer(0);  // min qty .. auction
  w.empty().empty().empty().empty().empty();  // starting price, ref price, delta, range
  w.boolean(false);                           // override percentage constraints
  w.empty().empty().empty().empty();  // volatility, type, delta-neutral type, aux price
  w.boolean(false).empty();           // continuous update, reference price type
  w.empty().empty();                  // trail stop price, trailing percent
  w.empty().empty().empty();          // scale sizes and increment
  w.empty().empty().empty();          // scale table, active start, stop
  w.empty();                          // hedge type
  w.boolean(false).empty().empty().boolean(false);  // opt out SMART, clearing, not held
  w.boolean(false).empty().empty();  // delta-neutral contract, algo strategy, algo id
  w.boolean(false).empty().boolean(false).boolean(false).boolean(false);  // what-if .. randomize
  if (sv >= version::PEGGED_TO_BENCHMARK) {
    w.integer(0);  // conditions
    w.empty().empty().empty().empty().empty().empty().integer(0);  // adjusted order fields
  }
  if (sv >= version::EXT_OPERATOR) w.empty();
  if (sv >= version::SOFT_DOLLAR_TIER) w.empty().empty();
  if (sv >= version::CASH_QTY) w.empty();
  if (sv >= version::DECISION_MAKER) w.empty().empty();
  if (sv >= version::MIFID_EXECUTION) w.empty().empty();
  if (sv >= version::AUTO_PRICE_FOR_HEDGE) w.boolean(false);
  if (sv >= version::ORDER_CONTAINER) w.boolean(false);
  if (sv >= version::D_PEG_ORDERS) w.boolean(false);
  if (sv >= version::PRICE_MGMT_ALGO) w.empty();
  if (sv >= version::DURATION) w.empty();
  if (sv >= version::POST_TO_ATS) w.empty();
  if (sv >= version::AUTO_CANCEL_PARENT) w.boolean(false);
  if (sv >= version::ADVANCED_ORDER_REJECT) w.empty();
  if (sv >= version::MANUAL_ORDER_TIME) w.empty();
  return core_->send(w);
}

Result<CancelAnswers> Client::cancel_order(int32_t order_id) {
  auto box = core_->register_cancel(order_id);
  FieldWriter w;
  w.integer(out::CANCEL_ORDER).integer(1).integer(order_id);
  if (server_version() >= version::MANUAL_ORDER_TIME) w.empty();
  if (auto st = core_->send(w); !st) {
    core_->unregister_cancel(order_id, box.get());
    return st.error();
  }
  return CancelAnswers(core_, std::move(box), order_id);
}

}  // namespace quillon::ibkr::tws
