/*
 * POSIX helpers beneath the TWS connection. split_address parses the address. tcp_connect tries
 * each resolved address with a non-blocking connect bounded by the deadline, then restores
 * blocking mode and sets TCP_NODELAY and keep-alive. read_exact and wait_readable poll before
 * reading so that a deadline or timeout holds, and write_all loops over send until all of the data
 * is out.
 */
#include "core/ibkr/tws/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/ibkr/tws/wire.h"

namespace quillon::ibkr::tws {

namespace {

int millis_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0..INT_MAX because poll takes an int. A deadline already past gives 0.
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

void set_keepalive(int fd, const KeepAlive& k) {
  int one = 1;
  int idle = static_cast<int>(k.idle.count());
  int interval = static_cast<int>(k.interval.count());
  int count = k.count;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

}  // namespace

std::optional<HostPort> split_address(const std::string& address) {
  // rfind takes the last colon, so a bracketed IPv6 host keeps its own colons: "[::1]:7497" gives
  // host "::1" and port "7497".
  size_t colon = address.rfind(':');
  // Rejects an empty host (colon first) or an empty port (colon last).
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = address.substr(colon + 1);
  auto p = parse_int(port);
  if (!p || *p <= 0 || *p > 65535) return std::nullopt;
  // The port goes back as the original text, which getaddrinfo takes as the service.
  return HostPort{host, port};
}

Result<int> tcp_connect(const HostPort& hp, Clock::time_point deadline,
                        const KeepAlive& keepalive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0)
    return Error::io(fmt::format("cannot resolve {}: {}", hp.host, ::gai_strerror(gai)));
  std::string error = "no address to connect to";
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
    // EINPROGRESS means the handshake is still running. Poll for writability until the deadline,
    // then SO_ERROR tells whether the connect succeeded.
    if (rc != 0 && err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int left = millis_left(deadline);
      // With no time left, poll is skipped and this address counts as timed out.
      int pr = left > 0 ? ::poll(&p, 1, left) : 0;
      if (pr <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    // Restores the saved flags, so later reads and writes block; read_exact relies on poll for its
    // deadline.
    if (err == 0) {
      ::fcntl(fd, F_SETFL, flags);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      set_keepalive(fd, keepalive);
      break;
    }
    error = std::strerror(err);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error::io(error);
  return fd;
}

ReadResult read_exact(int fd, char* buf, size_t n, Clock::time_point deadline, int& err) {
  size_t got = 0;
  while (got < n) {
    int left = millis_left(deadline);
    // The deadline covers the whole read, not each recv.
    if (left <= 0) return ReadResult::Timeout;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, left);
    if (pr < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadResult::Error;
    }
    if (pr == 0) return ReadResult::Timeout;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    // The peer closed. Bytes already read are in buf, but their count is not returned.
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

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX));
  int pr = ::poll(&p, 1, ms);
  return pr != 0;  // an error (EINTR included) lets the caller read and find out
}

bool write_all(int fd, std::string_view data, int& err) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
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

}  // namespace quillon::ibkr::tws
