// Json: the one JSON value type of the program (key order preserved as written).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error.h"

namespace quillon {

using Json = nlohmann::ordered_json;

// How deep outside input may nest. Copying, dumping and comparing a Json value recurse
// once per level, so a deeper value could exhaust the stack; no message a broker sends
// comes near this.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses text into Json; a syntax error becomes Error::Json.
Result<Json> parse_json(const std::string& text);

// Parses outside input (anything a server sent). The nesting depth is checked while
// parsing, so a value deeper than `max_depth` is refused before anything walks it.
// The whole text must be one JSON value (white space may follow). A refusal becomes
// Error::Json whose text is cut to a few hundred characters.
Result<Json> parse_json_bounded(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Compact JSON text of any nlohmann value; invalid UTF-8 inside strings (broker
// data) is replaced rather than throwing.
template <class J>
std::string compact_json(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Reads a record with its from_json; a shape error becomes Error::Json.
template <class T>
Result<T> read_json(const Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return Error::json(e.what());
  }
}

}  // namespace quillon
