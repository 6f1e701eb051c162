/*
 * Derives the web view's drawing settings from the compositing variable and from whether the DRI
 * directory lists any renderD entry.
 */
#include "gui/view_tuning.h"

#include <cstring>
#include <system_error>

namespace quillon {

namespace {

// Whether `dri_dir` holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and ends the loop, so it counts as having no GPU.
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace

ViewTuning choose_view_tuning(const std::filesystem::path& dri_dir, const char* compositing) {
  ViewTuning t;
  t.compositing = !(compositing && std::strcmp(compositing, "off") == 0);
  t.without_gpu = !has_render_node(dri_dir);
  return t;
}

}  // namespace quillon
