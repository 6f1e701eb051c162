#include "tools/tws-sim/tws_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/wire.h"

namespace quillon::sim {

using ibkr::tws::FieldWriter;
using ibkr::tws::format_double;
using ibkr::tws::parse_double;
using ibkr::tws::parse_int;

namespace {

constexpr const char* kUnset = "1.7976931348623157E308";

bool read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t be32(const char* p) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[3]));
}

std::string num(double v) {
  return format_double(v);
}
// A price on a tick grid, without the binary fraction's tail (190.17, not
// 190.17000000000002).
double on_grid(double price, double tick) {
  return std::round(std::round(price / tick) * tick * 1e8) / 1e8;
}
std::string opt_num(const std::optional<double>& v) {
  return v ? num(*v) : kUnset;
}

// Whether an order is done: it no longer works and the completed-orders answer
// lists it.
bool is_done(const std::string& status) {
  return status == "Filled" || status == "Cancelled" || status == "Inactive";
}

// Now as TWS writes the time of a fill or of an order's end.
std::string now_text() {
  char when[32];
  const std::time_t now = ::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(when, sizeof(when), "%Y%m%d %H:%M:%S", &tm);
  return when;
}

// TWS's permanent id of an order: the simulator's is its API id moved up, wide
// enough for an id at the top of its range.
int64_t perm_id(int32_t order_id) {
  return int64_t{500000} + order_id;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Conn {
  int fd = -1;
  // The simulator's "go silent" switch: while on, nothing is written.
  const std::atomic<bool>* silent = nullptr;
  std::mutex write_mu;
  std::atomic<int32_t> client_id{-1};
  std::atomic<bool> started{false};
  // The market-data type the client asked for (1 live, 3 delayed).
  std::atomic<int> market_data_type{1};
  // When its recent messages arrived, and its violations of the message rate (reader
  // thread only).
  std::deque<std::chrono::steady_clock::time_point> recent;
  int violations = 0;

  void send(const FieldWriter& w) { send_bytes(w.frame()); }
  void send_bytes(const std::string& bytes) {
    std::lock_guard lk(write_mu);
    if (fd < 0 || (silent && silent->load())) return;
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
  void shut() {
    std::lock_guard lk(write_mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

FieldWriter fields_writer(const std::vector<std::string>& fields) {
  FieldWriter w;
  for (const auto& f : fields) w.str(f);
  return w;
}

}  // namespace

class TwsSim::Impl {
 public:
  explicit Impl(Options options) : options_(options) {
    if (options_.fixtures) load_fixtures();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error(fmt::format("tws-sim: cannot listen on 127.0.0.1:{}: {}",
                                           options_.port, std::strerror(errno)));
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    market_data_entitled_ = options_.market_data_entitled;
    accept_thread_ = std::thread([this] { accept_loop(); });
    ticker_thread_ = std::thread([this] { tick_loop(); });
  }

  ~Impl() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
    if (ticker_thread_.joinable()) ticker_thread_.join();
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->shut();
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      std::lock_guard wl(c->write_mu);
      if (c->fd >= 0) ::close(c->fd);
      c->fd = -1;
    }
    conns_.clear();
  }

  int port() const { return port_; }

  // --- fixtures -----------------------------------------------------------------
  void load_fixtures() {
    // Two paper accounts and a live one, each with its own positions and orders.
    accounts_ = {"DU1234567", "U7654321", "DU2345678"};
    symbols_ = {
        {265598, "AAPL", "APPLE INC", "NASDAQ", 190.25, 0.01,
         "20250106:0400-20250106:2000;20250107:0400-20250107:2000;20250108:CLOSED", true},
        {272093, "MSFT", "MICROSOFT CORP", "NASDAQ", 415.10, 0.01, "20250106:0400-20250106:2000",
         true},
        {756733, "SPY", "SPDR S&P 500 ETF TRUST", "ARCA", 520.40, 0.01, "", true},
        {76792991, "TSLA", "TESLA INC", "NASDAQ", 250.00, 0.01, "", true},
        {4391, "AMD", "ADVANCED MICRO DEVICES", "NASDAQ", 160.00, 0.01, "", true},
        {99999, "ZZZZ", "DELISTED HOLDINGS", "PINK", 1.00, 0.0001, "", false},
    };
    positions_ = {
        {"DU1234567", "AAPL", 265598, 100, 150.25}, {"DU1234567", "MSFT", 272093, -200, 10.5},
        {"DU1234567", "TSLA", 76792991, 0, 0},      {"U7654321", "SPY", 756733, 10, 420},
        {"DU2345678", "AMD", 4391, 50, 155.5},      {"DU2345678", "SPY", 756733, -20, 510},
    };
    summary_ = {
        {"DU1234567", "AccountType", "INDIVIDUAL", "", false},
        {"DU1234567", "NetLiquidation", "100000.5", "USD", false},
        {"DU1234567", "TotalCashValue", "50000", "USD", false},
        {"DU1234567", "SettledCash", "50000", "USD", false},
        {"DU1234567", "BuyingPower", "400000", "USD", false},
        {"DU1234567", "EquityWithLoanValue", "99000.25", "USD", false},
        {"DU1234567", "InitMarginReq", "2000", "USD", false},
        {"DU1234567", "MaintMarginReq", "1500", "USD", false},
        {"DU1234567", "AvailableFunds", "98000", "USD", false},
        {"DU1234567", "ExcessLiquidity", "98500", "USD", false},
        {"DU1234567", "Cushion", "0.98", "", false},
        {"DU1234567", "UnrealizedPnL", "120.5", "USD", true},
        {"DU1234567", "UnrealizedPnL", "125.5", "BASE", true},
        {"DU1234567", "RealizedPnL", "-30.25", "BASE", true},
        {"DU1234567", "RealizedPnL", "-30", "USD", true},
        {"U7654321", "NetLiquidation", "5000", "USD", false},
        {"U7654321", "AvailableFunds", kUnset, "USD", false},
        {"U7654321", "BuyingPower", "20000", "USD", false},
        {"DU2345678", "NetLiquidation", "250000", "USD", false},
        {"DU2345678", "TotalCashValue", "150000", "USD", false},
        {"DU2345678", "BuyingPower", "1000000", "USD", false},
        {"DU2345678", "EquityWithLoanValue", "249000", "USD", false},
        {"DU2345678", "InitMarginReq", "5000", "USD", false},
        {"DU2345678", "MaintMarginReq", "4000", "USD", false},
        {"DU2345678", "AvailableFunds", "240000", "USD", false},
    };
    SimOrder o101{101,   0,     "DU1234567", "AAPL", 265598, "BUY", 10,   "LMT",
                  185.5, "DAY", "Submitted", 0,      10,     0,     false};
    SimOrder o102{102,   0,     "DU1234567",    "MSFT", 272093, "SELL", 5,   "LMT",
                  420.0, "GTC", "PreSubmitted", 1,      4,      419.5,  true};
    SimOrder o103{103,   0,     "U7654321",  "SPY", 756733, "BUY", 2,    "LMT",
                  500.0, "DAY", "Submitted", 0,     2,      0,     false};
    SimOrder o104{104,   0,     "DU2345678", "AMD", 4391, "BUY", 20,   "LMT",
                  150.0, "DAY", "Submitted", 0,     20,   0,     false};
    for (auto& o : {o101, o102, o103, o104}) orders_[o.id] = o;
  }

  void set_managed_accounts(std::vector<std::string> a) {
    std::lock_guard lk(mu_);
    accounts_ = std::move(a);
  }
  void set_positions(std::vector<SimPosition> p) {
    std::lock_guard lk(mu_);
    positions_ = std::move(p);
  }
  void set_summary(std::vector<SimSummaryValue> v) {
    std::lock_guard lk(mu_);
    summary_ = std::move(v);
  }
  void add_order(SimOrder o) {
    std::lock_guard lk(mu_);
    orders_[o.id] = std::move(o);
  }
  void add_execution(SimExecution e) {
    std::lock_guard lk(mu_);
    executions_.push_back(std::move(e));
  }
  void add_symbol(SimSymbol symbol) {
    std::lock_guard lk(mu_);
    symbols_.push_back(std::move(symbol));
  }

  void set_connectivity(Connectivity state) {
    link_lost_ = state == Connectivity::Lost;
    if (state == Connectivity::RestoredDataLost) {
      std::lock_guard lk(mu_);
      for (const auto& [key, line] : quote_lines_)
        if (auto c = key.first.lock()) log_line(*c, "loses", line.kind, key.second, line.symbol);
      quote_lines_.clear();
      pnl_subs_.clear();
    }
    const int32_t code = state == Connectivity::Lost               ? 1100
                         : state == Connectivity::RestoredDataLost ? 1101
                                                                   : 1102;
    const char* text =
        state == Connectivity::Lost
            ? "Connectivity between IB and Trader Workstation has been lost."
        : state == Connectivity::RestoredDataLost
            ? "Connectivity between IB and Trader Workstation has been restored - data lost."
            : "Connectivity between IB and Trader Workstation has been restored - data "
              "maintained. All data farms are connected: usfarm; ushmds; secdefnj.";
    for (auto& c : live_conns()) c->send(error_msg(-1, code, text));
  }

  void set_farm(Farm farm, const std::string& name, bool ok) {
    const bool md = farm == Farm::MarketData;
    const int32_t code = md ? (ok ? 2104 : 2103) : (ok ? 2106 : 2105);
    const std::string text = fmt::format("{} data farm connection is {}:{}", md ? "Market" : "HMDS",
                                         ok ? "OK" : "broken", name);
    if (md) {
      std::lock_guard lk(mu_);
      if (ok)
        md_farms_broken_.erase(name);
      else
        md_farms_broken_.insert(name);
    }
    for (auto& c : live_conns()) c->send(error_msg(-1, code, text));
  }

  void restart(std::chrono::milliseconds down_for) {
    std::lock_guard lk(mu_);
    down_until_ = std::chrono::steady_clock::now() + down_for;
    for (auto& c : conns_) c->shut();
  }

  void set_pacing(bool on, int per_second) { pacing_limit_ = on ? std::max(per_second, 1) : 0; }
  int pacing_violations() const { return pacing_violations_; }
  void set_max_tickers(int count) { max_tickers_ = std::max(count, 0); }

  void send_order_notice(int32_t order_id, int32_t code, const std::string& text) {
    auto held = order(order_id);
    for (auto& c : live_conns())
      if (!held || c->client_id == held->client_id) c->send(error_msg(order_id, code, text));
  }
  std::optional<SimOrder> order(int32_t id) const {
    std::lock_guard lk(mu_);
    auto it = orders_.find(id);
    if (it == orders_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<SimOrder> orders() const {
    std::lock_guard lk(mu_);
    std::vector<SimOrder> out;
    for (const auto& [id, o] : orders_) out.push_back(o);
    return out;
  }

  // --- controls -------------------------------------------------------------------
  void push_pnl(const std::string& account, std::optional<double> daily,
                std::optional<double> unrealized, std::optional<double> realized) {
    std::vector<std::pair<std::shared_ptr<Conn>, int32_t>> targets;
    {
      std::lock_guard lk(mu_);
      for (auto& [key, acct] : pnl_subs_)
        if (acct == account)
          if (auto c = key.first.lock()) targets.emplace_back(c, key.second);
    }
    for (auto& [c, req] : targets) {
      FieldWriter w;
      w.integer(ibkr::tws::in::PNL)
          .integer(req)
          .str(opt_num(daily))
          .str(opt_num(unrealized))
          .str(opt_num(realized));
      c->send(w);
    }
  }

  void set_order_status(int32_t id, const std::string& status, std::optional<double> filled,
                        std::optional<double> remaining, std::optional<double> avg) {
    SimOrder o;
    {
      std::lock_guard lk(mu_);
      auto it = orders_.find(id);
      if (it == orders_.end()) {
        SimOrder fresh;
        fresh.id = id;
        it = orders_.emplace(id, fresh).first;
      }
      it->second.status = status;
      if (filled) it->second.filled = *filled;
      if (remaining) it->second.remaining = *remaining;
      if (avg) it->second.avg_fill_price = *avg;
      o = it->second;
    }
    for (auto& c : live_conns()) c->send(order_status(o));
  }

  void send_open_order(int32_t id) {
    auto o = order(id);
    if (!o) return;
    for (auto& c : live_conns()) c->send(open_order(*o));
  }

  void trail_next_open_orders(int32_t order_id, const std::string& status) {
    std::lock_guard lk(mu_);
    trailer_ = std::pair{order_id, status};
  }

  void send_raw(const std::vector<std::string>& fields) {
    for (auto& c : live_conns()) c->send(fields_writer(fields));
  }

  void send_bytes(const std::string& bytes) {
    for (auto& c : live_conns()) c->send_bytes(bytes);
  }

  void drop_clients() {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->shut();
  }

  void drop_client(int32_t id) {
    std::lock_guard lk(mu_);
    for (auto& c : conns_)
      if (c->started && c->client_id == id) c->shut();
  }

  void reject_client_id(int32_t id) {
    std::lock_guard lk(mu_);
    rejected_ids_.insert(id);
  }
  void accept_client_id(int32_t id) {
    std::lock_guard lk(mu_);
    rejected_ids_.erase(id);
  }
  void set_client_id_hold(std::chrono::milliseconds hold) {
    std::lock_guard lk(mu_);
    client_id_hold_ = hold;
  }
  void set_next_valid_id(int32_t id) { next_order_id_ = id; }
  void set_positions_unanswered(bool on) { positions_unanswered_ = on; }
  void set_close_during_handshake(bool on) { close_handshake_ = on; }
  void set_unresponsive(bool on) { unresponsive_ = on; }
  void set_silent(bool on) { silent_ = on; }
  void set_pnl_refused(bool on) { pnl_refused_ = on; }
  void set_market_data_entitled(bool on) { market_data_entitled_ = on; }
  std::vector<std::string> lines(SimLine kind) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [key, line] : quote_lines_)
      if (!key.first.expired() && line.kind == kind) out.push_back(line.symbol);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lk(mu_);
    return recorded_;
  }
  bool wait_for_request(int msg_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      return std::any_of(recorded_.begin(), recorded_.end(),
                         [&](const RecordedRequest& r) { return r.msg_id == msg_id; });
    });
  }
  std::vector<int32_t> client_ids() const {
    std::lock_guard lk(mu_);
    std::vector<int32_t> out;
    for (auto& c : conns_)
      if (c->started && c->fd >= 0) out.push_back(c->client_id);
    return out;
  }
  bool wait_for_clients(size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client_ids().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client_ids().size() == count;
  }

 private:
  std::vector<std::shared_ptr<Conn>> live_conns() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& c : conns_)
      if (c->started && c->fd >= 0) out.push_back(c);
    return out;
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (stopped_) {
        ::close(fd);
        return;
      }
      {
        std::lock_guard lk(mu_);
        if (std::chrono::steady_clock::now() < down_until_) {
          ::close(fd);
          continue;
        }
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      conn->silent = &silent_;
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(const std::shared_ptr<Conn>& c) {
    if (handshake(*c)) {
      for (;;) {
        char hdr[4];
        if (!read_exact(c->fd, hdr, 4)) break;
        uint32_t len = be32(hdr);
        if (ibkr::tws::check_frame_length(len, {}) != ibkr::tws::FrameVerdict::Read) break;
        std::string payload(len, '\0');
        if (!read_exact(c->fd, payload.data(), len)) break;
        auto views = ibkr::tws::split_fields(payload);
        if (!views) break;
        std::vector<std::string> fields(views->begin(), views->end());
        if (fields.empty()) continue;
        if (!within_rate(*c)) break;
        if (!handle(c, fields)) break;
      }
    }
    c->shut();
    std::lock_guard lk(mu_);
    // Dropped subscriptions of this connection.
    for (auto it = pnl_subs_.begin(); it != pnl_subs_.end();) {
      auto owner = it->first.first.lock();
      if (!owner || owner == c)
        it = pnl_subs_.erase(it);
      else
        ++it;
    }
    for (auto it = quote_lines_.begin(); it != quote_lines_.end();) {
      auto owner = it->first.first.lock();
      if (!owner || owner == c)
        it = quote_lines_.erase(it);
      else
        ++it;
    }
    if (c->started) ended_at_[c->client_id] = std::chrono::steady_clock::now();
    c->started = false;
  }

  // Counts one message against the rate while pacing is enforced. A second with
  // more than the limit is one violation, answered with error 100 (and counted
  // afresh from there); false at the third, when TWS closes the connection.
  bool within_rate(Conn& c) {
    const int limit = pacing_limit_;
    if (limit == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    c.recent.push_back(now);
    while (!c.recent.empty() && now - c.recent.front() >= std::chrono::seconds(1))
      c.recent.pop_front();
    if (static_cast<int>(c.recent.size()) <= limit) return true;
    ++pacing_violations_;
    ++c.violations;
    std::fprintf(stderr, "tws-sim: client %d exceeded %d messages a second (violation %d)\n",
                 c.client_id.load(), limit, c.violations);
    c.send(error_msg(-1, 100,
                     fmt::format("Max rate of messages per second has been exceeded:max={} "
                                 "rec={} ({})",
                                 limit, c.recent.size(), c.violations)));
    c.recent.clear();
    return c.violations < 3;
  }

  bool handshake(Conn& c) {
    char api[4];
    if (!read_exact(c.fd, api, 4) || std::string(api, 4) != std::string("API\0", 4)) return false;
    char hdr[4];
    if (!read_exact(c.fd, hdr, 4)) return false;
    uint32_t len = be32(hdr);
    if (len > 4096) return false;
    std::string range(len, '\0');
    if (!read_exact(c.fd, range.data(), len)) return false;
    if (close_handshake_) return false;
    // "v<min>..<max>" or "v<ver>", possibly followed by " <options>".
    range = range.substr(0, range.find(' '));
    int lo = 0, hi = 0;
    size_t dots = range.find("..");
    auto parse_v = [](std::string s) -> int {
      if (!s.empty() && s[0] == 'v') s = s.substr(1);
      auto v = parse_int(s);
      return v ? static_cast<int>(*v) : -1;
    };
    if (dots == std::string::npos) {
      lo = hi = parse_v(range);
    } else {
      lo = parse_v(range.substr(0, dots));
      hi = parse_v(range.substr(dots + 2));
    }
    if (lo < 0 || hi < 0 || kTwsSimServerVersion < lo || kTwsSimServerVersion > hi) return false;
    FieldWriter w;
    w.integer(kTwsSimServerVersion).str("20250106 09:30:00 US/Eastern");
    c.send(w);
    return true;
  }

  void record(const std::shared_ptr<Conn>& c, int msg_id, const std::vector<std::string>& fields) {
    {
      std::lock_guard lk(mu_);
      recorded_.push_back({c->client_id, msg_id, fields});
    }
    cv_.notify_all();
  }

  static FieldWriter error_msg(int32_t id, int32_t code, const std::string& text) {
    FieldWriter w;
    w.integer(ibkr::tws::in::ERR_MSG).integer(2).integer(id).integer(code).str(text).empty();
    return w;
  }

  FieldWriter next_valid_id() {
    FieldWriter w;
    w.integer(ibkr::tws::in::NEXT_VALID_ID).integer(1).integer(next_order_id_);
    return w;
  }

  FieldWriter managed_accounts() {
    std::string list;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < accounts_.size(); ++i) list += (i ? "," : "") + accounts_[i];
    }
    FieldWriter w;
    w.integer(ibkr::tws::in::MANAGED_ACCTS).integer(1).str(list);
    return w;
  }

  const SimSymbol* find_symbol(const std::string& s) const {
    for (auto& sym : symbols_)
      if (sym.symbol == s) return &sym;
    return nullptr;
  }

  static FieldWriter order_status(const SimOrder& o) {
    FieldWriter w;
    w.integer(ibkr::tws::in::ORDER_STATUS)
        .integer(o.id)
        .str(o.status)
        .number(o.filled)
        .number(o.remaining);
    w.number(o.avg_fill_price).integer(perm_id(o.id)).integer(0).number(o.avg_fill_price);
    w.integer(o.client_id).empty().number(0);
    return w;
  }

  // The open-order record in the shape of server version 176.
  static FieldWriter open_order(const SimOrder& o) {
    FieldWriter w;
    w.integer(ibkr::tws::in::OPEN_ORDER).integer(o.id);
    w.integer(o.con_id).str(o.symbol).str("STK").empty().number(0).empty().empty();
    w.str("SMART").str("USD").str(o.symbol).str(o.symbol);
    w.str(o.action).number(o.quantity).str(o.order_type);
    // A market order carries 0 as its limit price; an order without a stop price the
    // unset marker as its aux price.
    if (o.limit_price)
      w.number(*o.limit_price);
    else
      w.number(0);
    w.str(opt_num(o.aux_price));
    w.str(o.tif).empty().str(o.account).empty().integer(0).empty();
    w.integer(o.client_id).integer(perm_id(o.id)).boolean(false).integer(0).number(0);
    w.empty().empty();                  // good after time, shares allocation
    w.empty().empty().empty().empty();  // FA group, method, percentage, profile
    w.empty().empty();                  // model code, good till date
    w.empty().empty().empty().integer(0).empty().integer(-1);    // rule80A .. exempt code
    w.integer(0).empty().empty().empty().empty().empty();        // auction .. range upper
    w.empty().boolean(false).boolean(false).boolean(false);      // display size .. all or none
    w.empty().integer(3).boolean(false).boolean(false).empty();  // min qty .. NBBO cap
    w.integer(0).integer(0);                                     // parent id, trigger method
    w.empty().integer(0).empty().empty().integer(0).integer(0);  // volatility block
    w.empty().empty();                                           // trail stop, trailing %
    w.empty().empty().empty();                                   // basis points, combo desc
    w.integer(0).integer(0).integer(0);                          // combo legs, order legs, params
    w.empty().empty().empty();                                   // scale
    w.empty().boolean(false).empty().empty().boolean(false);     // hedge .. not held
    w.boolean(false).empty().boolean(false);                     // delta neutral, algo, solicited
    w.boolean(false).str(o.status);                              // what-if, status
    for (int i = 0; i < 9; ++i) w.empty();                       // margins before/change/after
    w.empty().empty().empty().empty().empty();                   // commission .. warning
    w.boolean(false).boolean(false);                             // randomize size, price
    w.integer(0);                                                // conditions
    w.empty().empty().empty().empty().empty().empty().empty().integer(0);  // adjusted fields
    w.empty().empty().empty();                                             // soft dollar tier
    w.empty();                                                             // cash qty
    w.boolean(false).boolean(false).boolean(false);   // auto price for hedge, OMS container, D-peg
    w.boolean(false).empty().empty().boolean(false);  // price mgmt algo, duration, ATS, auto cancel
    w.empty().empty().empty().empty().empty();        // peg best / peg mid offsets
    return w;
  }

  // A done order in the completed-orders shape of server version 176: the open
  // order's fields without order and client ids, then the outcome.
  static FieldWriter completed_order(const SimOrder& o) {
    FieldWriter w;
    w.integer(ibkr::tws::in::COMPLETED_ORDER);
    w.integer(o.con_id).str(o.symbol).str("STK").empty().number(0).empty().empty();
    w.str("SMART").str("USD").str(o.symbol).str(o.symbol);
    w.str(o.action).number(o.quantity).str(o.order_type);
    w.str(opt_num(o.limit_price)).str(opt_num(o.aux_price));
    w.str(o.tif).empty().str(o.account).empty().integer(0).empty();  // oca, open/close, origin, ref
    w.integer(perm_id(o.id)).boolean(false).integer(0).number(0);    // perm id .. discretionary
    w.empty();                                                       // good after time
    w.empty().empty().empty().empty();                 // FA group, method, percentage, profile
    w.empty().empty().empty();                         // model code, good till date, rule 80A
    w.empty().empty().integer(0).empty().integer(-1);  // percent offset .. exempt code
    w.empty().empty().empty().empty().empty();         // starting price .. range upper
    w.empty().boolean(false).boolean(false).empty();   // display size .. min qty
    w.integer(3).integer(0);                           // oca type, trigger method
    w.empty().integer(0).empty().empty().integer(0).integer(0);  // volatility block
    w.empty().empty();                                           // trail stop, trailing %
    w.empty().integer(0).integer(0).integer(0);  // combo description, legs, order legs, params
    w.empty().empty().empty();                   // scale
    w.empty().empty().empty().boolean(false);    // hedge, clearing account, intent, not held
    w.boolean(false).empty().boolean(false);     // delta neutral, algo, solicited
    w.str(o.status);
    w.boolean(false).boolean(false);          // randomize size, price
    w.integer(0);                             // conditions
    w.empty().empty();                        // trail stop price, limit price offset
    w.empty().boolean(false).boolean(false);  // cash qty, auto price for hedge, OMS container
    w.empty().number(o.filled).integer(0).boolean(false);  // auto cancel date .. auto cancel parent
    w.empty().boolean(false).boolean(false).integer(0);    // shareholder .. parent perm id
    w.str(o.completed_time).str(o.completed_status);
    w.empty().empty().empty().empty().empty();  // peg best / peg mid offsets
    return w;
  }

  void send_order_pair(Conn& c, const SimOrder& o) {
    if (o.status_first) {
      c.send(order_status(o));
      c.send(open_order(o));
    } else {
      c.send(open_order(o));
      c.send(order_status(o));
    }
  }

  bool handle(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f) {
    namespace out = ibkr::tws::out;
    auto msg = parse_int(f[0]);
    if (!msg) return true;
    const int id = static_cast<int>(*msg);
    auto field = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
    auto int_field = [&](size_t i) -> int32_t {
      auto v = parse_int(field(i));
      return v ? static_cast<int32_t>(*v) : 0;
    };

    if (!c->started) {
      if (id != out::START_API) return true;
      int32_t cid = int_field(2);
      bool busy;
      {
        std::lock_guard lk(mu_);
        busy = rejected_ids_.count(cid) > 0;
        for (auto& other : conns_)
          if (other != c && other->started && other->client_id == cid && other->fd >= 0)
            busy = true;
        if (auto ended = ended_at_.find(cid);
            ended != ended_at_.end() &&
            std::chrono::steady_clock::now() < ended->second + client_id_hold_)
          busy = true;
      }
      c->client_id = cid;
      record(c, id, f);
      if (busy) {
        c->send(error_msg(-1, 326,
                          "Unable to connect as the client id is already in use. Retry with a "
                          "unique client id."));
        return false;
      }
      c->started = true;
      c->send(managed_accounts());
      c->send(next_valid_id());
      c->send(error_msg(-1, 2104, "Market data farm connection is OK:usfarm"));
      c->send(error_msg(-1, 2106, "HMDS data farm connection is OK:ushmds"));
      c->send(error_msg(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
      return true;
    }

    record(c, id, f);
    if (unresponsive_) return true;

    switch (id) {
      case out::REQ_IDS:
        c->send(next_valid_id());
        break;
      case out::REQ_CURRENT_TIME: {
        FieldWriter w;
        w.integer(ibkr::tws::in::CURRENT_TIME)
            .integer(1)
            .integer(static_cast<int64_t>(::time(nullptr)));
        c->send(w);
        break;
      }
      case out::REQ_MANAGED_ACCTS:
        c->send(managed_accounts());
        break;
      case out::REQ_POSITIONS: {
        if (positions_unanswered_) break;
        std::vector<SimPosition> ps;
        {
          std::lock_guard lk(mu_);
          ps = positions_;
        }
        for (auto& p : ps) {
          FieldWriter w;
          w.integer(ibkr::tws::in::POSITION)
              .integer(3)
              .str(p.account)
              .integer(p.con_id)
              .str(p.symbol);
          w.str("STK").empty().number(0).empty().empty().str("NASDAQ").str("USD").str(p.symbol).str(
              p.symbol);
          w.number(p.position).number(p.avg_cost);
          c->send(w);
        }
        FieldWriter end;
        end.integer(ibkr::tws::in::POSITION_END).integer(1);
        c->send(end);
        break;
      }
      case out::REQ_ALL_OPEN_ORDERS: {
        std::vector<SimOrder> os;
        {
          std::lock_guard lk(mu_);
          for (auto& [oid, o] : orders_)
            if (!is_done(o.status) && !o.symbol.empty()) os.push_back(o);
        }
        for (auto& o : os) send_order_pair(*c, o);
        FieldWriter end;
        end.integer(ibkr::tws::in::OPEN_ORDER_END).integer(1);
        c->send(end);
        std::optional<SimOrder> trailer;
        {
          std::lock_guard lk(mu_);
          if (trailer_) {
            auto it = orders_.find(trailer_->first);
            if (it != orders_.end()) {
              it->second.status = trailer_->second;
              trailer = it->second;
            }
            trailer_.reset();
          }
        }
        if (trailer) c->send(order_status(*trailer));
        break;
      }
      case out::REQ_OPEN_ORDERS: {
        // Only the asking client's own orders (for client id 0, those entered in TWS).
        std::vector<SimOrder> os;
        {
          std::lock_guard lk(mu_);
          for (auto& [oid, o] : orders_)
            if (!is_done(o.status) && !o.symbol.empty() && o.client_id == c->client_id)
              os.push_back(o);
        }
        for (auto& o : os) send_order_pair(*c, o);
        FieldWriter end;
        end.integer(ibkr::tws::in::OPEN_ORDER_END).integer(1);
        c->send(end);
        break;
      }
      case out::REQ_COMPLETED_ORDERS: {
        std::vector<SimOrder> done;
        {
          std::lock_guard lk(mu_);
          for (const auto& [oid, o] : orders_)
            if (is_done(o.status) && !o.symbol.empty()) done.push_back(o);
        }
        for (const auto& o : done) c->send(completed_order(o));
        FieldWriter end;
        end.integer(ibkr::tws::in::COMPLETED_ORDERS_END);
        c->send(end);
        break;
      }
      case out::REQ_ACCOUNT_SUMMARY: {
        int32_t req = int_field(2);
        std::string tags = "," + field(4) + ",";
        bool ledger = tags.find(",$LEDGER") != std::string::npos;
        std::vector<SimSummaryValue> vs;
        {
          std::lock_guard lk(mu_);
          vs = summary_;
        }
        for (auto& v : vs) {
          bool wanted = v.ledger ? ledger : tags.find("," + v.tag + ",") != std::string::npos;
          if (!wanted) continue;
          FieldWriter w;
          w.integer(ibkr::tws::in::ACCOUNT_SUMMARY)
              .integer(1)
              .integer(req)
              .str(v.account)
              .str(v.tag);
          w.str(v.value).str(v.currency);
          c->send(w);
        }
        FieldWriter end;
        end.integer(ibkr::tws::in::ACCOUNT_SUMMARY_END).integer(1).integer(req);
        c->send(end);
        break;
      }
      case out::CANCEL_ACCOUNT_SUMMARY:
      case out::CANCEL_POSITIONS:
        break;
      case out::REQ_PNL: {
        if (pnl_refused_) {
          c->send(error_msg(int_field(1), 321,
                            "Error validating request.-'bN' : cause - PnL is not available"));
          break;
        }
        std::lock_guard lk(mu_);
        pnl_subs_[{c, int_field(1)}] = field(2);
        break;
      }
      case out::CANCEL_PNL: {
        std::lock_guard lk(mu_);
        pnl_subs_.erase({c, int_field(1)});
        break;
      }
      case out::REQ_MATCHING_SYMBOLS: {
        int32_t req = int_field(1);
        std::string pattern = upper(field(2));
        std::vector<SimSymbol> hits;
        for (auto& s : symbols_)
          if (!pattern.empty() && (s.symbol.rfind(pattern, 0) == 0 ||
                                   upper(s.long_name).find(pattern) != std::string::npos))
            hits.push_back(s);
        FieldWriter w;
        w.integer(ibkr::tws::in::SYMBOL_SAMPLES)
            .integer(req)
            .integer(static_cast<int64_t>(hits.size()));
        for (auto& s : hits) {
          w.integer(s.con_id).str(s.symbol).str("STK").str(s.primary_exchange).str("USD");
          w.integer(2).str("OPT").str("WAR");
          w.str(s.long_name).empty();
        }
        c->send(w);
        break;
      }
      case out::REQ_CONTRACT_DATA: {
        int32_t req = int_field(2);
        std::string symbol = field(4);
        const SimSymbol* s = find_symbol(symbol);
        if (!s) {
          c->send(error_msg(req, 200, "No security definition has been found for the request"));
          break;
        }
        if (s->has_details) {
          FieldWriter w;
          w.integer(ibkr::tws::in::CONTRACT_DATA)
              .integer(req)
              .str(s->symbol)
              .str("STK")
              .empty()
              .number(0);
          w.empty().str("SMART").str("USD").str(s->symbol).str("NMS").str(s->symbol).integer(
              s->con_id);
          w.number(s->min_tick)
              .empty()
              .str("ACTIVETIM,AD,ALERT,LMT,MKT")
              .str("SMART," + s->primary_exchange);
          w.integer(1).integer(0).str(s->long_name).str(s->primary_exchange);
          w.empty()
              .str("Technology")
              .str("Computers")
              .str("Computers");  // month, industry, category, sub
          w.str("US/Eastern").str(s->trading_hours).str(s->trading_hours);
          w.empty().empty();  // EV rule, multiplier
          w.integer(0);       // sec id list
          w.integer(1).empty().empty().str("26,26").empty().str("COMMON");
          w.number(0.0001).number(0.0001).number(100);
          c->send(w);
        }
        FieldWriter end;
        end.integer(ibkr::tws::in::CONTRACT_DATA_END).integer(1).integer(req);
        c->send(end);
        break;
      }
      case out::REQ_EXECUTIONS: {
        const int32_t req = int_field(2);
        const std::string account = field(4);
        std::vector<SimExecution> es;
        {
          std::lock_guard lk(mu_);
          for (const auto& e : executions_)
            if (account.empty() || e.account == account) es.push_back(e);
        }
        for (const auto& e : es) c->send(execution(req, e));
        FieldWriter end;
        end.integer(ibkr::tws::in::EXECUTION_DATA_END).integer(1).integer(req);
        c->send(end);
        break;
      }
      case out::REQ_MARKET_DATA_TYPE:
        c->market_data_type = int_field(2);
        break;
      case out::REQ_MKT_DATA:
        open_quote_line(c, int_field(2), field(4));
        break;
      case out::REQ_MKT_DEPTH:
        open_line(c, SimLine::Depth, int_field(2), field(4));
        break;
      case out::REQ_TICK_BY_TICK_DATA:
        open_line(c, SimLine::Trades, int_field(1), field(3));
        break;
      case out::CANCEL_MKT_DATA:
        close_line(c, SimLine::Quotes, int_field(2));
        break;
      case out::CANCEL_MKT_DEPTH:
        close_line(c, SimLine::Depth, int_field(2));
        break;
      case out::CANCEL_TICK_BY_TICK_DATA:
        close_line(c, SimLine::Trades, int_field(1));
        break;
      case out::PLACE_ORDER:
        place_order(c, f);
        break;
      case out::CANCEL_ORDER:
        cancel_order(c, int_field(2));
        break;
      default:
        break;
    }
    return true;
  }

  // The execution record in the shape of server version 176.
  static FieldWriter execution(int32_t req, const SimExecution& e) {
    FieldWriter w;
    w.integer(ibkr::tws::in::EXECUTION_DATA).integer(req).integer(e.order_id);
    w.integer(e.con_id).str(e.symbol).str("STK").empty().number(0).empty().empty();
    w.str("ISLAND").str("USD").str(e.symbol).str(e.symbol);
    w.str(e.exec_id).str(e.time).str(e.account).str("ISLAND").str(e.side);
    w.number(e.shares).number(e.price).integer(perm_id(e.order_id)).integer(e.client_id).integer(0);
    w.number(e.cum_qty).number(e.avg_price);
    w.empty().empty().empty().empty().integer(
        0);  // order ref, EV rule and multiplier, model, liquidity
    return w;
  }

  // --- market data ------------------------------------------------------------------
  struct Quote {
    double bid = 0, ask = 0, last = 0;
    double bid_size = 0, ask_size = 0, last_size = 0;
    int64_t volume = 0;
  };

  struct QuoteLine {
    std::string symbol;
    bool delayed = false;
    SimLine kind = SimLine::Quotes;
  };

  static const char* kind_name(SimLine kind) {
    switch (kind) {
      case SimLine::Quotes:
        return "quote";
      case SimLine::Depth:
        return "depth";
      case SimLine::Trades:
        return "trades";
    }
    return "?";
  }

  // Every line opened and closed goes to the log, so that a test of the whole program
  // can see which lines the client holds.
  static void log_line(const Conn& c, const char* what, SimLine kind, int32_t req,
                       const std::string& symbol) {
    std::fprintf(stderr, "tws-sim: client %d %s %s line %d %s\n", c.client_id.load(), what,
                 kind_name(kind), req, symbol.c_str());
  }

  // A cancel ends only a line of its own kind, as at TWS: a depth line cancelled as a
  // quote line stays open (and keeps streaming).
  void close_line(const std::shared_ptr<Conn>& c, SimLine kind, int32_t req) {
    std::string symbol;
    {
      std::lock_guard lk(mu_);
      auto it = quote_lines_.find({c, req});
      if (it == quote_lines_.end() || it->second.kind != kind) {
        log_line(*c, "cancels no open", kind, req, "-");
        return;
      }
      symbol = it->second.symbol;
      quote_lines_.erase(it);
    }
    log_line(*c, "closes", kind, req, symbol);
  }

  // While a market-data farm is broken, TWS takes a market-data request and may
  // never answer it, not even after the farm is back: such a request is lost here.
  bool lost_to_a_broken_farm(const Conn& c, SimLine kind, int32_t req, const std::string& symbol) {
    {
      std::lock_guard lk(mu_);
      if (md_farms_broken_.empty()) return false;
    }
    log_line(c, "loses (farm broken)", kind, req, symbol);
    return true;
  }

  // A depth book or a trade-print stream (no entitlement needed for either here).
  void open_line(const std::shared_ptr<Conn>& c, SimLine kind, int32_t req,
                 const std::string& symbol) {
    if (!find_symbol(symbol)) {
      c->send(error_msg(req, 200, "No security definition has been found for the request"));
      return;
    }
    if (lost_to_a_broken_farm(*c, kind, req, symbol)) return;
    Quote q;
    double tick = 0.01;
    {
      std::lock_guard lk(mu_);
      quote_lines_[{c, req}] = QuoteLine{symbol, false, kind};
      q = quote_of(symbol);
      tick = find_symbol(symbol)->min_tick;
    }
    log_line(*c, "opens", kind, req, symbol);
    if (kind == SimLine::Depth) send_book(*c, req, q, tick, /*insert=*/true);
  }

  // Five rows a side; rows 0 and 1 (and 2 and 3) share a price at two venues.
  static void send_book(Conn& c, int32_t req, const Quote& q, double tick, bool insert) {
    static const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
    for (int side = 0; side <= 1; ++side) {
      for (int i = 0; i < 5; ++i) {
        const int steps = i / 2;  // two rows per price
        const double step = steps * tick;
        const double price = side == 1 ? q.bid - step : q.ask + step;
        FieldWriter w;
        w.integer(ibkr::tws::in::MARKET_DEPTH_L2).integer(1).integer(req).integer(i).str(venues[i]);
        w.integer(insert ? 0 : 1)
            .integer(side)
            .number(on_grid(price, tick))
            .integer(int64_t{100} * (i + 1));
        w.boolean(true);
        c.send(w);
      }
    }
  }

  // The n-th print of a symbol: at the bid, at the last price (between) or at the ask
  // of the quote just sent, in turn.
  static void send_print(Conn& c, int32_t req, const Quote& q, int64_t n) {
    const double price = n % 3 == 0 ? q.bid : n % 3 == 1 ? q.last : q.ask;
    const auto size = static_cast<double>(100 * (1 + n % 4));
    FieldWriter w;
    w.integer(ibkr::tws::in::TICK_BY_TICK)
        .integer(req)
        .integer(2)
        .integer(static_cast<int64_t>(::time(nullptr)));
    w.number(price).number(size).integer(0).str(n % 2 ? "ARCA" : "NSDQ").empty();
    c.send(w);
  }

  void open_quote_line(const std::shared_ptr<Conn>& c, int32_t req, const std::string& symbol) {
    if (!find_symbol(symbol)) {
      c->send(error_msg(req, 200, "No security definition has been found for the request"));
      return;
    }
    if (lost_to_a_broken_farm(*c, SimLine::Quotes, req, symbol)) return;
    if (const int max = max_tickers_; max > 0) {
      int held = 0;
      {
        std::lock_guard lk(mu_);
        for (const auto& [key, line] : quote_lines_)
          if (!key.first.expired() && line.kind == SimLine::Quotes) ++held;
      }
      if (held >= max) {
        c->send(error_msg(req, 101, "Max number of tickers has been reached"));
        return;
      }
    }
    bool delayed = false;
    if (!market_data_entitled_) {
      const int type = c->market_data_type;
      if (type != 3 && type != 4) {
        c->send(error_msg(
            req, 354, "Requested market data is not subscribed.Delayed market data is available."));
        return;
      }
      delayed = true;
      c->send(error_msg(
          req, 10167, "Requested market data is not subscribed. Displaying delayed market data."));
      FieldWriter w;
      w.integer(ibkr::tws::in::MARKET_DATA_TYPE).integer(1).integer(req).integer(3);
      c->send(w);
    }
    Quote q;
    {
      std::lock_guard lk(mu_);
      quote_lines_[{c, req}] = QuoteLine{symbol, delayed, SimLine::Quotes};
      q = quote_of(symbol);
    }
    log_line(*c, "opens", SimLine::Quotes, req, symbol);
    send_quote(*c, req, delayed, q);
  }

  // Under mu_. The quote of a symbol: its price moved by its step count, a spread
  // of two ticks around it.
  Quote quote_of(const std::string& symbol) {
    const SimSymbol* s = find_symbol(symbol);
    const int64_t steps = quote_steps_[symbol];
    Quote q;
    const double tick = s->min_tick > 0 ? s->min_tick : 0.01;
    auto moved = prices_.find(symbol);
    const double base = moved != prices_.end() ? moved->second : s->price;
    q.last = on_grid(base + static_cast<double>(steps % 20 - 10) * tick, tick);
    q.bid = on_grid(q.last - tick, tick);
    q.ask = on_grid(q.last + tick, tick);
    q.bid_size = static_cast<double>(100 + (steps % 7) * 100);
    q.ask_size = static_cast<double>(200 + (steps % 5) * 100);
    q.last_size = static_cast<double>(100 + (steps % 3) * 100);
    q.volume = 100000 + steps * 300;
    return q;
  }

  static void send_quote(Conn& c, int32_t req, bool delayed, const Quote& q) {
    namespace in = ibkr::tws::in;
    auto price = [&](int type, double p, double size) {
      FieldWriter w;
      w.integer(in::TICK_PRICE)
          .integer(6)
          .integer(req)
          .integer(type)
          .number(p)
          .number(size)
          .integer(0);
      c.send(w);
    };
    // Tick types: bid 1, ask 2, last 4; delayed bid 66, ask 67, last 68.
    price(delayed ? 66 : 1, q.bid, q.bid_size);
    price(delayed ? 67 : 2, q.ask, q.ask_size);
    price(delayed ? 68 : 4, q.last, q.last_size);
    // As TWS does, the sizes also come on their own (bid size 0, ask size 3, last
    // size 5, volume 8; delayed 69, 70, 71, 74).
    auto size = [&](int type, double v) {
      FieldWriter w;
      w.integer(in::TICK_SIZE).integer(6).integer(req).integer(type).number(v);
      c.send(w);
    };
    size(delayed ? 69 : 0, q.bid_size);
    size(delayed ? 70 : 3, q.ask_size);
    size(delayed ? 71 : 5, q.last_size);
    size(delayed ? 74 : 8, static_cast<double>(q.volume));
  }

  // Moves every subscribed symbol one step each interval and sends the new quote
  // to its lines.
  void tick_loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait_for(lk, options_.quote_interval, [&] { return stopped_.load(); });
      if (stopped_) return;
      // Without its link to IB, TWS has no market data to pass on.
      if (link_lost_) continue;
      std::map<std::string, Quote> moved;
      std::vector<std::tuple<std::shared_ptr<Conn>, int32_t, QuoteLine, double, int64_t>> targets;
      for (auto& [key, line] : quote_lines_) {
        auto c = key.first.lock();
        if (!c) continue;
        if (!moved.count(line.symbol)) {
          ++quote_steps_[line.symbol];
          moved[line.symbol] = quote_of(line.symbol);
        }
        targets.emplace_back(c, key.second, line, find_symbol(line.symbol)->min_tick,
                             quote_steps_[line.symbol]);
      }
      // Each step's quotes go out before its books and prints: a print is made against
      // the quote of its moment.
      std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) {
        return std::get<2>(a).kind < std::get<2>(b).kind;
      });
      std::vector<SimOrder> filled;
      for (const auto& [symbol, q] : moved) run_stops_locked(symbol, q, filled);
      lk.unlock();
      for (const auto& o : filled) send_to_owner(o);
      for (auto& [c, req, line, tick, n] : targets) {
        const Quote& q = moved[line.symbol];
        switch (line.kind) {
          case SimLine::Quotes:
            send_quote(*c, req, line.delayed, q);
            break;
          case SimLine::Depth:
            send_book(*c, req, q, tick, /*insert=*/false);
            break;
          case SimLine::Trades:
            send_print(*c, req, q, n);
            break;
        }
      }
      lk.lock();
    }
  }

  void place_order(const std::shared_ptr<Conn>& c, const std::vector<std::string>& f) {
    // Server version 176: no message version; the contract, then the order fields.
    auto at = [&](size_t i) -> std::string { return i < f.size() ? f[i] : std::string(); };
    SimOrder o;
    o.id = static_cast<int32_t>(parse_int(at(1)).value_or(0));
    o.client_id = c->client_id;
    o.symbol = at(3);
    o.action = at(16);
    o.quantity = parse_double(at(17)).value_or(0);
    o.order_type = at(18);
    if (auto lp = parse_double(at(19)); lp && !ibkr::tws::is_unset(*lp)) o.limit_price = *lp;
    if (auto aux = parse_double(at(20)); aux && !ibkr::tws::is_unset(*aux)) o.aux_price = *aux;
    o.tif = at(21);
    o.account = at(23);
    if (o.id < INT32_MAX) next_order_id_ = std::max(next_order_id_.load(), o.id + 1);
    // The same id again from its owner changes a working order; from another client,
    // or for an order that is done, it is a duplicate.
    if (auto held = order(o.id); held && !held->symbol.empty() &&
                                 (held->client_id != o.client_id || is_done(held->status))) {
      c->send(error_msg(o.id, 103, "Duplicate order id"));
      return;
    }
    if (auto refusal = refuse(o)) {
      // An order for a known contract stays in the day's orders as refused; one for
      // a contract TWS does not know never becomes an order.
      if (const SimSymbol* known = find_symbol(o.symbol)) {
        o.con_id = known->con_id;
        o.status = "Inactive";
        o.remaining = o.quantity;
        o.completed_time = now_text();
        o.completed_status = "Rejected: " + refusal->second;
        std::lock_guard lk(mu_);
        orders_[o.id] = o;
      }
      c->send(error_msg(o.id, refusal->first, refusal->second));
      return;
    }
    const SimSymbol* s = find_symbol(o.symbol);
    o.con_id = s->con_id;
    o.status = "Submitted";
    o.remaining = o.quantity;
    {
      std::lock_guard lk(mu_);
      orders_[o.id] = o;
    }
    c->send(open_order(o));
    c->send(order_status(o));
    if (o.order_type == "MKT") {
      {
        std::lock_guard lk(mu_);
        fill_locked(o, base_price_locked(*s));
      }
      c->send(order_status(o));
      c->send(open_order(o));
    } else {
      // A limit the quote already reaches fills at once at the quote (a buy at the ask,
      // a sell at the bid), as an exchange gives the better price; a stop the market
      // has already crossed goes off at once. Resting limits stay as they are.
      std::vector<SimOrder> filled;
      {
        std::lock_guard lk(mu_);
        const Quote q = quote_of(o.symbol);
        const bool buy = o.action == "BUY";
        if (o.order_type == "LMT" && o.limit_price &&
            (buy ? q.ask <= *o.limit_price : q.bid >= *o.limit_price)) {
          fill_locked(o, buy ? q.ask : q.bid);
          filled.push_back(o);
        } else if (is_stop(o)) {
          run_stops_locked(o.symbol, q, filled);
        }
      }
      for (const auto& done : filled) send_to_owner(done);
    }
  }

  static bool is_stop(const SimOrder& o) {
    return o.order_type == "STP" || o.order_type == "STP LMT";
  }

  // Under mu_. The price a symbol walks around: the one set last, else its fixture price.
  double base_price_locked(const SimSymbol& s) const {
    auto it = prices_.find(s.symbol);
    return it != prices_.end() ? it->second : s.price;
  }

  // Under mu_. Fills `o` whole at `price`: the order, the account's position and the
  // day's executions follow.
  void fill_locked(SimOrder& o, double price) { fill_part_locked(o, o.quantity - o.filled, price); }

  // Under mu_. Fills `quantity` more of `o` at `price`.
  void fill_part_locked(SimOrder& o, double quantity, double price) {
    const SimSymbol* s = find_symbol(o.symbol);
    o.avg_fill_price = (o.avg_fill_price * o.filled + price * quantity) / (o.filled + quantity);
    o.filled += quantity;
    o.remaining = o.quantity - o.filled;
    if (o.remaining <= 0) {
      o.remaining = 0;
      o.status = "Filled";
      o.completed_time = now_text();
      o.completed_status = "Filled Size: " + num(o.filled);
    }
    double signed_qty = o.action == "BUY" ? quantity : -quantity;
    bool found = false;
    for (auto& p : positions_) {
      if (p.account == o.account && p.symbol == o.symbol) {
        double total = p.position + signed_qty;
        if (total != 0 && std::signbit(total) == std::signbit(p.position) &&
            std::fabs(total) > std::fabs(p.position))
          p.avg_cost = (p.avg_cost * std::fabs(p.position) + price * std::fabs(signed_qty)) /
                       std::fabs(total);
        p.position = total;
        found = true;
      }
    }
    if (!found) positions_.push_back({o.account, o.symbol, s->con_id, signed_qty, price});
    const int fill_no = ++fills_of_[o.id];
    executions_.push_back(SimExecution{o.id, o.client_id, o.account, o.symbol, s->con_id,
                                       fmt::format("0000e0d5.{:08x}.01.{:02}", o.id, fill_no),
                                       now_text(), o.action == "BUY" ? "BOT" : "SLD", quantity,
                                       price, o.filled, o.avg_fill_price});
    orders_[o.id] = o;
  }

 public:
  bool fill(int32_t order_id, double quantity, double price) {
    SimOrder o;
    SimExecution e;
    {
      std::lock_guard lk(mu_);
      auto it = orders_.find(order_id);
      if (it == orders_.end() || it->second.symbol.empty() || is_done(it->second.status) ||
          !(quantity > 0) || !(price > 0))
        return false;
      fill_part_locked(it->second, std::min(quantity, it->second.quantity - it->second.filled),
                       price);
      o = it->second;
      e = executions_.back();
    }
    for (auto& c : live_conns())
      if (c->client_id == o.client_id) {
        c->send(order_status(o));
        c->send(execution(-1, e));
      }
    return true;
  }

 private:
  // Under mu_. Triggers the working stops of `symbol` whose stop price the last price
  // has reached (a buy at or above it, a sell at or below) and fills what can fill: a
  // triggered "STP" at the last price, a triggered "STP LMT" once the last price is at
  // its limit or better. The filled orders are appended to `filled`.
  void run_stops_locked(const std::string& symbol, const Quote& q, std::vector<SimOrder>& filled) {
    for (auto& [id, o] : orders_) {
      if (o.symbol != symbol || !is_stop(o) || !o.aux_price) continue;
      if (is_done(o.status)) continue;
      const bool buy = o.action == "BUY";
      if (!o.triggered) o.triggered = buy ? q.last >= *o.aux_price : q.last <= *o.aux_price;
      if (!o.triggered) continue;
      if (o.order_type == "STP LMT") {
        if (!o.limit_price || (buy ? q.last > *o.limit_price : q.last < *o.limit_price)) continue;
      }
      fill_locked(o, q.last);
      filled.push_back(o);
    }
  }

  // Sends an order's status and open-order records to the connections of the client
  // that placed it, as TWS does when an order changes on its own.
  void send_to_owner(const SimOrder& o) {
    for (auto& c : live_conns())
      if (c->client_id == o.client_id) {
        c->send(order_status(o));
        c->send(open_order(o));
      }
  }

 public:
  bool set_price(const std::string& symbol, double last) {
    const SimSymbol* s = find_symbol(symbol);
    if (!s || !(last > 0) || !std::isfinite(last)) return false;
    Quote q;
    std::vector<std::pair<std::shared_ptr<Conn>, std::pair<int32_t, QuoteLine>>> targets;
    std::vector<SimOrder> filled;
    {
      std::lock_guard lk(mu_);
      prices_[symbol] = last;
      // The walk's offset at this step is zero, so the quote shows `last` now.
      int64_t& steps = quote_steps_[symbol];
      steps += ((10 - steps % 20) + 20) % 20;
      q = quote_of(symbol);
      for (auto& [key, line] : quote_lines_)
        if (auto c = key.first.lock(); c && line.symbol == symbol && line.kind == SimLine::Quotes)
          targets.push_back({c, {key.second, line}});
      run_stops_locked(symbol, q, filled);
    }
    for (auto& [c, line] : targets) send_quote(*c, line.first, line.second.delayed, q);
    for (const auto& o : filled) send_to_owner(o);
    return true;
  }

 private:
  // Why TWS would refuse this order (code and text), as it does before the order
  // ever becomes an open order.
  std::optional<std::pair<int32_t, std::string>> refuse(const SimOrder& o) const {
    const SimSymbol* s = find_symbol(o.symbol);
    if (!s)
      return std::pair{200, std::string("No security definition has been found for the request")};
    if (o.quantity <= 0) return std::pair{434, std::string("The order size cannot be zero.")};
    if (o.quantity != std::floor(o.quantity))
      return std::pair{
          434, fmt::format("The order size {} is not a whole number of shares.", num(o.quantity))};
    for (const auto& price : {o.limit_price, o.aux_price}) {
      if (!price || s->min_tick <= 0) continue;
      double steps = *price / s->min_tick;
      if (std::fabs(steps - std::round(steps)) > 1e-6)
        return std::pair{
            110, std::string("The price does not conform to the minimum price variation for this "
                             "contract.")};
    }
    return std::nullopt;
  }

  void cancel_order(const std::shared_ptr<Conn>& c, int32_t id) {
    std::optional<SimOrder> o;
    {
      std::lock_guard lk(mu_);
      auto it = orders_.find(id);
      // TWS finds an order by the client id that placed it: another client's order
      // is, to this one, not there.
      if (it != orders_.end() && !it->second.symbol.empty() &&
          it->second.client_id == c->client_id) {
        if (!is_done(it->second.status)) {
          it->second.status = "Cancelled";
          it->second.completed_time = now_text();
          it->second.completed_status = "Cancelled by Trader";
          o = it->second;
        } else {
          c->send(error_msg(
              id, 10148,
              fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.",
                          id, it->second.status)));
          return;
        }
      }
    }
    if (!o) {
      c->send(error_msg(id, 10147,
                        fmt::format("OrderId {} that needs to be cancelled is not found.", id)));
      return;
    }
    c->send(order_status(*o));
    c->send(error_msg(id, 202, "Order Canceled - reason:"));
  }

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> close_handshake_{false};
  std::atomic<bool> unresponsive_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> pnl_refused_{false};
  std::atomic<bool> positions_unanswered_{false};
  std::atomic<bool> market_data_entitled_{true};
  std::atomic<int32_t> next_order_id_{1000};
  std::atomic<bool> link_lost_{false};
  std::set<std::string> md_farms_broken_;  // under mu_
  std::atomic<int> pacing_limit_{0};       // 0: not enforced
  std::atomic<int> pacing_violations_{0};
  std::atomic<int> max_tickers_{0};                     // 0: no limit
  std::chrono::steady_clock::time_point down_until_{};  // under mu_
  std::thread accept_thread_;
  std::thread ticker_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<RecordedRequest> recorded_;
  std::set<int32_t> rejected_ids_;
  // How long a client id stays in use after its connection ended, and when each did.
  std::chrono::milliseconds client_id_hold_{0};
  std::map<int32_t, std::chrono::steady_clock::time_point> ended_at_;
  std::vector<std::string> accounts_;
  std::vector<SimSymbol> symbols_;
  std::vector<SimPosition> positions_;
  std::vector<SimSummaryValue> summary_;
  std::map<int32_t, SimOrder> orders_;
  std::vector<SimExecution> executions_;
  std::map<int32_t, int> fills_of_;  // fills so far, by order id
  std::optional<std::pair<int32_t, std::string>> trailer_;
  std::map<std::string, int64_t> quote_steps_;
  std::map<std::string, double> prices_;  // symbols whose price a test has set
  using LineKey = std::pair<std::weak_ptr<Conn>, int32_t>;
  struct LineKeyLess {
    bool operator()(const LineKey& a, const LineKey& b) const {
      std::owner_less<std::weak_ptr<Conn>> less;
      if (less(a.first, b.first)) return true;
      if (less(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  std::map<LineKey, QuoteLine, LineKeyLess> quote_lines_;
  std::map<std::pair<std::weak_ptr<Conn>, int32_t>, std::string,
           std::function<bool(const std::pair<std::weak_ptr<Conn>, int32_t>&,
                              const std::pair<std::weak_ptr<Conn>, int32_t>&)>>
      pnl_subs_{[](const auto& a, const auto& b) {
        std::owner_less<std::weak_ptr<Conn>> less;
        if (less(a.first, b.first)) return true;
        if (less(b.first, a.first)) return false;
        return a.second < b.second;
      }};
};

TwsSim::TwsSim(Options options) : impl_(std::make_unique<Impl>(options)) {}
TwsSim::~TwsSim() = default;
int TwsSim::port() const {
  return impl_->port();
}
std::string TwsSim::address() const {
  return fmt::format("127.0.0.1:{}", impl_->port());
}
void TwsSim::stop() {
  impl_->stop();
}
void TwsSim::set_managed_accounts(std::vector<std::string> a) {
  impl_->set_managed_accounts(std::move(a));
}
void TwsSim::set_positions(std::vector<SimPosition> p) {
  impl_->set_positions(std::move(p));
}
void TwsSim::set_summary(std::vector<SimSummaryValue> v) {
  impl_->set_summary(std::move(v));
}
void TwsSim::add_order(SimOrder o) {
  impl_->add_order(std::move(o));
}
std::optional<SimOrder> TwsSim::order(int32_t id) const {
  return impl_->order(id);
}
void TwsSim::add_symbol(SimSymbol symbol) {
  impl_->add_symbol(std::move(symbol));
}
void TwsSim::set_connectivity(Connectivity state) {
  impl_->set_connectivity(state);
}
void TwsSim::set_farm(Farm farm, const std::string& name, bool ok) {
  impl_->set_farm(farm, name, ok);
}
void TwsSim::restart(std::chrono::milliseconds down_for) {
  impl_->restart(down_for);
}
void TwsSim::set_pacing(bool on, int per_second) {
  impl_->set_pacing(on, per_second);
}
int TwsSim::pacing_violations() const {
  return impl_->pacing_violations();
}
void TwsSim::set_max_tickers(int count) {
  impl_->set_max_tickers(count);
}
void TwsSim::send_order_notice(int32_t order_id, int32_t code, const std::string& text) {
  impl_->send_order_notice(order_id, code, text);
}
void TwsSim::add_execution(SimExecution e) {
  impl_->add_execution(std::move(e));
}
bool TwsSim::fill(int32_t order_id, double quantity, double price) {
  return impl_->fill(order_id, quantity, price);
}
void TwsSim::push_pnl(const std::string& account, std::optional<double> daily,
                      std::optional<double> unrealized, std::optional<double> realized) {
  impl_->push_pnl(account, daily, unrealized, realized);
}
void TwsSim::set_order_status(int32_t id, const std::string& status, std::optional<double> filled,
                              std::optional<double> remaining, std::optional<double> avg) {
  impl_->set_order_status(id, status, filled, remaining, avg);
}
void TwsSim::send_open_order(int32_t id) {
  impl_->send_open_order(id);
}
void TwsSim::trail_next_open_orders(int32_t order_id, const std::string& status) {
  impl_->trail_next_open_orders(order_id, status);
}
void TwsSim::send_raw(const std::vector<std::string>& fields) {
  impl_->send_raw(fields);
}
void TwsSim::send_bytes(const std::string& bytes) {
  impl_->send_bytes(bytes);
}
void TwsSim::drop_clients() {
  impl_->drop_clients();
}
void TwsSim::drop_client(int32_t client_id) {
  impl_->drop_client(client_id);
}
void TwsSim::reject_client_id(int32_t id) {
  impl_->reject_client_id(id);
}
void TwsSim::accept_client_id(int32_t id) {
  impl_->accept_client_id(id);
}
void TwsSim::set_client_id_hold(std::chrono::milliseconds hold) {
  impl_->set_client_id_hold(hold);
}
void TwsSim::set_next_valid_id(int32_t id) {
  impl_->set_next_valid_id(id);
}
void TwsSim::set_positions_unanswered(bool on) {
  impl_->set_positions_unanswered(on);
}
void TwsSim::set_close_during_handshake(bool on) {
  impl_->set_close_during_handshake(on);
}
void TwsSim::set_unresponsive(bool on) {
  impl_->set_unresponsive(on);
}
void TwsSim::set_silent(bool on) {
  impl_->set_silent(on);
}
std::vector<SimOrder> TwsSim::orders() const {
  return impl_->orders();
}
void TwsSim::set_pnl_refused(bool on) {
  impl_->set_pnl_refused(on);
}
bool TwsSim::set_price(const std::string& symbol, double last) {
  return impl_->set_price(symbol, last);
}
void TwsSim::set_market_data_entitled(bool on) {
  impl_->set_market_data_entitled(on);
}
std::vector<std::string> TwsSim::lines(SimLine kind) const {
  return impl_->lines(kind);
}
std::vector<RecordedRequest> TwsSim::requests() const {
  return impl_->requests();
}
bool TwsSim::wait_for_request(int msg_id, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_request(msg_id, timeout);
}
std::vector<int32_t> TwsSim::client_ids() const {
  return impl_->client_ids();
}
bool TwsSim::wait_for_clients(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_clients(count, timeout);
}

}  // namespace quillon::sim
