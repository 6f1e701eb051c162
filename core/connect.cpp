#include "core/connect.h"

#include "core/ibkr/connect.h"

namespace quillon {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Dxtrade:
      return Error::config("DXtrade adapter is not built into this program yet");
    case BrokerType::Ibkr:
      return ibkr::connect(config);
  }
  return Error::config("unknown broker type");
}

}  // namespace quillon
