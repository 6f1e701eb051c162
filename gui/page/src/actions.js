// The page's keys: one table of the application's own keys and one of the
// actions a configured hotkey can name. The key handler runs them and the help
// overlay lists them from the same rows, so adding a key is adding a row.
import { invoke } from './bridge.js';
import { doConnect, doDisconnect, doRefresh } from './connection.js';
import { toggleDialog } from './dialog.js';
import { $, isTextEntry, obSymbol, setOrderStatus } from './dom.js';
import { disarmQuit, quitArm, requestQuit } from './exits.js';
import { disarmFlatten, flattenArm } from './flatten.js';
import { isMissing, member, normaliseKey, numberOrNull } from './format.js';
import { invalidate } from './frame.js';
import { setPaneOpen } from './locator.js';
import { SWITCHING_TEXT, orderActionsOff, paneOpen, state } from './model.js';
import { leaveModify } from './modify.js';
import { autoFillPrice, setSide } from './orderbar.js';
import { setMarketPane } from './panes.js';
import { SPLASH_GRACE_MS, hideSplash, showSplash } from './splash.js';
import { cycleTheme } from './theme.js';
import { placeRiskFromHotkey } from './riskkeys.js';
import { closeFromHotkey, fillFromBuyingPower, placeFromHotkey, reverseFromHotkey, runFlatten, withBinding } from './trading.js';
import { cancelSelected, loadSelected, nudgeSelected, selectOrder } from './workingkeys.js';

// Keys b and s: the side, the price that would take the other side, and the
// symbol field to type in.
function takeSide(side) {
  setSide(side);
  autoFillPrice(side);
  $('ob-symbol').focus();
}

function toggleMarketPane(name) {
  setMarketPane(name, !paneOpen(name));
}

// Escape steps back from whatever waits on the trader: an armed flatten or
// quit, the order bar's modify mode; else it opens or closes the dialog.
function escape() {
  if (flattenArm.armed) return disarmFlatten();
  if (quitArm.armed) return disarmQuit();
  if (state.modifying && !state.dialogOpen) return leaveModify();
  return toggleDialog();
}

// The application's own keys, in the order the help overlay lists them. `key`:
// the key value the browser reports; `shown`: how the overlay writes it, when
// not as `key`; `when`: 'connected' or 'disconnected' for a key that acts only
// then, 'orders' for one that acts on the orders table's selection;
// `anywhere`: the key acts in a text field and in the dialog too.
// `run(pressedAt)`: pressedAt is when the page took the press (epoch ms).
const APP_ACTIONS = [
  { key: 'Escape', shown: 'Esc', label: 'Config', anywhere: true, run: escape },
  { key: 'c', label: 'Connect', when: 'disconnected', run: () => doConnect() },
  { key: 'd', label: 'Disconnect', when: 'connected', run: () => doDisconnect() },
  { key: 'b', label: 'Buy mode', when: 'connected', run: () => takeSide('BUY') },
  { key: 's', label: 'Sell mode', when: 'connected', run: () => takeSide('SELL') },
  { key: 'l', label: 'Locate pane', when: 'connected', run: () => setPaneOpen(!state.paneOpen, true) },
  { key: 'm', label: 'Level 2', when: 'connected', run: () => toggleMarketPane('level2') },
  { key: 'p', label: 'Time & sales', when: 'connected', run: () => toggleMarketPane('tape') },
  { key: 'r', label: 'Refresh', when: 'connected', run: () => doRefresh() },
  { key: 't', label: 'Cycle theme', run: () => cycleTheme() },
  { key: 'ArrowUp', shown: '\u2191 / \u2193', label: 'Select working order', when: 'orders', run: () => selectOrder(-1) },
  { key: 'ArrowDown', label: 'Select working order', when: 'orders', listed: false, run: () => selectOrder(1) },
  { key: '+', shown: '+ / -', label: 'Move its price a step', when: 'orders', run: (at) => nudgeSelected(1, '+', at) },
  { key: '-', label: 'Move its price a step', when: 'orders', listed: false, run: (at) => nudgeSelected(-1, '-', at) },
  { key: 'Delete', shown: 'Del', label: 'Cancel it', when: 'orders', run: () => cancelSelected() },
  { key: 'Enter', label: 'Modify it in the order bar', when: 'orders', run: () => loadSelected() },
  { key: '?', label: 'This screen', run: () => showHelp() },
];

// The orders table's keys act while the focus is on nothing that takes them
// itself: never inside the order bar, never on a button (Enter clicks it), and
// the arrows never on something they scroll (the tape).
function ordersKeysFree(key) {
  const el = document.activeElement;
  if (!el || el === document.body) return true;
  if (el.closest('#order-bar') || el.tagName === 'BUTTON' || el.tagName === 'A') return false;
  return !(key.startsWith('Arrow') && el.scrollHeight > el.clientHeight);
}

function appKeyUsable(a) {
  if (a.when === 'orders') return state.session === 'up' && ordersKeysFree(a.key);
  if (a.when === 'connected') return state.connected;
  if (a.when === 'disconnected') return !state.connected;
  return true;
}

// A hotkey that sends an order of this side and type.
function placing(side, orderType) {
  return (binding, symbol, offset, pressedAt) => withBinding(binding,
    () => placeFromHotkey(binding, symbol, offset, { side, orderType, pressedAt }));
}

function riskPlacing(side) {
  return (binding, symbol, offset, pressedAt) => withBinding(binding,
    () => placeRiskFromHotkey(binding, symbol, offset, { side, pressedAt }));
}

// The actions a configured hotkey can name. `sends`: it sends or cancels orders
// (refused while an account switch runs); `anySymbol`: it needs no symbol in the
// order bar. `run(binding, symbol, offset)`.
const HOTKEY_ACTIONS = new Map([
  ['limit_buy', { label: 'Limit Buy', sends: true, run: placing('BUY', 'LIMIT') }],
  ['limit_sell', { label: 'Limit Sell', sends: true, run: placing('SELL', 'LIMIT') }],
  ['market_buy', { label: 'Market Buy', sends: true, run: placing('BUY', 'MARKET') }],
  ['market_sell', { label: 'Market Sell', sends: true, run: placing('SELL', 'MARKET') }],
  ['close_position', { label: 'Close Position', sends: true,
    run: (b, symbol, offset) => withBinding(b, () => closeFromHotkey(symbol, false, offset)) }],
  ['close_half', { label: 'Close Half', sends: true,
    run: (b, symbol, offset) => withBinding(b, () => closeFromHotkey(symbol, true, offset)) }],
  ['stop_buy', { label: 'Stop Buy', sends: true, run: placing('BUY', 'STOP') }],
  ['stop_sell', { label: 'Stop Sell', sends: true, run: placing('SELL', 'STOP') }],
  ['risk_buy', { label: 'Risk Buy', sends: true, run: riskPlacing('BUY') }],
  ['risk_sell', { label: 'Risk Sell', sends: true, run: riskPlacing('SELL') }],
  ['fill_half_bp', { label: '50% Buying Power', run: (b, symbol) => fillFromBuyingPower(symbol, 0.5) }],
  ['fill_full_bp', { label: '100% Buying Power', run: (b, symbol) => fillFromBuyingPower(symbol, 1.0) }],
  ['reverse', { label: 'Reverse Position', sends: true, run: (b, symbol) => withBinding(b, () => reverseFromHotkey(b, symbol)) }],
  ['flatten_symbol', { label: 'Flatten Symbol', sends: true, run: (b, symbol) => withBinding(b, () => runFlatten(symbol)) }],
  ['flatten_all', { label: 'Flatten All', sends: true, anySymbol: true, run: (b) => withBinding(b, () => runFlatten(null)) }],
]);

function runBinding(binding, pressedAt) {
  const action = HOTKEY_ACTIONS.get(binding.action);
  if (action && action.sends && orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
  if (action && action.anySymbol) {
    if (state.session !== 'up') return setOrderStatus('Not connected');
    return action.run(binding, null, 0);
  }
  const symbol = obSymbol();
  if (!symbol) return setOrderStatus('Enter symbol first');
  if (state.session !== 'up') return setOrderStatus('Not connected');
  if (!action) return setOrderStatus('Unknown action: ' + binding.action);
  const offset = isMissing(binding.price_offset) ? 0 : Number(binding.price_offset);
  return action.run(binding, symbol, offset, pressedAt);
}

// The help overlay, listing both tables.
export function showHelp() {
  const actionLabel = (name) => (HOTKEY_ACTIONS.has(name) ? HOTKEY_ACTIONS.get(name).label : String(name));
  showSplash(APP_ACTIONS.filter((a) => a.listed !== false).map((a) => [a.shown || a.key, a.label]), actionLabel);
}

// A key held down repeats its keydown; only the press itself ever acts (a held
// order key must send one order, not twenty). Repeats in a text field still type.
export function onKeydown(ev) {
  if (state.splashShown) {
    ev.preventDefault();
    if (!ev.repeat && Date.now() - state.splashShownAt >= SPLASH_GRACE_MS) hideSplash();
    return;
  }
  const appKey = APP_ACTIONS.find((a) => a.key === ev.key);
  if (appKey && appKey.anywhere) {
    ev.preventDefault();
    if (!ev.repeat) appKey.run();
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
    if (!ev.repeat) requestQuit();
    return;
  }
  if (state.dialogOpen || isTextEntry(document.activeElement)) return;
  const combo = normaliseKey(ev);
  if (combo !== null && state.hotkeys.has(combo)) {
    ev.preventDefault();
    if (!ev.repeat) runBinding(state.hotkeys.get(combo), Date.now());
    return;
  }
  // Browser shortcuts such as Ctrl+R stay out of the application keys.
  if (ev.ctrlKey || ev.altKey || ev.metaKey || ev.repeat) return;
  if (appKey && appKeyUsable(appKey)) {
    appKey.run(Date.now());
    ev.preventDefault();
  }
}

// The trader's quote age and share limit per order (which caps a risk key's
// size): read at start and after every saved configuration. Unreadable, the
// last ones read (30 s and none at first) stay.
export async function loadRisk() {
  try {
    const risk = await invoke('get_risk');
    const age = numberOrNull(member(risk, 'max_quote_age_secs'));
    if (age !== null && age > 0) state.maxQuoteAgeSecs = age;
    const shares = numberOrNull(member(risk, 'max_order_shares'));
    state.maxOrderShares = shares !== null && shares > 0 ? shares : null;
    invalidate('quote');
  } catch (e) {
    console.error('[page] get_risk failed:', e);
  }
}

export async function loadHotkeys() {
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
