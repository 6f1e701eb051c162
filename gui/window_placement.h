// Where the main window opens: the saved geometry, fitted to the monitors there
// are now, so a window saved on a monitor since unplugged never opens off screen.
#pragma once

#include <optional>
#include <vector>

#include "core/config.h"

namespace quillon {

// A rectangle on the desktop, in pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What the window opens with.
struct WindowPlacement {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // absent: the window manager places it
  std::optional<int> y;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

struct WindowLimits {
  int default_width = 1000;
  int default_height = 620;
  int min_width = 900;
  int min_height = 500;
};

// `saved` fitted to `monitors` (their work areas): the size at least the minimum
// and at most the monitor the window opens on; the position kept only when the
// saved window overlaps a monitor, and then moved wholly onto the monitor it
// overlaps most. With no monitor known the position is dropped.
WindowPlacement place_window(const WindowGeometry& saved, const std::vector<ScreenRect>& monitors,
                             const WindowLimits& limits = {});

}  // namespace quillon
