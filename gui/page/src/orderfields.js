// The order bar's fields beyond side, size and price: the bracket's stop-loss
// and take-profit, and the trailing stop's distances. Which order types the
// broker offers, which fields a type shows, and the arguments they add to
// place_order.
import { $, numberField, show } from './dom.js';
import { state } from './model.js';
import { bracketError } from './sizing.js';

// Types whose entry a bracket may ride on (the contract's words).
const BRACKET_TYPES = ['MARKET', 'LIMIT', 'STOP'];

export const TRAIL_TYPES = ['TRAIL', 'TRAIL_LIMIT'];

const TRAIL_OPTIONS = [['TRAIL', 'TRAIL'], ['TRAIL_LIMIT', 'TRAIL LIMIT']];

// Only Interactive Brokers takes trailing stops: on DXtrade the types are not
// offered at all, and the order bar says why instead.
export function trailingOffered() {
  return state.brokerType === 'ibkr';
}

// Brings the type list to the broker's. A trailing type chosen before the
// broker changed falls back to LIMIT. Answers whether the chosen type changed.
export function applyBrokerTypes() {
  const select = $('ob-type');
  const offered = trailingOffered();
  let changed = false;
  for (const [value, text] of TRAIL_OPTIONS) {
    const have = select.querySelector('option[value="' + value + '"]');
    if (offered && !have) {
      const opt = document.createElement('option');
      opt.value = value;
      opt.textContent = text;
      select.append(opt);
    } else if (!offered && have) {
      if (select.value === value) {
        select.value = 'LIMIT';
        changed = true;
      }
      have.remove();
    }
  }
  show($('ob-trail-note'), !offered);
  return changed;
}

// The trailing inputs of a type: shown only for the trailing types, the limit
// offset only for TRAIL LIMIT.
export function showTypeFields(type) {
  const trailing = TRAIL_TYPES.includes(type);
  show($('ob-trail-fields'), trailing);
  show($('ob-limit-offset-field'), type === 'TRAIL_LIMIT');
}

// The trailing arguments of a trailing type: {args} or {error}.
function trailArgs(orderType) {
  const amount = numberField('ob-trail-amount');
  const percent = numberField('ob-trail-pct');
  if ((amount === null) === (percent === null)) return { error: 'Enter a trail amount or a trail percent (one of them)' };
  if (!((amount ?? percent) > 0)) return { error: 'Enter a trail above zero' };
  const args = amount !== null ? { trailAmount: amount } : { trailPercent: percent };
  if (orderType === 'TRAIL_LIMIT') {
    const offset = numberField('ob-limit-offset');
    if (offset === null || offset < 0) return { error: 'Enter a limit offset' };
    args.limitOffset = offset;
  }
  return { args };
}

// The bracket's arguments: {args} (empty for none) or {error}. `entry`: the
// price the entry is expected at (null: not known, which checks no side).
function bracketArgs(orderType, side, entry) {
  const stopLoss = numberField('ob-sl');
  const takeProfit = numberField('ob-tp');
  if (stopLoss === null && takeProfit === null) return { args: {} };
  if (!BRACKET_TYPES.includes(orderType)) return { error: 'A stop-loss or take-profit needs a MARKET, LIMIT or STOP entry' };
  if ((stopLoss !== null && !(stopLoss > 0)) || (takeProfit !== null && !(takeProfit > 0))) {
    return { error: 'Enter exit prices above zero (empty = none)' };
  }
  const wrong = bracketError(side, entry, stopLoss, takeProfit);
  if (wrong) return { error: wrong };
  const args = {};
  if (stopLoss !== null) args.stopLoss = stopLoss;
  if (takeProfit !== null) args.takeProfit = takeProfit;
  return { args };
}

// What a type and the exit fields add to a Send: {args} or {error}.
export function extraArgs(orderType, side, entry) {
  if (TRAIL_TYPES.includes(orderType)) {
    if (!trailingOffered()) return { error: 'This broker offers no trailing stops' };
    const trail = trailArgs(orderType);
    if (trail.error) return trail;
    const bracket = bracketArgs(orderType, side, entry);
    return bracket.error ? bracket : { args: { ...trail.args, ...bracket.args } };
  }
  return bracketArgs(orderType, side, entry);
}
