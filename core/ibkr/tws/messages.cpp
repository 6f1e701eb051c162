#include "core/ibkr/tws/messages.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace quillon::ibkr::tws {

namespace {

template <size_t N>
bool listed(const int32_t (&codes)[N], int32_t code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The codes with which TWS refuses an order: it is not working and never will be.
// Any other code about an order (order messages and warnings, an order held while
// shares are located, a time in force set to DAY, codes this client does not know)
// informs and is shown beside the order, whose state its statuses keep.
constexpr int32_t kRefusals[] = {
    103,  // duplicate order id: the order was not placed
    105,  // the order being modified does not match the original order
    106,  // the order id cannot be transmitted
    107,  // the order is incomplete and cannot be transmitted
    109,  // the price is outside the range the precautionary settings allow
    110,  // the price does not conform to the contract's minimum price variation
    111,  // the time in force and the order type are incompatible
    113,  // market and limit on close orders must be DAY orders
    116,  // the contract cannot be traded on this exchange
    117,  // a block order below the block size
    121,  // an invalid broker-dealer flag
    124,  // no record is available for the contract id
    125,  // no market rule is available for the contract id
    154,  // orders cannot be transmitted for a halted security
    200,  // no security definition has been found for the contract
    201,  // order rejected, with TWS's reason (margin, permissions, ...)
    203,  // the security is not available or allowed for this account
    383,  // the order size exceeds the size limit
    434,  // the order size cannot be zero (or is not a size the contract takes)
};

// Answers to a cancellation: they say whether the cancel went through, not what
// became of the order.
constexpr int32_t kCancelAnswers[] = {
    161,    // the order is not in a state that can be cancelled
    202,    // the order was cancelled (the confirmation)
    10147,  // no order with that id was found to cancel
    10148,  // the order cannot be cancelled in its state (already filled or cancelled)
    10149,  // an invalid order id was given to cancel
};

// Refusals of a change to a working order: the order stays as it was.
constexpr int32_t kModificationRefusals[] = {
    104,   // a filled order cannot be modified
    110,   // the new price does not conform to the minimum price variation
    2102,  // the order cannot be modified while it is still being processed
};

}  // namespace

bool Notice::is_warning() const {
  return (code >= 2100 && code < 2200) || code == 202 || code == 399 || code == 10167;
}

bool Notice::rejects_order() const {
  return listed(kRefusals, code);
}

bool Notice::answers_cancel() const {
  return listed(kCancelAnswers, code);
}

bool Notice::refuses_modification() const {
  return listed(kModificationRefusals, code);
}

std::string Notice::text() const {
  return fmt::format("TWS error {}: {}", code, message);
}

}  // namespace quillon::ibkr::tws
