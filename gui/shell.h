// The desktop shell: the GTK main window with its WebKit view, the embedded page
// served from our own URI scheme, and the bridge between page and commands.
//
// The page loads from quillon://app/index.html, with main.js and styles.css beside
// it, under gui/page/content-security-policy.txt sent as a response header. What it
// may invoke and listen to, with every argument, answer and event payload, is
// gui/bridge-contract.json; the shell builds its command table from that file.
// Messages are accepted only from pages served by our scheme; navigation to any
// other address is refused.
#pragma once

#include <memory>

#include "gui/session.h"

namespace quillon {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (only when QUILLON_AUTOMATION is 1).
  bool automation = false;
};

// Opens the main window on `gs` at the size and place it was left (kept in the
// configuration as it settles and when it closes), runs the GTK loop until the
// window closes, then stops the session's thread and writes the journal's queue
// (bounded). While the window is not focused, fills, rejections, a lost connection
// and expiring locate quotes show as desktop notifications (each switchable in
// the configuration); clicking one raises the window. Answers the process exit
// status.
int run_shell(std::shared_ptr<GuiState> gs, const ShellOptions& options);

}  // namespace quillon
