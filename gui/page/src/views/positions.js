// The positions table: one row per position, updated in place, with its live
// P&L and a Close button, and the total open P&L beneath.
import { $, cell, keepChildren, setClass, setSigned, setText, show } from '../dom.js';
import { onDraw } from '../frame.js';
import { fmt, fmtQty, isMissing, numberOrNull, unrealisedPnl } from '../format.js';
import { orderActionsOff, quoteFor, state } from '../model.js';
import { markListStatus, reconcileRows, rowButton, showPlaceholder } from './lists.js';

export const positionRows = new Map(); // position key -> row

// What the Close button of a row does; the order actions set it (they draw on
// this view, so this view cannot import them).
let closeClicked = () => {};

export function onCloseClicked(close) {
  closeClicked = close;
}

function positionKey(p) {
  const code = p.positionKey && p.positionKey.positionCode;
  if (!isMissing(code) && code !== '') return 'code:' + code;
  return p.symbol ? 'sym:' + p.symbol : null;
}

function newPositionRow() {
  const tr = document.createElement('tr');
  tr.append(cell(''), cell('', 'num'), cell('', 'num'), cell('', 'num'), cell('', 'num live'),
    cell('', 'num live pnl'), cell('', 'action'));
  tr.closeButton = rowButton('btn-close', 'Close', () => closeClicked(tr.dataset.symbol || ''));
  tr.closeButton.disabled = orderActionsOff();
  return tr;
}

function updatePositionRow(tr, p) {
  const code = p.positionKey && p.positionKey.positionCode;
  const qty = isMissing(p.quantity) ? 0 : Number(p.quantity);
  const c = tr.cells;
  setText(c[0], p.symbol || code || '?');
  setText(c[1], fmtQty(qty));
  setClass(c[1], 'num ' + (qty >= 0 ? 'positive' : 'negative'));
  setText(c[2], fmt(p.cost));
  setText(c[3], fmt(p.costBasis));
  const quote = quoteFor(p.symbol);
  setText(c[4], fmt(quote ? quote.last : null));
  setSigned(c[5], unrealisedPnl(p, quote));
  const symbol = p.symbol || code || '';
  if (tr.dataset.symbol !== symbol) tr.dataset.symbol = symbol;
  keepChildren(c[6], qty !== 0 ? [tr.closeButton] : []);
}

// The open P&L of all positions: the broker's own figure where it gives one
// (so it reads the same as the metrics bar), else the sum of the rows, which
// needs a price for every open position.
function positionsTotal(list) {
  const m = state.metrics && state.metricsAccount === state.accountId ? state.metrics : null;
  const broker = m ? numberOrNull(m.openPl) : null;
  if (broker !== null) return { value: broker, from: 'Open P&L as the broker reports it' };
  let sum = 0;
  for (const p of list) {
    if (!numberOrNull(p.quantity)) continue;
    const v = unrealisedPnl(p, quoteFor(p.symbol));
    if (v === null) return { value: null, from: 'Open P&L: a position has no price yet' };
    sum += v;
  }
  return { value: sum, from: 'Open P&L: the rows summed at the last price' };
}

export function renderPositions() {
  const down = state.session === 'down';
  const unknown = !down && state.positionsStatus === 'unknown';
  const list = down || unknown ? [] : state.positionList;
  const body = $('positions-body');
  setText($('pos-count'), unknown ? '?' : String(list.length));
  show($('positions-empty'), !unknown && list.length === 0);
  showPlaceholder(body, 'positions', 'Positions unknown', 7, false);
  reconcileRows(body, positionRows, list, positionKey, newPositionRow, updatePositionRow);
  showPlaceholder(body, 'positions', 'Positions unknown', 7, unknown);
  markListStatus('positions-section', 'pos-stale', state.positionsStatus);
  show($('positions-total'), list.length > 0);
  if (list.length === 0) return;
  const total = positionsTotal(list);
  const el = $('pos-total-pnl');
  setSigned(el, total.value);
  if (el.title !== total.from) el.title = total.from;
}

onDraw('positions', renderPositions);
