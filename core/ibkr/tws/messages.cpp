#include "core/ibkr/tws/messages.h"

#include <fmt/format.h>

namespace quillon::ibkr::tws {

bool Notice::is_warning() const {
  return (code >= 2100 && code < 2200) || code == 202 || code == 399 || code == 10167;
}

bool Notice::rejects_order() const {
  // Information only: farm and order warnings, a confirmed cancel, an order held
  // while shares are located, delayed or partial market data.
  if (is_warning() || code == 404 || code == 10090) return false;
  // These refuse a cancellation, not the order: it stays as it was.
  if (code == 161 || code == 10147 || code == 10148 || code == 10149) return false;
  // Connection state, reported against no order.
  if (code >= 1100 && code <= 1102) return false;
  // Anything else TWS says about an order id refuses it: unknown contract (200),
  // size (434), price increment (110), margin or permissions (201, 203), ...
  return true;
}

std::string Notice::text() const {
  return fmt::format("TWS error {}: {}", code, message);
}

}  // namespace quillon::ibkr::tws
