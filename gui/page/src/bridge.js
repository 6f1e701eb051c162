// The one place the page talks to the shell.
//
// The shell injects `window.quillon` at document start; this page never
// defines it and talks to the shell through nothing else:
//
//   window.quillon.invoke(command, args) -> Promise
//     `command` is a command name in snake case (e.g. "place_order"),
//     `args` one JSON object of named arguments in lower camel case
//     ({} for commands without arguments). The promise resolves with the
//     command's JSON result (null for "nothing") or rejects with the
//     command's error text.
//
//   window.quillon.listen(event, handler)
//     calls `handler(payload)` with the event's JSON payload itself
//     for every emission of `event`.
//
// Commands used by the page, beyond the plain ones (connect, disconnect,
// refresh, get_state, get_version, get_hotkeys, close_window, ...):
//   place_order {symbol, side: "BUY"|"SELL",
//                orderType: "MARKET"|"LIMIT"|"STOP"|"STOP_LIMIT",
//                quantity (> 0), price (LIMIT, STOP_LIMIT; else null),
//                stopPrice (STOP, STOP_LIMIT only), tif: "DAY"|"GTC"|"IOC",
//                binding (the hotkey's key text; absent for SEND), ticket}
//   close_symbol_position {symbol, fraction, price|null, ticket}
//     The shell sizes a close from the position less the closes still
//     working and never reverses a position.
//   reverse_position {symbol, binding, ticket, openTicket}: the position
//     closed at market, then, once that has filled, the same size the other
//     way (numbered openTicket). Answers the close's reply.
//   flatten {symbol?} -> "Flatten: ..." (what was cancelled and closed);
//     fails with the same text and "; left: ...".
//   Every order carries a fresh integer `ticket`, the page's number for it,
//     which its "order-fate" events carry. While switch_account runs, orders
//     are refused with "Switching account…".
//   get_risk {} -> the risk limits; the page reads max_quote_age_secs (a
//     quote unchanged for longer prices no hotkey) at start and after
//     "hotkeys-updated".
//   Order refusals the page shows as given (no "Error: " prefix):
//     "Blocked: ..." (risk guard), "Rejected: {broker text}",
//     "Order status unknown: check the orders table" (sent, no readable
//     answer; never retried), "Invalid ..." and "A ... order needs ...",
//     "Nothing left to close for {SYM}: {N} shares already closing",
//     "Order already in flight for {binding}".
//   connect is single-flight ("Connect already in progress",
//     "Already connected"); cancel_connect {} -> null stops a running one.
//   subscribe_quotes {symbols: [sym]}: every symbol whose quote the page
//     needs (the order bar's symbol once found, and every held symbol for
//     its live P&L), whole, each time that set changes; a broker may release
//     the lines of symbols left out.
//   subscribe_depth {add: [sym], remove: [sym]} -> null: the Level 2 pane
//     streams the order bar's symbol while open; a new symbol or closing
//     gives the previous one back. Asked again after every new session.
//   subscribe_timeandsale {add: [sym], remove: [sym]} -> null: likewise
//     for the time and sales pane.
//   get_layout {} -> {level2_open, tape_open, level2_width, tape_width,
//     tape_highlight_size} (booleans; widths in pixels or null = default;
//     the size at or over which a print is highlighted, or null = none):
//     read once at start. save_layout {layout: <the same object>} -> null
//     ("Failed to save config: ..."): a moment after the panes are opened,
//     closed or resized or the threshold is changed; never when get_layout
//     failed.
//   get_desktop {} -> {prefers_dark: bool|null, ui_font: string|null,
//     mono_font: string|null}: read once at start. With no theme configured
//     and prefers_dark false the default theme is drawn light; the fonts
//     (desktop font names, "Cantarell 11") set the page's families.
//   get_config / save_config {config}: the ConfigPayload with
//     risk {max_order_shares, max_order_notional, max_position_shares,
//           daily_loss_limit, max_price_deviation_pct} (each a number or
//           null = off), max_quote_age_secs (null = the shell's 30); optional
//           in save_config, absent = keep,
//     notifications {fills, rejections, connection, locates} (booleans;
//           optional in save_config),
//     risk_use {day_pl, largest_position: {symbol, quantity}|null}
//           (get_config only).
//
// Events used by the page:
//   "connection-status"   {connected, account, status, message, attempt}
//       status: "Connected"|"Disconnected"|"Connecting"|"Reconnecting"|
//       "Connection lost"; message: text to show or null; attempt: the
//       reconnect attempt or null. While reconnecting or lost, quotes and
//       metrics are shown as stale.
//   "state-update"        {state: <snapshot>, seq}: the full state; it
//       replaces everything and sets the last applied seq to its own. The
//       snapshot's keys: current_account, accounts, metrics, positions,
//       orders, instruments, prices, connected, status,
//       short_locate_requests, depth, prints, stale, positions_status and
//       orders_status ("unknown": not learnt yet, never the same as empty;
//       "known"; "stale": a fetch failed, the last known kept), feeds_down
//       {feed: words}: the broker's feeds that are down ("broker": its own
//       link to the market, no order goes; "md:<farm>": a market-data farm,
//       no quote is live; "hist:<farm>": chart data only) and notes
//       {quote, order, tape, depth}: each {key: text}, what the broker says
//       of a symbol's quote line, book or prints, or of an order (keyed by
//       its orderCode, orderId or orderChainId) that is neither a refusal
//       nor a state ("no quote line (limit reached)").
//   "state-delta"         {seq, ...changed keys}: applied only when seq is
//       above the last applied one. current_account, accounts, metrics
//       (null = cleared), positions (the whole list) replace; orders merge
//       into the session history as snapshot orders do; instruments,
//       prices ({SYM: full quote}) and short_locate_requests carry the
//       changed items; connected, status, stale, feeds_down and notes
//       (each whole) when changed; both
//       positions_status and orders_status when either changed;
//       depth {SYM: {bids, asks}}: the newest book of each changed symbol,
//       levels {price, size, venues: [{venue, size}]}, bids best (highest)
//       first, asks best (lowest) first; prints {SYM: [print]}: the new
//       prints of each symbol since the last delivery, oldest first, print
//       {time (epoch ms), price, size, venue, bid, ask} with bid and ask
//       the quote when it printed (null when unknown). In a snapshot,
//       depth and prints are each symbol's newest book and latest prints.
//   "order-rejected"      {orderId, symbol, reason, last}: with last true
//       the status line shows "Rejected: {reason}".
//   "order-fate"          {ticket, orderId, symbol, side, quantity, filled,
//       averagePrice, status, working}: each change of status or fill of a
//       ticketed order; the only news of a fill ("Bought", "Closed").
//   "order-notice"        {ticket, text}: news of a ticketed order no row
//       carries (the second half of a reverse not sent).
//   "broker-notice"       {text}: what the trader must know of the connect.
//   "journal-status"      {ok, message}: a warning stays up while not ok.
//   "connect-progress"    {step, elapsed_ms}: connect steps as they happen.
//   "short-locate-update" one short-locate request object
//   "short-locate-destinations"  array of destination codes
//   "hotkeys-updated"     null
//
// Records: a quote carries bid, ask, last, bidSize, askSize, lastSize,
// receivedMs (epoch ms it last changed in the shell) and delayed (true:
// delayed data, tagged "DELAYED"); an order with status
// "REJECTED" carries rejectReason; an order carries stopPrice (number, the
// trigger of a STOP or STOP_LIMIT order, else null), shown in the Limit cell
// as "STP 101.50", and filledQuantity, shown as "filled/size" in the Qty cell
// while only part of the order filled (a partly filled order that was then
// cancelled keeps status "CANCELLED" with what it filled).
//
// Payloads and results are plain JSON values (objects, arrays, strings,
// numbers, booleans, null); missing members are tolerated everywhere.

export function invoke(command, args) {
  return window.quillon.invoke(command, args || {});
}

export function listen(event, handler) {
  window.quillon.listen(event, (payload) => {
    try {
      handler(payload);
    } catch (e) {
      console.error('[page] handler for ' + event + ' failed:', e);
    }
  });
}
