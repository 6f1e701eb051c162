// ChannelStreamer: a broker stream over a real event channel whose sending end the
// test or benchmark keeps, for driving the event pump without a broker.
#pragma once

#include <utility>

#include "core/broker.h"
#include "core/error.h"

namespace quillon::test {

// The pump reads what the holder of the sending end sends; dropping that end is
// what a broker connection loss looks like to the pump. The reader thread has
// nothing to do: the sender stands in for it.
class ChannelStreamer : public BrokerStreamer {
 public:
  // `refuse`: start() fails, as a broker refusing to open the stream does.
  explicit ChannelStreamer(EventReceiver rx, bool refuse = false)
      : rx_(std::move(rx)), refuse_(refuse) {}

  Result<StreamStart> start() override {
    if (refuse_) return Error::websocket("stream refused");
    auto reader = OwnedThread::start("test stream", [] {});
    if (!reader.ok()) return reader.error();
    StreamStart s;
    s.events = std::move(rx_);
    s.reader = std::move(reader).value();
    return s;
  }

 private:
  EventReceiver rx_;
  bool refuse_;
};

}  // namespace quillon::test
