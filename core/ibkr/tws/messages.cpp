#include "core/ibkr/tws/messages.h"

#include <fmt/format.h>

namespace quillon::ibkr::tws {

bool Notice::is_warning() const {
  return (code >= 2100 && code < 2200) || code == 202 || code == 399 || code == 10167;
}

std::string Notice::text() const {
  return fmt::format("TWS error {}: {}", code, message);
}

}  // namespace quillon::ibkr::tws
