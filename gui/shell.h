// The desktop shell: the GTK main window with its WebKit view, the embedded page
// served from our own URI scheme, and the bridge between page and commands.
//
// Page-side contract of the bridge (the page uses nothing else):
//
//   The page is loaded from quillon://app/index.html (with main.js and styles.css
//   beside it), under the content security policy
//   "default-src 'self'; style-src 'self' 'unsafe-inline';" sent as a response header.
//   Before any page script runs, the shell defines one global object:
//
//   window.quillon.invoke(command, args) -> Promise
//     `command`: a command name in snake case, e.g. "place_order".
//     `args`: one JSON object of named arguments in lower camel case; {} (or
//     omitted) for commands without arguments.
//     The promise resolves with the command's JSON result (null for "nothing")
//     or rejects with the command's error text, a plain string. A missing or
//     wrongly typed argument (a fraction where an integer is required included)
//     rejects with "invalid args `<name>` for command `<command>`: <detail>"
//     before the command runs; an unknown command rejects with
//     "command <name> not found".
//
//   window.quillon.listen(event, handler) -> function to stop listening
//     Calls handler(payload) with the event's JSON payload for every emission:
//       "connection-status"          {"connected": bool, "account": string|null,
//                                     "status": "Connected"|"Disconnected"}
//       "state-update"               {"state": <the ten-key state snapshot>}
//       "short-locate-update"        one short-locate request object
//       "short-locate-destinations"  array of destination strings
//       "hotkeys-updated"            null
//     Events arrive in the order they were emitted, except that a run of
//     "state-update"s still waiting for the page is delivered as its newest one
//     (each snapshot is complete).
//
//   Commands: connect, disconnect, switch_account {accountId}, get_state,
//   close_window, get_config, save_config {config}, save_theme {theme},
//   search_symbol {query}, place_order {symbol, side, orderType, quantity, price?,
//   stopPrice?, tif}, cancel_order {orderChainId}, close_position {positionCode,
//   symbol}, get_hotkeys, close_symbol_position {symbol, fraction, price?},
//   subscribe_quotes {symbols}, refresh, get_version,
//   get_short_locate_destinations, request_short_locate {symbol, quantity
//   (integer), destination}, accept_short_locate {locateId},
//   decline_short_locate {locateId}.
//
//   Messages are accepted only from pages served by our scheme; navigation to any
//   other address is refused.
#pragma once

#include <memory>

#include "gui/session.h"

namespace quillon {

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (only when QUILLON_AUTOMATION is 1).
  bool automation = false;
};

// Opens the main window on `gs`, runs the GTK loop until the window closes, then
// flushes the order journal. Answers the process exit status.
int run_shell(std::shared_ptr<GuiState> gs, const ShellOptions& options);

}  // namespace quillon
