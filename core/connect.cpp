#include "core/connect.h"

namespace quillon {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Dxtrade:
      return Error::config("DXtrade adapter is not built into this program yet");
    case BrokerType::Ibkr:
      return Error::config("Interactive Brokers adapter is not built into this program yet");
  }
  return Error::config("unknown broker type");
}

}  // namespace quillon
