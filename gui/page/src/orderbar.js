// The order bar: symbol lookup, side, type, prices, and SEND.
import { invoke } from './bridge.js';
import { $, numberField, obSymbol, setOrderStatus, show } from './dom.js';
import { bracketWords, orderWords } from './fates.js';
import { fmtBookPrice, isMissing, numberOrNull, usable } from './format.js';
import { SWITCHING_TEXT, orderActionsOff, quoteFor, state } from './model.js';
import { sendModifyFromBar } from './modify.js';
import { extraArgs, showTypeFields } from './orderfields.js';
import { setBookSymbol } from './panes.js';
import { syncQuotes } from './subscriptions.js';
import { addLeg, applyOrderLock, beginAction, runOrder } from './trading.js';
import { setBorrow, showQuote } from './views/quote.js';

const LOOKUP_DELAY_MS = 350;

export function setSide(side) {
  state.side = side;
  $('ob-buy').classList.toggle('active', side === 'BUY');
  $('ob-sell').classList.toggle('active', side === 'SELL');
}

// Which prices an order type takes.
const LIMIT_TYPES = ['LIMIT', 'STOP_LIMIT'];

const STOP_TYPES = ['STOP', 'STOP_LIMIT'];

export function onTypeChange() {
  const type = $('ob-type').value;
  $('ob-price').disabled = !LIMIT_TYPES.includes(type);
  show($('ob-stop-field'), STOP_TYPES.includes(type));
  showTypeFields(type);
}

async function lookupSymbol(query) {
  const seq = ++state.lookupSeq;
  let info;
  try {
    info = await invoke('search_symbol', { query });
  } catch {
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

export function onSymbolInput() {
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

// The symbol field's text looked up at once: its name, quote and book follow.
export function lookupNow() {
  clearTimeout(state.lookupTimer);
  state.lookupTimer = null;
  const query = $('ob-symbol').value.trim();
  if (query !== '') lookupSymbol(query);
}

export function onSymbolKeydown(ev) {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  lookupNow();
}

// The price the entry is expected at, for checking its exits' sides: its limit,
// its trigger, or for a market order what the quote would take (null: unknown).
function expectedEntry(orderType, side, price, stopPrice) {
  if (orderType === 'LIMIT') return price;
  if (orderType === 'STOP') return stopPrice;
  const q = quoteFor(obSymbol());
  const own = q ? (side === 'BUY' ? q.ask : q.bid) : null;
  return usable(own) ? numberOrNull(own) : null;
}

// The order the fields describe: {asked, args} or {error}.
function readOrder() {
  const symbol = obSymbol();
  const orderType = $('ob-type').value;
  const quantity = numberField('ob-qty');
  const price = LIMIT_TYPES.includes(orderType) ? numberField('ob-price') : null;
  const stopPrice = STOP_TYPES.includes(orderType) ? numberField('ob-stop') : null;
  if (!symbol) return { error: 'Enter symbol' };
  if (state.session !== 'up') return { error: 'Not connected' };
  if (quantity === null || !(quantity > 0)) return { error: 'Enter quantity' };
  if (LIMIT_TYPES.includes(orderType) && (price === null || !(price > 0))) return { error: 'Enter price' };
  if (STOP_TYPES.includes(orderType) && (stopPrice === null || !(stopPrice > 0))) return { error: 'Enter stop price' };
  const extra = extraArgs(orderType, state.side, expectedEntry(orderType, state.side, price, stopPrice));
  if (extra.error) return extra;
  const asked = { symbol, side: state.side, orderType, quantity, price, stopPrice, ...extra.args };
  const args = { symbol, side: state.side, orderType, quantity, price, tif: $('ob-tif').value, ...extra.args };
  if (STOP_TYPES.includes(orderType)) args.stopPrice = stopPrice;
  return { asked, args };
}

// Send: a new order, or in modify mode the change of the loaded one. `origin`:
// what sent it, for its order-record ("button" for a click, "Enter" from a
// field). One Send at a time: Enter in a field cannot go around the button
// disabled while the last one is unanswered.
export async function onSend(origin) {
  const pressedAt = Date.now();
  if (state.sendInFlight) return setOrderStatus('Send already in flight: wait for its answer');
  if (state.modifying) return sendModifyFromBar(origin, pressedAt);
  const order = readOrder();
  if (order.error) return setOrderStatus(order.error);
  if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
  setOrderStatus('Sending...');
  state.sendInFlight = true;
  applyOrderLock();
  const { asked, args } = order;
  const action = beginAction();
  args.ticket = addLeg(action, { kind: 'order', ...asked });
  args.origin = origin;
  args.pressedAt = pressedAt;
  const words = orderWords(asked) + ' working' + bracketWords(args.stopLoss, args.takeProfit);
  await runOrder(action, 'place_order', args, () => words, 'Error: ');
  state.sendInFlight = false;
  applyOrderLock();
}

// Enter in one of the order bar's number fields sends, so an order is typed
// and sent without leaving the keys; a held Enter sends once.
export function onFieldKeydown(ev) {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  if (!ev.repeat) onSend('Enter');
}

// Keys b and s: pre-fill the price that would take the other side.
export function autoFillPrice(side) {
  const q = quoteFor(obSymbol());
  if (!obSymbol() || !q) return;
  const own = side === 'BUY' ? q.ask : q.bid;
  const v = isMissing(own) ? q.last : own;
  if (!isMissing(v)) $('ob-price').value = Number(v).toFixed(2);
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

// A Shift-click sets the stop-loss instead: the stop a risk key sizes by and a
// Send attaches.
function stopFromBook(price) {
  const symbol = obSymbol();
  if (symbol !== state.bookSymbol) {
    return setOrderStatus('Stop not taken: the book shows ' + state.bookSymbol + ', the order bar ' + (symbol || 'no symbol'));
  }
  if ($('ob-sl').disabled) return setOrderStatus('Stop not taken: the order bar is changing an order');
  $('ob-sl').value = fmtBookPrice(price);
  setOrderStatus('Stop-loss ' + fmtBookPrice(price));
}

export function onBookClick(ev) {
  const row = ev.target.closest('.l2-rows > div');
  if (!row || typeof row.price !== 'number') return;
  if (ev.shiftKey) stopFromBook(row.price);
  else priceFromBook(row.price);
}
