// Trade entry: risk keys sized by their stop, brackets and trailing stops from
// the order bar (trailing only where the broker has them), and what sent each
// order and when.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, position, DEFAULT_CONFIG, DEFAULT_RISK, NOW } from './harness.mjs';

const page = usePages();

const QUOTE = { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW };

const HOTKEYS = [
  { key: 'G', action: 'risk_buy', quantity: null, price_offset: null, risk: 50, stop_offset: 0.25, target_r: 2 },
  { key: 'Shift+G', action: 'risk_sell', quantity: null, price_offset: 0.05, risk: 50, stop_offset: 0.25, target_r: null },
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

// Connected with AAPL quoted, $10,000 of buying power, AAPL in the order bar
// and the focus on nothing.
async function tradePage(answers = {}) {
  const snap = snapshot({
    positions: [position('AAPL', 300, 3000, 10, '1')],
    prices: { AAPL: QUOTE },
    metrics: { ...snapshot().metrics, stockBuyingPower: 10000 },
  });
  const h = await page({ connected: true, snap, answers: { get_hotkeys: HOTKEYS, ...answers } });
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.clearCalls();
  return h;
}

const BOOK = { bids: [{ price: 9.9, size: 500, venues: [] }], asks: [{ price: 10.2, size: 300, venues: [] }] };

test('risk keys: the size from the risk and the stop, capped, sent with its bracket and shown before it goes', async () => {
  const h = await tradePage({ search_symbol: { symbol: 'AAPL', description: 'Apple', borrow_status: null } });
  // The book, whose Shift-clicked price becomes the stop a risk key sizes by.
  await h.fill('ob-symbol', 'AAPL');
  await h.press('Enter');
  await h.blur();
  await h.press('m');
  await h.emit('state-delta', { seq: 500, depth: { AAPL: BOOK } });
  const shiftClickBid = async () => {
    await h.page.click('#l2-bids > :nth-child(1)', { modifiers: ['Shift'] });
    await h.blur();
  };
  const limit = (side, quantity, price, stopLoss, takeProfit, binding) => ({
    symbol: 'AAPL', side, orderType: 'LIMIT', quantity, price, stopLoss, tif: 'DAY', binding,
    ...(takeProfit === null ? {} : { takeProfit }),
  });
  // [what, before the key, key, order sent (null: none), sizing line, status line]
  const cases = [
    ['a buy joins the bid, its stop the key\u2019s offset below, its target 2 R', null, 'KeyG',
      limit('BUY', 200, 10, 9.75, 10.5, 'G'), 'Risk $50.00 \u2192 200 sh, stop 9.75, target 10.50',
      'Buy 200 AAPL @ 10.00 working, stop-loss 9.75, take-profit 10.50'],
    ['a sell at the ask less its offset, its stop above, no target', null, 'Shift+KeyG',
      limit('SELL', 200, 10.15, 10.4, null, 'Shift+G'), 'Risk $50.00 \u2192 200 sh, stop 10.40',
      'Sell 200 AAPL @ 10.15 working, stop-loss 10.40'],
    ['a Shift-clicked stop wins over the offset', shiftClickBid, 'KeyG',
      limit('BUY', 500, 10, 9.9, 10.2, 'G'), 'Risk $50.00 \u2192 500 sh, stop 9.90, target 10.20',
      'Buy 500 AAPL @ 10.00 working, stop-loss 9.90, take-profit 10.20'],
    ['the risk guard\u2019s share limit caps it', async () => {
      await h.answer('get_risk', { ...DEFAULT_RISK, max_order_shares: 300 });
      await h.emit('hotkeys-updated', null);
    }, 'KeyG', limit('BUY', 300, 10, 9.9, 10.2, 'G'), 'Risk $30.00 \u2192 300 sh (capped by max shares per order), stop 9.90, target 10.20',
    'Buy 300 AAPL @ 10.00 working, stop-loss 9.90, take-profit 10.20'],
    ['so does the buying power', () => h.emit('state-delta', { seq: 501, metrics: { stockBuyingPower: 2000 } }), 'KeyG',
      limit('BUY', 200, 10, 9.9, 10.2, 'G'), 'Risk $20.00 \u2192 200 sh (capped by buying power), stop 9.90, target 10.20',
      'Buy 200 AAPL @ 10.00 working, stop-loss 9.90, take-profit 10.20'],
    ['a stop on the wrong side sends nothing', () => h.fill('ob-sl', '10.1'), 'KeyG', null, '',
      'Stop 10.10 is above the entry 10.00: a buy\u2019s stop must be below it'],
    ['a stop at the entry sends nothing', () => h.fill('ob-sl', '10.15'), 'Shift+KeyG', null, '',
      'Stop 10.15 equals the entry: nothing to size by'],
  ];
  for (const [what, before, key, sent, sizing, status] of cases) {
    if (before) await before();
    await h.blur();
    await h.clearCalls();
    await h.press(key);
    assert.deepEqual(await h.sent('place_order'), sent ? [sent] : [], what);
    assert.equal(await h.text('ob-risk'), sizing, what);
    assert.equal(await h.text('ob-status'), status, what);
  }
  assert.equal(await h.value('ob-sl'), '10.15', 'the trader\u2019s stop stays in its field');

  await h.press('Shift+Slash');
  assert.deepEqual((await h.rows('splash-trading')).slice(0, 2), [['G', 'Risk Buy ($50 risk)'], ['Shift+G', 'Risk Sell ($50 risk)']]);
});

test('every order command says what sent it and when, where the contract takes it', async () => {
  const working = snapshot().orders.find((o) => o.status === 'WORKING');
  const h = await tradePage();
  await h.emit('state-update', { state: { ...snapshot({ prices: { AAPL: QUOTE }, metrics: { stockBuyingPower: 10000 } }), orders: [working] } });
  await h.blur();
  // [what, act, command, origin (undefined: the command takes none)]
  const cases = [
    ['a limit hotkey', () => h.press('Shift+Digit1'), 'place_order', 'Shift+!'],
    ['a risk key', () => h.press('KeyG'), 'place_order', 'G'],
    ['Send', async () => {
      await h.fill('ob-price', '10');
      await h.click('#ob-send');
    }, 'place_order', 'button'],
    ['Enter in a field of the order bar', async () => {
      await h.page.focus('#ob-price');
      await h.press('Enter');
    }, 'place_order', 'Enter'],
    ['+ on a selected working order', async () => {
      await h.press('ArrowDown');
      await h.press('+');
    }, 'modify_order', '+'],
    ['Send in modify mode', async () => {
      await h.press('Enter');
      await h.click('#ob-send');
    }, 'modify_order', 'button'],
    ['a close hotkey', () => h.press('Shift+KeyX'), 'close_symbol_position', undefined],
  ];
  for (const [what, act, command, origin] of cases) {
    await h.blur();
    await h.clearCalls();
    await act();
    const calls = await h.calls(command);
    assert.equal(calls.length, 1, what);
    assert.deepEqual([calls[0].origin, calls[0].pressedAt], origin === undefined ? [undefined, undefined] : [origin, NOW], what);
  }

  // Enter held, or pressed again before the answer, sends one order.
  await h.fill('ob-symbol', 'AAPL');
  await h.answer('place_order', { $pending: true });
  await h.clearCalls();
  await h.page.focus('#ob-price');
  for (let i = 0; i < 5; i++) await h.page.keyboard.down('Enter');
  await h.page.keyboard.up('Enter');
  await h.press('Enter');
  assert.equal((await h.calls('place_order')).length, 1);
  assert.equal(await h.text('ob-status'), 'Send already in flight: wait for its answer');
});

const ibkr = { get_config: { ...DEFAULT_CONFIG, broker_type: 'ibkr' } };

const typeOptions = (h) => h.page.$$eval('#ob-type option', (os) => os.map((o) => [o.value, o.textContent]));

test('trailing stops: offered on Interactive Brokers only, their fields by type, their checks and payloads', async () => {
  const dx = await tradePage();
  assert.deepEqual(await typeOptions(dx), [['LIMIT', 'LIMIT'], ['MARKET', 'MARKET'], ['STOP', 'STOP'], ['STOP_LIMIT', 'STOP LIMIT']]);
  assert.ok(await dx.visible('ob-trail-note'));
  assert.equal(await dx.text('ob-trail-note'), 'DXtrade offers no trailing stops');

  const h = await tradePage(ibkr);
  assert.deepEqual((await typeOptions(h)).slice(4), [['TRAIL', 'TRAIL'], ['TRAIL_LIMIT', 'TRAIL LIMIT']]);
  assert.equal(await h.visible('ob-trail-note'), false);
  // [type, trail inputs, limit offset, price enabled, stop shown]
  const fields = [
    ['LIMIT', false, false, true, false],
    ['TRAIL', true, false, false, false],
    ['TRAIL_LIMIT', true, true, false, false],
  ];
  for (const [type, trail, offset, price, stop] of fields) {
    await h.page.selectOption('#ob-type', type);
    assert.deepEqual([await h.visible('ob-trail-amount'), await h.visible('ob-limit-offset'),
      !(await h.page.isDisabled('#ob-price')), await h.visible('ob-stop')], [trail, offset, price, stop], type);
  }

  await h.click('#ob-sell');
  await h.fill('ob-qty', '10');
  const send = async (type, { amount = '', percent = '', offset = '', sl = '' }) => {
    await h.page.selectOption('#ob-type', type);
    await h.fill('ob-trail-amount', amount);
    await h.fill('ob-trail-pct', percent);
    if (await h.visible('ob-limit-offset')) await h.fill('ob-limit-offset', offset);
    await h.fill('ob-sl', sl);
    await h.clearCalls();
    await h.click('#ob-send');
    return [await h.text('ob-status'), await h.sent('place_order')];
  };
  const order = (o) => [{ symbol: 'AAPL', side: 'SELL', quantity: 10, price: null, tif: 'DAY', ...o }];
  const cases = [
    ['TRAIL', { amount: '0.5' }, 'Sell trailing stop 10 AAPL (trail 0.50) working', order({ orderType: 'TRAIL', trailAmount: 0.5 })],
    ['TRAIL_LIMIT', { percent: '1.5', offset: '0.05' }, 'Sell trailing stop limit 10 AAPL (trail 1.5%) working',
      order({ orderType: 'TRAIL_LIMIT', trailPercent: 1.5, limitOffset: 0.05 })],
    ['TRAIL', { amount: '0.5', percent: '1' }, 'Enter a trail amount or a trail percent (one of them)', []],
    ['TRAIL', {}, 'Enter a trail amount or a trail percent (one of them)', []],
    ['TRAIL', { amount: '0' }, 'Enter a trail above zero', []],
    ['TRAIL_LIMIT', { amount: '0.5' }, 'Enter a limit offset', []],
    ['TRAIL', { amount: '0.5', sl: '11' }, 'A stop-loss or take-profit needs a MARKET, LIMIT or STOP entry', []],
  ];
  for (const [type, f, status, sent] of cases) {
    assert.deepEqual(await send(type, f), [status, sent], type + ' ' + JSON.stringify(f));
  }

  // Connected again to DXtrade: the trailing type chosen falls back to LIMIT.
  await h.page.selectOption('#ob-type', 'TRAIL');
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.answer('get_config', DEFAULT_CONFIG);
  await h.press('c');
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.equal(await h.value('ob-type'), 'LIMIT');
  assert.equal((await typeOptions(h)).length, 4);
  assert.equal(await h.visible('ob-trail-amount'), false);
  assert.ok(await h.visible('ob-trail-note'));
});

test('brackets from the order bar: exits on the right side of the entry ride on MARKET, LIMIT and STOP', async () => {
  const h = await tradePage();
  await h.fill('ob-qty', '10');
  const send = async ({ side = 'BUY', type = 'LIMIT', price = '10', stop = '', sl = '', tp = '' }) => {
    await h.click(side === 'BUY' ? '#ob-buy' : '#ob-sell');
    await h.page.selectOption('#ob-type', type);
    if (!(await h.page.isDisabled('#ob-price'))) await h.fill('ob-price', price);
    if (await h.visible('ob-stop')) await h.fill('ob-stop', stop);
    await h.fill('ob-sl', sl);
    await h.fill('ob-tp', tp);
    await h.clearCalls();
    await h.click('#ob-send');
    return [await h.text('ob-status'), await h.sent('place_order')];
  };
  const order = (o) => [{ symbol: 'AAPL', quantity: 10, tif: 'DAY', ...o }];
  const cases = [
    [{ sl: '9.5', tp: '11' }, 'Buy 10 AAPL @ 10.00 working, stop-loss 9.50, take-profit 11.00',
      order({ side: 'BUY', orderType: 'LIMIT', price: 10, stopLoss: 9.5, takeProfit: 11 })],
    [{ side: 'SELL', type: 'MARKET', sl: '10.5' }, 'Sell 10 AAPL working, stop-loss 10.50',
      order({ side: 'SELL', orderType: 'MARKET', price: null, stopLoss: 10.5 })],
    [{ type: 'STOP', stop: '10.3', sl: '10', tp: '11' }, 'Buy stop 10 AAPL @ 10.30 working, stop-loss 10.00, take-profit 11.00',
      order({ side: 'BUY', orderType: 'STOP', price: null, stopPrice: 10.3, stopLoss: 10, takeProfit: 11 })],
    [{}, 'Buy 10 AAPL @ 10.00 working', order({ side: 'BUY', orderType: 'LIMIT', price: 10 })],
    [{ sl: '10.5' }, 'Stop-loss 10.50 is above the entry 10.00: a buy\u2019s stop must be below it', []],
    [{ tp: '9.8' }, 'Take-profit 9.80 must be above the entry 10.00', []],
    // A market buy takes the ask: its stop must be below that.
    [{ type: 'MARKET', sl: '10.3' }, 'Stop-loss 10.30 is above the entry 10.20: a buy\u2019s stop must be below it', []],
    [{ type: 'STOP_LIMIT', stop: '10.1', sl: '9' }, 'A stop-loss or take-profit needs a MARKET, LIMIT or STOP entry', []],
    [{ sl: '0' }, 'Enter exit prices above zero (empty = none)', []],
  ];
  for (const [f, status, sent] of cases) assert.deepEqual(await send(f), [status, sent], JSON.stringify(f));
});
