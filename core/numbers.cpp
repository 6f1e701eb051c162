#include "core/numbers.h"

#include <charconv>

namespace quillon {

std::optional<int64_t> parse_int(std::string_view text) {
  // from_chars takes a '-' but not a '+'; a '+' is allowed only before digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillon
