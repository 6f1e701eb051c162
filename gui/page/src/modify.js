// Changing and cancelling working orders: the commands the orders table's keys
// and the order bar's modify mode send. One modify per order is in flight at a
// time: a second before the first is answered is refused, not queued, since on
// DXtrade the answer comes only once the replacement is sent, and a queued
// price would go to an order that may no longer be the working one.
import { $, numberField, setOrderStatus, setText, show } from './dom.js';
import { fmtPrice, fmtShares, isMissing, numberOrNull } from './format.js';
import { invalidate } from './frame.js';
import { SWITCHING_TEXT, orderActionsOff, state, workingOrder } from './model.js';
import { applyOrderLock, beginAction, runOrder } from './trading.js';

// How the page names an order to the trader: "#" and the broker's order id,
// else its chain.
export function orderLabel(o) {
  return '#' + (!isMissing(o.orderId) && o.orderId !== '' ? o.orderId : o.orderChainId);
}

// The price a + or - moves: the limit, else the trigger. {field, price} or null.
export function movablePrice(o) {
  const limit = numberOrNull(o.limitPrice);
  if (limit !== null) return { field: 'price', price: limit };
  const stop = numberOrNull(o.stopPrice);
  return stop !== null ? { field: 'stopPrice', price: stop } : null;
}

// What a change reads as: "limit 402.51", "stop 9.80", "qty 20".
function changeWords(change) {
  const parts = [];
  if ('quantity' in change) parts.push('qty ' + fmtShares(change.quantity));
  if ('price' in change) parts.push('limit ' + fmtPrice(change.price));
  if ('stopPrice' in change) parts.push('stop ' + fmtPrice(change.stopPrice));
  return parts.join(', ');
}

// Sends one modify_order. The answer means the broker was sent the change, not
// that it took it: the row tells the rest. Answers whether it was sent.
export async function sendModify(o, change, origin, pressedAt) {
  if (orderActionsOff()) {
    setOrderStatus(SWITCHING_TEXT);
    return false;
  }
  const chain = String(o.orderChainId);
  const label = o.instrument + ' ' + orderLabel(o);
  if (state.modifiesInFlight.has(chain)) {
    setOrderStatus('Modify of ' + label + ' already in flight: wait for its answer');
    return false;
  }
  state.modifiesInFlight.add(chain);
  invalidate('orders');
  const words = changeWords(change);
  setOrderStatus('Modifying ' + label + ' (' + words + ')...');
  const action = beginAction();
  try {
    return await runOrder(action, 'modify_order', { orderChainId: chain, ...change, origin, pressedAt },
      (answer) => {
        followReplacement(chain, answer);
        return 'Modify of ' + label + ' sent (' + words + ')';
      }, 'Modify error: ');
  } finally {
    state.modifiesInFlight.delete(chain);
    invalidate('orders');
  }
}

// A change answered with the order that replaced the selected one: the selection
// follows it.
function followReplacement(chain, answer) {
  const m = /replaced by order (\d+)/.exec(String(answer));
  if (m && state.selectedOrder === chain) state.selectionMovesTo = m[1];
}

export async function sendCancel(o) {
  if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
  const label = o.instrument + ' ' + orderLabel(o);
  setOrderStatus('Cancelling ' + label + '...');
  const action = beginAction();
  await runOrder(action, 'cancel_order', { orderChainId: String(o.orderChainId) },
    () => 'Cancel of ' + label + ' sent', 'Cancel error: ');
}

// The order bar in modify mode: Send reads "Modify #id", and what cannot change
// (symbol, side, type, time in force) is locked.
export function renderModifyMode() {
  const m = state.modifying;
  setText($('ob-send'), m ? 'Modify ' + m.label : 'SEND');
  $('order-bar').classList.toggle('modifying', m !== null);
  show($('ob-modify-cancel'), m !== null);
  for (const id of ['ob-symbol', 'ob-buy', 'ob-sell', 'ob-type', 'ob-tif', 'ob-sl', 'ob-tp']) $(id).disabled = m !== null;
}

export function leaveModify() {
  if (state.modifying === null) return;
  state.modifying = null;
  renderModifyMode();
}

// Send in modify mode: the order's new size and prices, as the fields hold them.
export async function sendModifyFromBar(origin, pressedAt) {
  const m = state.modifying;
  const o = workingOrder(m.chain);
  if (!o) {
    leaveModify();
    return setOrderStatus('Order ' + m.label + ' is no longer working');
  }
  const change = {};
  const quantity = numberField('ob-qty');
  if (quantity === null || !(quantity > 0)) return setOrderStatus('Enter quantity');
  change.quantity = quantity;
  if (['LIMIT', 'STOP_LIMIT'].includes(m.orderType)) {
    const price = numberField('ob-price');
    if (price === null || !(price > 0)) return setOrderStatus('Enter price');
    change.price = price;
  }
  if (['STOP', 'STOP_LIMIT'].includes(m.orderType)) {
    const stop = numberField('ob-stop');
    if (stop === null || !(stop > 0)) return setOrderStatus('Enter stop price');
    change.stopPrice = stop;
  }
  state.sendInFlight = true;
  applyOrderLock();
  const sent = await sendModify(o, change, origin, pressedAt);
  state.sendInFlight = false;
  applyOrderLock();
  if (sent && state.modifying === m) leaveModify();
}
