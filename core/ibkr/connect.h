// connect: opens an Interactive Brokers session with TWS or IB Gateway.
#pragma once

#include <cstdint>

#include "core/broker.h"
#include "core/config.h"
#include "core/connect.h"
#include "core/ibkr/handle.h"

namespace quillon::ibkr {

constexpr const char* DEFAULT_GATEWAY_ADDRESS = "127.0.0.1:4002";
constexpr int32_t DEFAULT_CLIENT_ID = 2001;

// Every connect of a run to a gateway asks for the run's client id there (at first
// the configured one, default 2001), since only that id can cancel the orders placed
// under it; one that TWS goes on refusing as in use gives way to the next free id,
// which is the run's from then on, with a notice for the trader. The configured
// account must be one the login offers; with none configured, the first is taken.
Result<BrokerSession> connect(const Config& config);
// Steps told: "Connecting", "Handshake", "Accounts", "Snapshot".
Result<BrokerSession> connect(const Config& config, const IbkrOptions& options,
                              const ConnectProgress& progress = {});

}  // namespace quillon::ibkr
