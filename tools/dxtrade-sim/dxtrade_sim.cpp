// DxtradeSim's public calls: start and stop, what tests read, and the controls they
// drive in process (each run on the io thread when it touches sockets or the market).
#include "server_impl.h"

#include <charconv>

namespace quillon::sim {

using detail::rate_limit_rule;
using detail::redirect_rule;

// Only builds Impl; nothing listens and no thread runs until start.
DxtradeSim::DxtradeSim(DxSimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stopping here joins the io thread before impl_ is destroyed, so no handler can touch a freed
// Impl.
DxtradeSim::~DxtradeSim() {
  stop();
}

// Read back from the acceptor by start, so with option port 0 this gives the port the OS chose.
uint16_t DxtradeSim::port() const {
  return impl_->bound_port;
}

std::string DxtradeSim::base_url() const {
  // The scheme is https only when start built a TLS context.
  return std::string(impl_->ssl_ctx ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->bound_port);
}

void DxtradeSim::start() {
  Impl& m = *impl_;
  if (m.running) return;
  // TLS is set up only when both files are given; with just one the server runs as plain http. A
  // bad file throws out of start before running is set.
  if (m.opts.tls_cert_file && m.opts.tls_key_file) {
    m.ssl_ctx.emplace(ssl::context::tls_server);
    m.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3);
    m.ssl_ctx->use_certificate_chain_file(*m.opts.tls_cert_file);
    m.ssl_ctx->use_private_key_file(*m.opts.tls_key_file, ssl::context::pem);
  }
  // Concurrency hint 1: the single io thread runs every handler, timer and socket operation.
  m.io = std::make_unique<net::io_context>(1);
  m.acceptor = std::make_unique<tcp::acceptor>(*m.io);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), m.opts.port);
  m.acceptor->open(ep.protocol());
  // Lets a restart bind the same port while old connections still linger in TIME_WAIT.
  m.acceptor->set_option(net::socket_base::reuse_address(true));
  m.acceptor->bind(ep);
  m.acceptor->listen();
  m.bound_port = m.acceptor->local_endpoint().port();
  m.tick_timer = std::make_unique<net::steady_timer>(*m.io);
  m.ping_timer = std::make_unique<net::steady_timer>(*m.io);
  // The accept and both timers are queued before the thread starts, so io->run has work waiting
  // and does not return at once.
  m.accept();
  m.schedule_tick();
  m.schedule_ping();
  m.running = true;
  m.thread = std::thread([&m] { m.io->run(); });
}

void DxtradeSim::stop() {
  Impl& m = *impl_;
  if (!m.running) return;
  // The shutdown is posted to the io thread because the acceptor, the timers and the peers are
  // used there; io->stop then makes run return so the join below can finish.
  net::post(*m.io, [&m] {
    beast::error_code ec;
    m.acceptor->close(ec);
    m.tick_timer->cancel();
    m.ping_timer->cancel();
    for (auto& p : m.live_peers()) p->close(true);
    m.io->stop();
  });
  // Everything after the join runs on this thread, with the io thread gone, so the resets cannot
  // race a handler.
  m.thread.join();
  m.running = false;
  m.frozen.clear();
  m.acceptor.reset();
  m.tick_timer.reset();
  m.ping_timer.reset();
  m.peers.clear();
  m.io.reset();  // destroys what is left of the connections
}

// Returns a copy taken under rec_mu, so the caller's vector does not change as more requests
// arrive.
std::vector<RecordedRequest> DxtradeSim::requests() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->records;
}

std::vector<std::string> DxtradeSim::ws_messages() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->ws_records;
}

std::vector<std::string> DxtradeSim::ws_pongs() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->pong_records;
}

std::vector<std::string> DxtradeSim::ws_pings() const {
  std::lock_guard lk(impl_->rec_mu);
  return impl_->ping_records;
}

void DxtradeSim::set_silent(bool silent) {
  // on_io runs the lambda on the io thread and returns its result (set_price returns it), which
  // keeps the reference captures valid while it runs.
  impl_->on_io([&] { impl_->set_silent(silent); });
}

// Leaves the fail and fault-after rules in place, unlike /__sim/reset.
void DxtradeSim::clear_records() {
  std::lock_guard lk(impl_->rec_mu);
  impl_->records.clear();
  impl_->ws_records.clear();
  impl_->pong_records.clear();
  impl_->ping_records.clear();
}

void DxtradeSim::fail(const std::string& path, int status, std::string body,
                      std::string content_type, int times,
                      std::vector<std::pair<std::string, std::string>> headers) {
  // Rule lists are guarded by rec_mu alone, so adding a rule needs no hop to the io thread.
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(
      FailRule{path, status, std::move(body), std::move(content_type), times, std::move(headers)});
}

void DxtradeSim::rate_limit(const std::string& path, std::optional<std::string> retry_after,
                            int times, std::optional<std::chrono::milliseconds> for_time) {
  FailRule r = rate_limit_rule(path, std::move(retry_after), times, for_time);
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(std::move(r));
}

void DxtradeSim::redirect(const std::string& path, std::string to, int status, int times) {
  FailRule r = redirect_rule(path, std::move(to), status, times);
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.push_back(std::move(r));
}

void DxtradeSim::clear_failures() {
  std::lock_guard lk(impl_->rec_mu);
  impl_->failures.clear();
  impl_->after_faults.clear();
}

void DxtradeSim::fault_after(const std::string& path, AfterFault fault, int delay_ms, int times,
                             int status) {
  std::lock_guard lk(impl_->rec_mu);
  AfterRule rule{path, fault, delay_ms, times};
  // The status is stored as given for any fault kind, with none of the 400..599 check done by
  // /__sim/fault-after.
  rule.status = status;
  impl_->after_faults.push_back(rule);
}

void DxtradeSim::push(const std::string& type, const Json& body,
                      std::optional<std::string> account_id) {
  Json acct = account_id ? Json(*account_id) : Json(nullptr);
  // The envelope is built on the calling thread; only the dispatch runs on the io thread.
  std::string text = Market::envelope(type, acct, body);
  impl_->on_io([&] { impl_->dispatch(Outbox{{"", text}}); });
}

void DxtradeSim::push_raw(const std::string& frame_text) {
  impl_->on_io([&] {
    for (auto& p : impl_->live_peers()) p->send(frame_text);
  });
}

void DxtradeSim::drop_sockets(bool abrupt) {
  impl_->on_io([&] {
    for (auto& p : impl_->live_peers()) p->close(abrupt);
  });
}

int DxtradeSim::websocket_count() const {
  return impl_->socket_count.load();
}

bool DxtradeSim::wait_websocket_count(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->count_mu);
  // Returns true as soon as the count equals n, and false if the timeout passes first; the
  // predicate is rechecked on every wakeup.
  return impl_->count_cv.wait_for(lk, timeout, [&] { return impl_->socket_count.load() == n; });
}

void DxtradeSim::step_market(int steps) {
  impl_->on_io([&] {
    for (int i = 0; i < steps; ++i) {
      Outbox out;
      impl_->market.step(out);
      impl_->dispatch(out);
    }
  });
}

bool DxtradeSim::set_price(const std::string& symbol, double bid, double ask) {
  return impl_->on_io([&] {
    Outbox out;
    bool ok = impl_->market.set_price(symbol, bid, ask, out);
    impl_->dispatch(out);
    return ok;
  });
}

bool DxtradeSim::fill_order(const std::string& order_id, double quantity,
                            std::optional<double> price) {
  int64_t id = 0;
  // The same whole-string decimal parse as /__sim/fill: an id such as "7x" returns false without
  // reaching the io thread.
  auto [end, ec] = std::from_chars(order_id.data(), order_id.data() + order_id.size(), id);
  if (ec != std::errc() || end != order_id.data() + order_id.size()) return false;
  return impl_->on_io([&] {
    Outbox out;
    bool ok = impl_->market.fill_order(id, quantity, price, out);
    impl_->dispatch(out);
    return ok;
  });
}

void DxtradeSim::set_cancel_delay(int delay_ms) {
  // Calls the market on the calling thread without on_io, and without the 0..600000 range check
  // that /__sim/cancel-delay applies.
  impl_->market.set_cancel_delay(delay_ms);
}

void DxtradeSim::set_market_data_rates(int depth_interval_ms, int print_interval_ms,
                                       int burst_interval_ms) {
  impl_->market.set_market_data_rates(depth_interval_ms, print_interval_ms, burst_interval_ms);
}

bool DxtradeSim::print_burst(const std::string& symbol, int count, bool sweep) {
  return impl_->on_io([&] {
    Outbox out;
    bool ok = impl_->market.print_burst(symbol, count, sweep, out);
    impl_->dispatch(out);
    return ok;
  });
}

void DxtradeSim::set_switch_mode(const std::string& account, SwitchMode mode, std::string message,
                                 int delay_ms) {
  impl_->market.set_switch_mode(account, mode, std::move(message), delay_ms);
}

Json DxtradeSim::state() const {
  Json s = impl_->market.state();
  s["websocketCount"] = impl_->socket_count.load();
  return s;
}

}  // namespace quillon::sim
