/*
 * Implements Connection: open splits the address, connects over TCP and exchanges versions under
 * one connect deadline, then starts the reader thread, sends start-API and waits until TWS
 * announces a valid order id or refuses the client id. The reader thread waits on the socket in
 * ticks, cutting, decoding and routing frames, pinging when the server is quiet and ending the
 * connection past the silence limit. Writes are paced and serialised under write_mu_. Every end
 * passes through finish, which keeps the first reason, closes the pacer, wakes wait_started and
 * closes every router queue; close shuts the socket, joins the reader and only then closes the
 * descriptor.
 */
#include "core/ibkr/tws/connection.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/ibkr/tws/decoder.h"
#include "core/ibkr/tws/encoder.h"

namespace quillon::ibkr::tws {

namespace {

Error fail(std::string text) {
  return Error::io(std::move(text));
}

const char* const kHandshakeReset = "connection reset by the gateway during the API handshake";
const char* const kNotTws = "the gateway answered the API handshake with something that is not TWS";

// Exchanges versions on a fresh socket: the negotiated server version, or why not.
Result<int> exchange_versions(int fd, Clock::time_point deadline, const ClientOptions& options) {
  int err = 0;
  // A reset or broken pipe while writing the greeting is reported as a handshake reset, any other
  // errno by its text.
  if (!write_all(fd, handshake_bytes(kMinServerVersion, kMaxServerVersion), err)) {
    if (err == ECONNRESET || err == EPIPE) return fail(kHandshakeReset);
    return fail(std::strerror(err));
  }
  char hdr[4];
  // The answer is length-prefixed: a 4-byte header, then the payload, both read under the same
  // deadline.
  ReadResult rr = read_exact(fd, hdr, 4, deadline, err);
  std::string payload;
  if (rr == ReadResult::Ok) {
    uint32_t len = frame_length(std::string_view(hdr, 4));
    // The answer is a version and a time: a few dozen bytes.
    if (len > 4096) return fail(kNotTws);
    payload.assign(len, '\0');
    rr = read_exact(fd, payload.data(), len, deadline, err);
  }
  // End of file or a reset at either read means the gateway dropped the handshake.
  if (rr == ReadResult::Eof || (rr == ReadResult::Error && (err == ECONNRESET || err == EPIPE)))
    return fail(kHandshakeReset);
  if (rr == ReadResult::Timeout)
    return fail(fmt::format("no answer to the API handshake within {} ms",
                            options.connect_timeout.count()));
  if (rr == ReadResult::Error) return fail(std::strerror(err));
  auto fields = split_fields(payload);
  // The payload's first field must parse as an integer; no fields or a non-number means the peer
  // is not TWS.
  auto sv = fields && !fields->empty() ? parse_int(fields->front()) : std::nullopt;
  if (!sv) return fail(kNotTws);
  // Both bounds are inclusive: a version equal to kMinServerVersion or kMaxServerVersion is
  // accepted.
  if (*sv < kMinServerVersion || *sv > kMaxServerVersion)
    return fail(fmt::format("unsupported server version {} (this client speaks {} to {})", *sv,
                            kMinServerVersion, kMaxServerVersion));
  return static_cast<int>(*sv);
}

// The rejection's text; refuses_client_id knows it by its middle.
constexpr const char* kIdInUse = " is already in use (TWS error 326";

}  // namespace

// Matches the text on_session_notice builds for error 326, e.g. "client id 7 is already in use
// (TWS error 326: ...)": it must start with "client id " and contain kIdInUse.
bool refuses_client_id(const Error& e) {
  return e.kind() == Error::Kind::Io && e.text().rfind("client id ", 0) == 0 &&
         e.text().find(kIdInUse) != std::string::npos;
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& address, int32_t client_id,
                                                     const ClientOptions& options,
                                                     const std::function<void()>& on_socket_open) {
  auto hp = split_address(address);
  if (!hp) return fail(fmt::format("invalid gateway address \"{}\" (expected host:port)", address));
  // One deadline covers the TCP connect, the version exchange and the wait for the first order id.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto fd = tcp_connect(*hp, deadline, options.keepalive);
  if (!fd) return fd.error();
  if (on_socket_open) on_socket_open();
  auto sv = exchange_versions(*fd, deadline, options);
  if (!sv) {
    ::close(*fd);
    return sv.error();
  }
  std::shared_ptr<Connection> c(new Connection(*fd, address, *sv, client_id, options));
  // The raw pointer stays valid for the thread's life because close, also run by the destructor,
  // joins the reader.
  auto reader = OwnedThread::start("TWS reader", [raw = c.get()] { raw->read_loop(); });
  if (!reader) return reader.error();  // the destructor closes the socket
  c->reader_ = std::move(reader).value();
  if (auto st = c->send(encode_start_api(*sv, client_id)); !st) {
    // close joins the reader just started and ends every queue before the error is returned.
    c->close();
    return st.error();
  }
  if (auto st = c->wait_started(deadline); !st) {
    c->close();
    return st.error();
  }
  return c;
}

Connection::Connection(int fd, std::string address, int server_version, int32_t client_id,
                       const ClientOptions& options)
    : fd_(fd),
      address_(std::move(address)),
      server_version_(server_version),
      client_id_(client_id),
      options_(options),
      pacer_(options.pacing),
      last_rx_(Clock::now().time_since_epoch().count()),
      last_ping_(Clock::now()) {
  // A TWS that stops reading must not block a writer forever.
  timeval tv{};
  // With request_timeout 20000 ms this gives tv_sec 20, tv_usec 0; 1500 ms gives 1 s and 500000
  // µs.
  auto ms = options_.request_timeout.count();
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

Connection::~Connection() {
  close();
}

std::optional<std::string> Connection::end_reason() const {
  std::lock_guard lk(reason_mu_);
  return end_reason_;
}

void Connection::close() {
  // Serialises concurrent closes, since each joins the reader.
  std::lock_guard serial(close_mu_);
  // Closed first so a sender waiting in acquire gets a failure, which send reports as not
  // connected.
  pacer_.close();
  {
    std::lock_guard lk(write_mu_);
    if (!closing_) {
      closing_ = true;
      // shutdown rather than close wakes the reader's wait and recv while the descriptor stays
      // valid; the number is only closed after the join, so the reader never sees it reused.
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
  }
  reader_.join();
  {
    std::lock_guard lk(write_mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Without a reader (it could not start) nobody else marks the end.
  finish("closed by this client");
}

Clock::duration Connection::silent_for() const {
  // The time is kept as a raw tick count so the reader can store it atomically while other threads
  // read it.
  return Clock::now() - Clock::time_point(Clock::duration(last_rx_.load()));
}

Status Connection::send(const FieldWriter& w, Urgency urgency) {
  // The frame is built before waiting for the pacer, outside every lock.
  std::string bytes = w.frame();
  if (!pacer_.acquire(urgency == Urgency::Urgent)) return fail("not connected to TWS");
  std::lock_guard lk(write_mu_);
  // Checked under write_mu_, so a concurrent close cannot shut the socket mid-write.
  if (closing_ || fd_ < 0) return fail("not connected to TWS");
  int err = 0;
  if (!write_all(fd_, bytes, err)) {
    std::string why = fmt::format("sending to TWS failed: {}", std::strerror(err));
    {
      std::lock_guard rl(reason_mu_);
      // Recorded first, so when the reader then ends and calls finish, this text stays the end
      // reason.
      if (!end_reason_) end_reason_ = why;
    }
    // Setting closing_ makes read_loop treat the end as this side's and skip its log line.
    closing_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return fail(why);
  }
  return {};
}

Status Connection::wait_started(Clock::time_point deadline) {
  std::unique_lock lk(start_mu_);
  // Woken by a valid order id, a client-id rejection or finish; the checks below go in that
  // priority, and only then is it a timeout.
  start_cv_.wait_until(lk, deadline, [&] { return start_done_; });
  if (!rejection_.empty()) return fail(rejection_);
  if (have_order_id_) return {};
  if (ended_) return fail("connection reset by the gateway before the API session started");
  return fail(
      fmt::format("no valid order id from TWS within {} ms", options_.connect_timeout.count()));
}

void Connection::finish(const std::string& reason) {
  {
    std::lock_guard lk(reason_mu_);
    if (!end_reason_) end_reason_ = reason;
  }
  // Set after the reason is stored, so anyone who sees connected() false can read a reason.
  ended_ = true;
  pacer_.close();
  {
    std::lock_guard lk(start_mu_);
    start_done_ = true;
  }
  start_cv_.notify_all();
  // Waiters in exchange then get Ended and fail with "connection to TWS closed".
  router_.close_all();
}

void Connection::read_loop() {
  FrameCutter cutter(options_.frame_limits);
  // Wake often enough to ping soon after the connection goes quiet and to notice
  // the end of the silence limit promptly.
  const auto tick = std::clamp(std::min(options_.idle_ping_interval, options_.silence_limit) / 4,
                               std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  std::string reason;
  for (;;) {
    // Liveness is checked only on quiet ticks; while bytes arrive the silence is reset anyway.
    if (wait_readable(fd_, tick)) {
      if (!read_available(cutter, reason)) break;
    } else if (!check_liveness(reason)) {
      break;
    }
  }
  bool ours;
  {
    std::lock_guard lk(write_mu_);
    // Read before it is set: true only if close or a failed send shut the socket first.
    ours = closing_;
    closing_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (!ours) log_line(fmt::format("[ibkr] TWS connection ended: {}", reason));
  finish(ours ? "closed by this client" : reason);
}

bool Connection::read_available(FrameCutter& cutter, std::string& reason) {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  if (n == 0) {
    reason = "closed by the gateway";
    return false;
  }
  if (n < 0) {
    // An interrupted or empty read is retried on the next pass of the loop.
    if (errno == EINTR || errno == EAGAIN) return true;
    reason = std::strerror(errno);
    return false;
  }
  // Any bytes count as life, even part of a frame.
  last_rx_ = Clock::now().time_since_epoch().count();
  cutter.append(std::string_view(buf, static_cast<size_t>(n)));
  // Drains every complete frame buffered, returning only when more bytes are needed or the stream
  // is corrupt.
  for (;;) {
    auto piece = cutter.next();
    switch (piece.kind) {
      case FrameCutter::Kind::NeedMore:
        return true;
      case FrameCutter::Kind::Frame:
        handle_frame(piece.payload);
        break;
      // An oversized frame is dropped and the connection goes on; only a corrupt length ends it.
      case FrameCutter::Kind::Skipped:
        log_line(fmt::format("[ibkr] skipping a TWS frame of {} bytes (limit {} bytes)",
                             piece.length, options_.frame_limits.max_frame_bytes));
        break;
      case FrameCutter::Kind::Corrupt:
        log_line(fmt::format(
            "[ibkr] TWS frame length {} is beyond the protocol's limit; closing the connection",
            piece.length));
        reason = "corrupt frame length";
        return false;
    }
  }
}

void Connection::handle_frame(std::string_view payload) {
  auto fields = split_fields(payload, options_.frame_limits);
  // Frames that fail to split or decode are logged and skipped; the connection carries on.
  if (!fields) {
    log_line(fmt::format("[ibkr] skipping a TWS frame: {}", fields.error().text()));
    return;
  }
  auto message = decode(*fields, server_version_);
  if (!message) {
    log_line(fmt::format("[ibkr] skipping {}", message.error().text()));
    return;
  }
  handle(*message);
}

void Connection::handle(const Message& m) {
  // The order id is taken here and never routed.
  if (auto* next = std::get_if<NextValidId>(&m)) return on_next_valid_id(next->order_id);
  if (auto* unknown = std::get_if<Unknown>(&m)) {
    log_line(fmt::format("[ibkr] skipping unknown TWS message id {}", unknown->id));
    return;
  }
  if (auto* ignored = std::get_if<Ignored>(&m)) {
    QUILLON_DEBUG_LOG("[ibkr] ignoring TWS message {}", ignored->id);
    return;
  }
  if (auto* n = std::get_if<Notice>(&m)) {
    // Id -1 marks a session notice; every notice, session or not, is still routed below.
    if (n->id == -1) {
      on_session_notice(*n);
    } else {
      QUILLON_DEBUG_LOG("[ibkr] TWS message {} for id {}: {}", n->code, n->id, n->message);
    }
  }
  router_.route(m);
}

void Connection::on_next_valid_id(int32_t next) {
  {
    std::lock_guard lk(start_mu_);
    // Never hand out an id twice, even if TWS announces a lower one later.
    if (!have_order_id_ || next > next_order_id_.load()) next_order_id_ = next;
    have_order_id_ = true;
    start_done_ = true;
  }
  start_cv_.notify_all();
}

void Connection::on_session_notice(const Notice& n) {
  if (n.code == 326) {
    {
      std::lock_guard lk(start_mu_);
      // Only a refusal before the first order id fails the start; a later 326 is only logged.
      if (!have_order_id_) {
        rejection_ = fmt::format("client id {}{}: {})", client_id_, kIdInUse, n.message);
        start_done_ = true;
      }
    }
    start_cv_.notify_all();
  }
  if (n.is_warning())
    QUILLON_DEBUG_LOG("[ibkr] TWS notice {}: {}", n.code, n.message);
  else
    log_line(fmt::format("[ibkr] TWS error {}: {}", n.code, n.message));
}

bool Connection::check_liveness(std::string& reason) {
  const auto silent = silent_for();
  // With silence_limit 20000 ms the reason reads "no data from the server for 20 s".
  if (silent >= options_.silence_limit) {
    reason = fmt::format("no data from the server for {:g} s",
                         std::chrono::duration<double>(options_.silence_limit).count());
    return false;
  }
  const auto now = Clock::now();
  // With the defaults a silent server is pinged at about 5, 10 and 15 s, then dropped at 20 s.
  if (silent >= options_.idle_ping_interval && now - last_ping_ >= options_.idle_ping_interval) {
    last_ping_ = now;
    // Urgent: it must not wait behind a queue of ordinary requests.
    (void)send(encode_req_current_time(), Urgency::Urgent);
  }
  return true;
}

}  // namespace quillon::ibkr::tws
