// The record of every order: what sent it and how fast the broker answered,
// from "order-record" events, kept per order id for the orders table, and the
// session's key-to-acknowledgement figures for the Execution panel.
import { $, setText } from './dom.js';
import { invalidate, onDraw } from './frame.js';
import { isMissing, numberOrNull } from './format.js';
import { state } from './model.js';

// The value at fraction p (0..1) of a list by nearest rank: the smallest value
// with at least p of the list at or below it. null for an empty list.
export function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  const rank = Math.max(1, Math.ceil(p * sorted.length));
  return sorted[rank - 1];
}

// A record is sent when the order's row is matched and again as each figure
// becomes known: a figure once known is kept if a later record lacks it.
export function onOrderRecord(r) {
  if (!r || typeof r !== 'object' || isMissing(r.orderId) || r.orderId === '') return;
  const id = String(r.orderId);
  const known = state.records.get(id) || { origin: null, ackMs: null, fillMs: null };
  state.records.set(id, {
    origin: typeof r.origin === 'string' && r.origin !== '' ? r.origin : known.origin,
    ackMs: numberOrNull(r.ackMs) ?? known.ackMs,
    fillMs: numberOrNull(r.fillMs) ?? known.fillMs,
  });
  invalidate('orders', 'execution');
}

// The record of an order row, by its order id, else its chain.
export function recordOf(o) {
  for (const k of [o.orderId, o.orderChainId]) {
    if (!isMissing(k) && k !== '' && state.records.has(String(k))) return state.records.get(String(k));
  }
  return null;
}

export function clearRecords() {
  state.records.clear();
  invalidate('orders', 'execution');
}

// Orders no key press or click sent (exits the app placed itself, the command
// line's) say nothing of the keys.
const UNPRESSED = ['bracket', 'cli'];

function pressedLatencies() {
  const list = [];
  for (const r of state.records.values()) if (r.ackMs !== null && !UNPRESSED.includes(r.origin)) list.push(r.ackMs);
  return list;
}

export function fmtMs(v) {
  return v === null ? '--' : Math.round(v) + ' ms';
}

function renderExecution() {
  const list = pressedLatencies();
  setText($('exec-p50'), fmtMs(percentile(list, 0.5)));
  setText($('exec-p99'), fmtMs(percentile(list, 0.99)));
  setText($('exec-count'), String(list.length));
}

onDraw('execution', renderExecution);
