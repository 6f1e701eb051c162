// quillon page script: renders the shell's state snapshots and turns clicks
// and keys into shell commands. No framework; one file in sections:
//   helpers (pure) - bridge - state - dom helpers - rendering - connection -
//   order bar - market panes - hotkeys - splash - locator - dialog - themes -
//   resize - start-up
'use strict';

(function () {

  // ===========================================================================
  // Helpers (pure: no DOM, no state; exposed on window.quillonPage for tests)
  // ===========================================================================

  const FINAL_STATUSES = ['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED'];

  function isMissing(v) {
    return v === undefined || v === null;
  }

  function isFinalStatus(status) {
    return typeof status === 'string' && FINAL_STATUSES.includes(status.toUpperCase());
  }

  // Money and prices: two decimals, "--" when there is nothing to show.
  function fmt(v) {
    if (isMissing(v)) return '--';
    const n = Number(v);
    return Number.isFinite(n) ? n.toFixed(2) : '--';
  }

  // Table quantities: one decimal, a missing quantity counts as 0.
  function fmtQty(v) {
    const n = Number(v);
    return (isMissing(v) || !Number.isFinite(n) ? 0 : n).toFixed(1);
  }

  // Locale time of a date text, "--" when missing or unreadable.
  function fmtTime(text) {
    if (isMissing(text) || text === '') return '--';
    const d = new Date(text);
    return Number.isNaN(d.getTime()) ? '--' : d.toLocaleTimeString();
  }

  function brokerLabel(type) {
    if (type === 'dxtrade') return 'dxTrade';
    if (type === 'ibkr') return 'IBKR';
    return String(type);
  }

  // Hotkey text of a key press: held modifiers in the order Ctrl, Alt, Shift,
  // then the key value as the browser reports it (so Shift+1 on a US layout is
  // "Shift+!"). A single letter is upper-cased. A bare modifier yields null.
  function normaliseKey(ev) {
    const key = ev.key;
    if (!key || ['Control', 'Alt', 'Shift', 'Meta'].includes(key)) return null;
    const parts = [];
    if (ev.ctrlKey) parts.push('Ctrl');
    if (ev.altKey) parts.push('Alt');
    if (ev.shiftKey) parts.push('Shift');
    parts.push(/^[a-z]$/i.test(key) ? key.toUpperCase() : key);
    return parts.join('+');
  }

  // Half up on the decimal value: 10.005 becomes 10.01 even though its binary
  // form is a hair below, hence the cut to six places before rounding.
  function roundCents(x) {
    return Math.round(Number((x * 100).toFixed(6))) / 100;
  }

  function usable(v) {
    return !isMissing(v) && Number(v) !== 0 && Number.isFinite(Number(v));
  }

  // A price `offset` beyond one side of the quote: above it for a buy, below it
  // for a sell, rounded to cents. The last price stands in for a missing or zero side.
  function offsetPrice(quote, own, side, offset) {
    if (!quote) return null;
    const off = isMissing(offset) ? 0 : Number(offset);
    const base = usable(quote[own]) ? Number(quote[own]) : (isMissing(quote.last) ? null : Number(quote.last));
    if (base === null || !Number.isFinite(base)) return null;
    return roundCents(side === 'BUY' ? base + off : base - off);
  }

  // Passive limit price: BUY joins the bid (plus offset), SELL the ask (minus offset).
  function passivePrice(quote, side, offset) {
    return offsetPrice(quote, side === 'BUY' ? 'bid' : 'ask', side, offset);
  }

  // Stop trigger: a buy stop sits above the ask, a sell stop below the bid.
  function stopTrigger(quote, side, offset) {
    return offsetPrice(quote, side === 'BUY' ? 'ask' : 'bid', side, offset);
  }

  // Whole shares that a fraction of the buying power pays for at the ask
  // (or last). Answers {qty, price} or {error}.
  function buyingPowerFill(buyingPower, quote, fraction) {
    const bp = isMissing(buyingPower) ? NaN : Number(buyingPower);
    if (!(bp > 0)) return { error: 'No buying power data' };
    const raw = !quote ? null : (usable(quote.ask) ? quote.ask : quote.last);
    const price = isMissing(raw) ? NaN : Number(raw);
    if (!(price > 0)) return { error: 'No price data' };
    const qty = Math.floor((bp * fraction) / price);
    if (!(qty > 0)) return { error: 'Qty too small' };
    return { qty, price };
  }

  function orderKey(o) {
    if (!o) return null;
    if (!isMissing(o.orderChainId) && o.orderChainId !== '') return String(o.orderChainId);
    if (!isMissing(o.orderId) && o.orderId !== '') return String(o.orderId);
    return null;
  }

  // The Limit cell: the limit price, and the trigger of a stop order as "STP 101.50"
  // (after the limit of a stop-limit order: "101.00 STP 101.50").
  function orderPriceText(o) {
    const stop = numberOrNull(o.stopPrice);
    if (stop === null) return fmt(o.limitPrice);
    const trigger = 'STP ' + fmt(stop);
    return numberOrNull(o.limitPrice) === null ? trigger : fmt(o.limitPrice) + ' ' + trigger;
  }

  // The Qty cell: the order's size; when only part of it filled, "filled/size", so a
  // partly filled order that was then cancelled shows what it did fill.
  function orderQtyText(o) {
    const qty = isMissing(o.quantity) ? 0 : Math.abs(Number(o.quantity));
    const filled = numberOrNull(o.filledQuantity);
    if (filled !== null && Math.abs(filled) > 0 && Math.abs(filled) < qty) return fmtQty(Math.abs(filled)) + '/' + fmtQty(qty);
    return fmtQty(qty);
  }

  function orderTime(o) {
    return o.transactionTime || o.issueTime || '';
  }

  // Locale collation, as String.prototype.localeCompare without arguments does,
  // made once instead of per comparison.
  const collator = new Intl.Collator();

  // Newest first by time text. `orders` comes in the order first seen; broker times
  // have whole seconds, so equal times put the one seen later first, and the reversed
  // list (what the FIFO walk uses) follows the order the fills happened in.
  function sortOrdersNewestFirst(orders) {
    return orders
      .map((o, i) => [o, i])
      .sort((a, b) => collator.compare(orderTime(b[0]), orderTime(a[0])) || b[1] - a[1])
      .map(([o]) => o);
  }

  // FIFO realised profit of closing orders, matched against the opening fills
  // of the same symbol. `orders` must be oldest first. Answers a Map from order
  // key to profit; closing orders with nothing to match get no entry.
  function fifoPnl(orders) {
    const lots = new Map();
    const pnl = new Map();
    const fill = (o, effect) => {
      if (!o || !o.instrument) return null;
      const leg = Array.isArray(o.legs) && o.legs.length > 0 ? o.legs[0] : null;
      if (!leg || leg.positionEffect !== effect) return null;
      if (isMissing(o.averagePrice) || isMissing(o.filledQuantity)) return null;
      const qty = Math.abs(Number(o.filledQuantity));
      if (!(qty > 0) || !isFinalStatus(o.status)) return null;
      return { price: Number(o.averagePrice), qty };
    };
    for (const o of orders) {
      const f = fill(o, 'OPENING');
      if (!f) continue;
      if (!lots.has(o.instrument)) lots.set(o.instrument, []);
      lots.get(o.instrument).push({ price: f.price, remaining: f.qty });
    }
    for (const o of orders) {
      const f = fill(o, 'CLOSING');
      if (!f) continue;
      const queue = lots.get(o.instrument);
      if (!queue || queue.length === 0) continue;
      let toFill = f.qty;
      let profit = 0;
      while (toFill > 0 && queue.length > 0) {
        const lot = queue[0];
        const matched = Math.min(toFill, lot.remaining);
        profit += o.side === 'BUY' ? (lot.price - f.price) * matched : (f.price - lot.price) * matched;
        lot.remaining -= matched;
        toFill -= matched;
        if (lot.remaining <= 0.0001) queue.shift();
      }
      const key = orderKey(o);
      if (key !== null) pnl.set(key, profit);
    }
    return pnl;
  }

  // The member `key` of a JSON object, never one it inherits.
  function member(obj, key) {
    return obj && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
  }

  // A number the record holds, or null (missing, or not a finite number).
  function numberOrNull(v) {
    if (isMissing(v) || typeof v === 'boolean' || v === '') return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }

  // What a position cost per share: its cost basis, else its cost spread over
  // its size.
  function averageCost(p) {
    const basis = numberOrNull(p.costBasis);
    if (basis !== null) return basis;
    const cost = numberOrNull(p.cost);
    const qty = numberOrNull(p.quantity);
    return cost !== null && qty ? Math.abs(cost / qty) : null;
  }

  // Open profit of a position at the last price: (last - average cost) x size.
  // The size is signed, so a short gains as the price falls. null when the
  // last price or the cost is unknown.
  function unrealisedPnl(p, quote) {
    const qty = numberOrNull(p && p.quantity);
    const last = quote ? numberOrNull(quote.last) : null;
    const avg = p ? averageCost(p) : null;
    if (qty === null || last === null || avg === null) return null;
    return (last - avg) * qty;
  }

  // Book and tape prices: cents, or four places for a sub-penny price.
  function fmtBookPrice(v) {
    const n = numberOrNull(v);
    if (n === null) return '--';
    const cents = n * 100;
    return Math.abs(cents - Math.round(cents)) > 1e-6 ? n.toFixed(4) : n.toFixed(2);
  }

  const sizeFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });
  const bareSizeFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2, useGrouping: false });
  const compactFormat = new Intl.NumberFormat(undefined, { notation: 'compact', maximumFractionDigits: 1 });

  // Sizes in the book's narrow columns: up to five digits as they are, then
  // short (125K, 1.2M).
  function fmtBookSize(v) {
    const n = numberOrNull(v);
    if (n === null) return '--';
    return Math.abs(n) < 100000 ? bareSizeFormat.format(n) : compactFormat.format(n);
  }

  function fmtSize(v) {
    const n = numberOrNull(v);
    return n === null ? '--' : sizeFormat.format(n);
  }

  const BOOK_MAX_LEVELS = 200; // levels read per side; the rest is too far out to matter
  const BOOK_MAX_VENUES = 50;  // venues read per level

  // One side of a book as rows, best first: one row per venue where the level
  // names them, else one per level. Each distinct price is a band, numbered from
  // the inside (0); `cum` is the size from the inside through the row. At most
  // `maxRows` rows; `total` counts every level read.
  function bookSide(levels, side, maxRows) {
    const list = [];
    if (Array.isArray(levels)) {
      for (const l of levels.slice(0, BOOK_MAX_LEVELS)) {
        const price = l && typeof l === 'object' ? numberOrNull(l.price) : null;
        if (price !== null) list.push({ price, level: l });
      }
    }
    // The feed sends the best first; a book out of order must still band right.
    list.sort(side === 'bid' ? (a, b) => b.price - a.price : (a, b) => a.price - b.price);
    const rows = [];
    let band = -1;
    let bandPrice = null;
    let cum = 0;
    for (const { price, level } of list) {
      const start = price !== bandPrice;
      if (start) {
        band++;
        bandPrice = price;
      }
      const venues = Array.isArray(level.venues)
        ? level.venues.slice(0, BOOK_MAX_VENUES).filter((v) => v && typeof v === 'object') : [];
      const entries = venues.length > 0
        ? venues.map((v) => ({ venue: isMissing(v.venue) ? '' : String(v.venue), size: numberOrNull(v.size) }))
        : [{ venue: '', size: numberOrNull(level.size) }];
      entries.forEach((e, i) => {
        if (e.size !== null && e.size > 0) cum += e.size;
        if (rows.length < maxRows) rows.push({ price, size: e.size, venue: e.venue, band, cum, start: start && i === 0 });
      });
    }
    return { rows, total: cum, best: list.length > 0 ? list[0].price : null };
  }

  // Where a print hit the quote of its moment: at or through the ask (a buyer
  // took the offer), at or through the bid (a seller hit it), or between.
  function printSide(price, bid, ask) {
    const p = numberOrNull(price);
    if (p === null) return '';
    const a = numberOrNull(ask);
    const b = numberOrNull(bid);
    if (a !== null && p >= a - 1e-9) return 'at-ask';
    if (b !== null && p <= b + 1e-9) return 'at-bid';
    return '';
  }

  const clockFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

  // A print's time of day, to the second, on a 24-hour clock.
  function fmtClock(ms) {
    const n = numberOrNull(ms);
    return n === null ? '--' : clockFormat.format(n);
  }

  // Pango style and weight words that may follow a family in a desktop font name.
  const FONT_STYLE_WORDS = new Set([
    'normal', 'roman', 'oblique', 'italic', 'small-caps', 'thin', 'ultra-light', 'extra-light', 'light',
    'semi-light', 'demi-light', 'book', 'regular', 'medium', 'semi-bold', 'demi-bold', 'bold', 'ultra-bold',
    'extra-bold', 'heavy', 'black', 'ultra-black', 'ultra-heavy', 'ultra-condensed', 'extra-condensed',
    'condensed', 'semi-condensed', 'semi-expanded', 'expanded', 'extra-expanded', 'ultra-expanded',
  ]);

  // The CSS family list of a desktop font name such as "Cantarell 11" or
  // "Source Code Pro Semi-Bold 10": the families without size or style, each
  // quoted. A name with characters no family has is refused whole (it is
  // written into a style), and null is answered for nothing usable.
  function fontFamily(name) {
    if (typeof name !== 'string' || name.length > 200) return null;
    const families = [];
    for (const part of name.split(',')) {
      const words = part.trim().split(/\s+/).filter((w) => w !== '');
      if (words.length > 0 && /^\d+(\.\d+)?(px)?$/i.test(words[words.length - 1])) words.pop();
      while (words.length > 1 && FONT_STYLE_WORDS.has(words[words.length - 1].toLowerCase())) words.pop();
      const family = words.join(' ');
      if (family === '') continue;
      if (!/^[\p{L}\p{N} _.&+'-]{1,64}$/u.test(family)) return null;
      families.push('"' + family + '"');
    }
    return families.length > 0 ? families.slice(0, 4).join(', ') : null;
  }

  function fmtPnl(v) {
    return (v >= 0 ? '+' : '') + v.toFixed(2);
  }

  // "ABC_SHORT_LOCATE" is shown as "ABC"; other codes only lose underscores.
  function destinationLabel(code) {
    let label = String(code).replace(/_/g, ' ');
    if (label.endsWith('SHORT LOCATE')) label = label.slice(0, -'SHORT LOCATE'.length);
    return label.trim();
  }

  // Whole seconds left until `expiresMs` (rounded up, never negative).
  function secondsLeft(expiresMs, nowMs) {
    return Math.max(0, Math.ceil((expiresMs - nowMs) / 1000));
  }

  function countdownClass(remaining) {
    if (remaining <= 10) return 'urgent';
    if (remaining <= 30) return 'warning';
    return '';
  }

  function accountDescription(acc) {
    const parts = [];
    if (acc.accountCode) parts.push(acc.accountCode);
    parts.push(acc.paperMoney ? 'Paper' : 'Live');
    if (Array.isArray(acc.tradeAssetTypes) && acc.tradeAssetTypes.length > 0) {
      parts.push(acc.tradeAssetTypes.join('/'));
    }
    if (acc.currency) parts.push(acc.currency);
    return parts.join(' \u00b7 ');
  }

  function accountOptionLabel(acc) {
    const parts = [acc.id];
    if (acc.accountCode) parts.push(acc.accountCode);
    parts.push(acc.paperMoney ? 'Paper' : 'Live');
    return parts.join(' \u00b7 ');
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // The shell's own verdicts on an order read as sentences of their own and are
  // shown as given; anything else is an error and gets the caller's prefix.
  const VERDICTS = [
    /^Blocked:/, /^Rejected:/, /^Order status unknown/, /^Invalid/, /^A [A-Z_ ]+ order needs/,
    /^Nothing left to close/, /^Order already in flight/, /^Switching account/, /^Order not sent:/,
    /^Cancel not sent:/, /^Close refused/, /^Reverse refused/,
  ];

  function orderErrorText(e, prefix) {
    const text = errText(e);
    return VERDICTS.some((re) => re.test(text)) ? text : prefix + text;
  }

  // What the order status line says of an order. The words follow what the shell
  // told of it: "working" once the broker took it, "Bought"/"Sold"/"Closed" only
  // on a fill reported by its "order-fate", never on a command's answer.

  const SIZE_EPSILON = 1e-9;
  const SIDE_WORDS = {
    BUY: { verb: 'Buy', done: 'Bought', doing: 'buying' },
    SELL: { verb: 'Sell', done: 'Sold', doing: 'selling' },
  };

  // A size as a trader writes it: 100, 0.5 (never 0.30000000000000004).
  function fmtShares(v) {
    const n = Math.abs(Number(v));
    return Number.isFinite(n) ? String(Number(n.toFixed(6))) : '?';
  }

  function fmtPrice(p) {
    return Number(p).toFixed(2);
  }

  // What an order asks for: "Buy 100 AAPL @ 187.20", "Sell stop 100 AAPL @ 185.00",
  // "Buy stop limit 100 AAPL @ 187.20 (stop 187.00)", "Buy 100 AAPL" (market).
  function orderWords(o) {
    const side = SIDE_WORDS[o.side] ? o.side : 'BUY';
    const kind = o.orderType === 'STOP' ? ' stop' : o.orderType === 'STOP_LIMIT' ? ' stop limit' : '';
    const price = numberOrNull(o.price);
    const stop = numberOrNull(o.stopPrice);
    let at = '';
    if (o.orderType === 'LIMIT' && price !== null) at = ' @ ' + fmtPrice(price);
    else if (o.orderType === 'STOP' && stop !== null) at = ' @ ' + fmtPrice(stop);
    else if (o.orderType === 'STOP_LIMIT' && price !== null) {
      at = ' @ ' + fmtPrice(price) + (stop !== null ? ' (stop ' + fmtPrice(stop) + ')' : '');
    }
    return SIDE_WORDS[side].verb + kind + ' ' + fmtShares(o.quantity) + ' ' + o.symbol + at;
  }

  // How an order that ended without filling in full ended.
  function endWord(status) {
    const s = typeof status === 'string' ? status.toUpperCase() : '';
    if (s === 'CANCELED' || s === 'CANCELLED') return 'cancelled';
    if (s === 'EXPIRED') return 'expired';
    return s === '' ? 'ended' : 'ended (' + s + ')';
  }

  // An "order-fate" payload read against the order the page asked for: side, size
  // and symbol as the shell tells them, the page's own where it tells nothing.
  function readFate(f, asked) {
    const side = SIDE_WORDS[f.side] ? f.side : asked.side;
    const quantity = numberOrNull(f.quantity) ?? numberOrNull(asked.quantity) ?? 0;
    const filled = Math.abs(numberOrNull(f.filled) ?? 0);
    const status = typeof f.status === 'string' ? f.status.toUpperCase() : '';
    return {
      side,
      symbol: typeof f.symbol === 'string' && f.symbol !== '' ? f.symbol : asked.symbol,
      quantity: Math.abs(quantity),
      filled,
      average: numberOrNull(f.averagePrice),
      working: f.working === true,
      rejected: status === 'REJECTED',
      full: filled > SIZE_EPSILON && filled >= Math.abs(quantity) - SIZE_EPSILON,
      status,
    };
  }

  // The status line for an order the trader placed (hotkey, SEND, or the opening
  // half of a reverse), from its fate. null for a rejection, which "order-rejected"
  // tells with the broker's reason.
  function placedFateText(asked, f) {
    const r = readFate(f, asked);
    const words = SIDE_WORDS[r.side] || SIDE_WORDS.BUY;
    const at = r.average === null ? '' : ' @ ' + fmtPrice(r.average);
    if (r.working) {
      if (r.filled > SIZE_EPSILON) {
        return words.done + ' ' + fmtShares(r.filled) + ' of ' + fmtShares(r.quantity) + ' ' + r.symbol + at
          + ' (' + fmtShares(r.quantity - r.filled) + ' working)';
      }
      return orderWords({ ...asked, side: r.side, quantity: r.quantity, symbol: r.symbol }) + ' working';
    }
    if (r.full) return words.done + ' ' + fmtShares(r.filled) + ' ' + r.symbol + at;
    if (r.rejected) return null;
    return words.verb + ' ' + fmtShares(r.quantity) + ' ' + r.symbol + ' ' + endWord(r.status)
      + (r.filled > SIZE_EPSILON ? ' (' + fmtShares(r.filled) + ' filled)' : '');
  }

  // The status line for a close (`asked.half`: a half close), or for the closing
  // half of a reverse (`asked.reverse`), from its fate; null for a rejection.
  function closeFateText(asked, f) {
    const r = readFate(f, asked);
    const doing = asked.reverse ? 'Reversing ' : 'Closing ';
    const side = SIDE_WORDS[r.side] ? r.side + ' ' : '';
    if (r.working) {
      const size = r.filled > SIZE_EPSILON
        ? fmtShares(r.filled) + ' of ' + fmtShares(r.quantity) + ' filled' : fmtShares(r.quantity) + ' working';
      return doing + r.symbol + ' (' + side + size + ')';
    }
    if (r.full) {
      if (!asked.reverse) return (asked.half ? 'Closed half ' : 'Closed ') + r.symbol;
      // The opening half goes the same way as the close, once the close has filled.
      const then = SIDE_WORDS[r.side] ? ', ' + SIDE_WORDS[r.side].doing + ' ' + fmtShares(r.filled) + '\u2026' : '';
      return 'Closed ' + r.symbol + then;
    }
    if (r.rejected) return null;
    return 'Close of ' + r.symbol + ' ' + endWord(r.status)
      + (r.filled > SIZE_EPSILON ? ' (' + side + fmtShares(r.filled) + ' of ' + fmtShares(r.quantity) + ' filled)' : '');
  }

  // Milliseconds since the quote last changed in the shell; null when it does not say.
  function quoteAgeMs(quote, nowMs) {
    const at = quote ? numberOrNull(quote.receivedMs) : null;
    return at === null ? null : Math.max(0, nowMs - at);
  }

  function staleQuoteText(symbol, ageMs) {
    return 'Quote for ' + symbol + ' is stale ('
      + (ageMs === null ? 'age unknown' : Math.round(ageMs / 1000) + ' s old') + ')';
  }

  // ===========================================================================
  // Bridge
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
  // ===========================================================================

  function invoke(command, args) {
    return window.quillon.invoke(command, args || {});
  }

  function listen(event, handler) {
    window.quillon.listen(event, (payload) => {
      try {
        handler(payload);
      } catch (e) {
        console.error('[page] handler for ' + event + ' failed:', e);
      }
    });
  }

  // ===========================================================================
  // State
  // ===========================================================================

  const THEMES = [
    { name: 'default', label: 'Default' },
    { name: 'terminal', label: 'Terminal Green' },
    { name: 'cyberpunk', label: 'Neon Cyberpunk' },
    { name: 'blood', label: 'Blood Red' },
    { name: 'metal', label: 'Metal' },
  ];

  const ACTION_LABELS = {
    limit_buy: 'Limit Buy',
    limit_sell: 'Limit Sell',
    market_buy: 'Market Buy',
    market_sell: 'Market Sell',
    close_position: 'Close Position',
    close_half: 'Close Half',
    stop_buy: 'Stop Buy',
    stop_sell: 'Stop Sell',
    fill_half_bp: '50% Buying Power',
    fill_full_bp: '100% Buying Power',
    reverse: 'Reverse Position',
    flatten_symbol: 'Flatten Symbol',
    flatten_all: 'Flatten All',
  };

  const APP_KEYS = [
    ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'],
    ['s', 'Sell mode'], ['l', 'Locate pane'], ['m', 'Level 2'], ['p', 'Time & sales'],
    ['r', 'Refresh'], ['t', 'Cycle theme'], ['?', 'This screen'],
  ];

  const SPLASH_AUTO_CLOSE_MS = 4000;
  const SPLASH_GRACE_MS = 50;
  const SPLASH_FADE_MS = 300;
  const LOOKUP_DELAY_MS = 350;
  const FOOTER_DELAY_MS = 1000;
  const CLOSE_BUTTON_OFFSET = 0.05;
  const MIN_SHARE = 0.15;

  const state = {
    connected: false,
    brokerType: 'dxtrade',
    sessionOrders: new Map(),   // order key -> {order, firstSeen}
    metrics: null,              // the current account's metrics, or null
    positions: new Map(),       // symbol -> quantity
    positionList: [],           // the positions as the shell listed them
    currentAccount: null,       // the current account record, or null
    accounts: [],               // the accounts to choose from
    lastSeq: null,              // sequence number of the newest state applied
    prices: new Map(),          // symbol -> quote
    footerPending: false,
    hotkeys: new Map(),         // normalised key -> binding
    side: 'BUY',
    lookupTimer: null,
    lookupSeq: 0,
    splashShown: false,
    splashShownAt: 0,
    splashTimer: null,
    splashFadeTimer: null,
    dialogOpen: false,
    dialogSeq: 0,
    themeIndex: 0,
    destinations: [],
    activeLocate: null,
    locateHistory: [],          // newest first
    autoDeclined: new Set(),    // locate ids declined at expiry
    countdownTimer: null,
    paneOpen: false,
    // The page's numbers for its orders ("ticket"), which their "order-fate" events
    // carry. Started from the clock so that a reloaded page never takes the number
    // of an order it sent before.
    nextTicket: Date.now(),
    action: null,               // the latest order action, whose news the status line follows
    switching: 0,               // account switches unanswered: no order goes out meanwhile
    sendInFlight: false,        // SEND's order is unanswered
    flattening: false,          // a flatten is unanswered
    maxQuoteAgeSecs: 30,        // a quote unchanged for longer prices no hotkey
    positionsStatus: 'unknown', // 'unknown' (not learnt yet), 'known' or 'stale'
    ordersStatus: 'unknown',    // likewise for the orders
    brokerNotices: [],          // what the broker said of the connect, until dismissed
    bindingsInFlight: new Set(), // hotkey keys whose order is unanswered
    closesInFlight: new Set(),  // symbols whose close is unanswered
    session: 'down',            // 'up', 'lost' (stale, reconnecting) or 'down'
    connecting: false,          // a connect started here is unanswered
    feedStale: false,           // the state itself says it is stale
    feedsDown: {},              // the broker's feeds that are down: feed -> the broker's words
    notes: { quote: {}, order: {}, tape: {}, depth: {} }, // subject -> key -> notice
    accountId: null,            // the current account of the state shown
    metricsAccount: null,       // the account `metrics` belong to
    quoteSymbol: '',            // the symbol whose quote the order bar shows
    quotesSent: null,           // the quote set last asked for this session (sorted, joined)
    bookSymbol: '',             // the symbol the market panes show (the order bar's, once found)
    book: null,                 // its newest depth {bids, asks}, or null
    tape: { prints: [], serial: 0, reset: true }, // its newest prints, oldest first
    layout: {                   // the market panes as the trader left them
      level2_open: false,
      tape_open: false,
      level2_width: null,
      tape_width: null,
      tape_highlight_size: null,
    },
    layoutKnown: false,         // the layout was read from the shell (and may be saved)
    desktopLight: false,        // the desktop prefers light colours
    themePicked: false,         // the trader chose a theme (configured or cycled)
    layoutTimer: null,          // the pending save of the layout
    riskKnown: false,           // the dialog's risk limits were read from the shell
    notifyKnown: false,         // likewise its notification switches
  };

  // ===========================================================================
  // DOM helpers
  // ===========================================================================

  const $ = (id) => document.getElementById(id);

  function show(el, visible) {
    el.classList.toggle('hidden', !visible);
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  // Writes only what changed, so an unchanged figure never costs a DOM write.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // Makes `parent`'s children exactly `wanted`, in order, touching the DOM only
  // when they differ.
  function keepChildren(parent, wanted) {
    const now = parent.children;
    if (now.length === wanted.length && wanted.every((el, i) => now[i] === el)) return;
    parent.replaceChildren(...wanted);
  }

  function setStatus(text) {
    $('status-text').textContent = text;
  }

  function setOrderStatus(text) {
    $('ob-status').textContent = text;
    $('ob-status').title = text;
  }

  function isTextEntry(el) {
    if (!el) return false;
    if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable) return true;
    if (el.tagName !== 'INPUT') return false;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
  }

  function obSymbol() {
    return $('ob-symbol').value.trim().toUpperCase();
  }

  function quoteFor(symbol) {
    if (!symbol) return null;
    return state.prices.get(symbol) || state.prices.get(symbol.toUpperCase()) || null;
  }

  // ===========================================================================
  // Rendering
  //
  // The shell's snapshots and changes update the page's model at once (so keys
  // and buttons always act on the newest state); the screen follows in at most
  // one animation frame, redrawing only the parts marked dirty. Rows are keyed
  // and updated in place, and a text is written only when it changes.
  // ===========================================================================

  const frame = { dirty: new Set(), id: null };

  function invalidate(...parts) {
    for (const p of parts) frame.dirty.add(p);
    if (frame.id === null) frame.id = requestAnimationFrame(drawFrame);
  }

  function drawFrame() {
    frame.id = null;
    const dirty = frame.dirty;
    frame.dirty = new Set();
    if (dirty.has('metrics')) renderMetrics(state.metrics);
    if (dirty.has('account')) renderAccount();
    if (dirty.has('positions')) renderPositions();
    if (dirty.has('orders')) renderOrders();
    if (dirty.has('quote')) renderQuote(state.quoteSymbol);
    if (dirty.has('level2')) renderBook();
    if (dirty.has('tape')) renderTape();
    // After the new rows: a threshold changed in this frame holds for the older ones too.
    if (dirty.has('tape-highlight')) highlightTape();
  }

  // Draws what is pending now rather than at the next frame (for tests, which
  // run on a paused clock).
  function flushFrame() {
    if (frame.id === null) return;
    cancelAnimationFrame(frame.id);
    drawFrame();
  }

  function setClass(el, className) {
    if (el.className !== className) el.className = className;
  }

  // Brings `body`'s rows to `items`, in order, keeping one row per key: a key's
  // row is made once by `create` and brought up to date by `update`; rows whose
  // key is gone are removed. Rows already in place are not touched.
  function reconcileRows(body, rows, items, keyOf, create, update) {
    const seen = new Set();
    let next = body.firstElementChild;
    items.forEach((item, i) => {
      let key = keyOf(item);
      if (key === null || seen.has(key)) key = '#' + i;
      seen.add(key);
      let tr = rows.get(key);
      if (!tr) {
        tr = create();
        rows.set(key, tr);
      }
      update(tr, item);
      if (tr === next) next = next.nextElementSibling;
      else body.insertBefore(tr, next);
    });
    for (const [key, tr] of rows) {
      if (seen.has(key)) continue;
      tr.remove();
      rows.delete(key);
    }
  }

  function rowButton(className, text, onClick) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = className;
    btn.textContent = text;
    btn.addEventListener('click', onClick);
    return btn;
  }

  // A profit figure in its colour; a missing one is "--" with no colour, never 0.00.
  function setSigned(el, value) {
    const text = fmt(value);
    const n = Number(value);
    setText(el, text);
    el.classList.toggle('positive', text !== '--' && n >= 0);
    el.classList.toggle('negative', text !== '--' && n < 0);
  }

  function renderMetrics(m) {
    const v = m || {};
    setText($('m-equity'), fmt(v.equity));
    setSigned($('m-dayrpl'), v.dayClosedPl);
    setText($('m-bp'), fmt(v.stockBuyingPower));
    setSigned($('m-openpl'), v.openPl);
    setText($('m-margin'), fmt(v.initialMargin));
  }

  // Buying power counts only when it is this account's and the feed is live.
  function currentBuyingPower() {
    if (!state.metrics || state.metricsAccount !== state.accountId || isStale()) return null;
    return state.metrics.stockBuyingPower;
  }

  const positionRows = new Map(); // position key -> row

  function positionKey(p) {
    const code = p.positionKey && p.positionKey.positionCode;
    if (!isMissing(code) && code !== '') return 'code:' + code;
    return p.symbol ? 'sym:' + p.symbol : null;
  }

  function newPositionRow() {
    const tr = document.createElement('tr');
    tr.append(cell(''), cell('', 'num'), cell('', 'num'), cell('', 'num'), cell('', 'num live'),
      cell('', 'num live pnl'), cell('', 'action'));
    tr.closeButton = rowButton('btn-close', 'Close', () => closeFromRow(tr.dataset.symbol || ''));
    tr.closeButton.disabled = orderActionsOff();
    return tr;
  }

  function updatePositionRow(tr, p) {
    const code = p.positionKey && p.positionKey.positionCode;
    const qty = isMissing(p.quantity) ? 0 : Number(p.quantity);
    const c = tr.cells;
    setText(c[0], p.symbol || code || '?');
    setText(c[1], fmtQty(qty));
    setClass(c[1], 'num ' + (qty >= 0 ? 'positive' : 'negative'));
    setText(c[2], fmt(p.cost));
    setText(c[3], fmt(p.costBasis));
    const quote = quoteFor(p.symbol);
    setText(c[4], fmt(quote ? quote.last : null));
    setSigned(c[5], unrealisedPnl(p, quote));
    const symbol = p.symbol || code || '';
    if (tr.dataset.symbol !== symbol) tr.dataset.symbol = symbol;
    keepChildren(c[6], qty !== 0 ? [tr.closeButton] : []);
  }

  // The open P&L of all positions: the broker's own figure where it gives one
  // (so it reads the same as the metrics bar), else the sum of the rows, which
  // needs a price for every open position.
  function positionsTotal(list) {
    const m = state.metrics && state.metricsAccount === state.accountId ? state.metrics : null;
    const broker = m ? numberOrNull(m.openPl) : null;
    if (broker !== null) return { value: broker, from: 'Open P&L as the broker reports it' };
    let sum = 0;
    for (const p of list) {
      if (!numberOrNull(p.quantity)) continue;
      const v = unrealisedPnl(p, quoteFor(p.symbol));
      if (v === null) return { value: null, from: 'Open P&L: a position has no price yet' };
      sum += v;
    }
    return { value: sum, from: 'Open P&L: the rows summed at the last price' };
  }

  // A list the shell has not learnt yet (after a connect or a switch) is shown as
  // unknown, never as empty: no positions and unknown positions are not the same.
  // A list whose last fetch failed keeps its rows, marked stale.
  function placeholderRow(text, columns) {
    const tr = document.createElement('tr');
    tr.className = 'placeholder';
    const td = cell(text);
    td.colSpan = columns;
    tr.append(td);
    return tr;
  }

  const placeholders = {}; // made on first use

  function showPlaceholder(body, name, text, columns, wanted) {
    const row = placeholders[name] || (placeholders[name] = placeholderRow(text, columns));
    if (wanted && row.parentNode !== body) body.prepend(row);
    else if (!wanted && row.parentNode) row.remove();
  }

  function markListStatus(section, tag, status) {
    const stale = state.session !== 'down' && status === 'stale';
    $(section).classList.toggle('stale-data', stale);
    show($(tag), stale);
  }

  function renderPositions() {
    const down = state.session === 'down';
    const unknown = !down && state.positionsStatus === 'unknown';
    const list = down || unknown ? [] : state.positionList;
    const body = $('positions-body');
    setText($('pos-count'), unknown ? '?' : String(list.length));
    show($('positions-empty'), !unknown && list.length === 0);
    showPlaceholder(body, 'positions', 'Positions unknown', 7, false);
    reconcileRows(body, positionRows, list, positionKey, newPositionRow, updatePositionRow);
    showPlaceholder(body, 'positions', 'Positions unknown', 7, unknown);
    markListStatus('positions-section', 'pos-stale', state.positionsStatus);
    show($('positions-total'), list.length > 0);
    if (list.length === 0) return;
    const total = positionsTotal(list);
    const el = $('pos-total-pnl');
    setSigned(el, total.value);
    if (el.title !== total.from) el.title = total.from;
  }

  // The quotes the page needs: every held symbol (its live P&L) and the order
  // bar's symbol. The whole set is asked for whenever it changes, since a broker
  // may hold exactly the lines asked for and release the rest.
  function syncQuotes() {
    if (state.session !== 'up') return;
    // In priority order: when the broker's quote lines run out, the order bar's
    // symbol is the last to go without one, then the held positions.
    const wanted = state.quoteSymbol ? [state.quoteSymbol] : [];
    for (const [symbol, qty] of state.positions) {
      if (qty !== 0 && symbol !== state.quoteSymbol) wanted.push(symbol);
    }
    const key = wanted.join(',');
    if (wanted.length === 0 || key === state.quotesSent) return;
    state.quotesSent = key;
    invoke('subscribe_quotes', { symbols: wanted }).catch((e) => {
      console.error('[page] subscribe_quotes failed:', e);
      // Not taken: asked again at the next change (or session).
      if (state.quotesSent === key) state.quotesSent = null;
    });
  }

  function setPositions(positions) {
    state.positionList = Array.isArray(positions) ? positions.filter((p) => p && typeof p === 'object') : [];
    state.positions.clear();
    for (const p of state.positionList) {
      if (p.symbol) state.positions.set(p.symbol, isMissing(p.quantity) ? 0 : Number(p.quantity));
    }
    invalidate('positions');
    syncQuotes();
  }

  // The Close button: a passive limit off a fresh quote, at market without one.
  function closeFromRow(symbol) {
    if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
    const key = symbol.toUpperCase();
    let price = null;
    if (quoteFor(key)) {
      const fresh = freshQuote(key);
      if (fresh.error) return setOrderStatus(fresh.error);
      price = passivePrice(fresh.quote, closingSide(key) || 'BUY', CLOSE_BUTTON_OFFSET);
    }
    const progress = 'Closing ' + key + (price !== null ? ' @ ' + fmtPrice(price) : '') + '...';
    return closeSymbol(symbol, 1.0, price, progress, 'Close error: ');
  }

  function mergeOrders(orders) {
    if (!Array.isArray(orders)) return;
    const now = Date.now();
    for (const o of orders) {
      const key = orderKey(o);
      if (key === null) continue;
      const known = state.sessionOrders.get(key);
      state.sessionOrders.set(key, { order: o, firstSeen: known ? known.firstSeen : now });
    }
    invalidate('orders');
  }

  function clearSessionOrders() {
    state.sessionOrders.clear();
    invalidate('orders');
  }

  const orderRows = new Map(); // order key -> row

  function newOrderRow() {
    const tr = document.createElement('tr');
    tr.append(cell(''), cell(''), cell(''), cell('', 'num'), cell('', 'num'), cell('', 'num'), cell(''),
      cell(''), cell(''), cell('', 'action'));
    tr.cancelButton = rowButton('btn-cancel', 'Cancel', () => {
      if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
      invoke('cancel_order', { orderChainId: tr.dataset.chain }).catch((e) => setOrderStatus(orderErrorText(e, 'Cancel error: ')));
    });
    tr.cancelButton.disabled = orderActionsOff();
    return tr;
  }

  function updateOrderRow(tr, o, pnl) {
    const final = isFinalStatus(o.status);
    const chain = isMissing(o.orderChainId) ? null : String(o.orderChainId);
    const value = chain !== null && pnl.has(chain) ? pnl.get(chain) : null;
    // The history keeps each order's record until a newer one arrives: a row
    // showing the same record and profit is up to date.
    const note = orderNote(o);
    if (tr.shownOrder === o && tr.shownPnl === value && tr.shownNote === note) return;
    tr.shownOrder = o;
    tr.shownPnl = value;
    tr.shownNote = note;
    const c = tr.cells;
    setClass(tr, final ? 'final' : '');
    setText(c[0], o.instrument || '?');
    setText(c[1], o.side || '?');
    setClass(c[1], o.side === 'BUY' ? 'buy' : o.side === 'SELL' ? 'sell' : '');
    setText(c[2], o.type || '?');
    setText(c[3], orderQtyText(o));
    setText(c[4], orderPriceText(o));
    setText(c[5], fmt(o.averagePrice));
    setText(c[6], value === null ? '--' : fmtPnl(value));
    setClass(c[6], value === null ? 'num' : 'num pnl ' + (value >= 0 ? 'positive' : 'negative'));
    // A notice of the broker's (a held order, a warning) stands beside the state
    // it leaves alone.
    setText(c[7], (o.status || '?') + (note ? ' \u2014 ' + note : ''));
    // The broker's reason for a refusal rides on the status as its tooltip.
    const reason = o.rejectReason ? String(o.rejectReason) : note;
    if (c[7].title !== reason) c[7].title = reason;
    setClass(c[7], o.rejectReason ? 'has-reason' : note ? 'has-notice' : '');
    // Formatting a locale time is dear; only a new time text needs it.
    const time = orderTime(o);
    if (tr.timeText !== time) {
      tr.timeText = time;
      setText(c[8], fmtTime(time));
    }
    const cancellable = chain !== null && chain !== '' && !final;
    if (cancellable && tr.dataset.chain !== chain) tr.dataset.chain = chain;
    keepChildren(c[9], cancellable ? [tr.cancelButton] : []);
  }

  function renderOrders() {
    const sorted = state.session === 'down'
      ? [] : sortOrdersNewestFirst([...state.sessionOrders.values()].map((e) => e.order));
    const pnl = fifoPnl(sorted.slice().reverse());
    const unknown = state.session !== 'down' && state.ordersStatus === 'unknown' && sorted.length === 0;
    const body = $('orders-body');
    setText($('ord-count'), unknown ? '?' : String(sorted.length));
    show($('orders-empty'), !unknown && sorted.length === 0);
    showPlaceholder(body, 'orders', 'Orders unknown', 10, false);
    reconcileRows(body, orderRows, sorted, orderKey, newOrderRow, (tr, o) => updateOrderRow(tr, o, pnl));
    showPlaceholder(body, 'orders', 'Orders unknown', 10, unknown);
    markListStatus('orders-section', 'ord-stale', state.ordersStatus);
  }

  function listStatus(v) {
    return v === 'unknown' || v === 'stale' ? v : 'known';
  }

  // Both statuses come together, in a snapshot and in a delta that changes either.
  function setListStatuses(s) {
    if ('positions_status' in s) state.positionsStatus = listStatus(s.positions_status);
    if ('orders_status' in s) state.ordersStatus = listStatus(s.orders_status);
    invalidate('positions', 'orders');
  }

  function renderAccount() {
    setText($('account-desc'), state.currentAccount ? accountDescription(state.currentAccount) : '');
    const accounts = state.accounts;
    if (accounts.length === 0) return;
    const select = $('account-select');
    const ids = accounts.map((a) => (a ? a.id : '')).join(',');
    if (select.dataset.ids !== ids) {
      select.replaceChildren();
      for (const a of accounts) {
        if (!a) continue;
        const opt = document.createElement('option');
        opt.value = a.id;
        opt.textContent = accountOptionLabel(a);
        select.append(opt);
      }
      select.dataset.ids = ids;
    }
    if (state.accountId && select.value !== state.accountId) select.value = state.accountId;
  }

  function setCurrentAccount(account) {
    const a = account && typeof account === 'object' ? account : null;
    const id = a && !isMissing(a.id) ? String(a.id) : null;
    // Another account's money figures never stand beside this account's rows.
    if (id !== state.accountId) {
      state.metrics = null;
      state.metricsAccount = null;
      invalidate('metrics');
    }
    state.currentAccount = a;
    state.accountId = id;
    invalidate('account');
  }

  function setMetrics(metrics) {
    state.metrics = metrics && typeof metrics === 'object' ? metrics : null;
    state.metricsAccount = state.accountId;
    invalidate('metrics', 'positions');
  }

  // Shows the order-bar symbol's quote when `prices` brought one, and the live
  // P&L of the positions it moved.
  function pricesArrived(prices) {
    if (Object.keys(prices).some((sym) => state.positions.has(sym))) invalidate('positions');
    const sym = obSymbol();
    if (sym && quoteFor(sym)) {
      if (sym !== state.quoteSymbol || prices[sym] || prices[sym.toUpperCase()]) showQuote(sym);
    } else if (state.quoteSymbol && prices[state.quoteSymbol]) {
      invalidate('quote');
    }
  }

  function footerUpdated() {
    if (state.footerPending) return;
    state.footerPending = true;
    setTimeout(() => {
      $('last-update').textContent = 'Updated: ' + new Date().toLocaleTimeString();
      state.footerPending = false;
    }, FOOTER_DELAY_MS);
  }

  // A snapshot is the whole truth and replaces what the page holds (the
  // session's order history, which outlives the broker's list, merges).
  function applySnapshot(s) {
    // A state without statuses is taken at its word.
    state.positionsStatus = 'known';
    state.ordersStatus = 'known';
    setListStatuses(s);
    setCurrentAccount(s.current_account);
    state.accounts = Array.isArray(s.accounts) ? s.accounts : [];
    setMetrics(s.metrics);
    setPositions(s.positions);
    mergeOrders(s.orders);
    state.prices = new Map(s.prices && typeof s.prices === 'object' ? Object.entries(s.prices) : []);
    pricesArrived(s.prices || {});
    state.feedStale = s.stale === true;
    setFeedsDown(s.feeds_down);
    setNotes(s.notes);
    applyStale();
    if (Array.isArray(s.instruments)) borrowFromInstruments(s.instruments);
    setBook(member(s.depth, state.bookSymbol));
    resetTape(member(s.prints, state.bookSymbol));
  }

  function onStateUpdate(payload) {
    const s = payload && payload.state;
    if (!s || typeof s !== 'object') return;
    applySnapshot(s);
    if (typeof payload.seq === 'number') state.lastSeq = payload.seq;
    if (Array.isArray(s.short_locate_requests) && s.short_locate_requests.length > 0) {
      locateFromSnapshot(s.short_locate_requests);
    }
    footerUpdated();
  }

  // The changes since the last delivery, each key only when it changed. A change
  // at or below the last applied sequence number is already in what is shown
  // (or older than it) and is dropped whole.
  function onStateDelta(d) {
    if (!d || typeof d.seq !== 'number') return;
    if (state.lastSeq !== null && d.seq <= state.lastSeq) return;
    state.lastSeq = d.seq;
    if ('current_account' in d) setCurrentAccount(d.current_account);
    if (Array.isArray(d.accounts)) {
      state.accounts = d.accounts;
      invalidate('account');
    }
    if ('metrics' in d) setMetrics(d.metrics);
    if ('positions' in d) setPositions(d.positions);
    if (Array.isArray(d.orders)) mergeOrders(d.orders);
    if ('positions_status' in d || 'orders_status' in d) setListStatuses(d);
    if (d.prices && typeof d.prices === 'object') {
      for (const [sym, q] of Object.entries(d.prices)) state.prices.set(sym, q);
      pricesArrived(d.prices);
    }
    if (Array.isArray(d.instruments)) borrowFromInstruments(d.instruments);
    // Only the shown symbol's book is kept: a book of another symbol, still on
    // its way after a switch, would be stale the moment it were shown.
    const book = member(d.depth, state.bookSymbol);
    if (book !== undefined) setBook(book);
    addPrints(member(d.prints, state.bookSymbol));
    if (Array.isArray(d.short_locate_requests) && d.short_locate_requests.length > 0) {
      locateFromSnapshot(d.short_locate_requests);
    }
    if ('feeds_down' in d) setFeedsDown(d.feeds_down);
    if ('notes' in d) setNotes(d.notes);
    if ('stale' in d) state.feedStale = d.stale === true;
    if ('stale' in d || 'feeds_down' in d) applyStale();
    footerUpdated();
  }

  // ===========================================================================
  // Connection
  // ===========================================================================

  function currentBrokerLabel() {
    return brokerLabel($('cfg-broker').value || state.brokerType);
  }

  function setBrokerType(type) {
    state.brokerType = type || 'dxtrade';
    $('cfg-broker').value = state.brokerType;
    showBrokerGroup();
  }

  function showConnected(connected) {
    const btn = $('connect-btn');
    btn.textContent = connected ? 'Disconnect' : 'Connect';
    btn.classList.toggle('connected', connected);
    btn.disabled = false;
    show($('order-bar'), connected);
    show($('account-select'), connected);
  }

  // The session as the page sees it: 'up', 'lost' (lost or reconnecting: the
  // data stays on screen but is stale) or 'down'.
  function setSession(session) {
    if (session !== 'up') {
      // A new session streams nothing yet.
      state.quotesSent = null;
      for (const f of Object.values(feeds)) f.sent = null;
    } else if (state.session !== 'up') {
      // The book of a session that was lost is not the market now; the tape's
      // prints happened and stay.
      state.book = null;
    }
    state.session = session;
    state.connected = session !== 'down';
    const dot = $('status-dot');
    dot.classList.toggle('connected', session === 'up');
    dot.classList.toggle('stale', session === 'lost');
    dot.classList.toggle('disconnected', session === 'down');
    showConnected(state.connected);
    applyStale();
    syncQuotes();
    renderPanes();
    syncFeeds();
    renderFlattenButton();
    invalidate('positions', 'orders');
  }

  function isStale() {
    return state.session === 'lost' || state.feedStale || quotesNotLive() !== null;
  }

  // Why no quote is live now (the broker's words for a feed that is down), or null.
  // A historical-data farm feeds charts only.
  function quotesNotLive() {
    const down = state.feedsDown;
    if (typeof down.broker === 'string') return down.broker;
    for (const [feed, why] of Object.entries(down)) if (!feed.startsWith('hist:')) return why;
    return null;
  }

  function setFeedsDown(v) {
    const down = {};
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      for (const [feed, why] of Object.entries(v)) down[feed] = typeof why === 'string' && why !== '' ? why : feed + ' is down';
    }
    state.feedsDown = down;
    const words = Object.values(down);
    const text = typeof down.broker === 'string'
      ? down.broker + ': quotes are stale and orders are refused'
      : words.join('; ');
    setText($('feeds-down-text'), text);
    show($('feeds-down'), words.length > 0);
    invalidate('quote', 'positions');
  }

  function setNotes(v) {
    const notes = { quote: {}, order: {}, tape: {}, depth: {} };
    if (v && typeof v === 'object') {
      for (const subject of Object.keys(notes)) {
        const said = v[subject];
        if (!said || typeof said !== 'object') continue;
        for (const [key, text] of Object.entries(said)) if (typeof text === 'string' && text !== '') notes[subject][key] = text;
      }
    }
    state.notes = notes;
    invalidate('quote', 'orders', 'level2', 'tape');
  }

  // What the broker says of a symbol's quote line, book or prints ('' when nothing).
  function noteOn(subject, key) {
    const said = state.notes[subject];
    return key && said && typeof said[key] === 'string' ? said[key] : '';
  }

  function orderNote(o) {
    for (const k of [o.orderCode, o.orderId, o.orderChainId]) {
      if (!isMissing(k) && k !== '') {
        const text = noteOn('order', String(k));
        if (text) return text;
      }
    }
    return '';
  }

  // While the session is lost or the state says it is stale, quotes and money
  // figures stop looking live.
  function applyStale() {
    const stale = isStale();
    if (document.body.classList.contains('stale') === stale) return;
    document.body.classList.toggle('stale', stale);
    show($('metrics-stale'), stale);
    invalidate('quote', 'level2');
  }

  function statusText(d) {
    if (d.status === 'Connected') return currentBrokerLabel();
    if (typeof d.message === 'string' && d.message !== '') return d.message;
    switch (d.status) {
      case 'Reconnecting':
        return 'Reconnecting' + (typeof d.attempt === 'number' ? ' (attempt ' + d.attempt + ')' : '') + '...';
      case 'Connection lost':
        return 'Connection lost';
      case 'Connecting':
        return 'Connecting to ' + currentBrokerLabel() + '\u2026';
      default:
        return d.connected ? currentBrokerLabel() : 'Disconnected';
    }
  }

  function onConnectionStatus(payload) {
    const d = payload || {};
    setStatus(statusText(d));
    // A connect in progress changes nothing until it ends.
    if (d.status === 'Connecting') return;
    if (d.status === 'Reconnecting' || d.status === 'Connection lost') {
      setSession('lost');
      hideProgress(); // the next attempt brings its own steps
    } else {
      setSession(d.status === 'Connected' || (d.status !== 'Disconnected' && d.connected === true) ? 'up' : 'down');
      hideProgress();
    }
    if (state.session !== 'down') return;
    // Down: nothing of the session stays on screen. The session's order history
    // stays in memory (hidden) unless the trader disconnected. The next session's
    // lists are unknown until its state says otherwise.
    endActions();
    setOrderStatus('');
    state.positionsStatus = 'unknown';
    state.ordersStatus = 'unknown';
    const select = $('account-select');
    select.replaceChildren();
    delete select.dataset.ids;
    setCurrentAccount(null);
    state.accounts = [];
    setPositions([]);
    setBook(null);
    resetTape(null);
    state.prices.clear();
    state.feedStale = false;
    setFeedsDown(null);
    setNotes(null);
    applyStale();
    invalidate('orders');
    resetLocator();
    $('last-update').textContent = '--';
  }

  // Connect progress: the shell's steps as they happen, each with the time it
  // took (the running one ticking), the time since the connect began, and Cancel.
  const PROGRESS_TICK_MS = 100;
  const progress = { steps: [], origin: 0, timer: null, cancelled: false };

  function fmtSeconds(ms) {
    return (Math.max(0, ms) / 1000).toFixed(1) + ' s';
  }

  function startProgress() {
    progress.steps = [];
    progress.origin = Date.now();
    progress.cancelled = false;
    $('connect-cancel').disabled = false;
    show($('connect-progress'), true);
    clearInterval(progress.timer);
    progress.timer = setInterval(renderProgress, PROGRESS_TICK_MS);
    renderProgress();
  }

  function hideProgress() {
    clearInterval(progress.timer);
    progress.timer = null;
    progress.steps = [];
    show($('connect-progress'), false);
  }

  function onConnectProgress(p) {
    if (!p || typeof p.step !== 'string') return;
    // A step that arrives after its connect was answered (connected, refused or
    // cancelled: the answer can overtake steps still on their way) is over. Only a
    // reconnect, while the session is lost, runs without a connect of the page's.
    if (!state.connecting && state.session !== 'lost') return;
    const elapsed = Number.isFinite(Number(p.elapsed_ms)) ? Math.max(0, Number(p.elapsed_ms)) : 0;
    if (progress.timer === null) startProgress();
    const steps = progress.steps;
    // Time going back means a new attempt started.
    if (steps.length > 0 && elapsed < steps[steps.length - 1].elapsed) steps.length = 0;
    steps.push({ step: p.step, elapsed });
    progress.origin = Date.now() - elapsed;
    renderProgress();
  }

  function renderProgress() {
    const now = Date.now() - progress.origin;
    const list = $('connect-steps');
    const steps = progress.steps;
    while (list.children.length > steps.length) list.lastElementChild.remove();
    steps.forEach((s, i) => {
      let li = list.children[i];
      if (!li) {
        li = document.createElement('li');
        const name = document.createElement('span');
        const time = document.createElement('span');
        name.className = 'step-name';
        time.className = 'step-time';
        li.append(name, time);
        list.append(li);
      }
      const current = i === steps.length - 1;
      const end = current ? now : steps[i + 1].elapsed;
      setClass(li, current ? 'current' : 'done');
      setText(li.children[0], s.step);
      setText(li.children[1], fmtSeconds(end - s.elapsed));
    });
    setText($('connect-elapsed'), fmtSeconds(now));
  }

  function cancelConnect() {
    progress.cancelled = true;
    $('connect-cancel').disabled = true;
    invoke('cancel_connect').catch((e) => setStatus('Error: ' + errText(e)));
  }

  // What the broker said of the connect (a client id taken over, say) stays up
  // until the trader dismisses it; the same words again are not repeated.
  function onBrokerNotice(payload) {
    const text = payload && typeof payload.text === 'string' ? payload.text : '';
    if (text === '' || state.brokerNotices.includes(text)) return;
    state.brokerNotices.push(text);
    renderBrokerNotices();
  }

  function dismissBrokerNotices() {
    state.brokerNotices = [];
    renderBrokerNotices();
  }

  function renderBrokerNotices() {
    const list = state.brokerNotices;
    const text = list.join(' \u00b7 ');
    setText($('broker-notice-text'), text);
    $('broker-notice').title = list.join('\n');
    show($('broker-notice'), list.length > 0);
  }

  function onJournalStatus(payload) {
    const d = payload || {};
    const failing = d.ok === false;
    const text = failing ? (typeof d.message === 'string' && d.message !== '' ? d.message : 'Journal failing') : '';
    $('journal-warning-text').textContent = text;
    $('journal-warning').title = text;
    show($('journal-warning'), failing);
  }

  async function doConnect() {
    // One connect at a time from here; the shell refuses a second one anyway.
    if (state.connecting) return;
    state.connecting = true;
    // This connect tells its own news.
    dismissBrokerNotices();
    const btn = $('connect-btn');
    btn.disabled = true;
    try {
      const cfg = await invoke('get_config');
      setBrokerType(cfg && cfg.broker_type);
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
    setStatus('Connecting to ' + currentBrokerLabel() + '\u2026');
    startProgress();
    try {
      await invoke('connect');
    } catch (e) {
      // A connect the trader cancelled ends with the shell's own words for it.
      setStatus(progress.cancelled ? errText(e) : 'Error: ' + errText(e));
      btn.disabled = false;
      return;
    } finally {
      state.connecting = false;
      hideProgress();
    }
    invoke('get_short_locate_destinations').then((list) => {
      if (Array.isArray(list) && list.length > 0) setDestinations(list);
    }, () => {});
  }

  async function doDisconnect() {
    const btn = $('connect-btn');
    btn.disabled = true;
    clearSessionOrders();
    try {
      await invoke('disconnect');
    } catch (e) {
      setStatus('Error: ' + errText(e));
    }
    btn.disabled = false;
  }

  async function doRefresh() {
    setStatus('Refreshing\u2026');
    try {
      await invoke('refresh');
      setStatus('Refreshed');
    } catch (e) {
      setStatus('Refresh error: ' + errText(e));
    }
  }

  // From the pick until the shell answers, no order goes out: one decided now would
  // be decided on one account and could reach the other. What the status line
  // followed belongs to the account left.
  async function onAccountChange() {
    const accountId = $('account-select').value;
    if (!accountId) return;
    clearSessionOrders();
    endActions();
    setOrderStatus('');
    state.switching++;
    applyOrderLock();
    setStatus('Switching\u2026');
    try {
      await invoke('switch_account', { accountId });
    } catch (e) {
      setStatus('Switch failed: ' + errText(e));
    } finally {
      state.switching--;
      applyOrderLock();
      if (state.switching === 0 && $('ob-status').textContent === SWITCHING_TEXT) setOrderStatus('');
    }
  }

  function orderActionsOff() {
    return state.switching > 0;
  }

  // Every button that sends or cancels orders follows the switch.
  function applyOrderLock() {
    const off = orderActionsOff();
    $('ob-send').disabled = off || state.sendInFlight;
    for (const tr of positionRows.values()) tr.closeButton.disabled = off;
    for (const tr of orderRows.values()) tr.cancelButton.disabled = off;
    renderFlattenButton();
  }

  // "Flatten all" asks once more: the first click arms it for a few seconds, a
  // second click within them flattens; Escape or the time running out disarms it.
  const FLATTEN_ARM_MS = 4000;
  const flattenArm = { armed: false, timer: null };

  function flattenUsable() {
    return state.session === 'up' && !orderActionsOff() && !state.flattening;
  }

  function disarmFlatten() {
    clearTimeout(flattenArm.timer);
    flattenArm.timer = null;
    flattenArm.armed = false;
    renderFlattenButton();
  }

  function renderFlattenButton() {
    const btn = $('flatten-all');
    const usable = flattenUsable();
    if (!usable && flattenArm.armed) {
      clearTimeout(flattenArm.timer);
      flattenArm.timer = null;
      flattenArm.armed = false;
    }
    btn.disabled = !usable;
    setText(btn, flattenArm.armed ? 'Confirm flatten all' : 'Flatten all');
    btn.classList.toggle('armed', flattenArm.armed);
  }

  function onFlattenClick() {
    if (!flattenUsable()) return;
    if (!flattenArm.armed) {
      flattenArm.armed = true;
      flattenArm.timer = setTimeout(disarmFlatten, FLATTEN_ARM_MS);
      renderFlattenButton();
      return;
    }
    disarmFlatten();
    runFlatten(null);
  }

  // ===========================================================================
  // Order bar
  // ===========================================================================

  function setSide(side) {
    state.side = side;
    $('ob-buy').classList.toggle('active', side === 'BUY');
    $('ob-sell').classList.toggle('active', side === 'SELL');
  }

  // Which prices an order type takes.
  const LIMIT_TYPES = ['LIMIT', 'STOP_LIMIT'];
  const STOP_TYPES = ['STOP', 'STOP_LIMIT'];

  function onTypeChange() {
    const type = $('ob-type').value;
    $('ob-price').disabled = !LIMIT_TYPES.includes(type);
    show($('ob-stop-field'), STOP_TYPES.includes(type));
  }

  function numberField(id) {
    const text = $(id).value.trim();
    if (text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }

  // The order bar's quote is built once and updated in place: bid / ask on one
  // line, "Last: " on the next, the tags beside the bid and ask. A part without
  // a value is taken out rather than shown empty.
  let quoteView = null;

  function quoteParts() {
    if (quoteView) return quoteView;
    const el = (tag, className, text) => {
      const e = document.createElement(tag);
      e.className = className;
      if (text) e.textContent = text;
      return e;
    };
    quoteView = {
      line: document.createElement('div'),
      bid: el('span', 'bid'),
      sep: el('span', 'sep', ' / '),
      ask: el('span', 'ask'),
      last: el('div', 'last'),
      tags: el('span', 'quote-tags'),
      delayed: el('span', 'tag delayed', 'DELAYED'),
      stale: el('span', 'tag stale', 'STALE'),
    };
    return quoteView;
  }

  // Whether the quote is too old to price a hotkey (unchanged for longer than the
  // trader's quote age, or of no known age).
  function quoteIsOld(q) {
    if (!q) return false;
    const age = quoteAgeMs(q, Date.now());
    return age === null || age > state.maxQuoteAgeSecs * 1000;
  }

  // A quiet quote grows old without any event: looked at every second.
  const QUOTE_AGE_CHECK_MS = 1000;
  let quoteShownOld = false;

  function checkQuoteAge() {
    if (state.quoteSymbol && quoteIsOld(quoteFor(state.quoteSymbol)) !== quoteShownOld) invalidate('quote');
  }

  function renderQuote(symbol) {
    const box = $('ob-quote');
    const q = quoteFor(symbol);
    quoteShownOld = quoteIsOld(q);
    box.classList.toggle('quote-old', quoteShownOld);
    const title = quoteShownOld ? 'No change of this quote for over ' + state.maxQuoteAgeSecs + ' s: hotkeys do not price from it' : '';
    if (box.title !== title) box.title = title;
    const note = noteOn('quote', symbol);
    if (!q || (isMissing(q.bid) && isMissing(q.ask) && isMissing(q.last))) {
      // A symbol the broker gives no quote line says why, not an empty cell.
      if (note) return keepChildren(box, [quoteNote(note)]);
      return keepChildren(box, []);
    }
    const v = quoteParts();
    const line = [];
    if (!isMissing(q.bid)) {
      setText(v.bid, fmt(q.bid));
      line.push(v.bid);
    }
    if (!isMissing(q.bid) && !isMissing(q.ask)) line.push(v.sep);
    if (!isMissing(q.ask)) {
      setText(v.ask, fmt(q.ask));
      line.push(v.ask);
    }
    const tags = [];
    if (q.delayed === true) tags.push(v.delayed);
    if (isStale()) tags.push(v.stale);
    keepChildren(v.tags, tags);
    const parts = [];
    if (line.length > 0) {
      if (tags.length > 0) line.push(v.tags);
      keepChildren(v.line, line);
      parts.push(v.line);
    }
    if (!isMissing(q.last)) {
      setText(v.last, 'Last: ' + fmt(q.last));
      parts.push(v.last);
    }
    if (line.length === 0 && tags.length > 0) parts.push(v.tags);
    if (note) parts.push(quoteNote(note));
    keepChildren(box, parts);
  }

  let quoteNoteView = null;
  function quoteNote(text) {
    if (!quoteNoteView) {
      quoteNoteView = document.createElement('div');
      quoteNoteView.className = 'quote-note';
    }
    setText(quoteNoteView, text);
    return quoteNoteView;
  }

  function showQuote(symbol) {
    state.quoteSymbol = symbol;
    invalidate('quote');
  }

  function setBorrow(status) {
    const badge = $('ob-borrow');
    badge.textContent = status || '';
    badge.classList.toggle('etb', status === 'ETB');
    badge.classList.toggle('htb', !!status && status !== 'ETB');
  }

  function borrowFromInstruments(instruments) {
    const sym = obSymbol();
    if (!sym) return;
    const inst = instruments.find((i) => i && i.symbol === sym);
    if (!inst || !inst.additionalFields || typeof inst.additionalFields !== 'object') return;
    const f = inst.additionalFields;
    setBorrow(f.VELOCITY_EASY_TO_BORROW === 'true' || f.VISION_EASY_TO_BORROW === 'true' ? 'ETB' : 'HTB');
  }

  async function lookupSymbol(query) {
    const seq = ++state.lookupSeq;
    let info;
    try {
      info = await invoke('search_symbol', { query });
    } catch (e) {
      if (seq === state.lookupSeq) $('ob-symbol-name').textContent = '';
      return;
    }
    if (seq !== state.lookupSeq) return; // a newer lookup has started
    if (!info) {
      $('ob-symbol-name').textContent = '';
      setBorrow(null);
      setBookSymbol('');
      return;
    }
    const sym = info.symbol || query.toUpperCase();
    $('ob-symbol-name').textContent = info.description || sym;
    setBorrow(info.borrow_status ? String(info.borrow_status) : null);
    showQuote(sym);
    setBookSymbol(sym);
    syncQuotes();
  }

  function onSymbolInput() {
    clearTimeout(state.lookupTimer);
    state.lookupTimer = null;
    const query = $('ob-symbol').value.trim();
    if (query === '') {
      state.lookupSeq++;
      $('ob-symbol-name').textContent = '';
      return;
    }
    state.lookupTimer = setTimeout(() => {
      state.lookupTimer = null;
      lookupSymbol(query);
    }, LOOKUP_DELAY_MS);
  }

  function onSymbolKeydown(ev) {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    clearTimeout(state.lookupTimer);
    state.lookupTimer = null;
    const query = $('ob-symbol').value.trim();
    if (query !== '') lookupSymbol(query);
  }

  async function onSend() {
    const symbol = obSymbol();
    const orderType = $('ob-type').value;
    const quantity = numberField('ob-qty');
    const price = LIMIT_TYPES.includes(orderType) ? numberField('ob-price') : null;
    const stopPrice = STOP_TYPES.includes(orderType) ? numberField('ob-stop') : null;
    if (!symbol) return setOrderStatus('Enter symbol');
    if (state.session !== 'up') return setOrderStatus('Not connected');
    if (quantity === null || !(quantity > 0)) return setOrderStatus('Enter quantity');
    if (LIMIT_TYPES.includes(orderType) && (price === null || !(price > 0))) return setOrderStatus('Enter price');
    if (STOP_TYPES.includes(orderType) && (stopPrice === null || !(stopPrice > 0))) return setOrderStatus('Enter stop price');
    if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
    setOrderStatus('Sending...');
    state.sendInFlight = true;
    applyOrderLock();
    const asked = { symbol, side: state.side, orderType, quantity, price, stopPrice };
    const action = beginAction();
    const ticket = addLeg(action, { kind: 'order', ...asked });
    const args = { symbol, side: state.side, orderType, quantity, price, tif: $('ob-tif').value, ticket };
    if (STOP_TYPES.includes(orderType)) args.stopPrice = stopPrice;
    await runOrder(action, 'place_order', args, () => orderWords(asked) + ' working', 'Error: ');
    state.sendInFlight = false;
    applyOrderLock();
  }

  // Keys b and s: pre-fill the price that would take the other side.
  function autoFillPrice(side) {
    const q = quoteFor(obSymbol());
    if (!obSymbol() || !q) return;
    const own = side === 'BUY' ? q.ask : q.bid;
    const v = isMissing(own) ? q.last : own;
    if (!isMissing(v)) $('ob-price').value = Number(v).toFixed(2);
  }

  // ===========================================================================
  // Market panes: Level 2 (the order book of the order bar's symbol) and time
  // and sales (its prints)
  //
  // The panes follow the symbol the order bar found. Each streams from the shell
  // only while it is open and the session is up: opening asks for the symbol,
  // closing or a new symbol gives the old one back.
  // ===========================================================================

  const BOOK_MAX_ROWS = 40;  // rows drawn per side
  const BAND_STYLES = 8;     // band-0 (the inside, brightest) .. band-7 (and beyond)

  const TAPE_MAX_ROWS = 500; // prints kept and drawn
  const LAYOUT_SAVE_DELAY_MS = 500; // changes in quick succession are saved once

  // The range of widths (pixels) a drag or a remembered layout may set; the
  // default width is the style sheet's.
  const PANES = {
    level2: { pane: 'level2-pane', toggle: 'level2-toggle', handle: 'level2-resize', minWidth: 220, maxWidth: 900 },
    tape: { pane: 'tape-pane', toggle: 'tape-toggle', handle: 'tape-resize', minWidth: 190, maxWidth: 700 },
  };

  // What each pane streams; `sent` is the symbol the shell was last asked for.
  const feeds = {
    depth: { command: 'subscribe_depth', pane: 'level2', sent: null, error: null },
    prints: { command: 'subscribe_timeandsale', pane: 'tape', sent: null, error: null },
  };

  function paneOpen(name) {
    return state.layout[name + '_open'] === true;
  }

  // A pane is drawn only while shown, so one coming into view is drawn afresh:
  // it never shows what it held before it was hidden.
  function renderPanes() {
    const on = state.session !== 'down';
    for (const [name, ids] of Object.entries(PANES)) {
      show($(ids.pane), on && paneOpen(name));
      show($(ids.toggle), on);
      $(ids.toggle).classList.toggle('active', paneOpen(name));
    }
    invalidate('level2', 'tape');
  }

  function setMarketPane(name, open) {
    state.layout[name + '_open'] = open;
    const pane = $(PANES[name].pane);
    if (!open && pane.contains(document.activeElement)) document.activeElement.blur();
    renderPanes();
    syncFeeds();
    layoutChanged();
  }

  // A width within the pane's bounds; null (the default) for none or nonsense.
  function paneWidth(name, v) {
    const n = numberOrNull(v);
    if (n === null || n <= 0) return null;
    const p = PANES[name];
    return Math.round(Math.min(p.maxWidth, Math.max(p.minWidth, n)));
  }

  function applyPaneWidth(name) {
    const w = state.layout[name + '_width'];
    $(PANES[name].pane).style.width = w === null ? '' : w + 'px';
  }

  // The layout the shell remembered, read at start. Anything unreadable takes
  // its default.
  function applyLayout(l) {
    state.layout.level2_open = l.level2_open === true;
    state.layout.tape_open = l.tape_open === true;
    for (const name of Object.keys(PANES)) {
      state.layout[name + '_width'] = paneWidth(name, l[name + '_width']);
      applyPaneWidth(name);
    }
    const t = numberOrNull(l.tape_highlight_size);
    state.layout.tape_highlight_size = t !== null && t > 0 ? t : null;
    $('tape-threshold').value = state.layout.tape_highlight_size === null ? '' : String(state.layout.tape_highlight_size);
    renderPanes();
    syncFeeds();
  }

  async function loadLayout() {
    try {
      const l = await invoke('get_layout');
      if (!l || typeof l !== 'object') throw new Error('not a layout: ' + JSON.stringify(l));
      applyLayout(l);
      state.layoutKnown = true;
    } catch (e) {
      console.error('[page] get_layout failed:', e);
    }
  }

  // Saved a moment after the last change. A layout that could not be read is
  // never saved: the defaults shown would overwrite what the trader had.
  function layoutChanged() {
    if (!state.layoutKnown) return;
    clearTimeout(state.layoutTimer);
    state.layoutTimer = setTimeout(saveLayout, LAYOUT_SAVE_DELAY_MS);
  }

  async function saveLayout() {
    state.layoutTimer = null;
    try {
      await invoke('save_layout', { layout: { ...state.layout } });
    } catch (e) {
      setStatus(errText(e));
    }
  }

  // Dragging a pane's right edge sets its width.
  function setupPaneResize(name) {
    const pane = $(PANES[name].pane);
    const handle = $(PANES[name].handle);
    let drag = null;
    handle.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      drag = { x: ev.clientX, width: pane.getBoundingClientRect().width };
      handle.classList.add('dragging');
      document.body.classList.add('resizing-x');
    });
    document.addEventListener('mousemove', (ev) => {
      if (!drag) return;
      state.layout[name + '_width'] = paneWidth(name, Math.max(1, drag.width + ev.clientX - drag.x));
      applyPaneWidth(name);
    });
    document.addEventListener('mouseup', () => {
      if (!drag) return;
      drag = null;
      handle.classList.remove('dragging');
      document.body.classList.remove('resizing-x');
      layoutChanged();
    });
  }

  // Brings the shell's subscriptions to what the open panes show.
  function syncFeeds() {
    for (const f of Object.values(feeds)) {
      const want = state.session === 'up' && paneOpen(f.pane) && state.bookSymbol ? state.bookSymbol : null;
      if (want === f.sent) continue;
      const args = { add: want ? [want] : [], remove: f.sent ? [f.sent] : [] };
      f.sent = want;
      f.error = null;
      invoke(f.command, args).catch((e) => {
        console.error('[page] ' + f.command + ' failed:', e);
        if (f.sent !== want) return;
        f.error = errText(e);
        invalidate(f.pane);
      });
    }
  }

  function setBookSymbol(symbol) {
    if (symbol === state.bookSymbol) return;
    state.bookSymbol = symbol;
    state.book = null;
    resetTape(null);
    invalidate('level2');
    syncFeeds();
  }

  function setBook(book) {
    state.book = book && typeof book === 'object' ? book : null;
    invalidate('level2');
  }

  // The panes' rows are fixed-height boxes whose insides never move anything
  // else (see the style sheet): a busy book or tape relays and repaints only the
  // rows that changed, not a table.
  function paneRow(...classes) {
    const row = document.createElement('div');
    for (const c of classes) {
      const part = document.createElement('span');
      part.className = c;
      row.append(part);
    }
    return row;
  }

  const bookRows = { bids: [], asks: [] }; // row elements, reused in place

  function renderBookSide(body, pool, rows) {
    rows.forEach((r, i) => {
      let row = pool[i];
      if (!row) {
        row = paneRow('venue', 'price', 'size', 'cum');
        pool.push(row);
      }
      const c = row.children;
      setText(c[0], r.venue);
      setText(c[1], fmtBookPrice(r.price));
      setText(c[2], fmtBookSize(r.size));
      setText(c[3], fmtBookSize(r.cum));
      setClass(row, 'band-' + Math.min(r.band, BAND_STYLES - 1) + (r.start ? ' band-start' : ''));
      row.price = r.price;
      if (!row.parentNode) body.append(row);
    });
    while (body.children.length > rows.length) body.lastElementChild.remove();
  }

  function renderBook() {
    if (!paneOpen('level2') || state.session === 'down') return; // drawn when shown
    const symbol = state.bookSymbol;
    const book = state.book;
    const bids = bookSide(book && book.bids, 'bid', BOOK_MAX_ROWS);
    const asks = bookSide(book && book.asks, 'ask', BOOK_MAX_ROWS);
    setText($('l2-symbol'), symbol);
    renderBookSide($('l2-bids'), bookRows.bids, bids.rows);
    renderBookSide($('l2-asks'), bookRows.asks, asks.rows);
    setText($('l2-bid-total'), book ? fmtSize(bids.total) : '--');
    setText($('l2-ask-total'), book ? fmtSize(asks.total) : '--');
    const spread = bids.best !== null && asks.best !== null ? asks.best - bids.best : null;
    setText($('l2-spread'), fmtBookPrice(spread));
    $('l2-spread').classList.toggle('crossed', spread !== null && spread < -1e-9);
    const venues = bids.rows.some((r) => r.venue !== '') || asks.rows.some((r) => r.venue !== '');
    $('level2-pane').classList.toggle('no-venues', !venues);
    let empty = '';
    if (!symbol) empty = 'Look up a symbol in the order bar';
    else if (feeds.depth.error) empty = 'No depth: ' + feeds.depth.error;
    else if (noteOn('depth', symbol) && bids.rows.length === 0 && asks.rows.length === 0) empty = noteOn('depth', symbol);
    else if (bids.rows.length === 0 && asks.rows.length === 0) empty = 'No depth for ' + symbol + ' yet';
    setText($('l2-empty'), empty);
    show($('l2-empty'), empty !== '');
  }

  function resetTape(prints) {
    state.tape = { prints: [], serial: state.tape.serial, reset: true };
    addPrints(prints);
    invalidate('tape');
  }

  // New prints, oldest first. Only the newest TAPE_MAX_ROWS can ever be shown,
  // so no more are kept; a print without a price or size is dropped.
  function addPrints(list) {
    if (!Array.isArray(list) || list.length === 0) return;
    const tape = state.tape;
    for (const p of list.slice(-TAPE_MAX_ROWS)) {
      if (!p || typeof p !== 'object') continue;
      const price = numberOrNull(p.price);
      const size = numberOrNull(p.size);
      if (price === null || size === null) continue;
      tape.prints.push({
        time: p.time, price, size, venue: isMissing(p.venue) ? '' : String(p.venue),
        side: printSide(price, p.bid, p.ask), serial: ++tape.serial,
      });
    }
    if (tape.prints.length > TAPE_MAX_ROWS) tape.prints.splice(0, tape.prints.length - TAPE_MAX_ROWS);
    invalidate('tape');
  }

  function isBigPrint(size) {
    const t = state.layout.tape_highlight_size;
    return typeof t === 'number' && t > 0 && size >= t;
  }

  function newTapeRow() {
    return paneRow('time', 'price', 'size', 'venue');
  }

  function fillTapeRow(row, p) {
    const c = row.children;
    setText(c[0], fmtClock(p.time));
    setText(c[1], fmtBookPrice(p.price));
    setText(c[2], fmtSize(p.size));
    setText(c[3], p.venue);
    setClass(row, p.side + (isBigPrint(p.size) ? ' big' : ''));
    row.print = p;
  }

  let tapeDrawn = 0; // serial of the newest print on screen

  // Newest on top. New prints take rows from the bottom once the tape is full,
  // so a busy tape neither grows nor rebuilds.
  function renderTape() {
    if (!paneOpen('tape') || state.session === 'down') return; // drawn when shown
    const tape = state.tape;
    const prints = tape.prints;
    const body = $('tape-body');
    const fresh = tape.serial - tapeDrawn;
    setText($('tape-symbol'), state.bookSymbol);
    if (tape.reset || fresh >= prints.length) {
      const rows = [...body.children];
      prints.forEach((p, i) => {
        const row = rows[prints.length - 1 - i] || newTapeRow();
        fillTapeRow(row, p);
        rows[prints.length - 1 - i] = row;
      });
      rows.length = prints.length;
      keepChildren(body, rows);
    } else if (fresh > 0) {
      const top = document.createDocumentFragment();
      let leaving = body.children.length + fresh - TAPE_MAX_ROWS;
      for (let i = prints.length - 1; i >= prints.length - fresh; i--) {
        const row = leaving-- > 0 ? body.lastElementChild : newTapeRow();
        fillTapeRow(row, prints[i]);
        top.append(row);
      }
      body.prepend(top);
    }
    tapeDrawn = tape.serial;
    tape.reset = false;
    let empty = '';
    if (!state.bookSymbol) empty = 'Look up a symbol in the order bar';
    else if (feeds.prints.error) empty = 'No prints: ' + feeds.prints.error;
    else if (noteOn('tape', state.bookSymbol)) empty = noteOn('tape', state.bookSymbol);
    else if (prints.length === 0) empty = 'No prints for ' + state.bookSymbol + ' yet';
    setText($('tape-empty'), empty);
    show($('tape-empty'), empty !== '');
  }

  function highlightTape() {
    if (!paneOpen('tape')) return;
    for (const row of $('tape-body').children) row.classList.toggle('big', isBigPrint(row.print.size));
  }

  // The highlight threshold: a number of shares above zero, or none.
  function onThresholdChange() {
    const n = numberField('tape-threshold');
    state.layout.tape_highlight_size = n !== null && n > 0 ? n : null;
    invalidate('tape-highlight');
    layoutChanged();
  }

  // A price clicked in the book becomes the order's limit price; an order type
  // without one takes one (MARKET becomes LIMIT, STOP becomes STOP LIMIT). The
  // book must be the order bar's symbol's: a price never crosses to another.
  function priceFromBook(price) {
    const symbol = obSymbol();
    if (symbol !== state.bookSymbol) {
      return setOrderStatus('Price not taken: the book shows ' + state.bookSymbol + ', the order bar ' + (symbol || 'no symbol'));
    }
    const type = $('ob-type');
    if (!LIMIT_TYPES.includes(type.value)) {
      type.value = type.value === 'STOP' ? 'STOP_LIMIT' : 'LIMIT';
      onTypeChange();
    }
    $('ob-price').value = fmtBookPrice(price);
  }

  function onBookClick(ev) {
    const row = ev.target.closest('.l2-rows > div');
    if (row && typeof row.price === 'number') priceFromBook(row.price);
  }

  // ===========================================================================
  // Hotkeys
  // ===========================================================================

  // The trader's quote age: read at start and after every saved configuration.
  // Unreadable, the last one read (30 s at first) stays.
  async function loadRisk() {
    try {
      const risk = await invoke('get_risk');
      const age = numberOrNull(member(risk, 'max_quote_age_secs'));
      if (age !== null && age > 0) state.maxQuoteAgeSecs = age;
      invalidate('quote');
    } catch (e) {
      console.error('[page] get_risk failed:', e);
    }
  }

  async function loadHotkeys() {
    try {
      const list = await invoke('get_hotkeys');
      state.hotkeys = new Map();
      if (Array.isArray(list)) {
        for (const b of list) if (b && typeof b.key === 'string') state.hotkeys.set(b.key, b);
      }
    } catch (e) {
      state.hotkeys = new Map();
      console.error('[page] get_hotkeys failed:', e);
    }
  }

  // ---------------------------------------------------------------------------
  // Order actions and what the status line says of them
  //
  // Each press or click that sends orders is one action; every order it sends
  // carries a fresh ticket. The status line follows the latest action only: its
  // command's answer ("... working"), then the "order-fate" and "order-notice"
  // events of its tickets. An event can overtake the command's answer, and the
  // answer then never overwrites what the event said. A refusal of an older
  // action is still shown: nothing went out, and the trader must know.
  // ---------------------------------------------------------------------------

  const SWITCHING_TEXT = 'Switching account\u2026';
  const UNKNOWN_OUTCOME = /^Order status unknown/;

  function beginAction() {
    // rank: the highest leg that has had news (a reverse's opening order outranks
    // its close); news: an event spoke, so the command's answer stays quiet.
    // previous: the action before it, whose news counts again if this one sends
    // nothing.
    const action = { legs: new Map(), rank: -1, news: false, rejected: false, previous: state.action };
    if (action.previous) action.previous.previous = null; // one step back is all it takes
    state.action = action;
    return action;
  }

  // A new order of `action`; answers its ticket.
  function addLeg(action, leg) {
    const ticket = ++state.nextTicket;
    action.legs.set(ticket, { rank: 0, ...leg });
    return ticket;
  }

  function endActions() {
    state.action = null;
  }

  // Sends one command of `action`. On success the status line says
  // `success(answer)` unless news of the action came first or a newer action took
  // the line.
  async function runOrder(action, command, args, success, errorPrefix) {
    try {
      const answer = await invoke(command, args);
      if (state.action === action && !action.news) setOrderStatus(success(answer));
      return true;
    } catch (e) {
      if (!action.news) setOrderStatus(orderErrorText(e, errorPrefix));
      // Refused, nothing of it went out: what the earlier order does next (its fill,
      // say) is again the news. An order whose outcome is unknown may still be
      // working, and keeps the line.
      if (state.action === action && !UNKNOWN_OUTCOME.test(errText(e))) state.action = action.previous;
      return false;
    }
  }

  // The leg of the latest action a ticket belongs to, if its news still counts.
  function legOf(ticket) {
    const action = state.action;
    const t = numberOrNull(ticket);
    if (!action || t === null || !action.legs.has(t)) return null;
    const leg = action.legs.get(t);
    if (leg.rank < action.rank) return null; // the later order has spoken already
    action.rank = leg.rank;
    action.news = true;
    return leg;
  }

  function onOrderFate(f) {
    if (!f || typeof f !== 'object') return;
    const leg = legOf(f.ticket);
    if (!leg) return;
    const text = leg.kind === 'close' ? closeFateText(leg, f) : placedFateText(leg, f);
    if (text !== null) return setOrderStatus(text);
    // Rejected: "order-rejected" showed the broker's reason; say it only if it did not.
    if (!state.action.rejected) {
      const r = readFate(f, leg);
      setOrderStatus((leg.kind === 'close' ? 'Close of ' + r.symbol : orderWords({ ...leg, side: r.side, quantity: r.quantity, symbol: r.symbol })) + ' rejected');
    }
  }

  function onOrderNotice(n) {
    if (!n || typeof n !== 'object' || typeof n.text !== 'string') return;
    if (legOf(n.ticket)) setOrderStatus(n.text);
  }

  // An order the broker refused. Its row shows the reason; when it is the order
  // sent last, the status line says so in place of what the command answered.
  function onOrderRejected(r) {
    if (!r || r.last !== true) return;
    const action = state.action;
    if (action && action.legs.size > 0) {
      action.news = true;
      action.rejected = true;
    }
    setOrderStatus('Rejected: ' + (isMissing(r.reason) ? '' : String(r.reason)));
  }

  // The position's closing side, or null when the page holds none.
  function closingSide(symbol) {
    const held = state.positions.get(symbol.toUpperCase()) || 0;
    if (held > 0) return 'SELL';
    if (held < 0) return 'BUY';
    return null;
  }

  // "SELL 100 " of a close as the shell answered it ({reply, side, quantity}), else
  // what the page knows of it.
  function sentWords(sent, side, quantity) {
    const s = SIDE_WORDS[member(sent, 'side')] ? sent.side : side;
    const q = numberOrNull(member(sent, 'quantity')) ?? (quantity || null);
    return (s ? s + ' ' : '') + (q !== null ? fmtShares(q) + ' ' : '');
  }

  // One close per symbol at a time: the shell sizes a close from the position less
  // the closes still working, and a second press before the first is answered must
  // not race it. A reverse is a close too.
  async function withClose(symbol, send) {
    const key = symbol.toUpperCase();
    if (state.closesInFlight.has(key)) return setOrderStatus('Close already in flight for ' + key);
    state.closesInFlight.add(key);
    try {
      await send();
    } finally {
      state.closesInFlight.delete(key);
    }
  }

  // Its size is the shell's to choose (the position less what is already closing):
  // its answer tells it, and then the fates.
  function closeSymbol(symbol, fraction, price, progress, errorPrefix) {
    return withClose(symbol, () => {
      const key = symbol.toUpperCase();
      const side = closingSide(key);
      const action = beginAction();
      const ticket = addLeg(action, { kind: 'close', symbol: key, side, half: fraction < 1 });
      if (progress) setOrderStatus(progress);
      const success = (sent) => 'Closing ' + key + ' (' + sentWords(sent, side) + 'working)';
      return runOrder(action, 'close_symbol_position', { symbol, fraction, price, ticket }, success, errorPrefix);
    });
  }

  // The whole position closed at market, then the same size the other way once the
  // close has filled: two tickets, both the latest action's.
  function reverseFromHotkey(binding, symbol) {
    return withClose(symbol, () => {
      const side = closingSide(symbol);
      const held = Math.abs(state.positions.get(symbol) || 0);
      const action = beginAction();
      const ticket = addLeg(action, { kind: 'close', reverse: true, symbol, side, quantity: held || null });
      const openTicket = addLeg(action, { kind: 'order', rank: 1, symbol, side, orderType: 'MARKET', quantity: held || null });
      setOrderStatus('Reversing ' + symbol + '...');
      // The shell refuses a reverse while anything else is closing the position, so
      // its close is the whole position.
      const success = (sent) => 'Reversing ' + symbol + ' ('
        + sentWords(sent, side, held) + 'working)';
      return runOrder(action, 'reverse_position', { symbol, binding: binding.key, ticket, openTicket }, success, 'Error: ');
    });
  }

  // Flatten: the shell cancels the working orders, waits for them to end and closes
  // the positions at market; its answer says what it did and what is left.
  async function runFlatten(symbol) {
    if (state.flattening) return setOrderStatus('Flatten already in flight');
    state.flattening = true;
    renderFlattenButton();
    const action = beginAction();
    setOrderStatus('Flattening\u2026');
    try {
      const r = await invoke('flatten', symbol ? { symbol } : {});
      if (state.action === action) setOrderStatus(typeof r === 'string' && r !== '' ? r : 'Flatten finished');
    } catch (e) {
      setOrderStatus(errText(e));
    } finally {
      state.flattening = false;
      renderFlattenButton();
    }
  }

  // At most one order in flight per binding: pressing it again before the first
  // order is answered is refused.
  async function withBinding(binding, send) {
    const key = binding.key;
    if (state.bindingsInFlight.has(key)) return setOrderStatus('Order already in flight for ' + key);
    state.bindingsInFlight.add(key);
    try {
      await send();
    } finally {
      state.bindingsInFlight.delete(key);
    }
  }

  // The orders a hotkey can send: side and type per action.
  const HOTKEY_ORDERS = {
    limit_buy: { side: 'BUY', orderType: 'LIMIT' },
    limit_sell: { side: 'SELL', orderType: 'LIMIT' },
    market_buy: { side: 'BUY', orderType: 'MARKET' },
    market_sell: { side: 'SELL', orderType: 'MARKET' },
    stop_buy: { side: 'BUY', orderType: 'STOP' },
    stop_sell: { side: 'SELL', orderType: 'STOP' },
  };

  // Every hotkey action that sends or cancels orders.
  const ORDER_ACTIONS = new Set([...Object.keys(HOTKEY_ORDERS), 'close_position', 'close_half', 'reverse',
    'flatten_all', 'flatten_symbol']);

  // The quote a hotkey may price from: one the shell changed within the trader's
  // quote age. Answers {quote} or {error}.
  function freshQuote(symbol) {
    const quote = quoteFor(symbol);
    if (!quote) return { error: noteOn('quote', symbol) || 'No price data' };
    const down = quotesNotLive();
    if (down !== null) return { error: 'Quote for ' + symbol + ' is stale (' + down + ')' };
    const age = quoteAgeMs(quote, Date.now());
    if (age === null || age > state.maxQuoteAgeSecs * 1000) return { error: staleQuoteText(symbol, age) };
    return { quote };
  }

  async function placeFromHotkey(binding, symbol, offset) {
    const { side, orderType } = HOTKEY_ORDERS[binding.action];
    const qty = !isMissing(binding.quantity) ? Number(binding.quantity) : numberField('ob-qty') || 0;
    if (!(qty > 0)) return setOrderStatus('No quantity');
    const asked = { symbol, side, orderType, quantity: qty, price: null, stopPrice: null };
    if (orderType !== 'MARKET') {
      const fresh = freshQuote(symbol);
      if (fresh.error) return setOrderStatus(fresh.error);
      const price = orderType === 'LIMIT' ? passivePrice(fresh.quote, side, offset) : stopTrigger(fresh.quote, side, offset);
      if (price === null) return setOrderStatus('No price data');
      if (orderType === 'LIMIT') asked.price = price;
      else asked.stopPrice = price;
    }
    const action = beginAction();
    const ticket = addLeg(action, { kind: 'order', ...asked });
    const args = { symbol, side, orderType, quantity: qty, price: asked.price, tif: 'DAY', binding: binding.key, ticket };
    if (orderType === 'STOP') args.stopPrice = asked.stopPrice;
    const at = orderType === 'LIMIT' ? ' @ ' + fmtPrice(asked.price) : orderType === 'STOP' ? ' @ ' + fmtPrice(asked.stopPrice) : '';
    const what = fmtShares(qty) + ' ' + symbol + at;
    const buy = side === 'BUY';
    setOrderStatus(orderType === 'STOP'
      ? 'Placing ' + (buy ? 'buy' : 'sell') + ' stop ' + what + '...'
      : (buy ? 'Buying ' : 'Selling ') + what + '...');
    return runOrder(action, 'place_order', args, () => orderWords(asked) + ' working', 'Error: ');
  }

  // A close priced off the quote; without any quote it goes at market, but a stale
  // one prices nothing.
  function closeFromHotkey(symbol, half, offset) {
    let price = null;
    if (quoteFor(symbol)) {
      const fresh = freshQuote(symbol);
      if (fresh.error) return setOrderStatus(fresh.error);
      price = passivePrice(fresh.quote, closingSide(symbol) || 'BUY', offset);
    }
    const progress = (half ? 'Closing half ' : 'Closing ') + symbol + (price !== null ? ' @ ' + fmtPrice(price) : '') + '...';
    return closeSymbol(symbol, half ? 0.5 : 1.0, price, progress, 'Error: ');
  }

  function fillFromBuyingPower(symbol, fraction) {
    const r = buyingPowerFill(currentBuyingPower(), quoteFor(symbol), fraction);
    if (r.error) return setOrderStatus(r.error);
    $('ob-qty').value = String(r.qty);
    setOrderStatus(Math.round(fraction * 100) + '% BP = ' + r.qty + ' shares @ $' + r.price.toFixed(2));
  }

  function runBinding(binding) {
    const action = binding.action;
    if (ORDER_ACTIONS.has(action) && orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
    if (action === 'flatten_all') {
      if (state.session !== 'up') return setOrderStatus('Not connected');
      return withBinding(binding, () => runFlatten(null));
    }
    const symbol = obSymbol();
    if (!symbol) return setOrderStatus('Enter symbol first');
    if (state.session !== 'up') return setOrderStatus('Not connected');
    const offset = isMissing(binding.price_offset) ? 0 : Number(binding.price_offset);
    if (action === 'close_position' || action === 'close_half') {
      return withBinding(binding, () => closeFromHotkey(symbol, action === 'close_half', offset));
    }
    if (action === 'reverse') return withBinding(binding, () => reverseFromHotkey(binding, symbol));
    if (action === 'flatten_symbol') return withBinding(binding, () => runFlatten(symbol));
    if (Object.prototype.hasOwnProperty.call(HOTKEY_ORDERS, action)) {
      return withBinding(binding, () => placeFromHotkey(binding, symbol, offset));
    }
    if (action === 'fill_half_bp') return fillFromBuyingPower(symbol, 0.5);
    if (action === 'fill_full_bp') return fillFromBuyingPower(symbol, 1.0);
    setOrderStatus('Unknown action: ' + action);
  }

  // Fixed application keys; answers whether the key was taken.
  function runAppKey(key) {
    switch (key) {
      case 'c':
        if (state.connected) return false;
        doConnect();
        return true;
      case 'd':
        if (!state.connected) return false;
        doDisconnect();
        return true;
      case 'b':
      case 's': {
        if (!state.connected) return false;
        const side = key === 'b' ? 'BUY' : 'SELL';
        setSide(side);
        autoFillPrice(side);
        $('ob-symbol').focus();
        return true;
      }
      case 'l':
        if (!state.connected) return false;
        setPaneOpen(!state.paneOpen, true);
        return true;
      case 'm':
      case 'p': {
        if (!state.connected) return false;
        const name = key === 'm' ? 'level2' : 'tape';
        setMarketPane(name, !paneOpen(name));
        return true;
      }
      case 'r':
        if (!state.connected) return false;
        doRefresh();
        return true;
      case 't':
        cycleTheme();
        return true;
      case '?':
        showSplash();
        return true;
      default:
        return false;
    }
  }

  // A key held down repeats its keydown; only the press itself ever acts (a held
  // order key must send one order, not twenty). Repeats in a text field still type.
  function onKeydown(ev) {
    if (state.splashShown) {
      ev.preventDefault();
      if (!ev.repeat && Date.now() - state.splashShownAt >= SPLASH_GRACE_MS) hideSplash();
      return;
    }
    if (ev.key === 'Escape') {
      ev.preventDefault();
      if (ev.repeat) return;
      if (flattenArm.armed) disarmFlatten();
      else toggleDialog();
      return;
    }
    // A held Enter or Space on a focused button would click it again and again.
    if (ev.repeat && (ev.key === 'Enter' || ev.key === ' ') && document.activeElement
      && document.activeElement.tagName === 'BUTTON') {
      ev.preventDefault();
      return;
    }
    if (ev.ctrlKey && ev.key === 'w') {
      ev.preventDefault();
      if (!ev.repeat) invoke('close_window').catch((e) => console.error('[page] close_window failed:', e));
      return;
    }
    if (state.dialogOpen || isTextEntry(document.activeElement)) return;
    const combo = normaliseKey(ev);
    if (combo !== null && state.hotkeys.has(combo)) {
      ev.preventDefault();
      if (!ev.repeat) runBinding(state.hotkeys.get(combo));
      return;
    }
    // Browser shortcuts such as Ctrl+R stay out of the application keys.
    if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.repeat) return;
    if (runAppKey(ev.key)) ev.preventDefault();
  }

  // ===========================================================================
  // Hotkey splash
  // ===========================================================================

  function splashRow(key, label) {
    const tr = document.createElement('tr');
    tr.append(cell(key, 'splash-key'), cell(label, 'splash-label'));
    return tr;
  }

  function buildSplash() {
    const app = $('splash-app');
    app.replaceChildren(...APP_KEYS.map(([k, l]) => splashRow(k, l)));
    const trading = $('splash-trading');
    trading.replaceChildren();
    if (state.hotkeys.size === 0) {
      const tr = document.createElement('tr');
      const td = cell('No hotkeys configured', 'splash-none');
      td.colSpan = 2;
      tr.append(td);
      trading.append(tr);
      return;
    }
    for (const b of state.hotkeys.values()) {
      let label = ACTION_LABELS[b.action] || String(b.action);
      if (!isMissing(b.quantity)) label += ' (' + b.quantity + ')';
      trading.append(splashRow(b.key, label));
    }
  }

  function showSplash() {
    const splash = $('hotkey-splash');
    buildSplash();
    clearTimeout(state.splashTimer);
    clearTimeout(state.splashFadeTimer);
    splash.classList.remove('hidden', 'fade-out');
    // Restart the fade-in animation.
    splash.classList.remove('fade-in');
    void splash.offsetWidth;
    splash.classList.add('fade-in');
    state.splashShown = true;
    state.splashShownAt = Date.now();
    state.splashTimer = setTimeout(hideSplash, SPLASH_AUTO_CLOSE_MS);
  }

  function hideSplash() {
    if (!state.splashShown) return;
    state.splashShown = false;
    clearTimeout(state.splashTimer);
    state.splashTimer = null;
    const splash = $('hotkey-splash');
    splash.classList.remove('fade-in');
    splash.classList.add('fade-out');
    state.splashFadeTimer = setTimeout(() => {
      splash.classList.add('hidden');
      splash.classList.remove('fade-out');
    }, SPLASH_FADE_MS);
  }

  // ===========================================================================
  // Short locator
  // ===========================================================================

  function setDestinations(list) {
    state.destinations = Array.isArray(list) ? list.map(String) : [];
    const select = $('loc-dest');
    select.replaceChildren();
    for (const code of state.destinations) {
      const opt = document.createElement('option');
      opt.value = code;
      opt.textContent = destinationLabel(code);
      select.append(opt);
    }
    show($('locate-toggle'), state.destinations.length > 0);
  }

  function setPaneOpen(open, focus) {
    state.paneOpen = open;
    show($('locate-pane'), open);
    $('locate-toggle').classList.toggle('active', open);
    if (open && focus) $('loc-symbol').focus();
  }

  async function onLocateSubmit(ev) {
    ev.preventDefault();
    const symbol = $('loc-symbol').value.trim().toUpperCase();
    const quantity = parseInt($('loc-qty').value, 10);
    const destination = $('loc-dest').value;
    const status = $('loc-status');
    if (!symbol) { status.textContent = 'Enter symbol'; return; }
    if (!(quantity > 0)) { status.textContent = 'Enter quantity'; return; }
    if (!destination) { status.textContent = 'No destination'; return; }
    const btn = $('loc-submit');
    btn.disabled = true;
    status.textContent = 'Requesting...';
    try {
      await invoke('request_short_locate', { symbol, quantity, destination });
      status.textContent = 'Locate requested for ' + symbol;
    } catch (e) {
      status.textContent = 'Error: ' + errText(e);
    }
    btn.disabled = false;
  }

  function rememberLocate(r) {
    const i = state.locateHistory.findIndex((h) => h.id === r.id);
    if (i >= 0) state.locateHistory[i] = r;
    else state.locateHistory.unshift(r);
  }

  function onLocateUpdate(r) {
    if (!r || isMissing(r.id)) return;
    rememberLocate(r);
    if (r.status === 'QUOTED' && r.quote) {
      showLocateQuote(r);
    } else if (state.activeLocate && state.activeLocate.id === r.id) {
      clearActiveLocate();
    }
    renderLocateHistory();
    // Opened for the trader to see, without taking the focus from the order bar.
    if (!state.paneOpen && !$('locate-toggle').classList.contains('hidden')) setPaneOpen(true, false);
  }

  function locateFromSnapshot(requests) {
    for (const r of requests) {
      if (!r || isMissing(r.id)) continue;
      rememberLocate(r);
      if (r.status !== 'QUOTED' || !r.quote) continue;
      // Snapshots repeat a quote until its status changes: one that expired
      // here must not come back (and be declined again), and the one on show
      // keeps its running countdown.
      if (state.autoDeclined.has(r.id)) continue;
      const a = state.activeLocate;
      if (a && a.id === r.id && a.quote && a.quote.expiresAt === r.quote.expiresAt) {
        state.activeLocate = r;
        continue;
      }
      showLocateQuote(r);
    }
    renderLocateHistory();
  }

  function showLocateQuote(r) {
    state.activeLocate = r;
    const q = r.quote;
    $('lq-symbol').textContent = r.symbol || '';
    $('lq-avail').textContent = isMissing(q.availableQuantity) ? '--' : Number(q.availableQuantity).toLocaleString();
    $('lq-rate').textContent = isMissing(q.ratePerShare) ? '--' : '$' + Number(q.ratePerShare).toFixed(4);
    $('lq-total').textContent = isMissing(q.totalCost) ? '--' : '$' + Number(q.totalCost).toFixed(2);
    show($('locate-quote'), true);
    startCountdown(q.expiresAt);
  }

  function clearActiveLocate() {
    state.activeLocate = null;
    show($('locate-quote'), false);
  }

  function stopCountdown() {
    clearInterval(state.countdownTimer);
    state.countdownTimer = null;
  }

  function startCountdown(expiresAt) {
    stopCountdown();
    const el = $('lq-countdown');
    el.textContent = '';
    el.classList.remove('warning', 'urgent');
    const expires = typeof expiresAt === 'string' ? Date.parse(expiresAt) : NaN;
    if (Number.isNaN(expires)) return;
    // Answers whether the countdown goes on.
    const tick = () => {
      const remaining = secondsLeft(expires, Date.now());
      el.classList.remove('warning', 'urgent');
      if (remaining === 0) {
        el.textContent = 'Expired';
        el.classList.add('urgent');
        stopCountdown();
        const active = state.activeLocate;
        if (active) {
          state.autoDeclined.add(active.id);
          invoke('decline_short_locate', { locateId: String(active.id) }).catch(() => {});
          clearActiveLocate();
        }
        return false;
      }
      el.textContent = remaining + 's';
      const cls = countdownClass(remaining);
      if (cls) el.classList.add(cls);
      return true;
    };
    if (tick()) state.countdownTimer = setInterval(tick, 1000);
  }

  async function answerLocate(command, button, done, failed) {
    const active = state.activeLocate;
    if (!active) return;
    const btn = $(button);
    btn.disabled = true;
    try {
      await invoke(command, { locateId: String(active.id) });
      $('loc-status').textContent = done + (active.symbol || '');
    } catch (e) {
      $('loc-status').textContent = failed + errText(e);
    }
    btn.disabled = false;
  }

  function locateStatusClass(status) {
    if (status === 'ACCEPTED') return 'positive';
    if (status === 'DECLINED' || status === 'FAILED' || status === 'EXPIRED') return 'negative';
    if (status === 'QUOTED') return 'accent';
    return '';
  }

  function renderLocateHistory() {
    const body = $('locate-body');
    body.replaceChildren();
    show($('locate-empty'), state.locateHistory.length === 0);
    for (const r of state.locateHistory) {
      const tr = document.createElement('tr');
      if (['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED'].includes(r.status)) tr.className = 'final';
      const qty = isMissing(r.requestedQuantity) ? 0 : Number(r.requestedQuantity);
      const rate = r.quote && !isMissing(r.quote.ratePerShare) ? '$' + Number(r.quote.ratePerShare).toFixed(4) : '--';
      tr.append(
        cell(r.symbol || '?'),
        cell(qty.toLocaleString(), 'num'),
        cell(rate, 'num'),
        cell(r.status || '?', locateStatusClass(r.status)),
        cell(fmtTime(r.createdAt)),
      );
      body.append(tr);
    }
  }

  function resetLocator() {
    stopCountdown();
    state.activeLocate = null;
    state.locateHistory = [];
    state.autoDeclined.clear();
    show($('locate-quote'), false);
    renderLocateHistory();
    show($('locate-toggle'), false);
    if (state.paneOpen) setPaneOpen(false, false);
  }

  // ===========================================================================
  // Configuration dialog
  // ===========================================================================

  function showBrokerGroup() {
    const dx = $('cfg-broker').value === 'dxtrade';
    show($('cfg-dxtrade-fields'), dx);
    show($('cfg-ibkr-fields'), !dx);
  }

  // Risk limits: field, payload key, the name a refusal uses and what empty means.
  const RISK_FIELDS = [
    ['cfg-risk-order-shares', 'max_order_shares', 'Max shares per order', 'off'],
    ['cfg-risk-order-notional', 'max_order_notional', 'Max notional per order', 'off'],
    ['cfg-risk-position-shares', 'max_position_shares', 'Max position per symbol', 'off'],
    ['cfg-risk-daily-loss', 'daily_loss_limit', 'Daily loss limit', 'off'],
    ['cfg-risk-price-deviation', 'max_price_deviation_pct', 'Max price deviation', 'off'],
    ['cfg-risk-quote-age', 'max_quote_age_secs', 'Quote max age', '30 s'],
  ];

  const NOTIFY_FIELDS = [
    ['cfg-notify-fills', 'fills'],
    ['cfg-notify-rejections', 'rejections'],
    ['cfg-notify-connection', 'connection'],
    ['cfg-notify-locates', 'locates'],
  ];

  function fmtMoneySigned(v) {
    const n = Number(v);
    const text = '$' + Math.abs(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    return n < 0 ? '-' + text : text;
  }

  // What the limits are measured against right now, shown beside them.
  function fillRiskUse(use) {
    const u = use && typeof use === 'object' ? use : {};
    const big = u.largest_position;
    $('cfg-use-position').textContent = big && big.symbol
      ? 'Now: ' + big.symbol + ' ' + Number(big.quantity).toLocaleString('en-US') + ' shares'
      : 'Now: no position';
    $('cfg-use-day-pl').textContent = 'Now: day P&L ' + (isMissing(u.day_pl) ? '--' : fmtMoneySigned(u.day_pl));
  }

  function fillDialog(cfg) {
    const text = (v) => (isMissing(v) ? '' : String(v));
    $('cfg-broker').value = cfg.broker_type || 'dxtrade';
    showBrokerGroup();
    $('cfg-url').value = text(cfg.base_url);
    $('cfg-user').value = text(cfg.username);
    $('cfg-gateway').value = text(cfg.gateway_address);
    $('cfg-account').value = text(cfg.account_id);
    $('cfg-client-id').value = typeof cfg.client_id === 'number' ? String(cfg.client_id) : '';
    $('cfg-allow-live').checked = cfg.allow_live === true;
    state.riskKnown = !!cfg.risk && typeof cfg.risk === 'object';
    if (state.riskKnown) {
      for (const [id, key] of RISK_FIELDS) $(id).value = typeof cfg.risk[key] === 'number' ? String(cfg.risk[key]) : '';
    }
    state.notifyKnown = !!cfg.notifications && typeof cfg.notifications === 'object';
    if (state.notifyKnown) {
      for (const [id, key] of NOTIFY_FIELDS) $(id).checked = cfg.notifications[key] !== false;
    }
    fillRiskUse(cfg.risk_use);
  }

  // Limits and switches are edited and sent back only when they were read from
  // the shell: a dialog that could not load them must not turn the limits off
  // by saving empty fields.
  function lockUnknownGroups() {
    $('cfg-risk').disabled = !state.riskKnown;
    $('cfg-notify').disabled = !state.notifyKnown;
    show($('cfg-risk-unknown'), !state.riskKnown);
    show($('cfg-notify-unknown'), !state.notifyKnown);
  }

  async function openDialog() {
    const seq = ++state.dialogSeq;
    state.dialogOpen = true; // keys are silenced while the configuration loads
    state.riskKnown = false;
    state.notifyKnown = false;
    try {
      const cfg = await invoke('get_config');
      if (cfg) fillDialog(cfg);
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
    if (!state.dialogOpen || seq !== state.dialogSeq) return; // closed meanwhile
    lockUnknownGroups();
    $('cfg-pass').value = '';
    $('cfg-pass').type = 'password';
    $('cfg-pass-toggle').classList.remove('showing');
    $('cfg-status').textContent = '';
    show($('config-modal'), true);
    const dx = $('cfg-broker').value === 'dxtrade';
    $(dx ? 'cfg-url' : 'cfg-gateway').focus();
  }

  function closeDialog() {
    state.dialogOpen = false;
    state.dialogSeq++;
    show($('config-modal'), false);
    if (document.activeElement && $('config-modal').contains(document.activeElement)) document.activeElement.blur();
  }

  function toggleDialog() {
    if (state.dialogOpen) closeDialog();
    else openDialog();
  }

  // The risk limits of the form: null for an empty field (off, or the shell's
  // default for the quote age); answers
  // {error} for a value that is not a number above zero.
  function riskPayload() {
    const risk = {};
    for (const [id, key, label, empty] of RISK_FIELDS) {
      const text = $(id).value.trim();
      const n = Number(text);
      if (text === '') risk[key] = null;
      else if (Number.isFinite(n) && n > 0) risk[key] = n;
      else return { error: label + ' must be a number above zero (empty = ' + empty + ')' };
    }
    return { risk };
  }

  function dialogPayload() {
    const clientText = $('cfg-client-id').value.trim();
    const clientId = clientText === '' ? null : parseInt(clientText, 10);
    const config = {
      broker_type: $('cfg-broker').value,
      base_url: $('cfg-url').value.trim(),
      username: $('cfg-user').value.trim(),
      password: $('cfg-pass').value,
      gateway_address: $('cfg-gateway').value.trim(),
      client_id: Number.isNaN(clientId) ? null : clientId,
      account_id: $('cfg-account').value.trim(),
      allow_live: $('cfg-allow-live').checked,
    };
    if (state.riskKnown) {
      const r = riskPayload();
      if (r.error) return r;
      config.risk = r.risk;
    }
    if (state.notifyKnown) {
      config.notifications = {};
      for (const [id, key] of NOTIFY_FIELDS) config.notifications[key] = $(id).checked;
    }
    return { config };
  }

  function dialogFailed(text) {
    setStatus(text);
    $('cfg-status').textContent = text; // the toolbar is behind the overlay
  }

  async function onDialogSubmit(ev) {
    ev.preventDefault();
    const payload = dialogPayload();
    if (payload.error) return dialogFailed('Save failed: ' + payload.error);
    try {
      await invoke('save_config', { config: payload.config });
      setStatus('Config saved');
      closeDialog();
    } catch (e) {
      dialogFailed('Save failed: ' + errText(e));
    }
  }

  // ===========================================================================
  // Themes
  // ===========================================================================

  function applyTheme(name) {
    const root = document.documentElement;
    if (!name || name === 'default') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', name);
    const i = THEMES.findIndex((t) => t.name === name);
    state.themeIndex = i >= 0 ? i : 0;
  }

  // Until the trader picks a theme, the default one follows the desktop's light
  // or dark preference.
  function applyScheme() {
    const root = document.documentElement;
    if (state.desktopLight && !state.themePicked) root.setAttribute('data-scheme', 'light');
    else root.removeAttribute('data-scheme');
  }

  const MONO_FONTS = "'JetBrains Mono', 'DejaVu Sans Mono', 'Liberation Mono', 'Noto Sans Mono', monospace";

  function applyDesktop(d) {
    const root = document.documentElement;
    const ui = fontFamily(d.ui_font);
    const mono = fontFamily(d.mono_font);
    if (ui) root.style.setProperty('--font-ui', ui + ', sans-serif');
    if (mono) root.style.setProperty('--font-mono', mono + ', ' + MONO_FONTS);
    state.desktopLight = d.prefers_dark === false;
    applyScheme();
  }

  async function loadDesktop() {
    try {
      const d = await invoke('get_desktop');
      if (d && typeof d === 'object') applyDesktop(d);
    } catch (e) {
      console.error('[page] get_desktop failed:', e);
    }
  }

  function cycleTheme() {
    const theme = THEMES[(state.themeIndex + 1) % THEMES.length];
    state.themePicked = true;
    applyScheme();
    applyTheme(theme.name);
    invoke('save_theme', { theme: theme.name }).catch((e) => console.error('[page] save_theme failed:', e));
    setOrderStatus('Theme: ' + theme.label);
  }

  // ===========================================================================
  // Split between the tables
  // ===========================================================================

  function setupResize() {
    const handle = $('resize-handle');
    const top = $('positions-section');
    const bottom = $('orders-section');
    let drag = null;
    handle.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      const total = $('main-area').clientHeight - handle.offsetHeight;
      if (total <= 0) return;
      drag = { y: ev.clientY, total, share: top.offsetHeight / total };
      handle.classList.add('dragging');
      document.body.classList.add('resizing');
    });
    document.addEventListener('mousemove', (ev) => {
      if (!drag) return;
      let share = drag.share + (ev.clientY - drag.y) / drag.total;
      share = Math.min(1 - MIN_SHARE, Math.max(MIN_SHARE, share));
      top.style.flex = share + ' 1 0';
      bottom.style.flex = (1 - share) + ' 1 0';
    });
    document.addEventListener('mouseup', () => {
      if (!drag) return;
      drag = null;
      handle.classList.remove('dragging');
      document.body.classList.remove('resizing');
    });
  }

  // ===========================================================================
  // Start-up
  // ===========================================================================

  function wire() {
    $('connect-btn').addEventListener('click', () => (state.connected ? doDisconnect() : doConnect()));
    $('connect-cancel').addEventListener('click', cancelConnect);
    $('account-select').addEventListener('change', onAccountChange);
    $('ob-symbol').addEventListener('input', onSymbolInput);
    $('ob-symbol').addEventListener('keydown', onSymbolKeydown);
    $('ob-buy').addEventListener('click', () => setSide('BUY'));
    $('ob-sell').addEventListener('click', () => setSide('SELL'));
    $('ob-type').addEventListener('change', onTypeChange);
    $('ob-send').addEventListener('click', onSend);
    $('flatten-all').addEventListener('click', onFlattenClick);
    $('broker-notice-close').addEventListener('click', dismissBrokerNotices);
    $('locate-toggle').addEventListener('click', () => setPaneOpen(!state.paneOpen, true));
    $('level2-toggle').addEventListener('click', () => setMarketPane('level2', !paneOpen('level2')));
    $('level2-close').addEventListener('click', () => setMarketPane('level2', false));
    $('l2-book').addEventListener('click', onBookClick);
    $('tape-toggle').addEventListener('click', () => setMarketPane('tape', !paneOpen('tape')));
    $('tape-close').addEventListener('click', () => setMarketPane('tape', false));
    $('tape-threshold').addEventListener('change', onThresholdChange);
    $('tape-threshold').addEventListener('keydown', (ev) => {
      // Enter settles the number and hands the keys back to the hotkeys.
      if (ev.key === 'Enter') ev.target.blur();
    });
    $('locate-close').addEventListener('click', () => setPaneOpen(false, false));
    $('locate-form').addEventListener('submit', onLocateSubmit);
    $('lq-accept').addEventListener('click', () => answerLocate('accept_short_locate', 'lq-accept', 'Accepted ', 'Accept error: '));
    $('lq-decline').addEventListener('click', () => answerLocate('decline_short_locate', 'lq-decline', 'Declined ', 'Decline error: '));
    $('cfg-broker').addEventListener('change', showBrokerGroup);
    $('cfg-pass-toggle').addEventListener('click', () => {
      const pass = $('cfg-pass');
      pass.type = pass.type === 'password' ? 'text' : 'password';
      $('cfg-pass-toggle').classList.toggle('showing', pass.type === 'text');
    });
    $('cfg-cancel').addEventListener('click', closeDialog);
    $('config-form').addEventListener('submit', onDialogSubmit);
    document.addEventListener('keydown', onKeydown);
    setInterval(checkQuoteAge, QUOTE_AGE_CHECK_MS);
    setupResize();
    for (const name of Object.keys(PANES)) setupPaneResize(name);
    onTypeChange();

    listen('connection-status', onConnectionStatus);
    listen('state-update', onStateUpdate);
    listen('state-delta', onStateDelta);
    listen('short-locate-update', onLocateUpdate);
    listen('short-locate-destinations', setDestinations);
    listen('hotkeys-updated', () => {
      loadHotkeys();
      loadRisk();
    });
    listen('order-rejected', onOrderRejected);
    listen('order-fate', onOrderFate);
    listen('order-notice', onOrderNotice);
    listen('broker-notice', onBrokerNotice);
    listen('journal-status', onJournalStatus);
    listen('connect-progress', onConnectProgress);
  }

  async function start() {
    invoke('get_version').then(
      (v) => { $('version-badge').textContent = 'v' + v; },
      (e) => console.error('[page] get_version failed:', e),
    );
    await Promise.all([loadHotkeys(), loadRisk()]);
    try {
      const cfg = await invoke('get_config');
      if (cfg) {
        if (cfg.broker_type) setBrokerType(cfg.broker_type);
        if (cfg.theme) {
          state.themePicked = true;
          applyTheme(cfg.theme);
        }
      }
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
    await Promise.all([loadLayout(), loadDesktop()]);
    showSplash();
    try {
      const r = await invoke('get_state');
      if (r && r.connected && r.state) {
        setSession('up');
        setStatus(currentBrokerLabel());
        // Whatever the feed delivered meanwhile is at least as new.
        if (state.lastSeq === null) applySnapshot(r.state);
      }
    } catch (e) {
      console.error('[page] get_state failed:', e);
    }
  }

  window.quillonPage = {
    fmt, fmtQty, fmtTime, brokerLabel, normaliseKey, passivePrice, stopTrigger, buyingPowerFill,
    sortOrdersNewestFirst, fifoPnl, unrealisedPnl, fontFamily, destinationLabel, secondsLeft, countdownClass,
    accountDescription, flushFrame, orderPriceText, orderQtyText,
  };

  wire();
  start();
})();
