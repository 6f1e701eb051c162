// connect: opens an Interactive Brokers session with TWS or IB Gateway.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/broker.h"
#include "core/config.h"
#include "core/connect.h"
#include "core/ibkr/handle.h"

namespace quillon::ibkr {

// Added to the base client id of every connect, then incremented, so successive
// connects in one run use successive client ids.
extern std::atomic<int32_t> client_id_offset;

constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
constexpr int32_t DEFAULT_CLIENT_ID = 2001;

Result<BrokerSession> connect(const Config& config);
// Steps told: "Connecting", "Handshake", "Accounts", "Snapshot".
Result<BrokerSession> connect(const Config& config, const IbkrOptions& options,
                              const ConnectProgress& progress = {});

}  // namespace quillon::ibkr
