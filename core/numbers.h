// Numbers written as text: one strict integer parser for every broker's decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {

// The whole text as a decimal int64 (an optional '+' or '-' sign, digits, nothing else,
// within range); nullopt otherwise. "+-5" is not a number.
std::optional<int64_t> parse_int(std::string_view text);

}  // namespace quillon
