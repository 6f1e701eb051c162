// Fuzz target: one WebSocket text frame through the whole stream path, as the stream
// thread runs it: frame cutting, envelope and message decoding, event mapping, the
// state store, and the snapshot text the page receives.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/dxtrade/types.h"
#include "core/dxtrade/ws.h"
#include "core/state.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  AppState state;
  dxtrade::AtmosphereFrame cut = dxtrade::parse_atmosphere_frame(frame);
  for (dxtrade::DxTradeMessage& message : cut.messages)
    for (BrokerEvent& event : dxtrade::into_broker_events(std::move(message)))
      state.apply(std::move(event));

  // The page receives the snapshot as text (invalid UTF-8 replaced); it must read back.
  std::string text = state.snapshot().dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Json::parse(text, nullptr, false).is_discarded()) std::abort();
  return 0;
}
