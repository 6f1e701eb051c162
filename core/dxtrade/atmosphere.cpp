#include "core/dxtrade/atmosphere.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/json.h"

namespace quillon::dxtrade {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tracking_id(std::string_view s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The message length of a "length|" prefix; a length too large to be real saturates
// (the message then runs to the end of the frame).
uint64_t length_prefix(std::string_view digits) {
  uint64_t length = 0;
  for (char d : digits)
    length = std::min<uint64_t>(length * 10 + static_cast<uint64_t>(d - '0'), UINT64_MAX / 16);
  return length;
}

// The byte position `units` UTF-16 code units after `pos` (a length prefix counts the
// message as the server's JavaScript client does).
size_t advance_utf16(std::string_view text, size_t pos, uint64_t units) {
  while (units > 0 && pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    for (size_t k = 1; k < len; ++k)
      if (pos + k >= text.size() || (static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80)
        len = 1;
    uint64_t count = len == 4 ? 2 : 1;
    pos += len;
    units -= std::min(count, units);
  }
  return std::min(pos, text.size());
}

// Cutting stays linear in the frame's size whatever the server sends. Looking for the
// end of a JSON value runs to the end of the frame when the value never closes, and a
// hostile frame can open many such values; so each frame gets a budget of scanning steps
// in proportion to its size. A real frame needs about one step per byte. Once the budget
// is spent, the rest of the frame is cut at its lengths and at "|" only.
constexpr size_t kScanStepsPerByte = 4;
constexpr size_t kScanStepsFloor = 1u << 16;

class FrameCutter {
 public:
  explicit FrameCutter(size_t frame_size)
      : budget_(frame_size * kScanStepsPerByte + kScanStepsFloor) {}

  AtmosphereFrame out;
  size_t skipped = 0;       // pieces that looked like JSON messages and could not be read
  std::string skip_reason;  // why the first of them was skipped
  bool budget_spent = false;

  void frame(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '|' || is_space(c)) {
        ++pos;
        continue;
      }
      if (c >= '0' && c <= '9') {
        size_t digits_end = pos;
        while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
          ++digits_end;
        if (digits_end == text.size()) break;  // a lone length at the end
        if (text[digits_end] == '|') {
          pos = length_prefixed(text, text.substr(pos, digits_end - pos), digits_end + 1);
          continue;
        }
      }
      pos = unprefixed_piece(text, pos);
    }
  }

 private:
  // The message at `start`, after the prefix `digits|`; returns where the next piece
  // starts. A JSON message ends where its value ends, whatever the length said.
  size_t length_prefixed(std::string_view text, std::string_view digits, size_t start) {
    size_t end = advance_utf16(text, start, length_prefix(digits));
    if (start < text.size() && opens_json_value(text[start])) {
      size_t json_end = json_value_end(text, start);
      if (json_end != std::string_view::npos) {
        envelope(text.substr(start, json_end - start));
        return json_end;
      }
    }
    unprefixed(text.substr(start, end - start));
    return end;
  }

  // The end of the JSON object or array that starts at `pos`, or npos when it does not
  // close (or the frame's scanning budget is spent).
  size_t json_value_end(std::string_view text, size_t pos) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = pos; i < text.size(); ++i) {
      if (budget_ == 0) {
        budget_spent = true;
        return std::string_view::npos;
      }
      --budget_;
      char c = text[i];
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // Text without a length of its own: "|"-separated pieces, where a JSON value is cut at
  // its own end rather than at a "|".
  void unprefixed(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      if (text[pos] == '|' || is_space(text[pos])) {
        ++pos;
        continue;
      }
      pos = unprefixed_piece(text, pos);
    }
  }

  // Handles the piece at `pos` and returns where the next one starts.
  size_t unprefixed_piece(std::string_view text, size_t pos) {
    if (opens_json_value(text[pos])) {
      size_t json_end = json_value_end(text, pos);
      if (json_end != std::string_view::npos) {
        envelope(text.substr(pos, json_end - pos));
        return json_end;
      }
    }
    size_t bar = text.find('|', pos);
    size_t end = bar == std::string_view::npos ? text.size() : bar;
    piece(text.substr(pos, end - pos));
    return end;
  }

  void piece(std::string_view p) {
    if (p.empty() || is_digits(p)) return;
    if (!out.tracking_id && is_tracking_id(p)) {
      out.tracking_id = std::string(p);
      return;
    }
    envelope(p);
  }

  void envelope(std::string_view text) {
    // Padding and other plain pieces are expected and dropped; a piece that opens like a
    // message and cannot be read is a message lost, and is counted.
    bool message_like = opens_json_value(text.front());
    if (message_like) {
      size_t last = text.find_last_not_of(" \t\r\n");
      if (text[last] != (text.front() == '{' ? '}' : ']'))
        return skip("a message that does not close");
    }
    auto value = parse_json_bounded(text);
    if (!value) {
      if (message_like) skip(value.error().text());
      return;
    }
    if (auto env = WsEnvelope::from_json(*value))
      out.messages.push_back(std::move(*env).into_message());
  }

  void skip(const std::string& reason) {
    if (skipped++ == 0) skip_reason = reason;
  }

  // A JSON object or array starts with this character.
  static bool opens_json_value(char c) { return c == '{' || c == '['; }

  size_t budget_;
};

}  // namespace

AtmosphereFrame parse_atmosphere_frame(std::string_view text) {
  FrameCutter cutter(text.size());
  cutter.frame(text);
  if (cutter.budget_spent)
    log_line(fmt::format(
        "[ws] frame of {} bytes too costly to cut by its JSON; the rest was cut at lengths and '|'",
        text.size()));
  if (cutter.skipped > 0)
    log_line(fmt::format("[ws] skipped {} unreadable message(s) of a {}-byte frame: {}",
                         cutter.skipped, text.size(), cutter.skip_reason));
  return std::move(cutter.out);
}

}  // namespace quillon::dxtrade
