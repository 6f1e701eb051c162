#include "core/json.h"

#include <fmt/format.h>

namespace quillon {

namespace {

// The parser's own message can quote a long token ("last read: ..."); keep the start.
constexpr size_t kMaxErrorBytes = 300;

std::string cut_error(std::string text) {
  if (text.size() <= kMaxErrorBytes) return text;
  size_t end = kMaxErrorBytes;
  // Never end inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

// Builds the value as nlohmann's own DOM parser does, refusing to open a level past
// the limit. Returning false from a handler stops the parse at once.
class BoundedDomBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  BoundedDomBuilder(Json& root, size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= max_depth_) return true;
    error_ = fmt::format("JSON nested deeper than {} levels", max_depth_);
    return false;
  }

  Dom dom_;
  size_t max_depth_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<Json> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::json(e.what());
  }
}

Result<Json> parse_json_bounded(std::string_view text, size_t max_depth) {
  Json root;
  BoundedDomBuilder builder(root, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error::json(cut_error(e.what()));  // e.g. out of memory on a huge value
  }
  if (!ok)
    return Error::json(cut_error(builder.error().empty() ? "invalid JSON" : builder.error()));
  return root;
}

}  // namespace quillon
