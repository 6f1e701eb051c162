// decode: one frame's fields to a Message, a pure function of the fields and the
// negotiated server version (no sockets, no threads, no state).
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ibkr/tws/messages.h"

namespace quillon::ibkr::tws {

// The most codes one managed-accounts answer may list; an advisor login has many
// accounts, but not tens of thousands.
constexpr size_t kMaxManagedAccounts = 10'000;

// Decodes one message. The first field is the message id, read in its full 64-bit
// range; an id this client does not handle gives Unknown (or Ignored for the ones
// it knows and has no use for), never an error. A field of the wrong form, a
// message that ends early, an id outside its range or a count larger than the
// fields left fail with a reason naming the message and the field. Work is bounded
// by the number of fields: every count read from the wire is checked against the
// fields that remain before any loop or allocation.
Result<Message> decode(const std::vector<std::string_view>& fields, int server_version);

}  // namespace quillon::ibkr::tws
