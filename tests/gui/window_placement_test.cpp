// Fitting the saved window to the monitors there are now.
#include <gtest/gtest.h>

#include "gui/window_placement.h"

namespace quillon::test {
namespace {

// An absent x or y in the expected placement means the position is left to the window manager,
// while the size is still fitted.
TEST(WindowPlacement, SavedGeometryFittedToTheMonitors) {
  // In the right-edge case on this monitor, 1800+1400 exceeds 1920 and 900+900 exceeds 1080, so
  // the window moves to 1920-1400=520 and 1080-900=180.
  const ScreenRect laptop{0, 0, 1920, 1080};
  // Its negative x puts it left of the laptop's origin, so a window at x -2000 with width 1400
  // lies wholly on it and is kept.
  const ScreenRect left{-2560, 0, 2560, 1440};  // a second monitor left of the first
  // This monitor is narrower than the 900x500 minimum, and the monitor wins: 1000x700 at 50,50
  // becomes 800x600 at 0,0.
  const ScreenRect small{0, 0, 800, 600};
  using Monitors = std::vector<ScreenRect>;
  // In the straddling case the window spans x -300 to 700, which is 700 pixels on the laptop
  // against 300 on the left monitor, so it goes to the laptop with x clamped to 0.
  struct Case {
    std::string name;
    WindowGeometry saved;
    Monitors monitors;
    WindowPlacement placed;
  } cases[] = {
      {"nothing saved: the default size, placed by the window manager",
       {},
       {laptop},
       {1000, 620, {}, {}, false}},
      {"saved size and position on the monitor",
       {1400, 900, 100, 50, false},
       {laptop},
       {1400, 900, 100, 50, false}},
      {"maximised is kept", {1400, 900, 100, 50, true}, {laptop}, {1400, 900, 100, 50, true}},
      {"below the minimum is raised to it",
       {300, 200, 10, 10, false},
       {laptop},
       {900, 500, 10, 10, false}},
      {"larger than the monitor is cut to it",
       {4000, 3000, 0, 0, false},
       {laptop},
       {1920, 1080, 0, 0, false}},
      {"hanging off the right edge is moved back",
       {1400, 900, 1800, 900, false},
       {laptop},
       {1400, 900, 520, 180, false}},
      {"on a monitor left of the primary",
       {1400, 900, -2000, 100, false},
       {laptop, left},
       {1400, 900, -2000, 100, false}},
      {"straddling two monitors goes to the one it covers most",
       {1000, 600, -300, 100, false},
       {laptop, left},
       {1000, 600, 0, 100, false}},
      {"saved on a monitor since unplugged: placed by the window manager",
       {1400, 900, -2000, 100, false},
       {laptop},
       {1400, 900, {}, {}, false}},
      {"far off every monitor",
       {1000, 700, 900000, -900000, false},
       {laptop, left},
       {1000, 700, {}, {}, false}},
      {"a monitor smaller than the minimum: the whole window stays visible",
       {1000, 700, 50, 50, false},
       {small},
       {800, 600, 0, 0, false}},
      {"no position saved: the size still fits the first monitor",
       {2500, 1600, {}, {}, false},
       {laptop},
       {1920, 1080, {}, {}, false}},
      {"no monitor known: the size alone",
       {1400, 900, 100, 50, false},
       {},
       {1400, 900, {}, {}, false}},
      {"a monitor of no size is ignored",
       {1400, 900, 100, 50, false},
       {ScreenRect{0, 0, 0, 0}},
       {1400, 900, {}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowPlacement got = place_window(c.saved, c.monitors);
    // value_or(-1) only feeds the failure message, printing -1 for a position left to the window
    // manager.
    EXPECT_EQ(got, c.placed) << got.width << "x" << got.height << " at " << got.x.value_or(-1)
                             << "," << got.y.value_or(-1);
  }
}

}  // namespace
}  // namespace quillon::test
