// The order bar's quote, its borrow badge, and the symbol's name.
import { $, keepChildren, obSymbol, setText } from '../dom.js';
import { fmt, isMissing, quoteAgeMs } from '../format.js';
import { invalidate, onDraw } from '../frame.js';
import { isStale, noteOn, quoteFor, state } from '../model.js';

// The order bar's quote is built once and updated in place: bid / ask on one
// line, "Last: " on the next, the tags beside the bid and ask. A part without
// a value is taken out rather than shown empty.
let quoteView = null;

function quoteParts() {
  if (quoteView) return quoteView;
  const el = (tag, className, text) => {
    const e = document.createElement(tag);
    e.className = className;
    if (text) e.textContent = text;
    return e;
  };
  quoteView = {
    line: document.createElement('div'),
    bid: el('span', 'bid'),
    sep: el('span', 'sep', ' / '),
    ask: el('span', 'ask'),
    last: el('div', 'last'),
    tags: el('span', 'quote-tags'),
    delayed: el('span', 'tag delayed', 'DELAYED'),
    stale: el('span', 'tag stale', 'STALE'),
  };
  return quoteView;
}

// Whether the quote is too old to price a hotkey (unchanged for longer than the
// trader's quote age, or of no known age).
function quoteIsOld(q) {
  if (!q) return false;
  const age = quoteAgeMs(q, Date.now());
  return age === null || age > state.maxQuoteAgeSecs * 1000;
}

// A quiet quote grows old without any event: looked at every second.
export const QUOTE_AGE_CHECK_MS = 1000;

let quoteShownOld = false;

export function checkQuoteAge() {
  if (state.quoteSymbol && quoteIsOld(quoteFor(state.quoteSymbol)) !== quoteShownOld) invalidate('quote');
}

export function renderQuote(symbol) {
  const box = $('ob-quote');
  const q = quoteFor(symbol);
  quoteShownOld = quoteIsOld(q);
  box.classList.toggle('quote-old', quoteShownOld);
  const title = quoteShownOld ? 'No change of this quote for over ' + state.maxQuoteAgeSecs + ' s: hotkeys do not price from it' : '';
  if (box.title !== title) box.title = title;
  const note = noteOn('quote', symbol);
  if (!q || (isMissing(q.bid) && isMissing(q.ask) && isMissing(q.last))) {
    // A symbol the broker gives no quote line says why, not an empty cell.
    if (note) return keepChildren(box, [quoteNote(note)]);
    return keepChildren(box, []);
  }
  const v = quoteParts();
  const line = [];
  if (!isMissing(q.bid)) {
    setText(v.bid, fmt(q.bid));
    line.push(v.bid);
  }
  if (!isMissing(q.bid) && !isMissing(q.ask)) line.push(v.sep);
  if (!isMissing(q.ask)) {
    setText(v.ask, fmt(q.ask));
    line.push(v.ask);
  }
  const tags = [];
  if (q.delayed === true) tags.push(v.delayed);
  if (isStale()) tags.push(v.stale);
  keepChildren(v.tags, tags);
  const parts = [];
  if (line.length > 0) {
    if (tags.length > 0) line.push(v.tags);
    keepChildren(v.line, line);
    parts.push(v.line);
  }
  if (!isMissing(q.last)) {
    setText(v.last, 'Last: ' + fmt(q.last));
    parts.push(v.last);
  }
  if (line.length === 0 && tags.length > 0) parts.push(v.tags);
  if (note) parts.push(quoteNote(note));
  keepChildren(box, parts);
}

let quoteNoteView = null;

function quoteNote(text) {
  if (!quoteNoteView) {
    quoteNoteView = document.createElement('div');
    quoteNoteView.className = 'quote-note';
  }
  setText(quoteNoteView, text);
  return quoteNoteView;
}

export function showQuote(symbol) {
  state.quoteSymbol = symbol;
  invalidate('quote');
}

export function setBorrow(status) {
  const badge = $('ob-borrow');
  badge.textContent = status || '';
  badge.classList.toggle('etb', status === 'ETB');
  badge.classList.toggle('htb', !!status && status !== 'ETB');
}

export function borrowFromInstruments(instruments) {
  const sym = obSymbol();
  if (!sym) return;
  const inst = instruments.find((i) => i && i.symbol === sym);
  if (!inst || !inst.additionalFields || typeof inst.additionalFields !== 'object') return;
  const f = inst.additionalFields;
  setBorrow(f.VELOCITY_EASY_TO_BORROW === 'true' || f.VISION_EASY_TO_BORROW === 'true' ? 'ETB' : 'HTB');
}

// Shows the order-bar symbol's quote when `prices` brought one, and the live
// P&L of the positions it moved.
export function pricesArrived(prices) {
  if (Object.keys(prices).some((sym) => state.positions.has(sym))) invalidate('positions');
  const sym = obSymbol();
  if (sym && quoteFor(sym)) {
    if (sym !== state.quoteSymbol || prices[sym] || prices[sym.toUpperCase()]) showQuote(sym);
  } else if (state.quoteSymbol && prices[state.quoteSymbol]) {
    invalidate('quote');
  }
}

onDraw('quote', () => renderQuote(state.quoteSymbol));
