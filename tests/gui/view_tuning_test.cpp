// How the web view is set to draw, from what the machine has and the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/view_tuning.h"
#include "support/test_support.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

// All cases share one directory path. Each case expects without_gpu only where no entry is named
// like renderD128, whatever else is there. It expects compositing off only for the value "off",
// and a null value leaves it on.
TEST(ViewTuning, TunedForNoGpuOnlyWithoutARenderNodeAndCompositesUnlessTurnedOff) {
  TempHome home;
  struct Case {
    const char* name;
    std::vector<std::string> dri;  // entries of the render-node directory; absent when empty
    const char* compositing;
    bool want_compositing;
    bool want_without_gpu;
  };
  const Case cases[] = {
      {"no /dev/dri at all (a virtual machine)", {}, nullptr, true, true},
      {"a display card without a render node", {"card0"}, nullptr, true, true},
      {"a GPU render node", {"card0", "renderD128"}, nullptr, true, false},
      {"compositing turned off for measuring", {"renderD128"}, "off", false, false},
      {"any other value leaves compositing on", {}, "on", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dri = fs::path(home.path()) / "dri";
    // Cleared before every case so that entries from the previous case never count for this one.
    fs::remove_all(dri);
    // An empty list means the directory is absent altogether, not present and empty.
    if (!c.dri.empty()) {
      fs::create_directories(dri);
      for (const auto& e : c.dri) std::ofstream(dri / e).put('\n');
    }
    ViewTuning t = choose_view_tuning(dri, c.compositing);
    EXPECT_EQ(t.compositing, c.want_compositing);
    EXPECT_EQ(t.without_gpu, c.want_without_gpu);
  }
}

}  // namespace
}  // namespace quillon::test
