// Json: the one JSON value type of the program (key order preserved as written).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "error.h"

namespace quillon {

using Json = nlohmann::ordered_json;

// Parses text into Json; a syntax error becomes Error::Json.
Result<Json> parse_json(const std::string& text);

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
