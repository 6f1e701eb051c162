// The Level 2 pane: the order book of the order bar's symbol, banded by price.
import { $, paneRow, setClass, setText, show } from '../dom.js';
import { fmtBookPrice, fmtBookSize, fmtSize } from '../format.js';
import { onDraw } from '../frame.js';
import { bookSide } from '../market.js';
import { noteOn, paneOpen, state } from '../model.js';
import { feeds } from '../subscriptions.js';

const BOOK_MAX_ROWS = 40;  // rows drawn per side

const BAND_STYLES = 8;     // band-0 (the inside, brightest) .. band-7 (and beyond)

const bookRows = { bids: [], asks: [] }; // row elements, reused in place

function renderBookSide(body, pool, rows) {
  rows.forEach((r, i) => {
    let row = pool[i];
    if (!row) {
      row = paneRow('venue', 'price', 'size', 'cum');
      pool.push(row);
    }
    const c = row.children;
    setText(c[0], r.venue);
    setText(c[1], fmtBookPrice(r.price));
    setText(c[2], fmtBookSize(r.size));
    setText(c[3], fmtBookSize(r.cum));
    setClass(row, 'band-' + Math.min(r.band, BAND_STYLES - 1) + (r.start ? ' band-start' : ''));
    row.price = r.price;
    if (!row.parentNode) body.append(row);
  });
  while (body.children.length > rows.length) body.lastElementChild.remove();
}

export function renderBook() {
  if (!paneOpen('level2') || state.session === 'down') return; // drawn when shown
  const symbol = state.bookSymbol;
  const book = state.book;
  const bids = bookSide(book && book.bids, 'bid', BOOK_MAX_ROWS);
  const asks = bookSide(book && book.asks, 'ask', BOOK_MAX_ROWS);
  setText($('l2-symbol'), symbol);
  renderBookSide($('l2-bids'), bookRows.bids, bids.rows);
  renderBookSide($('l2-asks'), bookRows.asks, asks.rows);
  setText($('l2-bid-total'), book ? fmtSize(bids.total) : '--');
  setText($('l2-ask-total'), book ? fmtSize(asks.total) : '--');
  const spread = bids.best !== null && asks.best !== null ? asks.best - bids.best : null;
  setText($('l2-spread'), fmtBookPrice(spread));
  $('l2-spread').classList.toggle('crossed', spread !== null && spread < -1e-9);
  const venues = bids.rows.some((r) => r.venue !== '') || asks.rows.some((r) => r.venue !== '');
  $('level2-pane').classList.toggle('no-venues', !venues);
  let empty = '';
  if (!symbol) empty = 'Look up a symbol in the order bar';
  else if (feeds.depth.error) empty = 'No depth: ' + feeds.depth.error;
  else if (noteOn('depth', symbol) && bids.rows.length === 0 && asks.rows.length === 0) empty = noteOn('depth', symbol);
  else if (bids.rows.length === 0 && asks.rows.length === 0) empty = 'No depth for ' + symbol + ' yet';
  setText($('l2-empty'), empty);
  show($('l2-empty'), empty !== '');
}

onDraw('level2', renderBook);
