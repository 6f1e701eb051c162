// Connection: one TWS API socket. It performs the handshake, runs the reader thread
// that cuts, decodes and routes every frame, serialises writes, and keeps the
// liveness clock: the time of the last byte from the server. On an idle connection
// it asks for the server's time, so a live server is never silent for long, and a
// server silent past the limit is taken for dead: the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/ibkr/tws/framing.h"
#include "core/ibkr/tws/pacer.h"
#include "core/ibkr/tws/router.h"
#include "core/ibkr/tws/socket.h"
#include "core/ibkr/tws/wire.h"
#include "core/owned_thread.h"

namespace quillon::ibkr::tws {

// Every wait of the client is bounded by one of these.
struct ClientOptions {
  // TCP connect, version exchange and the first order id, together.
  std::chrono::milliseconds connect_timeout{10000};
  // The whole answer of one request (managed accounts, positions, open orders,
  // account summary, contract details, symbol search); also bounds a blocked write.
  std::chrono::milliseconds request_timeout{20000};
  // After this long without a byte from the server the reader asks for the
  // server's time (and again each interval while the silence lasts).
  std::chrono::milliseconds idle_ping_interval{5000};
  // A server silent for this long (pings unanswered) is taken for dead.
  std::chrono::milliseconds silence_limit{20000};
  FrameLimits frame_limits;
  KeepAlive keepalive;
  // Outgoing messages stay under TWS's limit of 50 a second.
  Pacing pacing;
};

// Orders and cancels go ahead of every ordinary message waiting for the pacer.
enum class Urgency { Ordinary, Urgent };

// Whether a failed open was TWS refusing the client id as held by another
// connection (its error 326).
bool refuses_client_id(const Error& e);

class Connection {
 public:
  // Connects to "host:port", exchanges versions, starts the API with `client_id`
  // and waits for the first valid order id; failures are Io errors naming the reason.
  // `on_socket_open` is called once the TCP connection stands, before the handshake.
  static Result<std::shared_ptr<Connection>> open(const std::string& address, int32_t client_id,
                                                  const ClientOptions& options,
                                                  const std::function<void()>& on_socket_open = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int server_version() const { return server_version_; }
  int32_t client_id() const { return client_id_; }
  // "host:port" as given to open.
  const std::string& address() const { return address_; }
  const ClientOptions& options() const { return options_; }
  Router& router() { return router_; }

  bool connected() const { return !ended_.load(); }
  // Why the connection ended ("closed by the gateway", "no data from the server
  // for 20 s", ...); nullopt while it is open.
  std::optional<std::string> end_reason() const;
  // Time since the last byte from the server (or since the connection opened).
  Clock::duration silent_for() const;

  // Waits for the pacer (never drops), then writes the message whole.
  Status send(const FieldWriter& w, Urgency urgency = Urgency::Ordinary);
  // Closes the socket and joins the reader; every queue ends. Idempotent.
  void close();

  int32_t next_order_id() { return next_order_id_.fetch_add(1); }
  // The id next_order_id would give now (TWS's next valid id after the handshake).
  int32_t peek_order_id() const { return next_order_id_.load(); }
  int32_t next_request_id() { return next_request_id_.fetch_add(1); }

 private:
  Connection(int fd, std::string address, int server_version, int32_t client_id,
             const ClientOptions& options);
  Status wait_started(Clock::time_point deadline);
  void read_loop();
  // Reads what the socket has; false (with `reason`) once it has ended.
  bool read_available(FrameCutter& cutter, std::string& reason);
  void handle_frame(std::string_view payload);
  void handle(const Message& m);
  void on_next_valid_id(int32_t next);
  void on_session_notice(const Notice& n);
  // Asks for the server's time when it has been quiet; false (with `reason`) once
  // it has been silent past the limit.
  bool check_liveness(std::string& reason);
  void finish(const std::string& reason);

  int fd_;
  const std::string address_;
  const int server_version_;
  const int32_t client_id_;
  const ClientOptions options_;
  Router router_;
  Pacer pacer_;
  OwnedThread reader_;

  std::mutex close_mu_;  // one close at a time: it joins the reader
  std::mutex write_mu_;
  bool closing_ = false;  // under write_mu_: close() or a failed write shut the socket
  std::atomic<bool> ended_{false};
  mutable std::mutex reason_mu_;
  std::optional<std::string> end_reason_;

  std::atomic<Clock::rep> last_rx_;
  Clock::time_point last_ping_;  // reader thread only

  std::mutex start_mu_;
  std::condition_variable start_cv_;
  bool start_done_ = false;
  bool have_order_id_ = false;
  std::string rejection_;

  std::atomic<int32_t> next_order_id_{1};
  // Request ids live far above order ids: TWS reports errors for both under one
  // "id" field.
  std::atomic<int32_t> next_request_id_{10'000'000};
};

}  // namespace quillon::ibkr::tws
