// What the order status line says of an order: the words of an order, the
// fates the shell reports, and which refusals read as given. Pure.
import { errText, fmtPrice, fmtShares, numberOrNull } from './format.js';

// The shell's own verdicts on an order read as sentences of their own and are
// shown as given; anything else is an error and gets the caller's prefix.
const VERDICTS = [
  /^Blocked:/, /^Rejected:/, /^Order status unknown/, /^Invalid/, /^A [A-Z_ ]+ order needs/,
  /^Nothing left to close/, /^Order already in flight/, /^Switching account/, /^Order not sent:/,
  /^Cancel not sent:/, /^Close refused/, /^Reverse refused/,
];

export function orderErrorText(e, prefix) {
  const text = errText(e);
  return VERDICTS.some((re) => re.test(text)) ? text : prefix + text;
}

// What the order status line says of an order. The words follow what the shell
// told of it: "working" once the broker took it, "Bought"/"Sold"/"Closed" only
// on a fill reported by its "order-fate", never on a command's answer.

const SIZE_EPSILON = 1e-9;

export const SIDE_WORDS = {
  BUY: { verb: 'Buy', done: 'Bought', doing: 'buying' },
  SELL: { verb: 'Sell', done: 'Sold', doing: 'selling' },
};

const KIND_WORDS = { STOP: ' stop', STOP_LIMIT: ' stop limit', TRAIL: ' trailing stop', TRAIL_LIMIT: ' trailing stop limit' };

// How far a trailing stop trails: " (trail 0.50)", " (trail 1.5%)".
function trailWords(o) {
  const amount = numberOrNull(o.trailAmount);
  const percent = numberOrNull(o.trailPercent);
  if (amount !== null) return ' (trail ' + fmtPrice(amount) + ')';
  return percent !== null ? ' (trail ' + percent + '%)' : '';
}

// What an order asks for: "Buy 100 AAPL @ 187.20", "Sell stop 100 AAPL @ 185.00",
// "Buy stop limit 100 AAPL @ 187.20 (stop 187.00)", "Buy 100 AAPL" (market),
// "Sell trailing stop 100 AAPL (trail 0.50)".
export function orderWords(o) {
  const side = SIDE_WORDS[o.side] ? o.side : 'BUY';
  const kind = KIND_WORDS[o.orderType] || '';
  const price = numberOrNull(o.price);
  const stop = numberOrNull(o.stopPrice);
  let at = '';
  if (o.orderType === 'LIMIT' && price !== null) at = ' @ ' + fmtPrice(price);
  else if (o.orderType === 'STOP' && stop !== null) at = ' @ ' + fmtPrice(stop);
  else if (o.orderType === 'STOP_LIMIT' && price !== null) {
    at = ' @ ' + fmtPrice(price) + (stop !== null ? ' (stop ' + fmtPrice(stop) + ')' : '');
  }
  return SIDE_WORDS[side].verb + kind + ' ' + fmtShares(o.quantity) + ' ' + o.symbol + at + trailWords(o);
}

// What a bracket adds to an order's words: ", stop-loss 9.75, take-profit 10.50".
export function bracketWords(stopLoss, takeProfit) {
  const stop = numberOrNull(stopLoss);
  const target = numberOrNull(takeProfit);
  return (stop !== null ? ', stop-loss ' + fmtPrice(stop) : '') + (target !== null ? ', take-profit ' + fmtPrice(target) : '');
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
export function readFate(f, asked) {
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
export function placedFateText(asked, f) {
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
export function closeFateText(asked, f) {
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
