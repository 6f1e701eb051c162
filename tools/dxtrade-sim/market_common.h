// The market's small shared helpers: request parsing (headers, cookies, query
// parameters), money in cents, and the JSON answers every handler builds.
#pragma once

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market.h"

namespace quillon::sim::market_detail {

// Wall-clock milliseconds since the epoch, used for the timestamps put on orders, positions and
// pushed messages.
inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Monotonic milliseconds, used for the cancel deadlines in pending_cancels_, which must not jump
// when the wall clock is set.
inline int64_t steady_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which would be undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Header names match case-insensitively and the first matching header wins, so "x-csrf-token"
// finds "X-CSRF-Token".
inline std::optional<std::string> header(const HttpIn& req, const std::string& name) {
  std::string want = lower(name);
  for (const auto& [k, v] : req.headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Splits on ';' and then at the first '=', trimming spaces and tabs from both halves: "a=1; b = 2"
// gives {a:"1", b:"2"}. Pieces without '=' are dropped, a repeated name keeps its last value, and
// empty text yields an empty map.
inline std::map<std::string, std::string> parse_cookies(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // "<=" lets the piece after the last ';' be read. pos then passes the end and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    size_t eq = part.find('=');
    if (eq != std::string::npos) {
      auto trim = [](const std::string& s) {
        size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
      };
      out[trim(part.substr(0, eq))] = trim(part.substr(eq + 1));
    }
    pos = end + 1;
  }
  return out;
}

// Only complete two-hex-digit escapes are decoded ("%41" gives "A"). A stray '%' or "%zz" is
// copied as is, and '+' is left alone.
inline std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs keep their order and duplicates. A piece without '=' becomes a key with an empty value,
// and "a&&b" gives an empty pair between them. A trailing '&' adds nothing because the loop ends
// at the string's end.
inline std::vector<std::pair<std::string, std::string>> parse_query(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < q.size()) {
    size_t end = q.find('&', pos);
    if (end == std::string::npos) end = q.size();
    std::string part = q.substr(pos, end - pos);
    size_t eq = part.find('=');
    if (eq == std::string::npos)
      out.emplace_back(percent_decode(part), "");
    else
      out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
    pos = end + 1;
  }
  return out;
}

// The first parameter with that decoded name wins. The query is parsed anew on each call.
inline std::optional<std::string> param(const HttpIn& req, const std::string& name) {
  for (auto& [k, v] : parse_query(req.query))
    if (k == name) return v;
  return std::nullopt;
}

// Accepts only an optional sign followed by decimal digits, so " 5", "1e3", "-" and "" are
// refused. Values beyond int64 make stoll throw, which comes back as nullopt.
inline std::optional<int64_t> to_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

inline double round2(double x) {
  return std::round(x * 100.0) / 100.0;
}
// Prices are held as whole cents: from_cents(1234) is 12.34 and to_cents(12.34) rounds to 1234.
// Comparing cents avoids testing doubles for equality.
inline double from_cents(int64_t c) {
  return static_cast<double>(c) / 100.0;
}
inline int64_t to_cents(double x) {
  return std::llround(x * 100.0);
}

// Whole numbers go out as JSON integers, like the server's own share counts.
inline Json num(double x) {
  // Whole-valued numbers become integers and others stay as they are: 5.0 is sent as 5 and 5.5
  // stays 5.5. NaN, infinities and magnitudes of 1e15 or more stay doubles.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) return static_cast<int64_t>(x);
  return x;
}

// Account ids that parse as integers go out as JSON numbers ("42" gives 42); all others go out as
// strings.
inline Json acct_json(const std::string& id) {
  auto n = to_int(id);
  return n ? Json(*n) : Json(id);
}

inline HttpOut json_out(int status, const Json& body) {
  HttpOut r;
  r.status = status;
  r.body = body.dump();
  return r;
}

inline HttpOut error_out(int status, const std::string& code, const std::string& message) {
  return json_out(status, Json{{"errorCode", code}, {"message", message}});
}

// The error shape the short-locate service answers with.
inline HttpOut sls_error(int status, const std::string& error) {
  return json_out(status, Json{{"error", error}, {"message", ""}});
}

inline HttpOut sls_refusal(const std::string& message) {
  return json_out(200, Json{{"status", "FAILED"}, {"message", message}});
}

// Parses without exceptions: malformed text yields a discarded value, which comes back here as
// nullopt instead of a throw.
inline std::optional<Json> parse_body(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A missing key, a non-array value or non-object input gives an empty list. Non-string elements
// are skipped.
inline std::vector<std::string> string_list(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The text repeats the limit held in kMaxQuantity and must be changed along with it.
inline constexpr const char* kMaxQuantityText = "Order quantity exceeds the maximum of 100000";
inline constexpr double kMaxQuantity = 100000;
inline constexpr double kMarginRate = 0.25;

inline const char* const kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG"};

// One side of a book as (price in cents, size), best first: a cent a level outwards
// from `top_c` (dir -1 for bids, +1 for asks), never at or under zero.
inline std::vector<std::pair<int64_t, int64_t>> book_levels(int64_t top_c, int dir,
                                                            const int64_t* sizes, int n) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // With top 100, dir -1 and n 5, this gives 100 down to 96. With top 2 it gives only 2 and 1,
  // since the loop stops before zero. sizes must hold at least n entries.
  for (int64_t i = 0; i < n && top_c + dir * i >= 1; ++i)
    out.emplace_back(top_c + dir * i, sizes[i]);
  return out;
}

}  // namespace quillon::sim::market_detail
