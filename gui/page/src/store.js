// The page's copy of the shell's state, and the two ways it changes: a snapshot
// (the whole truth) and a delta (what changed since the last delivery). Plain
// functions over plain data: no DOM, no window, so node tests them as they are.
// Each answers what it changed; the page redraws and subscribes from that.
import { isMissing, member, numberOrNull } from './format.js';
import { orderKey } from './orders.js';
import { printSide } from './market.js';

export const TAPE_MAX_ROWS = 500; // prints kept and drawn

// The part of the page's state the shell's feed writes.
export function newFeedState() {
  return {
    sessionOrders: new Map(),   // order key -> {order, firstSeen}
    metrics: null,              // the current account's metrics, or null
    positions: new Map(),       // symbol -> quantity
    positionList: [],           // the positions as the shell listed them
    currentAccount: null,       // the current account record, or null
    accounts: [],               // the accounts to choose from
    lastSeq: null,              // sequence number of the newest state applied
    prices: new Map(),          // symbol -> quote
    positionsStatus: 'unknown', // 'unknown' (not learnt yet), 'known' or 'stale'
    ordersStatus: 'unknown',    // likewise for the orders
    feedStale: false,           // the state itself says it is stale
    feedsDown: {},              // the broker's feeds that are down: feed -> the broker's words
    notes: { quote: {}, order: {}, tape: {}, depth: {} }, // subject -> key -> notice
    accountId: null,            // the current account of the state shown
    metricsAccount: null,       // the account `metrics` belong to
    bookSymbol: '',             // the symbol the market panes show (the order bar's, once found)
    book: null,                 // its newest depth {bids, asks}, or null
    tape: { prints: [], serial: 0, reset: true }, // its newest prints, oldest first
  };
}

// What one application changed. `kinds` names the parts: account, metrics,
// positions, orders, list-status, prices, instruments, depth, prints, locates,
// feeds, notes, stale. `prices`, `instruments` and `locates` carry what came.
export function newChanges() {
  return { kinds: new Set(), prices: null, instruments: null, locates: null };
}

function listStatus(v) {
  return v === 'unknown' || v === 'stale' ? v : 'known';
}

// Both statuses come together, in a snapshot and in a delta that changes either.
function setListStatuses(state, s, changes) {
  if ('positions_status' in s) state.positionsStatus = listStatus(s.positions_status);
  if ('orders_status' in s) state.ordersStatus = listStatus(s.orders_status);
  changes.kinds.add('list-status');
}

export function setCurrentAccount(state, account, changes) {
  const a = account && typeof account === 'object' ? account : null;
  const id = a && !isMissing(a.id) ? String(a.id) : null;
  // Another account's money figures never stand beside this account's rows.
  if (id !== state.accountId) {
    state.metrics = null;
    state.metricsAccount = null;
    changes.kinds.add('metrics');
  }
  state.currentAccount = a;
  state.accountId = id;
  changes.kinds.add('account');
}

function setMetrics(state, metrics, changes) {
  state.metrics = metrics && typeof metrics === 'object' ? metrics : null;
  state.metricsAccount = state.accountId;
  changes.kinds.add('metrics');
}

function setPositions(state, positions, changes) {
  state.positionList = Array.isArray(positions) ? positions.filter((p) => p && typeof p === 'object') : [];
  state.positions.clear();
  for (const p of state.positionList) {
    if (p.symbol) state.positions.set(p.symbol, isMissing(p.quantity) ? 0 : Number(p.quantity));
  }
  changes.kinds.add('positions');
}

// Orders merge into the session's history, which outlives the broker's list:
// each keeps when it was first seen.
function mergeOrders(state, orders, now, changes) {
  if (!Array.isArray(orders)) return;
  for (const o of orders) {
    const key = orderKey(o);
    if (key === null) continue;
    const known = state.sessionOrders.get(key);
    state.sessionOrders.set(key, { order: o, firstSeen: known ? known.firstSeen : now });
  }
  changes.kinds.add('orders');
}

function setFeedsDown(state, v, changes) {
  const down = {};
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    for (const [feed, why] of Object.entries(v)) down[feed] = typeof why === 'string' && why !== '' ? why : feed + ' is down';
  }
  state.feedsDown = down;
  changes.kinds.add('feeds');
}

function setNotes(state, v, changes) {
  const notes = { quote: {}, order: {}, tape: {}, depth: {} };
  if (v && typeof v === 'object') {
    for (const subject of Object.keys(notes)) {
      const said = v[subject];
      if (!said || typeof said !== 'object') continue;
      for (const [key, text] of Object.entries(said)) if (typeof text === 'string' && text !== '') notes[subject][key] = text;
    }
  }
  state.notes = notes;
  changes.kinds.add('notes');
}

function setBook(state, book, changes) {
  state.book = book && typeof book === 'object' ? book : null;
  changes.kinds.add('depth');
}

export function resetTape(state, prints) {
  state.tape = { prints: [], serial: state.tape.serial, reset: true };
  addPrints(state, prints);
}

// New prints, oldest first. Only the newest TAPE_MAX_ROWS can ever be shown,
// so no more are kept; a print without a price or size is dropped. Answers
// whether any came.
function addPrints(state, list) {
  if (!Array.isArray(list) || list.length === 0) return false;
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
  return true;
}

// A snapshot is the whole truth and replaces what the page holds (the
// session's order history, which outlives the broker's list, merges). With a
// sequence number, deltas at or below it are already in it.
export function applySnapshot(state, s, seq = null, now = Date.now()) {
  const changes = newChanges();
  // A state without statuses is taken at its word.
  state.positionsStatus = 'known';
  state.ordersStatus = 'known';
  setListStatuses(state, s, changes);
  setCurrentAccount(state, s.current_account, changes);
  state.accounts = Array.isArray(s.accounts) ? s.accounts : [];
  setMetrics(state, s.metrics, changes);
  setPositions(state, s.positions, changes);
  mergeOrders(state, s.orders, now, changes);
  state.prices = new Map(s.prices && typeof s.prices === 'object' ? Object.entries(s.prices) : []);
  changes.kinds.add('prices');
  changes.prices = s.prices || {};
  state.feedStale = s.stale === true;
  setFeedsDown(state, s.feeds_down, changes);
  setNotes(state, s.notes, changes);
  changes.kinds.add('stale');
  if (Array.isArray(s.instruments)) {
    changes.kinds.add('instruments');
    changes.instruments = s.instruments;
  }
  setBook(state, member(s.depth, state.bookSymbol), changes);
  resetTape(state, member(s.prints, state.bookSymbol));
  changes.kinds.add('prints');
  if (typeof seq === 'number') state.lastSeq = seq;
  if (Array.isArray(s.short_locate_requests) && s.short_locate_requests.length > 0) {
    changes.kinds.add('locates');
    changes.locates = s.short_locate_requests;
  }
  return changes;
}

// The changes since the last delivery, each key only when it changed. A change
// at or below the last applied sequence number is already in what is shown
// (or older than it) and is dropped whole: answers null. Numbers skipped on
// the way up belong to snapshots the shell left out for a newer one, so a gap
// is no reason to refuse.
export function applyDelta(state, d, now = Date.now()) {
  if (!d || typeof d.seq !== 'number') return null;
  if (state.lastSeq !== null && d.seq <= state.lastSeq) return null;
  state.lastSeq = d.seq;
  const changes = newChanges();
  if ('current_account' in d) setCurrentAccount(state, d.current_account, changes);
  if (Array.isArray(d.accounts)) {
    state.accounts = d.accounts;
    changes.kinds.add('account');
  }
  if ('metrics' in d) setMetrics(state, d.metrics, changes);
  if ('positions' in d) setPositions(state, d.positions, changes);
  if (Array.isArray(d.orders)) mergeOrders(state, d.orders, now, changes);
  if ('positions_status' in d || 'orders_status' in d) setListStatuses(state, d, changes);
  if (d.prices && typeof d.prices === 'object') {
    for (const [sym, q] of Object.entries(d.prices)) state.prices.set(sym, q);
    changes.kinds.add('prices');
    changes.prices = d.prices;
  }
  if (Array.isArray(d.instruments)) {
    changes.kinds.add('instruments');
    changes.instruments = d.instruments;
  }
  // Only the shown symbol's book is kept: a book of another symbol, still on
  // its way after a switch, would be stale the moment it were shown.
  const book = member(d.depth, state.bookSymbol);
  if (book !== undefined) setBook(state, book, changes);
  if (addPrints(state, member(d.prints, state.bookSymbol))) changes.kinds.add('prints');
  if (Array.isArray(d.short_locate_requests) && d.short_locate_requests.length > 0) {
    changes.kinds.add('locates');
    changes.locates = d.short_locate_requests;
  }
  if ('feeds_down' in d) setFeedsDown(state, d.feeds_down, changes);
  if ('notes' in d) setNotes(state, d.notes, changes);
  if ('stale' in d) state.feedStale = d.stale === true;
  if ('stale' in d || 'feeds_down' in d) changes.kinds.add('stale');
  return changes;
}

// The session is down: nothing of it stays (the order history aside, which the
// trader's own disconnect clears). The next session's lists are unknown until
// its state says otherwise.
export function clearSession(state) {
  const changes = newChanges();
  state.positionsStatus = 'unknown';
  state.ordersStatus = 'unknown';
  setCurrentAccount(state, null, changes);
  state.accounts = [];
  setPositions(state, [], changes);
  setBook(state, null, changes);
  resetTape(state, null);
  changes.kinds.add('prints');
  state.prices.clear();
  state.feedStale = false;
  setFeedsDown(state, null, changes);
  setNotes(state, null, changes);
  changes.kinds.add('stale');
  changes.kinds.add('orders');
  return changes;
}

export function clearSessionOrders(state) {
  state.sessionOrders.clear();
}
