// Working orders from the keyboard: Up and Down select a working order in the
// orders table, + and - move its price by one price step, Delete cancels it,
// and Enter loads it into the order bar to be changed there.
import { invoke } from './bridge.js';
import { $, setOrderStatus } from './dom.js';
import { fmtPrice, fmtShares, member, numberOrNull } from './format.js';
import { invalidate } from './frame.js';
import { selectedWorking, state, workingOrder } from './model.js';
import { movablePrice, orderLabel, renderModifyMode, sendCancel, sendModify } from './modify.js';
import { lookupNow, onTypeChange, setSide } from './orderbar.js';

const NO_SELECTION = 'Select a working order first (\u2191/\u2193)';

// The price step, read at start and after every saved configuration; unreadable,
// the last one read (a cent at first) stays.
export async function loadTrading() {
  try {
    const t = await invoke('get_trading');
    const step = numberOrNull(member(t, 'price_step'));
    if (step !== null && step > 0) state.priceStep = step;
  } catch (e) {
    console.error('[page] get_trading failed:', e);
  }
}

// The chains of the working orders as the table shows them, top first.
function workingChains() {
  const chains = [];
  for (const tr of $('orders-body').rows) {
    if (tr.orderKey && workingOrder(tr.orderKey)) chains.push(tr.orderKey);
  }
  return chains;
}

// Up (-1) or Down (+1): the next working order; from none, the first (Down) or
// the last (Up).
export function selectOrder(step) {
  const chains = workingChains();
  if (chains.length === 0) {
    state.selectedOrder = null;
    invalidate('orders');
    return setOrderStatus('No working orders');
  }
  const at = chains.indexOf(state.selectedOrder);
  let next;
  if (at < 0) next = step > 0 ? 0 : chains.length - 1;
  else next = Math.min(chains.length - 1, Math.max(0, at + step));
  state.selectedOrder = chains[next];
  invalidate('orders');
  const row = [...$('orders-body').rows].find((tr) => tr.orderKey === state.selectedOrder);
  if (row) row.scrollIntoView({ block: 'nearest' });
}

function selected() {
  const o = workingOrder(selectedWorking());
  if (!o) setOrderStatus(NO_SELECTION);
  return o;
}

// + (1) or - (-1): the selected order's limit (else its trigger) one step on.
export function nudgeSelected(direction, origin, pressedAt) {
  const o = selected();
  if (!o) return;
  const at = movablePrice(o);
  if (at === null) return setOrderStatus('Order ' + orderLabel(o) + ' has no price to move');
  const price = Number((at.price + direction * state.priceStep).toFixed(8));
  if (!(price > 0)) return setOrderStatus('Price ' + fmtPrice(price) + ' is not above zero');
  return sendModify(o, { [at.field]: price }, origin, pressedAt);
}

export function cancelSelected() {
  const o = selected();
  if (o) sendCancel(o);
}

// Enter: the order's size and prices into the order bar, whose Send then
// changes it rather than placing a new one.
export function loadSelected() {
  const o = selected();
  if (!o) return;
  const text = (v) => (numberOrNull(v) === null ? '' : String(numberOrNull(v)));
  if ($('ob-symbol').value.trim().toUpperCase() !== (o.instrument || '')) {
    $('ob-symbol').value = o.instrument || '';
    lookupNow();
  }
  setSide(o.side === 'SELL' ? 'SELL' : 'BUY');
  const type = $('ob-type');
  type.value = o.type;
  if (type.value !== o.type) type.value = 'LIMIT';
  onTypeChange();
  $('ob-qty').value = fmtShares(Math.abs(numberOrNull(o.quantity) ?? 0));
  $('ob-price').value = text(o.limitPrice);
  $('ob-stop').value = text(o.stopPrice);
  state.modifying = { chain: String(o.orderChainId), orderType: type.value, label: orderLabel(o) };
  renderModifyMode();
  const first = ['ob-price', 'ob-stop', 'ob-qty'].map($).find((el) => !el.disabled && el.offsetParent !== null);
  if (first) {
    first.focus();
    first.select();
  }
  setOrderStatus('Modify ' + o.instrument + ' ' + orderLabel(o) + ': change size or price, then Send (Esc leaves)');
}
