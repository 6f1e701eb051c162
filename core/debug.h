// Diagnostic lines on standard error, and the debug form of values used in them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"

namespace quillon {

// True when QUILLON_DEBUG is present (any value); read once and cached.
bool debug_enabled();

// Writes message plus a line feed to standard error in one write.
void log_line(std::string_view message);

// Writes "[YYYY-mm-dd HH:MM:SS.mmm] message" in local time (honouring TZ), unconditionally.
void log_always(std::string_view message);

// The local-time stamp log_always uses, e.g. "2026-12-16 09:05:03.007".
std::string local_timestamp();

// Writes a debug line only when debug logging is on; when it is off the arguments
// (often costly debug forms) are not even evaluated. Usage:
//   QUILLON_DEBUG_LOG("[state] PRICE_UPDATE symbol={} bid={}", q.symbol, dbg(q.bid));
#define QUILLON_DEBUG_LOG(...)                                                       \
  do {                                                                               \
    if (::quillon::debug_enabled()) ::quillon::log_line(::fmt::format(__VA_ARGS__)); \
  } while (0)

// --- Debug form: None / Some(..), quoted texts, [a, b] lists, {k: v} maps. ---
std::string debug_quote(std::string_view s);
std::string debug_float(double v);

inline std::string dbg(const std::string& s) {
  return debug_quote(s);
}
inline std::string dbg(std::string_view s) {
  return debug_quote(s);
}
inline std::string dbg(const char* s) {
  return debug_quote(s);
}
std::string dbg(const Json& v);  // compact JSON text
inline std::string dbg(bool b) {
  return b ? "true" : "false";
}
inline std::string dbg(double v) {
  return debug_float(v);
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) std::string dbg(I v) {
  return std::to_string(v);
}
template <class T>
std::string dbg(const std::optional<T>& v);
template <class T>
std::string dbg(const std::vector<T>& v);
template <class K, class V>
std::string dbg(const std::map<K, V>& m);

template <class T>
std::string dbg(const std::optional<T>& v) {
  return v ? "Some(" + dbg(*v) + ")" : "None";
}
template <class T>
std::string dbg(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += dbg(v[i]);
  }
  return out + "]";
}
template <class K, class V>
std::string dbg(const std::map<K, V>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += dbg(k) + ": " + dbg(v);
  }
  return out + "}";
}

// Builds "Name { a: .., b: .. }" for records.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += dbg(value);
    return *this;
  }
  std::string finish() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace quillon
