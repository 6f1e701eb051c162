#include "core/json.h"

namespace quillon {

Result<Json> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::json(e.what());
  }
}

}  // namespace quillon
