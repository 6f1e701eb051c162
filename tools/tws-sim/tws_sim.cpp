// The simulator's life and its connections: the listening socket, one reader thread a
// client, the handshake, the message rate, and the table that sends each incoming
// message id to its handler.
#include "tools/tws-sim/tws_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ibkr/tws/framing.h"
#include "tools/tws-sim/sim_impl.h"

namespace quillon::sim {

using ibkr::tws::parse_int;
using records::error_msg;

namespace {

// Reads exactly n bytes, calling recv again after short reads and after EINTR. It returns false if
// the peer closes (recv gives 0) or on any other error, even after some bytes have arrived, so a
// caller never sees a partly filled buffer as success.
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

// The array reference fixes the header at four bytes; turning those bytes into a length is left to
// the shared framing code, so the simulator reads frames the same way the client writes them.
uint32_t read_length(const char (&hdr)[4]) {
  return ibkr::tws::frame_length(std::string_view(hdr, sizeof(hdr)));
}

}  // namespace

// Fixtures are loaded and the port is known before either thread starts, so accept_loop and
// tick_loop never see a half-built object. Binding is to loopback only, and a bind or listen
// failure throws with the errno text.
TwsSim::Impl::Impl(Options options) : options_(options) {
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
  // With options_.port 0 the system picked the port, so it is read back from the bound socket;
  // port_ is what port() and address() report.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  market_data_entitled_ = options_.market_data_entitled;
  accept_thread_ = std::thread([this] { accept_loop(); });
  ticker_thread_ = std::thread([this] { tick_loop(); });
}

// Only the first call does anything; exchange makes later calls return at once. Taking and
// releasing mu_ before notify_all means a thread that tests its wait condition under mu_ cannot
// miss the wake-up.
void TwsSim::Impl::stop() {
  if (stopped_.exchange(true)) return;
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
  if (ticker_thread_.joinable()) ticker_thread_.join();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  // Threads are moved out under mu_ and joined without it: serve threads take mu_ in record and
  // forget, so joining while holding mu_ could deadlock.
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->shut();
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  // Every reader has ended, so fds are closed here under each write_mu, and fd is set to -1 so a
  // concurrent sender or live_conns skips them.
  std::lock_guard lk(mu_);
  for (auto& c : conns_) {
    std::lock_guard wl(c->write_mu);
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
  }
  conns_.clear();
}

// --- the table of handlers --------------------------------------------------------

TwsSim::Impl::Handler TwsSim::Impl::handler_for(int msg_id) {
  namespace out = ibkr::tws::out;
  // Built once on first use; any id missing from the table yields nullptr, and handle then leaves
  // the message unanswered.
  static const std::unordered_map<int, Handler> kHandlers = {
      {out::REQ_IDS, &Impl::on_req_ids},
      {out::REQ_CURRENT_TIME, &Impl::on_req_current_time},
      {out::REQ_MANAGED_ACCTS, &Impl::on_req_managed_accts},
      {out::REQ_POSITIONS, &Impl::on_req_positions},
      {out::CANCEL_POSITIONS, &Impl::on_nothing_to_cancel},
      {out::REQ_ACCOUNT_SUMMARY, &Impl::on_req_account_summary},
      {out::CANCEL_ACCOUNT_SUMMARY, &Impl::on_nothing_to_cancel},
      {out::REQ_PNL, &Impl::on_req_pnl},
      {out::CANCEL_PNL, &Impl::on_cancel_pnl},
      {out::REQ_ALL_OPEN_ORDERS, &Impl::on_req_all_open_orders},
      {out::REQ_OPEN_ORDERS, &Impl::on_req_open_orders},
      {out::REQ_COMPLETED_ORDERS, &Impl::on_req_completed_orders},
      {out::REQ_EXECUTIONS, &Impl::on_req_executions},
      {out::PLACE_ORDER, &Impl::on_place_order},
      {out::CANCEL_ORDER, &Impl::on_cancel_order},
      {out::REQ_MATCHING_SYMBOLS, &Impl::on_req_matching_symbols},
      {out::REQ_CONTRACT_DATA, &Impl::on_req_contract_data},
      {out::REQ_MARKET_DATA_TYPE, &Impl::on_req_market_data_type},
      {out::REQ_MKT_DATA, &Impl::on_req_mkt_data},
      {out::CANCEL_MKT_DATA, &Impl::on_cancel_mkt_data},
      {out::REQ_MKT_DEPTH, &Impl::on_req_mkt_depth},
      {out::CANCEL_MKT_DEPTH, &Impl::on_cancel_mkt_depth},
      {out::REQ_TICK_BY_TICK_DATA, &Impl::on_req_tick_by_tick},
      {out::CANCEL_TICK_BY_TICK_DATA, &Impl::on_cancel_tick_by_tick},
  };
  auto it = kHandlers.find(msg_id);
  return it == kHandlers.end() ? nullptr : it->second;
}

bool TwsSim::Impl::handle(const ConnPtr& c, const std::vector<std::string>& f) {
  // serve passes only non-empty field lists. A first field that is not an integer is dropped
  // without recording, and the connection stays open.
  auto msg = parse_int(f[0]);
  if (!msg) return true;
  const int id = static_cast<int>(*msg);
  const Request r{f};
  // Before START_API a connection is only a handshake: TWS ignores anything else.
  if (!c->started) return id != ibkr::tws::out::START_API || start_api(c, r);
  record(c, id, f);
  // Recording comes first, so a test sees the message even while the simulator answers nothing.
  if (unresponsive_) return true;
  // Messages TWS does not know, or the simulator does not serve, go unanswered.
  if (Handler h = handler_for(id)) (this->*h)(c, r);
  return true;
}

// The client id is TWS's to accept: one held by another live connection, refused by a
// test, or still counted as in use after its connection ended is answered with 326
// and the connection closes.
bool TwsSim::Impl::start_api(const ConnPtr& c, const Request& r) {
  // The client id is the third field, after the message id and version.
  const int32_t cid = r.int_field(2);
  bool busy = false;
  {
    std::lock_guard lk(mu_);
    busy = rejected_ids_.count(cid) > 0;
    for (auto& other : conns_)
      if (other != c && other->started && other->client_id == cid && other->fd >= 0) busy = true;
    // Example: hold 500 ms and the id's connection ended at t; a START_API at t+200 ms is busy, at
    // t+600 ms free. With the default hold of 0 the id is free at once.
    if (auto ended = ended_at_.find(cid);
        ended != ended_at_.end() &&
        std::chrono::steady_clock::now() < ended->second + client_id_hold_)
      busy = true;
  }
  // The id is stored even when refused, so the record and client_ids carry it; started stays
  // false, so forget will not restart the hold for a refused attempt.
  c->client_id = cid;
  record(c, ibkr::tws::out::START_API, r.fields);
  if (busy) {
    c->send(error_msg(-1, 326,
                      "Unable to connect as the client id is already in use. Retry with a "
                      "unique client id."));
    // False makes serve leave its loop and shut the connection after the 326.
    return false;
  }
  // started is set before the greeting so that the connection counts as live for pushes and
  // client_ids. The greeting is the managed accounts, the next order id, then three farm notices
  // with id -1.
  c->started = true;
  c->send(managed_accounts());
  c->send(next_valid_id());
  c->send(error_msg(-1, 2104, "Market data farm connection is OK:usfarm"));
  c->send(error_msg(-1, 2106, "HMDS data farm connection is OK:ushmds"));
  c->send(error_msg(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
  return true;
}

FieldWriter TwsSim::Impl::next_valid_id() {
  FieldWriter w;
  // Message id, version 1, then the order id the next placement may use.
  w.integer(ibkr::tws::in::NEXT_VALID_ID).integer(1).integer(next_order_id_);
  return w;
}

FieldWriter TwsSim::Impl::managed_accounts() {
  std::string list;
  {
    std::lock_guard lk(mu_);
    // Example: accounts {"DU1","DU2"} give "DU1,DU2"; no accounts give an empty field.
    for (size_t i = 0; i < accounts_.size(); ++i) list += (i ? "," : "") + accounts_[i];
  }
  FieldWriter w;
  w.integer(ibkr::tws::in::MANAGED_ACCTS).integer(1).str(list);
  return w;
}

// --- connections ----------------------------------------------------------------------

std::vector<TwsSim::Impl::ConnPtr> TwsSim::Impl::live_conns() {
  // Returns a snapshot, so callers send without holding mu_.
  std::lock_guard lk(mu_);
  std::vector<ConnPtr> out;
  for (auto& c : conns_)
    if (c->started && c->fd >= 0) out.push_back(c);
  return out;
}

void TwsSim::Impl::accept_loop() {
  // Ends when accept fails for a reason other than EINTR, as after stop shuts the socket, or when
  // a connection arrives after stop began.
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
      // While a restart's window lasts, connections are accepted and closed at once, so the
      // client's connect succeeds and is then dropped.
      if (std::chrono::steady_clock::now() < down_until_) {
        ::close(fd);
        continue;
      }
    }
    // TCP_NODELAY sends each small reply frame at once instead of holding it back for Nagle's
    // algorithm.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    // Every Conn points at the one shared flag, so set_silent acts on existing and later
    // connections alike.
    conn->silent = &silent_;
    // The Conn and its thread are added under one lock, so stop, which moves threads_ under mu_,
    // never joins a thread whose Conn it did not shut.
    std::lock_guard lk(mu_);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void TwsSim::Impl::serve(const ConnPtr& c) {
  if (handshake(*c)) {
    for (;;) {
      char hdr[4];
      if (!read_exact(c->fd, hdr, 4)) break;
      uint32_t len = read_length(hdr);
      // Any verdict other than Read, such as an oversized length, ends the connection rather than
      // reading the payload.
      if (ibkr::tws::check_frame_length(len, {}) != ibkr::tws::FrameVerdict::Read) break;
      std::string payload(len, '\0');
      if (!read_exact(c->fd, payload.data(), len)) break;
      auto views = ibkr::tws::split_fields(payload);
      if (!views) break;
      std::vector<std::string> fields(views->begin(), views->end());
      // An empty frame is skipped without counting against the rate.
      if (fields.empty()) continue;
      // The rate is checked before handling, so the message that brings the third violation is
      // neither recorded nor answered.
      if (!within_rate(*c)) break;
      if (!handle(c, fields)) break;
    }
  }
  // The Conn stays in conns_ after this; stop closes its fd later.
  c->shut();
  forget(c);
}

// Drops what the ended connection held (its lines and P&L subscriptions) and notes
// when its client id went, for the time TWS goes on counting it as in use.
void TwsSim::Impl::forget(const ConnPtr& c) {
  std::lock_guard lk(mu_);
  // Subscriptions and lines are keyed by a weak owner, so entries whose connection is already gone
  // are swept as well as those of this one.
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
  // started is cleared so that live_conns, client_ids, drop_client and start_api's busy test all
  // pass over this connection from now on.
  if (c->started) ended_at_[c->client_id] = std::chrono::steady_clock::now();
  c->started = false;
}

// Counts one message against the rate while pacing is enforced. A second with
// more than the limit is one violation, answered with error 100 (and counted
// afresh from there); false at the third, when TWS closes the connection.
bool TwsSim::Impl::within_rate(Conn& c) {
  const int limit = pacing_limit_;
  // A limit of 0 turns the check off.
  if (limit == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  c.recent.push_back(now);
  // The deque keeps only the times less than one second old, giving a sliding one-second window.
  while (!c.recent.empty() && now - c.recent.front() >= std::chrono::seconds(1))
    c.recent.pop_front();
  // Example with limit 50: the 51st message inside one second makes 51 > 50, violation 1, error
  // 100 with rec=51 (1), and the window starts empty again.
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
  // violations is never reset for a connection, so the third violation at any time returns false
  // (3 < 3 fails) and serve closes it.
  return c.violations < 3;
}

bool TwsSim::Impl::handshake(Conn& c) {
  char api[4];
  // A client must open with the four bytes "API" and a NUL, then a length-prefixed version string
  // of at most 4096 bytes.
  if (!read_exact(c.fd, api, 4) || std::string(api, 4) != std::string("API\0", 4)) return false;
  char hdr[4];
  if (!read_exact(c.fd, hdr, 4)) return false;
  uint32_t len = read_length(hdr);
  if (len > 4096) return false;
  std::string range(len, '\0');
  if (!read_exact(c.fd, range.data(), len)) return false;
  // The refusal comes after all handshake bytes are read, so the client has sent its whole
  // handshake before the socket closes.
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
  // Examples: "v100..187" gives lo 100 and hi 187, and 176 lies within, so it is accepted; "v176"
  // gives lo = hi = 176; "v177..200" is refused; a part that is not a number gives -1 and is
  // refused.
  if (dots == std::string::npos) {
    lo = hi = parse_v(range);
  } else {
    lo = parse_v(range.substr(0, dots));
    hi = parse_v(range.substr(dots + 2));
  }
  if (lo < 0 || hi < 0 || kTwsSimServerVersion < lo || kTwsSimServerVersion > hi) return false;
  FieldWriter w;
  // The answer is the server version and a fixed connection time; requests after it arrive as
  // framed messages.
  w.integer(kTwsSimServerVersion).str("20250106 09:30:00 US/Eastern");
  c.send(w);
  return true;
}

void TwsSim::Impl::record(const ConnPtr& c, int msg_id, const std::vector<std::string>& fields) {
  {
    std::lock_guard lk(mu_);
    // Only the client id, message id and fields are kept, in arrival order across all connections.
    recorded_.push_back({c->client_id, msg_id, fields});
  }
  // Waiters in wait_for_request re-check the log when woken here.
  cv_.notify_all();
}

// --- connection controls ----------------------------------------------------------------

void TwsSim::Impl::restart(std::chrono::milliseconds down_for) {
  std::lock_guard lk(mu_);
  // Shut connections end their serve loops and reach forget, so their client ids start their hold;
  // accept_loop refuses newcomers until down_until_.
  down_until_ = std::chrono::steady_clock::now() + down_for;
  for (auto& c : conns_) c->shut();
}

void TwsSim::Impl::send_raw(const std::vector<std::string>& fields) {
  FieldWriter w;
  // The frame is built once and sent as is to each started, open connection.
  for (const auto& f : fields) w.str(f);
  for (auto& c : live_conns()) c->send(w);
}

void TwsSim::Impl::send_bytes(const std::string& bytes) {
  for (auto& c : live_conns()) c->send_bytes(bytes);
}

void TwsSim::Impl::drop_clients() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->shut();
}

void TwsSim::Impl::drop_client(int32_t id) {
  std::lock_guard lk(mu_);
  // Only started connections of that id are shut; one still in its handshake with the same id is
  // left alone.
  for (auto& c : conns_)
    if (c->started && c->client_id == id) c->shut();
}

void TwsSim::Impl::reject_client_id(int32_t id) {
  std::lock_guard lk(mu_);
  // Checked only at START_API: a connection already holding this id stays open.
  rejected_ids_.insert(id);
}

void TwsSim::Impl::accept_client_id(int32_t id) {
  std::lock_guard lk(mu_);
  rejected_ids_.erase(id);
}

void TwsSim::Impl::set_client_id_hold(std::chrono::milliseconds hold) {
  std::lock_guard lk(mu_);
  // Read in start_api when an id is asked for, so a change applies to ids that ended earlier too.
  client_id_hold_ = hold;
}

std::vector<RecordedRequest> TwsSim::Impl::requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy of the whole log.
  return recorded_;
}

bool TwsSim::Impl::wait_for_request(int msg_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs before any wait, so a matching request recorded earlier returns true at
  // once; on timeout the result is the predicate's last value.
  return cv_.wait_for(lk, timeout, [&] {
    return std::any_of(recorded_.begin(), recorded_.end(),
                       [&](const RecordedRequest& r) { return r.msg_id == msg_id; });
  });
}

std::vector<int32_t> TwsSim::Impl::client_ids() const {
  std::lock_guard lk(mu_);
  std::vector<int32_t> out;
  // Lists client ids of started, open connections in the order they were accepted.
  for (auto& c : conns_)
    if (c->started && c->fd >= 0) out.push_back(c->client_id);
  return out;
}

bool TwsSim::Impl::wait_for_clients(size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms for exactly count clients, not at least count, and checks once more after the
  // deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (client_ids().size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return client_ids().size() == count;
}

// The public methods below only forward to Impl; the constructor throws whatever Impl's
// constructor throws, such as a port that cannot be bound.
TwsSim::TwsSim(Options options) : impl_(std::make_unique<Impl>(options)) {}
TwsSim::~TwsSim() = default;
int TwsSim::port() const {
  return impl_->port();
}
std::string TwsSim::address() const {
  // Always the loopback address, matching where the constructor binds.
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
void TwsSim::set_drop_on_held_order(bool on) {
  impl_->set_drop_on_held_order(on);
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
