// Order actions and what the status line says of them.
//
// Each press or click that sends orders is one action; every order it sends
// carries a fresh ticket. The status line follows the latest action only: its
// command's answer ("... working"), then the "order-fate" and "order-notice"
// events of its tickets. An event can overtake the command's answer, and the
// answer then never overwrites what the event said. A refusal of an older
// action is still shown: nothing went out, and the trader must know.
import { invoke } from './bridge.js';
import { $, numberField, setOrderStatus } from './dom.js';
import { SIDE_WORDS, closeFateText, orderErrorText, orderWords, placedFateText, readFate } from './fates.js';
import { FLATTEN_ARM_MS, disarmFlatten, flattenArm, flattenUsable, renderFlattenButton } from './flatten.js';
import { buyingPowerFill, errText, fmtPrice, fmtShares, isMissing, member, numberOrNull, passivePrice, quoteAgeMs, staleQuoteText, stopTrigger } from './format.js';
import { SWITCHING_TEXT, noteOn, orderActionsOff, quoteFor, quotesNotLive, state } from './model.js';
import { currentBuyingPower } from './views/metrics.js';
import { orderRows } from './views/orders.js';
import { positionRows } from './views/positions.js';

const CLOSE_BUTTON_OFFSET = 0.05;

// The Close button: a passive limit off a fresh quote, at market without one.
export function closeFromRow(symbol) {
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

// Every button that sends or cancels orders follows the switch.
export function applyOrderLock() {
  const off = orderActionsOff();
  $('ob-send').disabled = off || state.sendInFlight;
  for (const tr of positionRows.values()) tr.closeButton.disabled = off;
  for (const tr of orderRows.values()) tr.cancelButton.disabled = off;
  renderFlattenButton();
}

export function onFlattenClick() {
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

const UNKNOWN_OUTCOME = /^Order status unknown/;

export function beginAction() {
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
export function addLeg(action, leg) {
  const ticket = ++state.nextTicket;
  action.legs.set(ticket, { rank: 0, ...leg });
  return ticket;
}

export function endActions() {
  state.action = null;
}

// Sends one command of `action`. On success the status line says
// `success(answer)` unless news of the action came first or a newer action took
// the line.
export async function runOrder(action, command, args, success, errorPrefix) {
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

export function onOrderFate(f) {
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

export function onOrderNotice(n) {
  if (!n || typeof n !== 'object' || typeof n.text !== 'string') return;
  if (legOf(n.ticket)) setOrderStatus(n.text);
}

// An order the broker refused. Its row shows the reason; when it is the order
// sent last, the status line says so in place of what the command answered.
export function onOrderRejected(r) {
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
export function reverseFromHotkey(binding, symbol) {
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
export async function runFlatten(symbol) {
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
export async function withBinding(binding, send) {
  const key = binding.key;
  if (state.bindingsInFlight.has(key)) return setOrderStatus('Order already in flight for ' + key);
  state.bindingsInFlight.add(key);
  try {
    await send();
  } finally {
    state.bindingsInFlight.delete(key);
  }
}

// The quote a hotkey may price from: one the shell changed within the trader's
// quote age. Answers {quote} or {error}.
export function freshQuote(symbol) {
  const quote = quoteFor(symbol);
  if (!quote) return { error: noteOn('quote', symbol) || 'No price data' };
  const down = quotesNotLive();
  if (down !== null) return { error: 'Quote for ' + symbol + ' is stale (' + down + ')' };
  const age = quoteAgeMs(quote, Date.now());
  if (age === null || age > state.maxQuoteAgeSecs * 1000) return { error: staleQuoteText(symbol, age) };
  return { quote };
}

// `order`: the side and type the hotkey's action sends, and when its key was
// pressed.
export async function placeFromHotkey(binding, symbol, offset, order) {
  const { side, orderType, pressedAt } = order;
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
  const args = { symbol, side, orderType, quantity: qty, price: asked.price, tif: 'DAY', binding: binding.key, ticket,
    origin: binding.key, pressedAt };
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
export function closeFromHotkey(symbol, half, offset) {
  let price = null;
  if (quoteFor(symbol)) {
    const fresh = freshQuote(symbol);
    if (fresh.error) return setOrderStatus(fresh.error);
    price = passivePrice(fresh.quote, closingSide(symbol) || 'BUY', offset);
  }
  const progress = (half ? 'Closing half ' : 'Closing ') + symbol + (price !== null ? ' @ ' + fmtPrice(price) : '') + '...';
  return closeSymbol(symbol, half ? 0.5 : 1.0, price, progress, 'Error: ');
}

export function fillFromBuyingPower(symbol, fraction) {
  const r = buyingPowerFill(currentBuyingPower(), quoteFor(symbol), fraction);
  if (r.error) return setOrderStatus(r.error);
  $('ob-qty').value = String(r.qty);
  setOrderStatus(Math.round(fraction * 100) + '% BP = ' + r.qty + ' shares @ $' + r.price.toFixed(2));
}
