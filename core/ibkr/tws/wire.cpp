#include "core/ibkr/tws/wire.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/ibkr/tws/framing.h"

namespace quillon::ibkr::tws {

std::string shown_field(std::string_view s) {
  std::string out;
  // substr clamps shorter texts. The unsigned cast keeps bytes 0x80 and above, such as UTF-8, as
  // they are; as signed chars they would compare below 0x20 and become '?'.
  for (char c : s.substr(0, 40)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  return out;
}

FieldWriter& FieldWriter::str(std::string_view s) {
  // A NUL inside a field would split it in two on the other side.
  for (char c : s) payload_.push_back(c == '\0' ? ' ' : c);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(int64_t v) {
  return str(std::to_string(v));
}

FieldWriter& FieldWriter::number(double v) {
  return str(format_double(v));
}

FieldWriter& FieldWriter::number_or_empty(std::optional<double> v) {
  if (!v || is_unset(*v)) return empty();
  return number(*v);
}

std::string FieldWriter::frame() const {
  return tws::frame(payload_);
}

std::string_view FieldReader::str() {
  // Throws before advancing, so pos_ stays at the field count.
  if (pos_ >= fields_.size()) throw DecodeError(fmt::format("field {}: message ended early", pos_));
  return fields_[pos_++];
}

void FieldReader::fail(const std::string& what) const {
  // Called right after reading the field at fault.
  throw DecodeError(fmt::format("field {}: {}", pos_ - 1, what));
}

int64_t FieldReader::integer() {
  std::string_view s = str();
  if (s.empty()) return 0;
  auto v = parse_int(s);
  if (!v) fail(fmt::format("expected an integer, got \"{}\"", shown_field(s)));
  return *v;
}

std::optional<int64_t> FieldReader::integer_max() {
  std::string_view s = str();
  if (s.empty()) return std::nullopt;
  auto v = parse_int(s);
  if (!v) fail(fmt::format("expected an integer, got \"{}\"", shown_field(s)));
  // TWS's integer marker 2147483647 means no value, just as an empty field does.
  if (*v == kUnsetInt) return std::nullopt;
  return v;
}

double FieldReader::number() {
  std::string_view s = str();
  if (s.empty()) return 0;
  auto v = parse_double(s);
  if (!v) fail(fmt::format("expected a number, got \"{}\"", shown_field(s)));
  return *v;
}

std::optional<double> FieldReader::number_max() {
  std::string_view s = str();
  if (s.empty()) return std::nullopt;
  auto v = parse_double(s);
  if (!v) fail(fmt::format("expected a number, got \"{}\"", shown_field(s)));
  if (is_unset(*v)) return std::nullopt;
  return v;
}

void FieldReader::skip(size_t n) {
  for (size_t i = 0; i < n; ++i) str();
}

std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars rejects a leading '+', so it is stepped over: "+1.5" parses as 1.5.
  if (*first == '+') ++first;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // For example "1e400" becomes kUnsetDouble, which is_unset then reports as absent.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: treat as "no value" rather than as garbage.
    return kUnsetDouble;
  }
  // The whole text must be consumed, so "1.5x" is rejected rather than read as 1.5.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

std::string format_double(double v) {
  // NaN goes out as an empty field, which TWS reads as no value.
  if (std::isnan(v)) return "";
  return fmt::format("{}", v);
}

bool is_unset(double v) {
  // fabs makes the negative marker count as unset too; NaN and infinities fail isfinite.
  return !std::isfinite(v) || std::fabs(v) >= kUnsetDouble;
}

namespace {
void append_utf8(std::string& out, uint32_t cp) {
  // Writes 1 to 4 bytes, depending on the range: 0xE9 becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<uint32_t> hex4(std::string_view s) {
  uint32_t v = 0;
  // Reads exactly four characters, which the caller ensures exist. A non-hex digit stops the parse
  // early, so the ptr check rejects it.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  if (ec != std::errc() || ptr != s.data() + 4) return std::nullopt;
  return v;
}
}  // namespace

std::string unescape_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
      if (auto cp = hex4(text.substr(i + 2, 4))) {
        uint32_t code = *cp;
        size_t used = 6;
        // A surrogate pair spells one code point above the basic plane.
        if (code >= 0xD800 && code < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
            text[i + 7] == 'u') {
          if (auto lo = hex4(text.substr(i + 8, 4)); lo && *lo >= 0xDC00 && *lo < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            used = 12;
          }
        }
        append_utf8(out, code);
        i += used;
        continue;
      }
    }
    // Ordinary bytes and malformed escapes are copied unchanged.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace quillon::ibkr::tws
