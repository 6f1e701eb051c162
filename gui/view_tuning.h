// How the web view draws on this machine, chosen from what the machine has.
#pragma once

#include <filesystem>

namespace quillon {

struct ViewTuning {
  // Compositing stays on unless the environment turns it off (QUILLON_COMPOSITING=off,
  // for measuring): with it off a snapshot of the view at rest never completes.
  bool compositing = true;
  // Paint on the CPU rather than through OpenGL. Chosen when the machine has no GPU
  // render node: its OpenGL is then Mesa's software rasteriser, and painting through
  // it costs the same CPU twice over.
  bool cpu_painting = false;
};

// `dri_dir` is where render nodes appear (/dev/dri); `compositing` is the value of
// QUILLON_COMPOSITING (null when unset).
ViewTuning choose_view_tuning(const std::filesystem::path& dri_dir, const char* compositing);

}  // namespace quillon
