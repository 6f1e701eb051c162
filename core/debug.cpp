/*
 * Writes diagnostic lines to standard error and builds the text forms used in them. log_line
 * assembles the whole line, then writes it under a function-local mutex, so lines from threads of
 * this process do not interleave. log_always adds a local timestamp. debug_quote and debug_float
 * give strings and doubles their debug form, and dbg on Json gives compact text.
 */
#include "core/debug.h"

#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quillon {

bool debug_enabled() {
  // Read once: changing the environment later has no effect.
  static const bool enabled = std::getenv("QUILLON_DEBUG") != nullptr;
  return enabled;
}

void log_line(std::string_view message) {
  static std::mutex mu;
  // The line feed is appended before locking, so the loop writes one finished line.
  std::string line(message);
  line.push_back('\n');
  std::lock_guard lk(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write continues from where it stopped until every byte is out.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a failed write to stderr is ignored
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string local_timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  tzset();  // honours TZ as it is now
  localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // tv_usec / 1000 gives milliseconds padded to three digits: 7042 µs becomes ".007".
  return fmt::format("{}.{:03}", buf, tv.tv_usec / 1000);
}

void log_always(std::string_view message) {
  log_line(fmt::format("[{}] {}", local_timestamp(), message));
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // A whole number keeps its ".0" so floats read as floats.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string dbg(const Json& v) {
  return v.dump();
}

}  // namespace quillon
