// IbkrStreamer: the three streaming threads of an Interactive Brokers session
// (position polling, order updates, P&L), owned and joined by the polling thread.
#pragma once

#include <atomic>
#include <memory>

#include "core/broker.h"
#include "core/ibkr/handle.h"
#include "core/ibkr/tws/subscriptions.h"

namespace quillon::ibkr {

class IbkrStreamer : public BrokerStreamer {
 public:
  IbkrStreamer(tws::OrderUpdateStream order_updates, tws::PnlSubscription pnl,
               std::shared_ptr<IbkrHandle> handle);
  // Starts the position-polling thread (returned), which starts, owns and joins the
  // order-update and P&L threads.
  Result<StreamStart> start() override;

 private:
  tws::OrderUpdateStream order_updates_;
  tws::PnlSubscription pnl_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  bool started_ = false;
};

}  // namespace quillon::ibkr
