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
//       "connection-status"  {"connected": bool, "account": string|null,
//                             "status": "Connected"|"Disconnected"|"Connecting"|
//                                       "Reconnecting"|"Connection lost",
//                             "message": string|null, "attempt": number|null}
//           e.g. "Connection lost: no data from the server for 20 s", then
//           "Reconnecting (attempt 2)..." with attempt 2, until "Connected". While
//           lost or reconnecting, quotes and metrics must not look live.
//       "state-update"       {"state": <the state snapshot>, "seq": int}: the ten
//                            keys (current_account, accounts, metrics, positions,
//                            orders, instruments, prices, connected, status,
//                            short_locate_requests), then "depth" and "prints" (each
//                            watched symbol's newest book and latest prints, as
//                            below), "stale" (true while the session is lost or
//                            reconnecting), then "positions_status" and
//                            "orders_status": "unknown" (not learnt yet after a
//                            connect or a switch: never the same as empty),
//                            "known", or "stale" (a fetch failed; the last known is
//                            kept), "feeds_down" {feed: the broker's words}: the
//                            broker's feeds that are down ("broker": its own link
//                            to the market, every order refused; "md:<farm>": no
//                            quote is live; "hist:<farm>": chart data only), and
//                            "notes" {"quote", "order", "tape", "depth"}: each
//                            {key: text}, what the broker says of a symbol's quote
//                            line, book or prints or of an order (by order code)
//                            that is neither a refusal nor a state. Each quote in "prices" carries
//                            "receivedMs" (epoch ms it last changed here). Sent on connect,
//                            refresh, an account change and get_state; it replaces everything, and
//                            "seq" is the feed number it corresponds to.
//       "state-delta"        {"seq": int, ...only the keys that changed}: what
//                            changed since the last state event, at most one per
//                            display frame, each item at its newest value; apply
//                            only when "seq" is above the last applied one. Keys:
//                            "current_account", "accounts", "metrics" (null:
//                            cleared), "positions" (the whole list) replace;
//                            "orders": the rows applied since the last delivery, in
//                            order, merged like a snapshot's; "instruments" (added
//                            or changed), "prices" ({SYM: the full merged quote}),
//                            "short_locate_requests" (changed ones); "connected",
//                            "status", "stale", "feeds_down", "notes" (each
//                            whole), and both "positions_status" and
//                            "orders_status" when either changed; "depth" {SYM: {"bids",
//                            "asks"}}: the newest book, levels {"price", "size",
//                            "venues": [{"venue", "size"}]}, bids highest first,
//                            asks lowest first; "prints" {SYM: [{"time" (epoch
//                            ms), "price", "size", "venue", "bid", "ask"}]}: prints
//                            since the last delivery, oldest first, with the quote
//                            that stood when each printed (null when unknown).
//                            Books and the latest 500 prints are kept per symbol
//                            only while subscribed.
//                            An order row carries "stopPrice" (number|null: the
//                            trigger of a STOP or STOP_LIMIT order) beside
//                            "limitPrice"; one with status "REJECTED" carries
//                            "rejectReason"; an order cancelled after part of it
//                            filled is "CANCELLED" with that "filledQuantity".
//       "order-rejected"     {"orderId": string|null, "symbol": string,
//                             "reason": string, "last": bool}: an order the broker
//                            refused, at once or later; told once per order (again
//                            only to add a reason it lacked). "last" is true only
//                            when it is surely the newest order this program sent;
//                            the status line then shows "Rejected: {reason}".
//       "journal-status"     {"ok": bool, "message": string|null}, e.g.
//                            {"ok": false, "message": "Journal failing: disk full
//                            (412 rows waiting)"}, {"ok": false, "message":
//                            "Journal off: cannot open orders.db: ..."},
//                            {"ok": true, "message": null} when healthy again
//       "connect-progress"   {"step": string, "elapsed_ms": int}: each step of a
//                            connect or reconnect attempt as it begins, with the
//                            milliseconds since that attempt began. DXtrade:
//                            "Signing in", "Opening the stream", "Choosing the
//                            account", "Loading positions and orders"; Interactive
//                            Brokers: "Connecting", "Handshake", "Accounts",
//                            "Snapshot". Sent before the attempt's outcome.
//       "order-fate"         {"ticket": int, "orderId": string, "symbol": string,
//                             "side": "BUY"|"SELL", "quantity": number, "filled":
//                             number, "averagePrice": number|null, "status": string,
//                             "working": bool}: what became of an order the page
//                            sent with a "ticket", each time its row's status or
//                            filled quantity changes (quantities are sizes, never
//                            signed). Only a fill is ever told as one: the page says
//                            "Bought"/"Sold"/"Closed" on this event, never on the
//                            command's answer (which only means the broker took it).
//       "order-notice"       {"ticket": int|null, "text": string}: news of a
//                            ticketed order that no row carries (the second order
//                            of a reverse refused, or not sent because the close
//                            did not fill).
//       "broker-notice"      {"text": string}: what the trader must know of how
//                            the connect went, e.g. "Client id 2001 is in use; ..."
//       "short-locate-update"        one short-locate request object
//       "short-locate-destinations"  array of destination strings
//       "hotkeys-updated"            null
//     Events arrive in the order they were emitted. State events are never
//     dropped or reordered: changes waiting for the page are read when delivered
//     (or when another event must follow them), so a run of them goes out as one
//     delta, or as one snapshot when a snapshot was asked for meanwhile.
//
//   Commands: connect, disconnect, switch_account {accountId}, get_state,
//   close_window, get_config, save_config {config}, save_theme {theme},
//   search_symbol {query}, place_order {symbol, side, orderType, quantity, price?,
//   stopPrice?, tif, binding?, ticket?}, cancel_order {orderChainId},
//   close_position {positionCode, symbol, binding?, ticket?}, get_hotkeys,
//   close_symbol_position {symbol, fraction, price?, binding?, ticket?}, flatten
//   {symbol?}, reverse_position {symbol, binding?, ticket?, openTicket?},
//   subscribe_quotes {symbols}, refresh, get_version,
//   get_short_locate_destinations, request_short_locate {symbol, quantity
//   (integer), destination}, accept_short_locate {locateId},
//   decline_short_locate {locateId}, cancel_connect, subscribe_depth {add,
//   remove}, subscribe_timeandsale {add, remove}, get_layout, save_layout
//   {layout}, get_desktop, get_risk.
//
//   get_state answers {"connected", "account", "state": <snapshot>|null, "seq"}
//   ("seq" only with a state: deltas at or below it are already in the answer)
//   and sends a "state-update" after it. subscribe_quotes takes the whole set in
//   priority order: when the broker's quote lines run out, the first keep theirs.
//   cancel_connect -> null: stops a running connect or reconnect at its next step
//     or wait (no further "connect-progress"); a session that still comes up is
//     disconnected at once, and "connection-status" says
//     {"connected": false, "status": "Disconnected", "message": "Connect
//     cancelled"} (the connect itself answers "Connect cancelled"). Nothing
//     happens when none runs.
//   subscribe_depth / subscribe_timeandsale {add: [sym], remove: [sym]} -> null:
//     the broker streams books / prints of `add` and stops those of `remove`,
//     whose kept books / prints go. "Not connected" without a session.
//   get_layout -> {"level2_open": bool, "tape_open": bool, "level2_width",
//     "tape_width", "tape_highlight_size": number|null}; save_layout {layout:
//     <the same>} -> null keeps it in the configuration's [layout] table, the
//     rest of the file unchanged (sizes null or above zero; "Failed to save
//     config: ..."; without a configuration nothing is kept).
//   get_desktop -> {"prefers_dark": bool|null, "ui_font": string|null,
//     "mono_font": string|null} from the desktop's interface settings (colour
//     scheme prefer-dark / prefer-light; nulls where the desktop says nothing).
//
//   Orders (place_order, cancel_order, close_position, close_symbol_position,
//   flatten, reverse_position) run on workers of their own and never wait behind
//   other commands. While switch_account runs they are refused with "Switching
//   account…" (they would be decided on one account and reach the other); an order
//   decided for an account the broker session no longer trades is refused with
//   "Order not sent: account changed from A1 to A2" ("Cancel not sent: ..."). Each
//   order command takes an optional integer `ticket`, the page's number for the
//   order, which its "order-fate" events carry.
//   place_order: side exactly "BUY"|"SELL"; orderType "MARKET"|"LIMIT"|"STOP"|
//     "STOP_LIMIT"; tif "DAY"|"GTC"|"IOC"; quantity finite above zero; price for
//     LIMIT and STOP_LIMIT, stopPrice for STOP and STOP_LIMIT (unused prices are
//     dropped). `binding` (a hotkey's key text) allows one order in flight per
//     binding. Errors the page shows as given (no "Error: " prefix):
//       "Invalid side \"x\": expected BUY or SELL" (same shape for order type and
//       time in force), "Invalid quantity 0: expected a number above zero",
//       "A LIMIT order needs a limit price", ...
//       "Blocked: order of 5,000 shares exceeds the 1,000-share limit"
//       "Blocked: order of $52,340.00 exceeds the $50,000.00 notional limit"
//       "Blocked: no price known for AAPL to check the $50,000.00 notional limit"
//        (an order is valued at the worse of its own price and a fresh quote's
//        ask for a buy, bid for a sell)
//       "Blocked: the quote for AAPL is stale (45 s old), so the $50,000.00
//        notional limit cannot be checked"
//       "Blocked: limit 0.01 is 100.0 % from the market"
//       "Blocked: position unknown for AAPL" (positions not yet known after a
//        connect or a switch: nothing is sized on them)
//       "Blocked: L1 is a live account (enable Allow Live Accounts in config)"
//       "Blocked: position in AAPL would be 1,200 shares, over the 1,000-share limit"
//       "Blocked: daily loss limit of $500.00 reached (day P&L -$512.40); only
//        closing orders are accepted"
//       "Blocked: day P&L unknown, so the daily loss limit of $500.00 cannot be
//        checked; only closing orders are accepted"
//       "Rejected: {broker's text}"
//       "Order status unknown: check the orders table" (the request went out and
//        no readable answer came; an order refresh is already asked for; the order
//        is never sent again)
//       "Order already in flight for {binding}"
//   close_symbol_position sizes from the position less the orders already closing
//   it (working orders, orders sent whose rows have not come, fills the position
//   does not show yet), so it never reverses a position; close_position (the
//   broker closes the whole position) is refused while any order is closing part
//   of it. Errors, besides the ones above: "Nothing left to close for {SYM}: {N}
//   shares already closing", "Close refused for {SYM}: {N} of {M} shares already
//   closing; cancel those orders first", "No position found for {SYM}",
//   "Position for {SYM} has zero quantity". close_symbol_position, close_position
//   and reverse_position answer {"reply": the broker's text, "side": "BUY"|"SELL",
//   "quantity": number}: the close as the shell sized it. Every order path passes
//   the risk guard;
//   an order that only reduces a known position (never past flat) passes every
//   limit, so the way out is never blocked.
//   flatten {symbol?}: cancels every working order of the account (or of the
//   symbol), waits for them to end, then closes every position (or that one) at
//   market. Answers "Flatten: cancelled order 12 (AAPL SELL 100); closing AAPL
//   (SELL 100)"; fails with the same text followed by "; left: ..." for what it
//   could not do.
//   reverse_position {symbol}: closes the position at market and, once that close
//   has filled, sends the same size the other way (ticketed `openTicket`); refused
//   while other orders are closing part of it. Answers the close's reply; the
//   second order's fate comes as "order-fate" or "order-notice".
//   get_risk -> the "risk" object of get_config (no keyring read).
//   connect is single-flight: "Connect already in progress" while a connect or a
//   reconnect runs, "Already connected" while a session is up. A session lost on
//   the broker's side reconnects by itself (backoff 1, 2, 5, 10, 30 s, then every
//   30 s) until the page calls disconnect.
//   get_config answers, besides the dialog's fields: "risk" {max_order_shares,
//   max_order_notional, max_position_shares, daily_loss_limit,
//   max_price_deviation_pct: number|null (null: off), max_quote_age_secs: number
//   (30 unless set)}, "notifications" {fills, rejections, connection, locates: bool}, and
//   read-only "risk_use" {day_pl: number|null, largest_position: {symbol,
//   quantity}|null}. save_config takes "risk" and "notifications" optionally
//   (absent: kept); a limit must be null or above zero.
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

// Opens the main window on `gs` at the size and place it was left (kept in the
// configuration as it settles and when it closes), runs the GTK loop until the
// window closes, then stops the session's thread and writes the journal's queue
// (bounded). While the window is not focused, fills, rejections, a lost connection
// and expiring locate quotes show as desktop notifications (each switchable in
// the configuration); clicking one raises the window. Answers the process exit
// status.
int run_shell(std::shared_ptr<GuiState> gs, const ShellOptions& options);

}  // namespace quillon
