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
//                           (with its parent, OCA group and trailing trigger)
//   fill <ID> <QTY> <PRICE> fills QTY more of working order ID at PRICE (a partial
//                           fill when QTY is less than what is left)
//   drop-on-held on|off     closes a client's connection as soon as it sends an order
//                           with transmit off (a bracket's entry), as a link dying
//                           between a bracket's orders does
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
//   connectivity lost|restored-lost|restored-kept
//                           TWS's link to IB: lost (1100), back with every
//                           market-data line and P&L subscription dropped (1101),
//                           back with the data kept (1102)
//   farm broken|ok md|hist <NAME>
//                           a market-data (2103/2104) or historical-data (2105/2106)
//                           farm broken or OK again (market-data requests made
//                           while one is broken are never answered)
//   restart <MS>            closes every connection and refuses new ones for MS
//                           milliseconds
//   pacing on|off [PER_SECOND]
//                           enforces the message rate (50 a second unless given):
//                           beyond it error 100, the third violation closes
//   max-tickers <N>         at most N quote lines at once (0: no limit); beyond,
//                           error 101 "Max number of tickers has been reached"
//   order-notice <ID> <CODE> <TEXT...>
//                           sends TWS's error/notice CODE with TEXT for order ID to
//                           the client that placed it (e.g. 399, 404, 2109, 10349)
std::string control_line(TwsSim& sim, const std::string& text);

}  // namespace quillon::sim
