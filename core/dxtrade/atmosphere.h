// parse_atmosphere_frame: cuts one Atmosphere text frame of the DXtrade push channel
// into its messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/types.h"

namespace quillon::dxtrade {

// A frame cut into messages, and the tracking id it carried (if any).
struct AtmosphereFrame {
  std::optional<std::string> tracking_id;
  std::vector<DxTradeMessage> messages;
};

// Cuts one text frame. Messages are "length|message" pieces, several may share a frame;
// a JSON message ends where its JSON value ends. The first 36-character id made of
// hexadecimal digits and "-" is the tracking id. Pieces that are not envelopes are
// dropped. Never fails.
AtmosphereFrame parse_atmosphere_frame(std::string_view text);

}  // namespace quillon::dxtrade
