// The command-line tool's JSON form of a broker event: one object per event whose
// "event" member names the variant, followed by the variant's fields.
#pragma once

#include "core/events.h"
#include "core/json.h"

namespace quillon::cli {

Json event_json(const BrokerEvent& event);

}  // namespace quillon::cli
