// Working orders after they are sent: changed and cancelled from the keyboard,
// the record of what sent each and how fast the broker answered, and the
// bracket exits the app holds (with the quit that would leave them alone).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, order, DEFAULT_CONFIG, NOW } from './harness.mjs';

const page = usePages();

// Newest first on screen: the filled one, then the limit, then the stop.
const ORDERS = [
  order({ orderChainId: 'w1', orderId: '501', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 100, limitPrice: 10,
    status: 'WORKING', issueTime: '2024-03-01T14:41:00Z' }),
  order({ orderChainId: 'w2', orderId: '502', instrument: 'AAPL', side: 'SELL', type: 'STOP', quantity: 50, stopPrice: 9.5,
    status: 'WORKING', issueTime: '2024-03-01T14:40:00Z' }),
  order({ orderChainId: 'f1', orderId: '500', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 9.9,
    averagePrice: 9.9, filledQuantity: 10, status: 'FILLED', transactionTime: '2024-03-01T14:42:00Z' }),
];

async function ordersPage(answers = {}, orders = ORDERS) {
  const h = await page({ connected: true, snap: snapshot({ orders }), answers });
  await h.clearCalls();
  return h;
}

// The index of the selected row, -1 for none.
const selectedRow = (h) => h.page.$$eval('#orders-body tr', (trs) => trs.findIndex((tr) => tr.classList.contains('selected')));

const statusOf = async (h, chain) => {
  const rows = await h.rows('orders-body');
  const i = ORDERS.map((o) => o.orderChainId).indexOf(chain);
  return rows[[1, 2, 0][i]][7];
};

test('orders table keys: arrows select working orders, + and - move the price a step, Delete cancels', async () => {
  const h = await ordersPage({ get_trading: { price_step: 0.05 } });
  await h.press('+');
  assert.equal(await h.text('ob-status'), 'Select a working order first (\u2191/\u2193)');
  // [keys, the row selected after them, command, its arguments (null: nothing sent), status line]
  const steps = [
    [['ArrowDown'], 1, null, null, ''],
    [['+'], 1, 'modify_order', { orderChainId: 'w1', price: 10.05, origin: '+' }, 'Modify of AAPL #501 sent (limit 10.05)'],
    [['-'], 1, 'modify_order', { orderChainId: 'w1', price: 9.95, origin: '-' }, 'Modify of AAPL #501 sent (limit 9.95)'],
    // A stop order has no limit: its trigger moves.
    [['ArrowDown', '+'], 2, 'modify_order', { orderChainId: 'w2', stopPrice: 9.55, origin: '+' }, 'Modify of AAPL #502 sent (stop 9.55)'],
    // The filled order is never selected, and the ends hold.
    [['ArrowDown', 'ArrowDown'], 2, null, null, ''],
    [['ArrowUp', 'ArrowUp', 'ArrowUp'], 1, null, null, ''],
    [['Delete'], 1, 'cancel_order', { orderChainId: 'w1' }, 'Cancel of AAPL #501 sent'],
  ];
  for (const [keys, row, command, args, status] of steps) {
    await h.clearCalls();
    await h.page.evaluate(() => { document.getElementById('ob-status').textContent = ''; });
    for (const k of keys) await h.press(k);
    const what = keys.join(' ');
    assert.equal(await selectedRow(h), row, what);
    const sent = (await h.calls()).filter((c) => ['modify_order', 'cancel_order', 'place_order'].includes(c.command));
    const pressed = command === 'modify_order' ? { pressedAt: NOW } : {};
    assert.deepEqual(sent, command ? [{ command, args: { ...args, ...pressed } }] : [], what);
    assert.equal(await h.text('ob-status'), status, what);
  }

  const failures = [
    [{ $error: 'Rejected: price outside the band' }, 'Rejected: price outside the band'],
    [{ $error: 'Not connected' }, 'Modify error: Not connected'],
  ];
  for (const [answer, status] of failures) {
    await h.answer('modify_order', answer);
    await h.press('+');
    assert.equal(await h.text('ob-status'), status);
  }
  await h.answer('cancel_order', { $error: 'Order not found' });
  await h.press('Delete');
  assert.equal(await h.text('ob-status'), 'Cancel error: Order not found');

  // The selected order fills: nothing is selected, and + sends nothing.
  await h.emit('state-update', { state: snapshot({ orders: [{ ...ORDERS[0], status: 'FILLED', filledQuantity: 100 }] }) });
  assert.equal(await selectedRow(h), -1);
  await h.clearCalls();
  await h.press('+');
  assert.equal(await h.text('ob-status'), 'Select a working order first (\u2191/\u2193)');
  assert.deepEqual(await h.calls('modify_order'), []);
});

test('orders table keys leave the order bar and buttons their own keys', async () => {
  const h = await ordersPage();
  await h.page.focus('#ob-qty');
  for (const k of ['ArrowDown', '+', 'Delete', 'Enter']) await h.press(k);
  assert.equal(await selectedRow(h), -1, 'arrows in a field are the field\u2019s');
  await h.blur();
  await h.press('ArrowDown');
  // Enter on a focused button clicks it and loads nothing.
  await h.page.focus('#level2-toggle');
  await h.press('Enter');
  assert.ok(await h.visible('level2-pane'));
  assert.equal(await h.text('ob-send'), 'SEND');
  await h.page.focus('#ob-send');
  await h.press('+');
  await h.press('Delete');
  assert.deepEqual((await h.calls()).filter((c) => /modify|cancel|place/.test(c.command)), []);

  const none = await ordersPage({}, [ORDERS[2]]);
  await none.press('ArrowDown');
  assert.equal(await none.text('ob-status'), 'No working orders');
});

test('on a broker that changes orders by replacing them, the selection follows the replacement', async () => {
  const h = await ordersPage({ get_trading: { price_step: 0.01 }, modify_order: 'Order 501 cancelled and replaced by order 777' });
  await h.press('ArrowDown');
  await h.press('+');
  // The old order ends and its replacement works under a chain of its own.
  const replacement = order({ ...ORDERS[0], orderChainId: '777', orderId: '777', limitPrice: 10.01, issueTime: '2024-03-01T14:43:00Z' });
  await h.emit('state-update', { state: snapshot({ orders: [{ ...ORDERS[0], status: 'CANCELED' }, ORDERS[1], ORDERS[2], replacement] }) });
  await h.press('+');
  assert.deepEqual((await h.calls('modify_order')).map((a) => [a.orderChainId, a.price]), [['w1', 10.01], ['777', 10.02]]);
});

test('one modify per order in flight: more presses send nothing until it is answered; the row says "replacing" on DXtrade', async () => {
  const h = await ordersPage({ modify_order: { $pending: true } });
  await h.press('ArrowDown');
  await h.press('+');
  assert.equal(await h.text('ob-status'), 'Modifying AAPL #501 (limit 10.01)...');
  assert.equal(await statusOf(h, 'w1'), 'replacing');
  for (const k of ['+', '+', '-']) await h.press(k);
  assert.equal(await h.text('ob-status'), 'Modify of AAPL #501 already in flight: wait for its answer');
  // Another order is its own.
  await h.press('ArrowDown');
  await h.press('-');
  assert.deepEqual((await h.calls('modify_order')).map((a) => [a.orderChainId, a.price ?? a.stopPrice]), [['w1', 10.01], ['w2', 9.49]]);

  await h.settlePending('modify_order', true, 'Order replaced');
  assert.equal(await statusOf(h, 'w1'), 'WORKING');
  assert.equal(await statusOf(h, 'w2'), 'replacing');
  await h.press('ArrowUp');
  await h.press('+');
  assert.equal((await h.calls('modify_order')).length, 3, 'answered: the next press sends');

  // Interactive Brokers changes the order in place: nothing is being replaced.
  const ib = await ordersPage({ modify_order: { $pending: true }, get_config: { ...DEFAULT_CONFIG, broker_type: 'ibkr' } });
  await ib.press('ArrowDown');
  await ib.press('+');
  assert.equal(await statusOf(ib, 'w1'), 'WORKING');
});

test('Enter loads the selected order into the order bar, whose Send then changes it', async () => {
  const h = await ordersPage();
  await h.press('ArrowDown');
  await h.press('Enter');
  assert.deepEqual([await h.value('ob-symbol'), await h.value('ob-type'), await h.value('ob-qty'), await h.value('ob-price')],
    ['AAPL', 'LIMIT', '100', '10']);
  assert.equal(await h.text('ob-send'), 'Modify #501');
  assert.deepEqual(await h.calls('search_symbol'), [{ query: 'AAPL' }], 'its symbol\u2019s quote and book come up');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'ob-price');
  for (const id of ['ob-symbol', 'ob-type', 'ob-sell']) assert.ok(await h.page.isDisabled('#' + id), id + ' is locked');

  await h.fill('ob-price', '10.05');
  await h.fill('ob-qty', '80');
  await h.click('#ob-send');
  assert.deepEqual(await h.calls('modify_order'), [{ orderChainId: 'w1', quantity: 80, price: 10.05, origin: 'button', pressedAt: NOW }]);
  assert.deepEqual(await h.calls('place_order'), []);
  assert.equal(await h.text('ob-status'), 'Modify of AAPL #501 sent (qty 80, limit 10.05)');
  assert.equal(await h.text('ob-send'), 'SEND', 'sent: the bar is back to new orders');
  assert.equal(await h.page.isDisabled('#ob-symbol'), false);

  // A stop order: its trigger in the stop field, sent by Enter there; a refused
  // change keeps the mode; Escape leaves it without opening the configuration.
  await h.blur();
  await h.press('ArrowDown');
  await h.press('Enter');
  assert.deepEqual([await h.value('ob-type'), await h.value('ob-stop'), await h.text('ob-send')], ['STOP', '9.5', 'Modify #502']);
  assert.equal((await h.calls('search_symbol')).length, 1, 'the same symbol is not looked up again');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'ob-stop');
  await h.answer('modify_order', { $error: 'Blocked: max position 40 shares' });
  await h.fill('ob-stop', '9.6');
  await h.press('Enter');
  assert.deepEqual((await h.calls('modify_order')).at(-1), { orderChainId: 'w2', quantity: 50, stopPrice: 9.6, origin: 'Enter', pressedAt: NOW });
  assert.equal(await h.text('ob-status'), 'Blocked: max position 40 shares');
  assert.equal(await h.text('ob-send'), 'Modify #502');
  await h.press('Escape');
  assert.equal(await h.text('ob-send'), 'SEND');
  assert.equal(await h.visible('config-modal'), false);
});

test('order records: "Sent by", Ack and Fill per order, kept across redraws, and the session\'s p50 and p99', async () => {
  const h = await ordersPage();
  const cells = async (i) => (await h.rows('orders-body'))[i].slice(8, 11);
  assert.deepEqual(await cells(1), ['--', '--', '--']);
  await h.emit('order-record', { orderId: '501', symbol: 'AAPL', origin: 'Shift+!', ackMs: 12, fillMs: null });
  assert.deepEqual(await cells(1), ['Shift+!', '12 ms', '--']);
  await h.emit('order-record', { orderId: '501', symbol: 'AAPL', origin: 'Shift+!', ackMs: null, fillMs: 340 });
  assert.deepEqual(await cells(1), ['Shift+!', '12 ms', '340 ms'], 'a figure once known stays');
  await h.emit('state-update', { state: snapshot({ orders: ORDERS.map((o) => ({ ...o })) }) });
  assert.deepEqual(await cells(1), ['Shift+!', '12 ms', '340 ms'], 'a new record of the row keeps them');

  const figures = async () => [await h.text('exec-p50'), await h.text('exec-p99'), await h.text('exec-count')];
  assert.deepEqual(await figures(), ['12 ms', '12 ms', '1']);
  // [ack times of further orders, p50, p99, count]; the exits the app placed and
  // the command line's orders were sent by no key.
  const cases = [
    [[5, 20, 40, 1000], '20 ms', '1000 ms', '5'],
    // 5, 12, 20, 40, 100..194, 1000: the 50th and the 99th of a hundred.
    [Array.from({ length: 95 }, (_, i) => 100 + i), '145 ms', '194 ms', '100'],
  ];
  let n = 0;
  for (const [acks, p50, p99, count] of cases) {
    await h.page.evaluate(([list, from]) => list.forEach((ackMs, i) => window.__emit('order-record',
      { orderId: 'x' + (from + i), symbol: 'AAPL', origin: 'button', ackMs, fillMs: null })), [acks, n]);
    await h.emit('order-record', { orderId: 'bracket' + n, symbol: 'AAPL', origin: 'bracket', ackMs: 99999, fillMs: null });
    await h.emit('order-record', { orderId: 'cli' + n, symbol: 'AAPL', origin: 'cli', ackMs: 99999, fillMs: null });
    n += acks.length;
    assert.deepEqual(await figures(), [p50, p99, count], acks.length + ' more');
  }
});

test('exits the app holds: rows marked while armed, a broken pair told, and quitting asks once more', async () => {
  const held = (state, text = '') => ({ entryId: '500', symbol: 'AAPL', stopId: '502', targetId: '501', state, text });
  const h = await ordersPage();
  const statuses = async () => (await h.rows('orders-body')).map((r) => r[7]);
  // [linked-exits, statuses (filled, limit, stop), notice shown]
  const cases = [
    [{ armed: 0, exits: [held('waiting')] }, ['FILLED', 'WORKING', 'WORKING'], ''],
    [{ armed: 1, exits: [held('armed')] }, ['FILLED', 'WORKING \u00b7 held by app', 'WORKING \u00b7 held by app'], ''],
    [{ armed: 0, exits: [held('broken', 'take-profit 501 cancelled at the broker; stop-loss 502 left working')] },
      ['FILLED', 'WORKING', 'WORKING'], 'AAPL: take-profit 501 cancelled at the broker; stop-loss 502 left working'],
  ];
  for (const [payload, want, notice] of cases) {
    await h.emit('linked-exits', payload);
    assert.deepEqual(await statuses(), want, JSON.stringify(payload));
    assert.deepEqual([await h.visible('exits-notice'), await h.text('exits-notice-text')], [notice !== '', notice]);
  }

  await h.emit('linked-exits', { armed: 2, exits: [held('armed')] });
  const closes = async () => (await h.calls('close_window')).length;
  await h.press('Control+KeyW');
  assert.equal(await closes(), 0);
  assert.ok(await h.visible('quit-warning'));
  assert.match(await h.text('quit-warning-text'), /^2 brackets are held by this app: once it closes nothing places or cancels their exits/);
  await h.press('Escape');
  assert.equal(await h.visible('quit-warning'), false);
  assert.equal(await h.visible('config-modal'), false);
  await h.press('Control+KeyW');
  await h.advance(4000);
  assert.equal(await h.visible('quit-warning'), false, 'the ask runs out');
  await h.press('Control+KeyW');
  await h.press('Control+KeyW');
  assert.equal(await closes(), 1, 'asked twice: it closes');

  await h.emit('linked-exits', { armed: 0, exits: [held('done')] });
  await h.press('Control+KeyW');
  assert.equal(await closes(), 2, 'nothing held: it closes at once');
});
