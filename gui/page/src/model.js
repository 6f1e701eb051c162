// The page's state: what the shell's feed told (see store.js) and what the
// trader did here. One object, shared by the modules that act on it; the
// questions below read it and change nothing.
import { isFinalStatus, isMissing } from './format.js';
import { newFeedState } from './store.js';

export const state = {
  ...newFeedState(),
  connected: false,
  brokerType: 'dxtrade',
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
  brokerNotices: [],          // what the broker said of the connect, until dismissed
  bindingsInFlight: new Set(), // hotkey keys whose order is unanswered
  closesInFlight: new Set(),  // symbols whose close is unanswered
  session: 'down',            // 'up', 'lost' (stale, reconnecting) or 'down'
  connecting: false,          // a connect started here is unanswered
  quoteSymbol: '',            // the symbol whose quote the order bar shows
  quotesSent: null,           // the quote set last asked for this session (sorted, joined)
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
  maxOrderShares: null,       // the risk guard's share limit per order, null: none
  priceStep: 0.01,            // what one + or - moves a working order's price by
  selectedOrder: null,        // key of the orders table's selected row (arrow keys)
  selectionMovesTo: null,     // the id of the order replacing the selected one, until its row comes
  modifying: null,            // the working order the order bar changes: {chain, orderType}
  modifiesInFlight: new Set(), // chains whose modify_order is unanswered
  records: new Map(),         // order id -> {origin, ackMs, fillMs} of "order-record"
  linkedExits: { armed: 0, exits: [] }, // the bracket exits the app holds
};

// The quote the page holds for a symbol, in the case typed or upper case.
export function quoteFor(symbol) {
  if (!symbol) return null;
  return state.prices.get(symbol) || state.prices.get(symbol.toUpperCase()) || null;
}

// Quotes and money figures stop looking live while this holds.
export function isStale() {
  return state.session === 'lost' || state.feedStale || quotesNotLive() !== null;
}

// Why no quote is live now (the broker's words for a feed that is down), or null.
// A historical-data farm feeds charts only.
export function quotesNotLive() {
  const down = state.feedsDown;
  if (typeof down.broker === 'string') return down.broker;
  for (const [feed, why] of Object.entries(down)) if (!feed.startsWith('hist:')) return why;
  return null;
}

// What the broker says of a symbol's quote line, book or prints ('' when nothing).
export function noteOn(subject, key) {
  const said = state.notes[subject];
  return key && said && typeof said[key] === 'string' ? said[key] : '';
}

export function orderNote(o) {
  for (const k of [o.orderCode, o.orderId, o.orderChainId]) {
    if (!isMissing(k) && k !== '') {
      const text = noteOn('order', String(k));
      if (text) return text;
    }
  }
  return '';
}

// A working order of the session by its chain, or null (gone, or ended).
export function workingOrder(chain) {
  const entry = chain === null ? null : state.sessionOrders.get(chain);
  const o = entry ? entry.order : null;
  if (!o || isFinalStatus(o.status) || isMissing(o.orderChainId) || o.orderChainId === '') return null;
  return o;
}

// The selected working order's key. A change that replaced the selected order (a
// broker that changes orders by cancel and replace) moves the selection to the
// replacement once its row is here, so a second + goes on from the first.
export function selectedWorking() {
  const next = state.selectionMovesTo;
  if (next !== null && workingOrder(state.selectedOrder) === null) {
    for (const [chain, entry] of state.sessionOrders) {
      const o = entry.order;
      if ((String(o.orderId) === next || String(o.orderChainId) === next) && workingOrder(chain) !== null) {
        state.selectedOrder = chain;
        state.selectionMovesTo = null;
        break;
      }
    }
  }
  return state.selectedOrder;
}

// No order goes out while an account switch is unanswered.
export function orderActionsOff() {
  return state.switching > 0;
}

export function paneOpen(name) {
  return state.layout[name + '_open'] === true;
}

// What an order refused while an account switch runs reads.
export const SWITCHING_TEXT = 'Switching account\u2026';
