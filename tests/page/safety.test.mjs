// Order safety: held keys, one order in flight per binding, one close in flight
// per symbol, the shell's verdicts shown as given, and broker rejections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, position, order, NOW } from './harness.mjs';

const page = usePages();

const HOTKEYS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2, price_offset: null },
  { key: 'M', action: 'market_sell', quantity: 5, price_offset: null },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

// Connected, AAPL long 300 and TSLA short 50 with quotes, AAPL in the order bar.
async function tradingPage(answers = {}) {
  const snap = snapshot({
    positions: [position('AAPL', 300, 3000, 10, '1'), position('TSLA', -50, -8500, 170, '2')],
    prices: {
      AAPL: { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW },
      TSLA: { symbol: 'TSLA', bid: 170.1, ask: 170.2, last: 170.15, receivedMs: NOW },
    },
  });
  const h = await page({ connected: true, snap, answers: { get_hotkeys: HOTKEYS, ...answers } });
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.clearCalls();
  return h;
}

const closeButton = (symbol) => `#positions-body tr:has(td:text-is("${symbol}")) .btn-close`;

test('a held key acts once: auto-repeated keydowns send nothing and switch nothing', async () => {
  const h = await tradingPage();
  const kb = h.page.keyboard;
  await kb.down('Shift');
  for (let i = 0; i < 20; i++) await kb.down('Digit1'); // the first press, then nineteen repeats
  await kb.up('Digit1');
  await kb.up('Shift');
  for (let i = 0; i < 5; i++) await kb.down('KeyT');
  await kb.up('KeyT');
  await h.advance(0);
  assert.equal((await h.calls('place_order')).length, 1);
  assert.equal(await h.page.getAttribute('html', 'data-theme'), 'terminal', 'one theme step');

  // Repeats still type into a field.
  await h.page.focus('#ob-qty');
  await h.fill('ob-qty', '');
  for (let i = 0; i < 3; i++) await kb.down('Digit7');
  await kb.up('Digit7');
  assert.equal(await h.value('ob-qty'), '777');
});

test('one order in flight per binding; other bindings and answered ones go through', async () => {
  const h = await tradingPage({ place_order: { $pending: true } });
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Buying 1 AAPL @ 10.00...');
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Order already in flight for Shift+!');
  await h.press('Shift+Digit2');
  assert.equal(await h.text('ob-status'), 'Buying 2 AAPL @ 10.00...');
  assert.deepEqual((await h.calls('place_order')).map((a) => a.binding), ['Shift+!', 'Shift+@']);

  // Answered (even by a failure), the binding is free again.
  await h.settlePending('place_order', false, 'Not connected');
  assert.equal(await h.text('ob-status'), 'Error: Not connected');
  await h.press('Shift+Digit1');
  assert.equal((await h.calls('place_order')).length, 3);
  await h.press('Shift+Digit2');
  assert.equal(await h.text('ob-status'), 'Order already in flight for Shift+@');
  assert.equal((await h.calls('place_order')).length, 3);
});

test('closes: one in flight per symbol across the close hotkeys and the Close button', async () => {
  const h = await tradingPage({ close_symbol_position: { $pending: true } });
  await h.press('Shift+KeyX');
  assert.equal(await h.text('ob-status'), 'Closing AAPL @ 10.20...');
  const refusals = [
    [() => h.press('Shift+KeyX'), 'Order already in flight for Shift+X'],
    [() => h.press('Shift+KeyC'), 'Close already in flight for AAPL'],
    [() => h.click(closeButton('AAPL')), 'Close already in flight for AAPL'],
  ];
  for (const [act, want] of refusals) {
    await act();
    assert.equal(await h.text('ob-status'), want);
  }
  // Another symbol closes meanwhile.
  await h.click(closeButton('TSLA'));
  assert.deepEqual(await h.sent('close_symbol_position'), [
    { symbol: 'AAPL', fraction: 1, price: 10.2 },
    { symbol: 'TSLA', fraction: 1, price: 170.15 },
  ]);

  // The shell's answer frees the symbol; a half close then goes out. The line
  // follows the latest action, TSLA's close, so AAPL's answer does not take it.
  await h.settlePending('close_symbol_position', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Closing TSLA @ 170.15...');
  await h.press('Shift+KeyC');
  assert.deepEqual((await h.sent('close_symbol_position')).at(-1), { symbol: 'AAPL', fraction: 0.5, price: 10.2 });
  await h.settlePending('close_symbol_position', false, 'Nothing left to close for AAPL: 300 shares already closing');
  assert.equal(await h.text('ob-status'), 'Nothing left to close for AAPL: 300 shares already closing');
});

test('the shell\'s verdicts on an order are shown as given, other failures with the path\'s prefix', async () => {
  const h = await tradingPage();
  const sendFromBar = async () => {
    await h.fill('ob-price', '10');
    await h.click('#ob-send');
  };
  const paths = {
    hotkey: [() => h.press('Shift+Digit1'), 'place_order', 'Error: '],
    send: [sendFromBar, 'place_order', 'Error: '],
    closeKey: [() => h.press('Shift+KeyX'), 'close_symbol_position', 'Error: '],
    closeButton: [() => h.click(closeButton('AAPL')), 'close_symbol_position', 'Close error: '],
  };
  const verdicts = [
    'Blocked: order of 5,000 shares exceeds the 1,000-share limit',
    'Blocked: daily loss limit of $500.00 reached (day P&L -$512.40); only closing orders are accepted',
    'Rejected: Order rejected - reason: No trading permissions',
    'Order status unknown: check the orders table',
    'Invalid quantity 0: expected a number above zero',
    'A LIMIT order needs a limit price',
    'Nothing left to close for AAPL: 300 shares already closing',
    'Order already in flight for Shift+!',
  ];
  for (const [name, [act, command, prefix]] of Object.entries(paths)) {
    for (const text of [...verdicts, 'Not connected']) {
      await h.answer(command, { $error: text });
      await act();
      const want = text === 'Not connected' ? prefix + text : text;
      assert.equal(await h.text('ob-status'), want, `${name}: ${text}`);
    }
  }
});

test('a broker rejection of the last order replaces the success text, whichever arrives first', async () => {
  const h = await tradingPage({ place_order: { $pending: true } });
  const rejected = (last, reason = 'Insufficient buying power') =>
    h.emit('order-rejected', { orderId: 'o-9', symbol: 'AAPL', reason, last });

  // Answer first, then the rejection.
  await h.press('Shift+Digit1');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Buy 1 AAPL @ 10.00 working');
  await rejected(true);
  assert.equal(await h.text('ob-status'), 'Rejected: Insufficient buying power');

  // The rejection overtakes the answer: the answer must not claim the order went through.
  await h.press('Shift+Digit2');
  await rejected(true, 'Price is off the tick size');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Rejected: Price is off the tick size');

  // The next order reports normally; a rejection of an earlier order leaves the status alone.
  await h.fill('ob-price', '10');
  await h.click('#ob-send');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Buy 1 AAPL @ 10.00 working');
  await rejected(false);
  assert.equal(await h.text('ob-status'), 'Buy 1 AAPL @ 10.00 working');
});

test('a rejected row carries the broker\'s reason as the status tooltip', async () => {
  const rows = [
    order({ orderChainId: 'r1', instrument: 'AMD', side: 'BUY', quantity: 100, limitPrice: 150, status: 'REJECTED', rejectReason: 'Insufficient buying power', transactionTime: '2024-03-01T14:55:00Z' }),
    order({ orderChainId: 'w1', instrument: 'AMD', side: 'BUY', quantity: 10, limitPrice: 149, status: 'WORKING', transactionTime: '2024-03-01T14:50:00Z' }),
  ];
  const h = await page({ connected: true, snap: snapshot({ orders: rows }) });
  const status = await h.page.$$eval('#orders-body td:nth-child(8)', (tds) => tds.map((td) => [td.textContent, td.title, td.className]));
  assert.deepEqual(status, [['REJECTED', 'Insufficient buying power', 'has-reason'], ['WORKING', '', '']]);
});

test('while the account switches no order goes out; afterwards, failed or not, everything works again', async () => {
  const hotkeys = [
    ...HOTKEYS,
    { key: 'R', action: 'reverse', quantity: null, price_offset: null },
    { key: 'F', action: 'flatten_all', quantity: null, price_offset: null },
    { key: 'G', action: 'flatten_symbol', quantity: null, price_offset: null },
  ];
  const working = order({ orderChainId: 'w1', instrument: 'AAPL', side: 'BUY', quantity: 10, limitPrice: 9, status: 'WORKING', issueTime: '2024-03-01T14:31:00Z' });
  const h = await tradingPage({ get_hotkeys: hotkeys, switch_account: { $pending: true } });
  await h.emit('state-update', { state: snapshot({
    positions: [position('AAPL', 300, 3000, 10, '1')],
    prices: { AAPL: { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW } },
    orders: [working],
  }) });
  const ORDER_COMMANDS = ['place_order', 'close_symbol_position', 'reverse_position', 'flatten', 'cancel_order'];
  const orderCalls = async () => (await h.calls()).filter((c) => ORDER_COMMANDS.includes(c.command));
  const buttons = ['#ob-send', '#positions-body .btn-close', '#flatten-all'];
  const disabled = () => Promise.all(buttons.map((b) => h.page.isDisabled(b)));
  // Every Cancel button's state, or null when there is none.
  const cancelDisabled = async () => {
    const all = await h.page.$$eval('#orders-body .btn-cancel', (bs) => bs.map((b) => b.disabled));
    return all.length === 0 ? null : all.every((d) => d === all[0]) ? all[0] : 'mixed';
  };
  await h.fill('ob-price', '10');
  await h.blur();

  for (const outcome of [[false, 'Switch failed: Not connected'], [true, null]]) {
    await h.page.selectOption('#account-select', 'ACC-2');
    assert.deepEqual(await disabled(), [true, true, true]);
    assert.equal(await cancelDisabled(), true);
    for (const key of ['Shift+Digit1', 'M', 'Shift+KeyX', 'Shift+KeyC', 'r', 'f', 'g']) {
      await h.page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
      await h.press(key);
      assert.equal(await h.text('ob-status'), 'Switching account\u2026', key);
    }
    // Clicked anyway (a disabled button takes no click; the handlers refuse too).
    await h.page.$eval('#ob-send', (b) => { b.disabled = false; b.click(); });
    assert.equal(await h.text('ob-status'), 'Switching account\u2026');
    assert.deepEqual(await orderCalls(), []);

    await h.settlePending('switch_account', outcome[0], outcome[1]);
    assert.deepEqual(await disabled(), [false, false, false]);
    // The switch cleared the session's orders: the next state brings this account's.
    await h.emit('state-update', { state: snapshot({
      positions: [position('AAPL', 300, 3000, 10, '1')],
      prices: { AAPL: { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW } },
      orders: [working],
    }) });
    assert.equal(await cancelDisabled(), false);
    assert.equal(await h.text('ob-status'), '', 'the refusal does not outlive the switch');
    await h.press('Shift+Digit1');
    await h.click('#ob-send');
    await h.click('#orders-body tr:has(td:text-is("AAPL")) .btn-cancel');
    assert.deepEqual((await orderCalls()).map((c) => c.command), ['place_order', 'place_order', 'cancel_order']);
    await h.clearCalls();
  }

  // The shell's own refusal of an order during a switch reads the same.
  await h.answer('place_order', { $error: 'Switching account\u2026' });
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Switching account\u2026');
});

test('an order decided before a switch says nothing of itself on the new account', async () => {
  const h = await tradingPage();
  await h.press('Shift+Digit1');
  const { ticket } = (await h.calls('place_order'))[0];
  await h.page.selectOption('#account-select', 'ACC-2');
  await h.emit('order-fate', { ticket, orderId: 'o-1', symbol: 'AAPL', side: 'BUY', quantity: 1, filled: 1, averagePrice: 10, status: 'FILLED', working: false });
  assert.equal(await h.text('ob-status'), '');
});

test('Flatten all: the first click arms it, the second flattens; Escape or time disarms; one press of a held key', async () => {
  const h = await page({ answers: { flatten: { $pending: true } } });
  const look = async () => [await h.text('flatten-all'), (await h.classes('flatten-all')).includes('armed'), await h.page.isDisabled('#flatten-all')];
  assert.deepEqual(await look(), ['Flatten all', false, true], 'disconnected');
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  await h.emit('state-update', { state: snapshot() });
  assert.deepEqual(await look(), ['Flatten all', false, false]);

  // Time runs out.
  await h.click('#flatten-all');
  assert.deepEqual(await look(), ['Confirm flatten all', true, false]);
  await h.advance(10_000);
  assert.deepEqual(await look(), ['Flatten all', false, false]);
  // Escape disarms and opens nothing else.
  await h.click('#flatten-all');
  await h.press('Escape');
  assert.deepEqual(await look(), ['Flatten all', false, false]);
  assert.equal(await h.visible('config-modal'), false);
  assert.deepEqual(await h.calls('flatten'), []);

  // From the keyboard: a held Enter arms it once and confirms nothing.
  await h.page.focus('#flatten-all');
  const kb = h.page.keyboard;
  for (let i = 0; i < 5; i++) await kb.down('Enter');
  await kb.up('Enter');
  await h.advance(0);
  assert.deepEqual(await look(), ['Confirm flatten all', true, false]);
  assert.deepEqual(await h.calls('flatten'), []);
  await h.press('Enter');
  assert.deepEqual(await h.calls('flatten'), [{}]);
  assert.equal(await h.text('ob-status'), 'Flattening\u2026');
  assert.deepEqual(await look(), ['Flatten all', false, true], 'one flatten at a time');
  await h.settlePending('flatten', true, 'Flatten: nothing to do');
  assert.equal(await h.text('ob-status'), 'Flatten: nothing to do');
  assert.deepEqual(await look(), ['Flatten all', false, false]);

  // Armed when the connection goes: disarmed and off.
  await h.click('#flatten-all');
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.deepEqual(await look(), ['Flatten all', false, true]);
  assert.equal((await h.calls('flatten')).length, 1);
});

test('a stale quote prices no hotkey and the order bar greys it; market orders need no quote', async () => {
  const hotkeys = [
    ...HOTKEYS,
    { key: 'Shift+S', action: 'stop_buy', quantity: 1, price_offset: 0.05 },
  ];
  const h = await tradingPage({ get_hotkeys: hotkeys });
  const quote = (receivedMs) => ({ symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, ...(receivedMs === undefined ? {} : { receivedMs }) });
  const at = async (receivedMs) => {
    await h.emit('state-delta', { seq: at.seq = (at.seq || 0) + 1, prices: { AAPL: quote(receivedMs) } });
    await h.clearCalls();
  };
  const priced = ['Shift+Digit1', 'Shift+KeyS', 'Shift+KeyX', 'Shift+KeyC'];
  const old = async () => (await h.classes('ob-quote')).includes('quote-old');

  const refusals = [
    [NOW - 45_000, 'Quote for AAPL is stale (45 s old)'],
    [undefined, 'Quote for AAPL is stale (age unknown)'],
  ];
  for (const [receivedMs, want] of refusals) {
    await at(receivedMs);
    assert.ok(await old(), String(receivedMs));
    for (const key of priced) {
      await h.press(key);
      assert.equal(await h.text('ob-status'), want, key);
    }
    await h.click('#positions-body tr:nth-child(1) .btn-close');
    assert.equal(await h.text('ob-status'), want, 'Close button');
    assert.deepEqual(await h.calls(), []);
    await h.press('m');
    assert.deepEqual((await h.sent('place_order')).map((a) => a.orderType), ['MARKET']);
  }

  // Within the age it prices; then it grows old by itself.
  await at(NOW - 29_000);
  assert.equal(await old(), false);
  await h.press('Shift+Digit1');
  assert.equal((await h.calls('place_order')).length, 1);
  await h.advance(2_000);
  assert.ok(await old());
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Quote for AAPL is stale (31 s old)');

  // The trader's own age, read again once the settings are saved.
  await h.answer('get_risk', { max_quote_age_secs: 60, max_price_deviation_pct: null });
  await h.emit('hotkeys-updated', null);
  assert.equal(await old(), false);
  await h.press('Shift+Digit1');
  assert.equal((await h.calls('place_order')).length, 2);
});
