// DxtradeSim::Impl: the server's state on its io thread, shared by the files that
// serve connections, requests, control endpoints and the public calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "market.h"
#include "sim.h"

namespace quillon::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace detail {

inline constexpr const char* kSocketPath = "/client/connector";

// "len|text", the Atmosphere TrackMessageSize form.
std::string sized(const std::string& text);
// Compresses with the HTTP content coding `coding`; nullopt when it is not one we know.
std::optional<std::string> encode_body(const std::string& coding, const std::string& in);
bool accepts_coding(const std::string& accept_encoding, const std::string& coding);
// A rule's path names one path, or every path that starts with it when it ends in "*".
bool path_matches(const std::string& rule, const std::string& path);
HttpIn to_http_in(const http::request<http::string_body>& req);

struct FailRule {
  std::string path;
  int status = 500;
  std::string body, content_type;
  int times = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: a Location of this origin followed by the request's own path and query.
  std::string redirect_to;
  // Set: the rule lapses at this moment, however many times are left.
  std::optional<std::chrono::steady_clock::time_point> until;
};

// 429 without acting on the request, with a Retry-After when one is given; for `times`
// requests, or for every request until `for_time` has passed.
FailRule rate_limit_rule(std::string path, std::optional<std::string> retry_after, int times,
                         std::optional<std::chrono::milliseconds> for_time);
// A redirect to the same path and query on the origin `to`, acting on nothing.
FailRule redirect_rule(std::string path, std::string to, int status, int times);

struct AfterRule {
  std::string path;
  DxtradeSim::AfterFault fault = DxtradeSim::AfterFault::Delay;
  int delay_ms = 0;
  int times = 1;
  int status = 502;  // AfterFault::Status
  std::string body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
};

// A live socket as the rest of the server sees it; all calls on the io thread.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send(std::string frame) = 0;
  virtual void close(bool abrupt) = 0;
  virtual void ping(const std::string& payload) = 0;
  // Stops reading and writing for good, leaving the connection open.
  virtual void freeze() = 0;
  std::string session;
};

}  // namespace detail

using detail::AfterRule;
using detail::FailRule;
using detail::Peer;

struct DxtradeSim::Impl {
  explicit Impl(DxSimOptions o) : opts(std::move(o)), market(opts), tracking_rng(opts.seed + 99) {}

  DxSimOptions opts;
  Market market;
  std::mt19937 tracking_rng;
  std::optional<ssl::context> ssl_ctx;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> tick_timer, ping_timer;
  std::thread thread;
  uint16_t bound_port = 0;
  bool running = false;

  mutable std::mutex rec_mu;
  std::vector<RecordedRequest> records;
  std::vector<std::string> ws_records;
  std::vector<std::string> pong_records;
  std::vector<std::string> ping_records;
  int pings_sent = 0;  // io thread only
  std::vector<FailRule> failures;
  std::vector<AfterRule> after_faults;

  std::list<std::weak_ptr<Peer>> peers;       // io thread only
  bool silent = false;                        // io thread only
  std::vector<std::shared_ptr<Peer>> frozen;  // kept open while silent; io thread only
  void set_silent(bool on);
  std::atomic<int> socket_count{0};
  mutable std::mutex count_mu;
  mutable std::condition_variable count_cv;

  void accept();
  void schedule_tick();
  void schedule_ping();
  void dispatch(const Outbox& out);
  void send_messages(Peer& p, const std::vector<std::string>& msgs);
  std::vector<std::shared_ptr<Peer>> live_peers();
  void socket_opened(std::shared_ptr<Peer> p);
  void socket_closed();

  struct Answer {
    HttpOut out;
    bool drop = false;               // close without answering
    std::optional<AfterRule> after;  // a fault on the way back, the request being done
    int act_after_ms = 0;            // > 0: a slow server; act() serves it that much later
  };
  // Records the request and answers it, unless the server is slow to act on it.
  Answer handle(const http::request<http::string_body>& req, bool record);
  // Serves a request: the market acts on it and its messages go out.
  Answer act(const http::request<http::string_body>& req, const HttpIn& in);
  void dispatch_after(Outbox out, int delay_ms);
  std::optional<Answer> control(const HttpIn& in);
  std::optional<FailRule> take_failure(const std::string& path);
  std::optional<AfterRule> take_after_fault(const std::string& path);
  void record_ws(const std::string& text) {
    std::lock_guard lk(rec_mu);
    ws_records.push_back(text);
  }
  // Runs f on the io thread and waits for it.
  template <class F>
  auto on_io(F f) -> decltype(f());
};

template <class F>
auto DxtradeSim::Impl::on_io(F f) -> decltype(f()) {
  using R = decltype(f());
  if (!running || std::this_thread::get_id() == thread.get_id()) return f();
  std::promise<R> done;
  auto fut = done.get_future();
  net::post(*io, [&]() {
    if constexpr (std::is_void_v<R>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  return fut.get();
}

}  // namespace quillon::sim
