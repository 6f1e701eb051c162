// How the web view draws on this machine, chosen from what the machine has.
#pragma once

#include <filesystem>

namespace quillon {

struct ViewTuning {
  // Compositing stays on unless the environment turns it off (QUILLON_COMPOSITING=off,
  // for measuring): with it off a snapshot of the view at rest never completes.
  bool compositing = true;
  // The machine has no GPU render node, so its OpenGL is Mesa's software rasteriser:
  // tiles are painted on the CPU rather than through it (which costs the same CPU twice
  // over), and the compositor redraws only the areas that changed.
  bool without_gpu = false;
};

// `dri_dir` is where render nodes appear (/dev/dri); `compositing` is the value of
// QUILLON_COMPOSITING (null when unset).
ViewTuning choose_view_tuning(const std::filesystem::path& dri_dir, const char* compositing);

}  // namespace quillon
