// Sizing by risk in node, without a browser: shares from the risk and the
// stop's distance, the caps, the refusals, and where the target lies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bracketError, riskSize, riskWords } from '../../gui/page/src/sizing.js';

const BIG = 1e9; // buying power that caps nothing

test('risk sizing: shares, caps and the target', () => {
  // [name, input, shares, cappedBy, target, dollars risked]
  const cases = [
    ['long', { side: 'BUY', entry: 10, stop: 9.75, risk: 50 }, 200, null, null, 50],
    ['short', { side: 'SELL', entry: 10, stop: 10.25, risk: 50 }, 200, null, null, 50],
    ['floored to whole shares', { side: 'BUY', entry: 10, stop: 9.7, risk: 50 }, 166, null, null, 49.8],
    // 10.3 - 10.2 is 0.10000000000000142 in binary: 499 shares if not cleaned.
    ['a distance of binary noise', { side: 'BUY', entry: 10.3, stop: 10.2, risk: 50 }, 500, null, null, 50],
    ['capped by buying power', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, buyingPower: 1500 }, 150, 'buying power', null, 37.5],
    ['a short capped by buying power', { side: 'SELL', entry: 20, stop: 20.1, risk: 50, buyingPower: 6000 }, 300, 'buying power', null, 30],
    ['capped by the share limit', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, maxShares: 120 }, 120, 'max shares per order', null, 30],
    ['the lower of both caps', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, buyingPower: 1500, maxShares: 100 }, 100, 'max shares per order', null, 25],
    ['a share limit above the size caps nothing', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, maxShares: 1000 }, 200, null, null, 50],
    ['long target at 2 R', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, targetR: 2 }, 200, null, 10.5, 50],
    ['short target at 1.5 R', { side: 'SELL', entry: 20, stop: 20.4, risk: 100, targetR: 1.5 }, 250, null, 19.4, 100],
    ['target R of zero: none', { side: 'BUY', entry: 10, stop: 9.75, risk: 50, targetR: 0 }, 200, null, null, 50],
  ];
  for (const [name, input, shares, cappedBy, target, dollars] of cases) {
    const r = riskSize({ buyingPower: BIG, maxShares: null, targetR: null, ...input });
    assert.deepEqual(r, { shares, entry: input.entry, stop: input.stop, target, risk: dollars, cappedBy }, name);
  }
});

test('risk sizing refuses with a plain reason', () => {
  const cases = [
    ['a buy\u2019s stop above the entry', { side: 'BUY', entry: 10, stop: 10.25 },
      'Stop 10.25 is above the entry 10.00: a buy\u2019s stop must be below it'],
    ['a sell\u2019s stop below the entry', { side: 'SELL', entry: 10, stop: 9.75 },
      'Stop 9.75 is below the entry 10.00: a sell\u2019s stop must be above it'],
    ['a stop at the entry', { side: 'BUY', entry: 10, stop: 10 }, 'Stop 10.00 equals the entry: nothing to size by'],
    ['no stop', { side: 'BUY', entry: 10, stop: null }, 'No stop: set a stop-loss or the key\u2019s stop offset'],
    ['no entry', { side: 'BUY', entry: null, stop: 9 }, 'No price data'],
    ['no risk', { side: 'BUY', entry: 10, stop: 9, risk: null }, 'No risk amount for this key'],
    ['less than one share\u2019s risk', { side: 'BUY', entry: 10, stop: 9.75, risk: 0.2 }, 'Risk $0.20 is less than one share\u2019s risk (0.25)'],
    ['no buying power known', { side: 'BUY', entry: 10, stop: 9.75, buyingPower: null }, 'No buying power data'],
    ['buying power below one share', { side: 'BUY', entry: 10, stop: 9.75, buyingPower: 5 }, 'Buying power too small for one share at 10.00'],
  ];
  for (const [name, input, error] of cases) {
    assert.deepEqual(riskSize({ risk: 50, buyingPower: BIG, ...input }), { error }, name);
  }
});

test('the sizing line says what the key risks', () => {
  const cases = [
    [{ side: 'BUY', entry: 10, stop: 9.75, risk: 50, targetR: 1.5 }, 'Risk $50.00 \u2192 200 sh, stop 9.75, target 10.38'],
    [{ side: 'SELL', entry: 10, stop: 10.25, risk: 50, maxShares: 40 }, 'Risk $10.00 \u2192 40 sh (capped by max shares per order), stop 10.25'],
  ];
  for (const [input, words] of cases) assert.equal(riskWords(riskSize({ buyingPower: BIG, ...input })), words);
});

test('bracket exits on the wrong side of the entry are refused', () => {
  const cases = [
    ['BUY', 10, 9.5, 11, null],
    ['SELL', 10, 10.5, 9, null],
    ['BUY', null, 12, 8, null], // a market entry without a quote checks nothing
    ['BUY', 10, null, 11, null],
    ['BUY', 10, 10.5, null, 'Stop-loss 10.50 is above the entry 10.00: a buy\u2019s stop must be below it'],
    ['SELL', 10, 9.5, null, 'Stop-loss 9.50 is below the entry 10.00: a sell\u2019s stop must be above it'],
    ['BUY', 10, 9.5, 10, 'Take-profit 10.00 must be above the entry 10.00'],
    ['SELL', 10, null, 10.2, 'Take-profit 10.20 must be below the entry 10.00'],
  ];
  for (const [side, entry, stopLoss, takeProfit, want] of cases) {
    assert.equal(bracketError(side, entry, stopLoss, takeProfit), want, JSON.stringify([side, entry, stopLoss, takeProfit]));
  }
});
