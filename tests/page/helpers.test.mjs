// The page's pure helpers, called through window.quillonPage in the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage } from './harness.mjs';

let env;
let h;
before(async () => {
  env = await setup();
  h = await openPage(env);
});
after(async () => env && env.teardown());

const call = (name, ...args) => h.page.evaluate(([n, a]) => window.quillonPage[n](...a), [name, args]);

test('key normalisation: modifiers in Ctrl, Alt, Shift order, letters upper-cased, bare modifiers ignored', async () => {
  const cases = [
    [{ key: '!', shiftKey: true }, 'Shift+!'],
    [{ key: '1', altKey: true }, 'Alt+1'],
    [{ key: 'x', shiftKey: true }, 'Shift+X'],
    [{ key: 'X', shiftKey: true }, 'Shift+X'],
    [{ key: 't' }, 'T'],
    [{ key: '1' }, '1'],
    [{ key: 'k', ctrlKey: true, altKey: true, shiftKey: true }, 'Ctrl+Alt+Shift+K'],
    [{ key: 'F5', ctrlKey: true }, 'Ctrl+F5'],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'Alt', altKey: true }, null],
    [{ key: 'Meta' }, null],
  ];
  for (const [ev, want] of cases) assert.equal(await call('normaliseKey', ev), want, JSON.stringify(ev));
});

test('passive price joins the own side, falls back to last, rounds to cents', async () => {
  const cases = [
    [{ bid: 10.0, ask: 10.2, last: 10.1 }, 'BUY', 0.05, 10.05],
    [{ bid: 10.0, ask: 10.2, last: 10.1 }, 'SELL', 0.05, 10.15],
    [{ bid: 0, ask: 10.2, last: 9.99 }, 'BUY', 0, 9.99],
    [{ bid: null, ask: 10.2, last: 9.99 }, 'BUY', null, 9.99],
    [{ bid: 10, ask: 0, last: 9.99 }, 'SELL', 0.01, 9.98],
    [{ bid: 10.004, ask: 11 }, 'BUY', 0.001, 10.01],
    [{ ask: 11 }, 'BUY', 0.05, null],
    [null, 'BUY', 0.05, null],
  ];
  for (const [quote, side, offset, want] of cases) {
    assert.equal(await call('passivePrice', quote, side, offset), want, JSON.stringify([quote, side, offset]));
  }
});

test('stop trigger: the offset beyond the side a stop is triggered from, last standing in', async () => {
  const cases = [
    [{ bid: 10.0, ask: 10.2, last: 10.1 }, 'BUY', 0.05, 10.25],
    [{ bid: 10.0, ask: 10.2, last: 10.1 }, 'SELL', 0.05, 9.95],
    [{ bid: 10.0, ask: 0, last: 10.1 }, 'BUY', null, 10.1],
    [{ bid: null, ask: 10.2, last: 10.1 }, 'SELL', 0.1, 10],
    [{ bid: 10 }, 'BUY', 0.05, null],
    [null, 'SELL', 0.05, null],
  ];
  for (const [quote, side, offset, want] of cases) {
    assert.equal(await call('stopTrigger', quote, side, offset), want, JSON.stringify([quote, side, offset]));
  }
});

test('buying-power fill: whole shares at the ask (or last) and its three refusals', async () => {
  assert.deepEqual(await call('buyingPowerFill', 10000, { bid: 33.3, ask: 33.33 }, 0.5), { qty: 150, price: 33.33 });
  assert.deepEqual(await call('buyingPowerFill', 10000, { ask: 0, last: 40 }, 1), { qty: 250, price: 40 });
  assert.deepEqual(await call('buyingPowerFill', null, { ask: 10 }, 1), { error: 'No buying power data' });
  assert.deepEqual(await call('buyingPowerFill', 0, { ask: 10 }, 1), { error: 'No buying power data' });
  assert.deepEqual(await call('buyingPowerFill', 1000, { bid: 5 }, 1), { error: 'No price data' });
  assert.deepEqual(await call('buyingPowerFill', 1000, null, 1), { error: 'No price data' });
  assert.deepEqual(await call('buyingPowerFill', 10, { ask: 33.33 }, 0.5), { error: 'Qty too small' });
});

test('destination labels drop the SHORT_LOCATE ending and underscores', async () => {
  const cases = [
    ['ABC_SHORT_LOCATE', 'ABC'],
    ['GOLDMAN_SACHS_SHORT_LOCATE', 'GOLDMAN SACHS'],
    ['WEST_DESK', 'WEST DESK'],
    ['SHORT_LOCATE_DESK', 'SHORT LOCATE DESK'],
  ];
  for (const [code, want] of cases) assert.equal(await call('destinationLabel', code), want);
});

test('number formats write "--" for missing values and never throw', async () => {
  assert.equal(await call('fmt', null), '--');
  assert.equal(await call('fmt', undefined), '--');
  assert.equal(await call('fmt', '12.345'), '12.35');
  assert.equal(await call('fmt', 0), '0.00');
  assert.equal(await call('fmtQty', null), '0.0');
  assert.equal(await call('fmtQty', -12.25), '-12.3');
  assert.equal(await call('fmtTime', 'not a date'), '--');
  assert.equal(await call('fmtTime', null), '--');
});

test('orders sort newest first by transaction time, else issue time, missing times last', async () => {
  const orders = [
    { orderChainId: 'a', issueTime: '2024-01-31T09:30:00Z' },
    { orderChainId: 'b', transactionTime: '2024-01-31T10:00:00Z', issueTime: '2024-01-31T08:00:00Z' },
    { orderChainId: 'c' },
    { orderChainId: 'd', transactionTime: '2024-01-31T09:45:00Z' },
  ];
  const sorted = await call('sortOrdersNewestFirst', orders);
  assert.deepEqual(sorted.map((o) => o.orderChainId), ['b', 'd', 'a', 'c']);

  // Times have whole seconds: of two fills in the same second, the one seen later is
  // newer, so the oldest-first walk of FIFO P&L matches lots in the order they filled.
  const t = '2024-01-31T09:30:00Z';
  const sameSecond = [{ orderChainId: 'first', transactionTime: t }, { orderChainId: 'second', transactionTime: t }];
  const tie = await call('sortOrdersNewestFirst', sameSecond);
  assert.deepEqual(tie.map((o) => o.orderChainId), ['second', 'first']);
});

test('FIFO P&L matches closings against earlier opening fills', async () => {
  const o = (id, side, effect, qty, price, status = 'FILLED', symbol = 'XYZ') => ({
    orderChainId: id, instrument: symbol, side, status, averagePrice: price, filledQuantity: qty,
    legs: [{ positionEffect: effect }],
  });
  // Long 100 @ 10, sell 60 @ 10.50, sell 60 @ 9.50: only 40 remain for the second close.
  let pnl = await h.page.evaluate((list) => [...window.quillonPage.fifoPnl(list)], [
    o('open', 'BUY', 'OPENING', 100, 10), o('c1', 'SELL', 'CLOSING', 60, 10.5), o('c2', 'SELL', 'CLOSING', 60, 9.5),
  ]);
  assert.deepEqual(pnl.map(([k, v]) => [k, Math.round(v * 100) / 100]), [['c1', 30], ['c2', -20]]);

  // Short 50 @ 20 covered by a BUY at 18 earns 100; two lots are consumed in order;
  // unfilled, non-final, other-symbol and lot-less closings get nothing.
  pnl = await h.page.evaluate((list) => Object.fromEntries(window.quillonPage.fifoPnl(list)), [
    o('s1', 'SELL', 'OPENING', -50, 20), o('cover', 'BUY', 'CLOSING', 50, 18),
    o('l1', 'BUY', 'OPENING', 10, 5, 'FILLED', 'ABC'), o('l2', 'BUY', 'OPENING', 10, 7, 'FILLED', 'ABC'),
    o('working', 'SELL', 'OPENING', 10, 1, 'WORKING', 'ABC'),
    o('x', 'SELL', 'CLOSING', 15, 8, 'FILLED', 'ABC'),
    o('nolots', 'SELL', 'CLOSING', 5, 8, 'FILLED', 'QQQ'),
    o('zero', 'SELL', 'CLOSING', 0, 8, 'FILLED', 'ABC'),
    o('partial', 'SELL', 'CLOSING', 5, 8, 'PARTIALLY_FILLED', 'ABC'),
  ]);
  assert.deepEqual(Object.keys(pnl).sort(), ['cover', 'x']);
  assert.equal(pnl.cover, 100);
  assert.equal(pnl.x, 10 * 3 + 5 * 1);
});

test('countdown classes: urgent at 10 s or less, warning at 30 s or less', async () => {
  const cases = [[31, ''], [30, 'warning'], [11, 'warning'], [10, 'urgent'], [1, 'urgent']];
  for (const [s, want] of cases) assert.equal(await call('countdownClass', s), want);
  assert.equal(await call('secondsLeft', 10_000, 0), 10);
  assert.equal(await call('secondsLeft', 10_001, 0), 11);
  assert.equal(await call('secondsLeft', 0, 5), 0);
});

test('open P&L of a position: signed size, cost basis or cost per share, null without a last price', async () => {
  const cases = [
    [{ quantity: 200, costBasis: 187.1, cost: 37420 }, { last: 187.6 }, 100],
    [{ quantity: -50, costBasis: 172.25, cost: -8612.5 }, { last: 170.25 }, 100],
    [{ quantity: -50, costBasis: 172.25 }, { last: 174.25 }, -100],
    [{ quantity: 10, costBasis: null, cost: 1000 }, { last: 101 }, 10],
    [{ quantity: -10, costBasis: null, cost: -1000 }, { last: 101 }, -10],
    [{ quantity: 10, costBasis: 100 }, { bid: 101, ask: 101.1, last: null }, null],
    [{ quantity: 10, costBasis: 100 }, null, null],
    [{ quantity: 10, costBasis: null, cost: null }, { last: 101 }, null],
    [{ quantity: null, costBasis: 100 }, { last: 101 }, null],
  ];
  for (const [p, quote, want] of cases) {
    const got = await call('unrealisedPnl', p, quote);
    assert.equal(got === null ? null : Math.round(got * 100) / 100, want, JSON.stringify([p, quote]));
  }
});

test('desktop font names become quoted CSS families without size or style; anything else is refused', async () => {
  const cases = [
    ['Cantarell 11', '"Cantarell"'],
    ['Source Code Pro Semi-Bold 10', '"Source Code Pro"'],
    ['Noto Sans Mono 10.5', '"Noto Sans Mono"'],
    ['Cantarell, Sans Bold Italic 11', '"Cantarell", "Sans"'],
    ['Ubuntu', '"Ubuntu"'],
    ["D'Nealian Script 12", '"D\'Nealian Script"'],
    ['Bold 11', '"Bold"'],
    ['11', null],
    ['', null],
    [null, null],
    [12, null],
    ['x"; } body { display: none', null],
    ['Sans; color: red 11', null],
  ];
  for (const [name, want] of cases) assert.equal(await call('fontFamily', name), want, JSON.stringify(name));
});
