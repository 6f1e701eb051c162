// Fuzz target: one JSON piece of a stream frame through the envelope reader and the
// message decoders, without the frame cutter in front.
#include <cstdint>
#include <string>

#include "core/dxtrade/types.h"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)dxtrade::value_to_string(value);
  std::optional<dxtrade::WsEnvelope> envelope = dxtrade::WsEnvelope::from_json(value);
  if (!envelope) return 0;
  (void)dxtrade::value_to_string(envelope->account_id);
  dxtrade::DxTradeMessage message = std::move(*envelope).into_message();
  (void)dxtrade::message_name(message);
  return 0;
}
