// Level 2 and the tape as data: a side of the book as rows, and where a print
// hit the quote. Pure.
import { isMissing, numberOrNull } from './format.js';

const BOOK_MAX_LEVELS = 200; // levels read per side; the rest is too far out to matter

const BOOK_MAX_VENUES = 50;  // venues read per level

// One side of a book as rows, best first: one row per venue where the level
// names them, else one per level. Each distinct price is a band, numbered from
// the inside (0); `cum` is the size from the inside through the row. At most
// `maxRows` rows; `total` counts every level read.
export function bookSide(levels, side, maxRows) {
  const list = [];
  if (Array.isArray(levels)) {
    for (const l of levels.slice(0, BOOK_MAX_LEVELS)) {
      const price = l && typeof l === 'object' ? numberOrNull(l.price) : null;
      if (price !== null) list.push({ price, level: l });
    }
  }
  // The feed sends the best first; a book out of order must still band right.
  list.sort(side === 'bid' ? (a, b) => b.price - a.price : (a, b) => a.price - b.price);
  const rows = [];
  let band = -1;
  let bandPrice = null;
  let cum = 0;
  for (const { price, level } of list) {
    const start = price !== bandPrice;
    if (start) {
      band++;
      bandPrice = price;
    }
    const venues = Array.isArray(level.venues)
      ? level.venues.slice(0, BOOK_MAX_VENUES).filter((v) => v && typeof v === 'object') : [];
    const entries = venues.length > 0
      ? venues.map((v) => ({ venue: isMissing(v.venue) ? '' : String(v.venue), size: numberOrNull(v.size) }))
      : [{ venue: '', size: numberOrNull(level.size) }];
    entries.forEach((e, i) => {
      if (e.size !== null && e.size > 0) cum += e.size;
      if (rows.length < maxRows) rows.push({ price, size: e.size, venue: e.venue, band, cum, start: start && i === 0 });
    });
  }
  return { rows, total: cum, best: list.length > 0 ? list[0].price : null };
}

// Where a print hit the quote of its moment: at or through the ask (a buyer
// took the offer), at or through the bid (a seller hit it), or between.
export function printSide(price, bid, ask) {
  const p = numberOrNull(price);
  if (p === null) return '';
  const a = numberOrNull(ask);
  const b = numberOrNull(bid);
  if (a !== null && p >= a - 1e-9) return 'at-ask';
  if (b !== null && p <= b + 1e-9) return 'at-bid';
  return '';
}
