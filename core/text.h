// Text helpers every part of the program shares (UTF-8 throughout).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// At most the first `n` characters (UTF-8 code points) of `text`; never splits a
// multi-byte sequence.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace quillon
