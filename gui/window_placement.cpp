#include "gui/window_placement.h"

#include <algorithm>
#include <cstdint>

namespace quillon {

namespace {

int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
  int64_t w =
      std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width) - std::max(a.x, b.x);
  int64_t h =
      std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

WindowPlacement place_window(const WindowGeometry& saved, const std::vector<ScreenRect>& monitors,
                             const WindowLimits& limits) {
  WindowPlacement p;
  p.maximized = saved.maximized;
  p.width = std::max(saved.width.value_or(limits.default_width), limits.min_width);
  p.height = std::max(saved.height.value_or(limits.default_height), limits.min_height);

  const ScreenRect* home = nullptr;  // the monitor the window opens on
  if (saved.x && saved.y) {
    ScreenRect window{*saved.x, *saved.y, p.width, p.height};
    int64_t best = 0;
    for (const auto& m : monitors) {
      int64_t o = overlap(window, m);
      if (o > best) {
        best = o;
        home = &m;
      }
    }
  }
  // Without a position the window manager usually picks the first monitor; the
  // size must fit it all the same.
  const ScreenRect* fit = home ? home : monitors.empty() ? nullptr : &monitors.front();
  if (fit && fit->width > 0 && fit->height > 0) {
    // A monitor smaller than the minimum wins: the whole window stays visible.
    p.width = std::min(p.width, fit->width);
    p.height = std::min(p.height, fit->height);
  }
  if (home) {
    p.x = std::clamp(*saved.x, home->x, home->x + home->width - p.width);
    p.y = std::clamp(*saved.y, home->y, home->y + home->height - p.height);
  }
  return p;
}

}  // namespace quillon
