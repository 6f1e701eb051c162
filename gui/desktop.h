// The desktop's look the page follows: its light or dark preference and its fonts.
#pragma once

#include <gio/gio.h>

#include "core/json.h"

namespace quillon {

// {prefers_dark: bool|null, ui_font: string|null, mono_font: string|null} from the
// org.gnome.desktop.interface settings found in `source` (read through `backend`;
// null: the default backend). Every member is null when `source` is null or lacks
// the schema, and each one whose key the schema lacks or leaves empty.
Json desktop_preferences(GSettingsSchemaSource* source, GSettingsBackend* backend = nullptr);

// The same from the system's schemas and settings.
Json desktop_preferences();

}  // namespace quillon
