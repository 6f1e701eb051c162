// Small text helpers shared by the DXtrade adapter's translation units.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace quillon::dxtrade {

// Percent-encodes a URL query value: letters, digits and "-._~" pass unchanged, every
// other byte becomes "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view value);

// How much of a server's own text an error message carries: enough to read the reason,
// never a whole (possibly huge) answer.
inline constexpr size_t kServerTextChars = 300;
// At most kServerTextChars characters of `text`, with "..." added when it was cut.
std::string server_text(std::string_view text);

// Every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace quillon::dxtrade
