// The TCP side of a TWS connection: address parsing, connect within a deadline,
// keep-alive, bounded reads and whole writes on a plain socket descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quillon::ibkr::tws {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; nullopt when there is no valid port.
std::optional<HostPort> split_address(const std::string& address);

// TCP keep-alive probes: after `idle` without traffic, every `interval`, giving up
// after `count` unanswered probes. They let the kernel find a dead peer (a
// suspended laptop, a dropped NAT entry) that a quiet socket never notices.
struct KeepAlive {
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int count = 3;
};

// Connects within the deadline (name resolution keeps the system resolver's own
// time-outs); TCP_NODELAY and keep-alive are set. The descriptor, or the reason it
// failed.
Result<int> tcp_connect(const HostPort& hp, Clock::time_point deadline, const KeepAlive& keepalive);

enum class ReadResult { Ok, Eof, Error, Timeout };

// Reads exactly n bytes unless the deadline passes first; `err` is errno on Error.
ReadResult read_exact(int fd, char* buf, size_t n, Clock::time_point deadline, int& err);

// Waits until the socket is readable (or has failed) or the timeout passes; false
// on timeout.
bool wait_readable(int fd, std::chrono::milliseconds timeout);

// Writes all of `data`; false with errno in `err` when the socket fails.
bool write_all(int fd, std::string_view data, int& err);

}  // namespace quillon::ibkr::tws
