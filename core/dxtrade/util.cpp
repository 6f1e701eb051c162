/*
 * Text helpers for building request URLs and for shortening server text in error messages.
 */
#include "core/dxtrade/util.h"

namespace quillon::dxtrade {

std::string percent_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20". Encoding is per byte, so a
      // multi-byte UTF-8 character gives one triple per byte.
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

std::string server_text(std::string_view text) {
  std::string cut = truncate_chars(text, kServerTextChars);
  // The "..." is added only when the cut text is shorter than the input.
  if (cut.size() < text.size()) cut += "...";
  return cut;
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quillon::dxtrade
