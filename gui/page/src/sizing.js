// Sizing a trade by what it risks: the shares that lose `risk` dollars if the
// stop is hit, within the buying power and the risk guard's share limit, and
// where a target `targetR` times that distance away lies. Pure: no DOM, no state.
import { fmtPrice, numberOrNull } from './format.js';

// Prices and distances are cents and their fractions: the cut to six places
// drops the binary noise of a subtraction (10.3 - 10.2 is 0.10000000000000142,
// and 50 / that would floor to 499 shares, not 500).
function clean(x) {
  return Number(x.toFixed(6));
}

function roundCents(x) {
  return Math.round(clean(x * 100)) / 100;
}

// Why a stop cannot protect an entry of this side, or null when it can: a
// buy's stop lies below its entry, a sell's above.
export function stopSideError(side, entry, stop) {
  if (clean(stop) === clean(entry)) return 'Stop ' + fmtPrice(stop) + ' equals the entry: nothing to size by';
  if (side === 'BUY' && stop > entry) return 'Stop ' + fmtPrice(stop) + ' is above the entry ' + fmtPrice(entry) + ': a buy\u2019s stop must be below it';
  if (side === 'SELL' && stop < entry) return 'Stop ' + fmtPrice(stop) + ' is below the entry ' + fmtPrice(entry) + ': a sell\u2019s stop must be above it';
  return null;
}

// Why exits of a bracket are on the wrong side of its entry, or null. Either
// exit may be null (none); `entry` null (a market entry without a quote)
// checks nothing.
export function bracketError(side, entry, stopLoss, takeProfit) {
  if (entry === null) return null;
  if (stopLoss !== null) {
    const e = stopSideError(side, entry, stopLoss);
    if (e) return e.replace(/^Stop/, 'Stop-loss');
  }
  if (takeProfit !== null) {
    const wrong = side === 'BUY' ? takeProfit <= entry : takeProfit >= entry;
    if (wrong) {
      return 'Take-profit ' + fmtPrice(takeProfit) + (side === 'BUY' ? ' must be above' : ' must be below')
        + ' the entry ' + fmtPrice(entry);
    }
  }
  return null;
}

// The size of a trade risking `risk` dollars from `entry` to `stop`.
//   {side, entry, stop, risk, buyingPower, maxShares, targetR}
// buyingPower: what the account can spend (null: unknown, which refuses);
// maxShares: the risk guard's share limit per order (null: none); targetR: the
// take-profit's distance in multiples of the risk (null or 0: none).
// Answers {shares, entry, stop, target, risk (the dollars the size risks),
// cappedBy: null | 'buying power' | 'max shares per order'} or {error}.
export function riskSize(o) {
  const risk = numberOrNull(o.risk);
  const entry = numberOrNull(o.entry);
  const stop = numberOrNull(o.stop);
  if (risk === null || !(risk > 0)) return { error: 'No risk amount for this key' };
  if (entry === null || !(entry > 0)) return { error: 'No price data' };
  if (stop === null || !(stop > 0)) return { error: 'No stop: set a stop-loss or the key\u2019s stop offset' };
  const wrong = stopSideError(o.side, entry, stop);
  if (wrong) return { error: wrong };
  const distance = clean(Math.abs(entry - stop));
  let shares = Math.floor(clean(risk / distance));
  if (shares < 1) return { error: 'Risk $' + risk.toFixed(2) + ' is less than one share\u2019s risk (' + fmtPrice(distance) + ')' };
  let cappedBy = null;
  const bp = numberOrNull(o.buyingPower);
  if (bp === null) return { error: 'No buying power data' };
  const affordable = Math.floor(clean(bp / entry));
  if (affordable < shares) {
    shares = affordable;
    cappedBy = 'buying power';
  }
  const max = numberOrNull(o.maxShares);
  if (max !== null && max > 0 && Math.floor(max) < shares) {
    shares = Math.floor(max);
    cappedBy = 'max shares per order';
  }
  if (shares < 1) return { error: 'Buying power too small for one share at ' + fmtPrice(entry) };
  const r = numberOrNull(o.targetR);
  const target = r !== null && r > 0 ? roundCents(o.side === 'BUY' ? entry + r * distance : entry - r * distance) : null;
  return { shares, entry, stop, target, risk: clean(shares * distance), cappedBy };
}

// What the order bar says of a sizing before it goes:
// "Risk $50.00 → 200 sh, stop 9.75, target 10.50".
export function riskWords(s) {
  return 'Risk $' + s.risk.toFixed(2) + ' \u2192 ' + s.shares + ' sh'
    + (s.cappedBy ? ' (capped by ' + s.cappedBy + ')' : '')
    + ', stop ' + fmtPrice(s.stop) + (s.target !== null ? ', target ' + fmtPrice(s.target) : '');
}
