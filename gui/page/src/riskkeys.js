// The risk keys (risk_buy, risk_sell): an entry priced as the limit keys price
// it, sized so that its stop-loss loses the key's `risk` dollars, and sent with
// its stop-loss (and take-profit) as a bracket.
import { $, numberField, setOrderStatus, setText } from './dom.js';
import { bracketWords, orderWords } from './fates.js';
import { fmtPrice, numberOrNull, passivePrice } from './format.js';
import { state } from './model.js';
import { riskSize, riskWords } from './sizing.js';
import { addLeg, beginAction, freshQuote, runOrder } from './trading.js';
import { currentBuyingPower } from './views/metrics.js';

// The stop the trader chose (the order bar's stop-loss field, which a
// Shift-click on the book fills), else the key's stop_offset from the entry.
// null when neither says.
function chosenStop(binding, side, entry) {
  const clicked = numberField('ob-sl');
  if (clicked !== null) return clicked;
  const offset = numberOrNull(binding.stop_offset);
  if (offset === null || !(offset > 0)) return null;
  return Number((side === 'BUY' ? entry - offset : entry + offset).toFixed(6));
}

// The sizing line stays up beside the status line until the next risk key, so
// the trader can read what the last one risked while its answer comes.
function showSizing(text) {
  setText($('ob-risk'), text);
}

// `order`: {side, pressedAt}.
export async function placeRiskFromHotkey(binding, symbol, offset, order) {
  const { side, pressedAt } = order;
  const fresh = freshQuote(symbol);
  if (fresh.error) return setOrderStatus(fresh.error);
  const entry = passivePrice(fresh.quote, side, offset);
  if (entry === null) return setOrderStatus('No price data');
  const size = riskSize({
    side, entry, stop: chosenStop(binding, side, entry), risk: binding.risk,
    buyingPower: currentBuyingPower(), maxShares: state.maxOrderShares, targetR: binding.target_r,
  });
  if (size.error) {
    showSizing('');
    return setOrderStatus(size.error);
  }
  showSizing(riskWords(size));
  const asked = { symbol, side, orderType: 'LIMIT', quantity: size.shares, price: entry, stopPrice: null };
  const action = beginAction();
  const ticket = addLeg(action, { kind: 'order', ...asked });
  const args = {
    symbol, side, orderType: 'LIMIT', quantity: size.shares, price: entry, stopLoss: size.stop, tif: 'DAY',
    binding: binding.key, ticket, origin: binding.key, pressedAt,
  };
  if (size.target !== null) args.takeProfit = size.target;
  setOrderStatus((side === 'BUY' ? 'Buying ' : 'Selling ') + size.shares + ' ' + symbol + ' @ ' + fmtPrice(entry) + '...');
  const words = orderWords(asked) + ' working' + bracketWords(size.stop, size.target);
  return runOrder(action, 'place_order', args, () => words, 'Error: ');
}
