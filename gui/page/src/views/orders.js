// The orders table: the session's orders newest first, with the realised P&L
// of closing fills, what sent each and how fast the broker answered, the exits
// the app holds, and a Cancel button on working orders. The row the keys act on
// is marked selected.
import { invoke } from '../bridge.js';
import { $, cell, keepChildren, setClass, setOrderStatus, setText, show } from '../dom.js';
import { fmtMs, recordOf } from '../execution.js';
import { heldIds } from '../exits.js';
import { orderErrorText } from '../fates.js';
import { onDraw } from '../frame.js';
import { fmt, fmtPnl, fmtTime, isFinalStatus, isMissing } from '../format.js';
import { SWITCHING_TEXT, orderActionsOff, orderNote, selectedWorking, state, workingOrder } from '../model.js';
import { fifoPnl, orderKey, orderPriceText, orderQtyText, orderTime, sortOrdersNewestFirst } from '../orders.js';
import { markListStatus, reconcileRows, rowButton, showPlaceholder } from './lists.js';

export const orderRows = new Map(); // order key -> row

const COLUMNS = 13;

function newOrderRow() {
  const tr = document.createElement('tr');
  tr.append(cell(''), cell(''), cell(''), cell('', 'num'), cell('', 'num'), cell('', 'num'), cell(''),
    cell(''), cell(''), cell('', 'num'), cell('', 'num'), cell(''), cell('', 'action'));
  tr.cancelButton = rowButton('btn-cancel', 'Cancel', () => {
    if (orderActionsOff()) return setOrderStatus(SWITCHING_TEXT);
    invoke('cancel_order', { orderChainId: tr.dataset.chain }).catch((e) => setOrderStatus(orderErrorText(e, 'Cancel error: ')));
  });
  tr.cancelButton.disabled = orderActionsOff();
  return tr;
}

// What the page adds to a row beside the broker's record: its order-record,
// whether a modify of it is being replaced, whether the app holds it as an exit.
function rowExtras(o, chain, held) {
  const ids = [o.orderId, o.orderChainId].filter((k) => !isMissing(k) && k !== '').map(String);
  return {
    record: recordOf(o),
    replacing: chain !== null && state.modifiesInFlight.has(chain) && state.brokerType === 'dxtrade',
    held: ids.some((id) => held.has(id)),
  };
}

// The Status cell: the broker's state, then what stands beside it (a modify
// being replaced, an exit the app holds, a notice of the broker's).
function statusText(o, note, extra) {
  let text = extra.replacing ? 'replacing' : o.status || '?';
  if (extra.held) text += ' \u00b7 held by app';
  return text + (note ? ' \u2014 ' + note : '');
}

function updateOrderRow(tr, o, pnl, held) {
  const final = isFinalStatus(o.status);
  const chain = isMissing(o.orderChainId) ? null : String(o.orderChainId);
  const value = chain !== null && pnl.has(chain) ? pnl.get(chain) : null;
  // The history keeps each order's record until a newer one arrives: a row
  // showing the same record, profit and extras is up to date.
  const note = orderNote(o);
  const extra = rowExtras(o, chain, held);
  const shown = tr.shownExtra;
  if (tr.shownOrder === o && tr.shownPnl === value && tr.shownNote === note && shown && shown.record === extra.record
    && shown.replacing === extra.replacing && shown.held === extra.held) return;
  tr.shownOrder = o;
  tr.shownPnl = value;
  tr.shownNote = note;
  tr.shownExtra = extra;
  const c = tr.cells;
  tr.classList.toggle('final', final);
  tr.classList.toggle('held', extra.held);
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
  setText(c[7], statusText(o, note, extra));
  // The broker's reason for a refusal rides on the status as its tooltip.
  const reason = o.rejectReason ? String(o.rejectReason) : note;
  if (c[7].title !== reason) c[7].title = reason;
  setClass(c[7], o.rejectReason ? 'has-reason' : note ? 'has-notice' : extra.replacing ? 'replacing' : '');
  const r = extra.record;
  setText(c[8], r && r.origin ? r.origin : '--');
  setText(c[9], r ? fmtMs(r.ackMs) : '--');
  setText(c[10], r ? fmtMs(r.fillMs) : '--');
  // Formatting a locale time is dear; only a new time text needs it.
  const time = orderTime(o);
  if (tr.timeText !== time) {
    tr.timeText = time;
    setText(c[11], fmtTime(time));
  }
  const cancellable = chain !== null && chain !== '' && !final;
  if (cancellable && tr.dataset.chain !== chain) tr.dataset.chain = chain;
  keepChildren(c[12], cancellable ? [tr.cancelButton] : []);
}

export function renderOrders() {
  const sorted = state.session === 'down'
    ? [] : sortOrdersNewestFirst([...state.sessionOrders.values()].map((e) => e.order));
  const pnl = fifoPnl(sorted.slice().reverse());
  const unknown = state.session !== 'down' && state.ordersStatus === 'unknown' && sorted.length === 0;
  const body = $('orders-body');
  setText($('ord-count'), unknown ? '?' : String(sorted.length));
  show($('orders-empty'), !unknown && sorted.length === 0);
  showPlaceholder(body, 'orders', 'Orders unknown', COLUMNS, false);
  const held = heldIds();
  reconcileRows(body, orderRows, sorted, orderKey, newOrderRow, (tr, o) => {
    tr.orderKey = orderKey(o);
    updateOrderRow(tr, o, pnl, held);
  });
  showPlaceholder(body, 'orders', 'Orders unknown', COLUMNS, unknown);
  // The selection marks a working order only: one that ended is no longer the
  // keys' to act on.
  const working = workingOrder(selectedWorking()) !== null;
  for (const tr of orderRows.values()) {
    const selected = working && tr.orderKey === state.selectedOrder;
    tr.classList.toggle('selected', selected);
    if (tr.ariaSelected !== String(selected)) tr.ariaSelected = String(selected);
  }
  markListStatus('orders-section', 'ord-stale', state.ordersStatus);
}

onDraw('orders', renderOrders);
