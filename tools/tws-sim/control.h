// control_line: the simulator's text controls, one command a line, as tws-sim takes
// them on its standard input (--control-stdin) and tests drive them in process.
#pragma once

#include <string>

#include "tools/tws-sim/tws_sim.h"

namespace quillon::sim {

// Carries out one line and answers "OK", "OK <payload>" or "ERR <why>":
//   price <SYMBOL> <LAST>   moves the symbol's price (stops it crosses go off)
//   silent on|off           goes silent (sockets open, nothing sent) or speaks again
//   pnl <ACCOUNT> <DAILY> <UNREALIZED> <REALIZED>
//                           pushes a P&L update to the account's subscriptions; "-"
//                           sends a figure as TWS's "no value" marker
//   orders                  answers "OK " and every order held, as one JSON array
//   clients                 answers "OK " and the client ids of the live connections,
//                           as one JSON array
//   drop [CLIENT_ID]        closes the connection of that client id (without one:
//                           every connection), as a dropped link does
//   hold-ids <MS>           a client id stays in use for MS milliseconds after its
//                           connection ended, as when TWS has not yet noticed the
//                           socket is gone (0, the start: free at once; a shorter
//                           hold also frees ids held under a longer one)
//   refuse-id <ID> on|off   refuses (error 326) or accepts again START_API for the id,
//                           as for an id another connection holds
//   next-id <N>             the next valid order id announced from now on, even one
//                           below ids already used (a gateway reset)
//   positions-unanswered on|off
//                           positions requests are recorded but not answered
std::string control_line(TwsSim& sim, const std::string& text);

}  // namespace quillon::sim
