// The orders table: the session's orders newest first, with the realised P&L
// of closing fills and a Cancel button on working orders.
import { invoke } from '../bridge.js';
import { $, cell, keepChildren, setClass, setOrderStatus, setText, show } from '../dom.js';
import { orderErrorText } from '../fates.js';
import { onDraw } from '../frame.js';
import { fmt, fmtPnl, fmtTime, isFinalStatus, isMissing } from '../format.js';
import { SWITCHING_TEXT, orderActionsOff, orderNote, state } from '../model.js';
import { fifoPnl, orderKey, orderPriceText, orderQtyText, orderTime, sortOrdersNewestFirst } from '../orders.js';
import { markListStatus, reconcileRows, rowButton, showPlaceholder } from './lists.js';

export const orderRows = new Map(); // order key -> row

function newOrderRow() {
  const tr = document.createElement('tr');
  tr.append(cell(''), cell(''), cell(''), cell('', 'num'), cell('', 'num'), cell('', 'num'), cell(''),
    cell(''), cell(''), cell('', 'action'));
  tr.cancelButton = rowButton('btn-cancel', 'Cancel', () => {
    if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
    invoke('cancel_order', { orderChainId: tr.dataset.chain }).catch((e) => setOrderStatus(orderErrorText(e, 'Cancel error: ')));
  });
  tr.cancelButton.disabled = orderActionsOff();
  return tr;
}

function updateOrderRow(tr, o, pnl) {
  const final = isFinalStatus(o.status);
  const chain = isMissing(o.orderChainId) ? null : String(o.orderChainId);
  const value = chain !== null && pnl.has(chain) ? pnl.get(chain) : null;
  // The history keeps each order's record until a newer one arrives: a row
  // showing the same record and profit is up to date.
  const note = orderNote(o);
  if (tr.shownOrder === o && tr.shownPnl === value && tr.shownNote === note) return;
  tr.shownOrder = o;
  tr.shownPnl = value;
  tr.shownNote = note;
  const c = tr.cells;
  setClass(tr, final ? 'final' : '');
  setText(c[0], o.instrument || '?');
  setText(c[1], o.side || '?');
  setClass(c[1], o.side === 'BUY' ? 'buy' : o.side === 'SELL' ? 'sell' : '');
  setText(c[2], o.type || '?');
  setText(c[3], orderQtyText(o));
  setText(c[4], orderPriceText(o));
  setText(c[5], fmt(o.averagePrice));
  setText(c[6], value === null ? '--' : fmtPnl(value));
  setClass(c[6], value === null ? 'num' : 'num pnl ' + (value >= 0 ? 'positive' : 'negative'));
  // A notice of the broker's (a held order, a warning) stands beside the state
  // it leaves alone.
  setText(c[7], (o.status || '?') + (note ? ' \u2014 ' + note : ''));
  // The broker's reason for a refusal rides on the status as its tooltip.
  const reason = o.rejectReason ? String(o.rejectReason) : note;
  if (c[7].title !== reason) c[7].title = reason;
  setClass(c[7], o.rejectReason ? 'has-reason' : note ? 'has-notice' : '');
  // Formatting a locale time is dear; only a new time text needs it.
  const time = orderTime(o);
  if (tr.timeText !== time) {
    tr.timeText = time;
    setText(c[8], fmtTime(time));
  }
  const cancellable = chain !== null && chain !== '' && !final;
  if (cancellable && tr.dataset.chain !== chain) tr.dataset.chain = chain;
  keepChildren(c[9], cancellable ? [tr.cancelButton] : []);
}

export function renderOrders() {
  const sorted = state.session === 'down'
    ? [] : sortOrdersNewestFirst([...state.sessionOrders.values()].map((e) => e.order));
  const pnl = fifoPnl(sorted.slice().reverse());
  const unknown = state.session !== 'down' && state.ordersStatus === 'unknown' && sorted.length === 0;
  const body = $('orders-body');
  setText($('ord-count'), unknown ? '?' : String(sorted.length));
  show($('orders-empty'), !unknown && sorted.length === 0);
  showPlaceholder(body, 'orders', 'Orders unknown', 10, false);
  reconcileRows(body, orderRows, sorted, orderKey, newOrderRow, (tr, o) => updateOrderRow(tr, o, pnl));
  showPlaceholder(body, 'orders', 'Orders unknown', 10, unknown);
  markListStatus('orders-section', 'ord-stale', state.ordersStatus);
}

onDraw('orders', renderOrders);
