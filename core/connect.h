// connect_broker: connects with whichever broker the configuration names.
#pragma once

#include "broker.h"
#include "config.h"

namespace quillon {

Result<BrokerSession> connect_broker(const Config& config);

}  // namespace quillon
