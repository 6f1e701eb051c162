// Pure helpers: how figures, times and names read on screen, and the prices a
// quote gives. No DOM, no state.

const FINAL_STATUSES = ['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED'];

export function isMissing(v) {
  return v === undefined || v === null;
}

export function isFinalStatus(status) {
  return typeof status === 'string' && FINAL_STATUSES.includes(status.toUpperCase());
}

// Money and prices: two decimals, "--" when there is nothing to show.
export function fmt(v) {
  if (isMissing(v)) return '--';
  const n = Number(v);
  return Number.isFinite(n) ? n.toFixed(2) : '--';
}

// Table quantities: one decimal, a missing quantity counts as 0.
export function fmtQty(v) {
  const n = Number(v);
  return (isMissing(v) || !Number.isFinite(n) ? 0 : n).toFixed(1);
}

// Locale time of a date text, "--" when missing or unreadable.
export function fmtTime(text) {
  if (isMissing(text) || text === '') return '--';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '--' : d.toLocaleTimeString();
}

export function brokerLabel(type) {
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type);
}

// Hotkey text of a key press: held modifiers in the order Ctrl, Alt, Shift,
// then the key value as the browser reports it (so Shift+1 on a US layout is
// "Shift+!"). A single letter is upper-cased. A bare modifier yields null.
export function normaliseKey(ev) {
  const key = ev.key;
  if (!key || ['Control', 'Alt', 'Shift', 'Meta'].includes(key)) return null;
  const parts = [];
  if (ev.ctrlKey) parts.push('Ctrl');
  if (ev.altKey) parts.push('Alt');
  if (ev.shiftKey) parts.push('Shift');
  parts.push(/^[a-z]$/i.test(key) ? key.toUpperCase() : key);
  return parts.join('+');
}

// Half up on the decimal value: 10.005 becomes 10.01 even though its binary
// form is a hair below, hence the cut to six places before rounding.
function roundCents(x) {
  return Math.round(Number((x * 100).toFixed(6))) / 100;
}

export function usable(v) {
  return !isMissing(v) && Number(v) !== 0 && Number.isFinite(Number(v));
}

// A price `offset` beyond one side of the quote: above it for a buy, below it
// for a sell, rounded to cents. The last price stands in for a missing or zero side.
function offsetPrice(quote, own, side, offset) {
  if (!quote) return null;
  const off = isMissing(offset) ? 0 : Number(offset);
  const base = usable(quote[own]) ? Number(quote[own]) : (isMissing(quote.last) ? null : Number(quote.last));
  if (base === null || !Number.isFinite(base)) return null;
  return roundCents(side === 'BUY' ? base + off : base - off);
}

// Passive limit price: BUY joins the bid (plus offset), SELL the ask (minus offset).
export function passivePrice(quote, side, offset) {
  return offsetPrice(quote, side === 'BUY' ? 'bid' : 'ask', side, offset);
}

// Stop trigger: a buy stop sits above the ask, a sell stop below the bid.
export function stopTrigger(quote, side, offset) {
  return offsetPrice(quote, side === 'BUY' ? 'ask' : 'bid', side, offset);
}

// Whole shares that a fraction of the buying power pays for at the ask
// (or last). Answers {qty, price} or {error}.
export function buyingPowerFill(buyingPower, quote, fraction) {
  const bp = isMissing(buyingPower) ? NaN : Number(buyingPower);
  if (!(bp > 0)) return { error: 'No buying power data' };
  const raw = !quote ? null : (usable(quote.ask) ? quote.ask : quote.last);
  const price = isMissing(raw) ? NaN : Number(raw);
  if (!(price > 0)) return { error: 'No price data' };
  const qty = Math.floor((bp * fraction) / price);
  if (!(qty > 0)) return { error: 'Qty too small' };
  return { qty, price };
}

// The member `key` of a JSON object, never one it inherits.
export function member(obj, key) {
  return obj && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : undefined;
}

// A number the record holds, or null (missing, or not a finite number).
export function numberOrNull(v) {
  if (isMissing(v) || typeof v === 'boolean' || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

// What a position cost per share: its cost basis, else its cost spread over
// its size.
function averageCost(p) {
  const basis = numberOrNull(p.costBasis);
  if (basis !== null) return basis;
  const cost = numberOrNull(p.cost);
  const qty = numberOrNull(p.quantity);
  return cost !== null && qty ? Math.abs(cost / qty) : null;
}

// Open profit of a position at the last price: (last - average cost) x size.
// The size is signed, so a short gains as the price falls. null when the
// last price or the cost is unknown.
export function unrealisedPnl(p, quote) {
  const qty = numberOrNull(p && p.quantity);
  const last = quote ? numberOrNull(quote.last) : null;
  const avg = p ? averageCost(p) : null;
  if (qty === null || last === null || avg === null) return null;
  return (last - avg) * qty;
}

// Book and tape prices: cents, or four places for a sub-penny price.
export function fmtBookPrice(v) {
  const n = numberOrNull(v);
  if (n === null) return '--';
  const cents = n * 100;
  return Math.abs(cents - Math.round(cents)) > 1e-6 ? n.toFixed(4) : n.toFixed(2);
}

const sizeFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });

const bareSizeFormat = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2, useGrouping: false });

const compactFormat = new Intl.NumberFormat(undefined, { notation: 'compact', maximumFractionDigits: 1 });

// Sizes in the book's narrow columns: up to five digits as they are, then
// short (125K, 1.2M).
export function fmtBookSize(v) {
  const n = numberOrNull(v);
  if (n === null) return '--';
  return Math.abs(n) < 100000 ? bareSizeFormat.format(n) : compactFormat.format(n);
}

export function fmtSize(v) {
  const n = numberOrNull(v);
  return n === null ? '--' : sizeFormat.format(n);
}

const clockFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

// A print's time of day, to the second, on a 24-hour clock.
export function fmtClock(ms) {
  const n = numberOrNull(ms);
  return n === null ? '--' : clockFormat.format(n);
}

// Pango style and weight words that may follow a family in a desktop font name.
const FONT_STYLE_WORDS = new Set([
  'normal', 'roman', 'oblique', 'italic', 'small-caps', 'thin', 'ultra-light', 'extra-light', 'light',
  'semi-light', 'demi-light', 'book', 'regular', 'medium', 'semi-bold', 'demi-bold', 'bold', 'ultra-bold',
  'extra-bold', 'heavy', 'black', 'ultra-black', 'ultra-heavy', 'ultra-condensed', 'extra-condensed',
  'condensed', 'semi-condensed', 'semi-expanded', 'expanded', 'extra-expanded', 'ultra-expanded',
]);

// The CSS family list of a desktop font name such as "Cantarell 11" or
// "Source Code Pro Semi-Bold 10": the families without size or style, each
// quoted. A name with characters no family has is refused whole (it is
// written into a style), and null is answered for nothing usable.
export function fontFamily(name) {
  if (typeof name !== 'string' || name.length > 200) return null;
  const families = [];
  for (const part of name.split(',')) {
    const words = part.trim().split(/\s+/).filter((w) => w !== '');
    if (words.length > 0 && /^\d+(\.\d+)?(px)?$/i.test(words[words.length - 1])) words.pop();
    while (words.length > 1 && FONT_STYLE_WORDS.has(words[words.length - 1].toLowerCase())) words.pop();
    const family = words.join(' ');
    if (family === '') continue;
    if (!/^[\p{L}\p{N} _.&+'-]{1,64}$/u.test(family)) return null;
    families.push('"' + family + '"');
  }
  return families.length > 0 ? families.slice(0, 4).join(', ') : null;
}

export function fmtPnl(v) {
  return (v >= 0 ? '+' : '') + v.toFixed(2);
}

// "ABC_SHORT_LOCATE" is shown as "ABC"; other codes only lose underscores.
export function destinationLabel(code) {
  let label = String(code).replace(/_/g, ' ');
  if (label.endsWith('SHORT LOCATE')) label = label.slice(0, -'SHORT LOCATE'.length);
  return label.trim();
}

// Whole seconds left until `expiresMs` (rounded up, never negative).
export function secondsLeft(expiresMs, nowMs) {
  return Math.max(0, Math.ceil((expiresMs - nowMs) / 1000));
}

export function countdownClass(remaining) {
  if (remaining <= 10) return 'urgent';
  if (remaining <= 30) return 'warning';
  return '';
}

export function accountDescription(acc) {
  const parts = [];
  if (acc.accountCode) parts.push(acc.accountCode);
  parts.push(acc.paperMoney ? 'Paper' : 'Live');
  if (Array.isArray(acc.tradeAssetTypes) && acc.tradeAssetTypes.length > 0) {
    parts.push(acc.tradeAssetTypes.join('/'));
  }
  if (acc.currency) parts.push(acc.currency);
  return parts.join(' \u00b7 ');
}

export function accountOptionLabel(acc) {
  const parts = [acc.id];
  if (acc.accountCode) parts.push(acc.accountCode);
  parts.push(acc.paperMoney ? 'Paper' : 'Live');
  return parts.join(' \u00b7 ');
}

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// A size as a trader writes it: 100, 0.5 (never 0.30000000000000004).
export function fmtShares(v) {
  const n = Math.abs(Number(v));
  return Number.isFinite(n) ? String(Number(n.toFixed(6))) : '?';
}

export function fmtPrice(p) {
  return Number(p).toFixed(2);
}

// Milliseconds since the quote last changed in the shell; null when it does not say.
export function quoteAgeMs(quote, nowMs) {
  const at = quote ? numberOrNull(quote.receivedMs) : null;
  return at === null ? null : Math.max(0, nowMs - at);
}

export function staleQuoteText(symbol, ageMs) {
  return 'Quote for ' + symbol + ' is stale ('
    + (ageMs === null ? 'age unknown' : Math.round(ageMs / 1000) + ' s old') + ')';
}
