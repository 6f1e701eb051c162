// The orders list as the page reads it: keys, cell texts, order, and the
// profit of closing fills. Pure.
import { fmt, fmtQty, isFinalStatus, isMissing, numberOrNull } from './format.js';

export function orderKey(o) {
  if (!o) return null;
  if (!isMissing(o.orderChainId) && o.orderChainId !== '') return String(o.orderChainId);
  if (!isMissing(o.orderId) && o.orderId !== '') return String(o.orderId);
  return null;
}

// The Limit cell: the limit price, and the trigger of a stop order as "STP 101.50"
// (after the limit of a stop-limit order: "101.00 STP 101.50").
export function orderPriceText(o) {
  const stop = numberOrNull(o.stopPrice);
  if (stop === null) return fmt(o.limitPrice);
  const trigger = 'STP ' + fmt(stop);
  return numberOrNull(o.limitPrice) === null ? trigger : fmt(o.limitPrice) + ' ' + trigger;
}

// The Qty cell: the order's size; when only part of it filled, "filled/size", so a
// partly filled order that was then cancelled shows what it did fill.
export function orderQtyText(o) {
  const qty = isMissing(o.quantity) ? 0 : Math.abs(Number(o.quantity));
  const filled = numberOrNull(o.filledQuantity);
  if (filled !== null && Math.abs(filled) > 0 && Math.abs(filled) < qty) return fmtQty(Math.abs(filled)) + '/' + fmtQty(qty);
  return fmtQty(qty);
}

export function orderTime(o) {
  return o.transactionTime || o.issueTime || '';
}

// Locale collation, as String.prototype.localeCompare without arguments does,
// made once instead of per comparison.
const collator = new Intl.Collator();

// Newest first by time text. `orders` comes in the order first seen; broker times
// have whole seconds, so equal times put the one seen later first, and the reversed
// list (what the FIFO walk uses) follows the order the fills happened in.
export function sortOrdersNewestFirst(orders) {
  return orders
    .map((o, i) => [o, i])
    .sort((a, b) => collator.compare(orderTime(b[0]), orderTime(a[0])) || b[1] - a[1])
    .map(([o]) => o);
}

// FIFO realised profit of closing orders, matched against the opening fills
// of the same symbol. `orders` must be oldest first. Answers a Map from order
// key to profit; closing orders with nothing to match get no entry.
export function fifoPnl(orders) {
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
