#include "core/connect.h"

#include "core/dxtrade/connect.h"
#include "core/ibkr/connect.h"

namespace quillon {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Dxtrade:
      return dxtrade::connect(config);
    case BrokerType::Ibkr:
      return ibkr::connect(config);
  }
  return Error::config("unknown broker type");
}

}  // namespace quillon
