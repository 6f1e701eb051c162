// Fuzz target: configuration file text through the parser. What parses must write back
// as TOML that parses again to the same configuration, so a save never loses a setting.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"

using namespace quillon;

namespace {

// NaN offsets compare unequal to themselves; the round trip is checked without them.
bool has_nan(const Config& config) {
  for (const HotkeyBinding& h : config.hotkeys)
    if ((h.quantity && std::isnan(*h.quantity)) || (h.price_offset && std::isnan(*h.price_offset)))
      return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<Config> parsed = Config::parse(text, "fuzz.toml");
  if (!parsed) return 0;
  Config config = std::move(*parsed);
  // Legacy credentials are read but never written back.
  config.broker.username.reset();
  config.broker.password.reset();

  Result<std::string> written = config.to_toml();
  if (!written) return 0;
  Result<Config> again = Config::parse(*written, "fuzz.toml");
  if (!again) {
    std::fprintf(stderr, "written configuration does not parse: %s\n---\n%s\n",
                 again.error().text().c_str(), written->c_str());
    std::abort();
  }
  if (!has_nan(config) && !(*again == config)) {
    std::fprintf(stderr, "configuration changed in a save and load:\n---\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
