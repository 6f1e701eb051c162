// Start-up, connection controls and the rendering of state snapshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, order, position, DEFAULT_CONFIG } from './harness.mjs';

const page = usePages();

test('start-up: hotkeys, then theme, splash and the shell\'s live connection', async () => {
  const h = await page({
    keepSplash: true,
    answers: {
      get_config: { ...DEFAULT_CONFIG, theme: 'cyberpunk' },
      get_state: { connected: true, account: 'ACC-1', state: snapshot() },
    },
  });
  const order = (await h.calls()).map((c) => c.command).filter((c) => c !== 'get_version');
  assert.deepEqual(order, ['get_hotkeys', 'get_risk', 'get_trading', 'get_config', 'get_layout', 'get_desktop', 'get_state', 'subscribe_quotes']);
  assert.equal(await h.page.getAttribute('html', 'data-theme'), 'cyberpunk');
  assert.ok(await h.visible('hotkey-splash'));
  assert.equal(await h.text('status-text'), 'dxTrade');
  assert.deepEqual(await h.classes('status-dot'), ['connected']);
  assert.equal(await h.text('connect-btn'), 'Disconnect');
  assert.ok((await h.classes('connect-btn')).includes('connected'));
  assert.ok(await h.visible('order-bar'));
  assert.ok(await h.visible('account-select'));
  assert.equal(await h.text('m-equity'), '101250.75');
  assert.equal((await h.rows('positions-body')).length, 3);
  assert.equal(await h.text('ord-count'), '5');
  assert.equal(await h.text('account-desc'), 'DEMO1 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD');
  assert.equal(await h.text('version-badge'), 'v0.1.0');
});

test('start-up without a connection or configuration stays disconnected and quiet', async () => {
  const h = await page({ answers: { get_config: { $error: 'boom' }, get_hotkeys: { $error: 'nope' } } });
  assert.equal(await h.page.getAttribute('html', 'data-theme'), null);
  assert.equal(await h.text('status-text'), 'Disconnected');
  assert.deepEqual(await h.classes('status-dot'), ['disconnected']);
  assert.equal(await h.visible('order-bar'), false);
  assert.equal(await h.visible('account-select'), false);
  assert.equal(await h.visible('locate-toggle'), false);
  for (const id of ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin', 'last-update']) assert.equal(await h.text(id), '--');
  assert.equal(await h.text('positions-empty'), 'No open positions');
  assert.ok(await h.visible('orders-empty'));
});

test('metrics: "--" for a null block, signed values coloured by sign', async () => {
  const h = await page({ connected: true });
  const metrics = async () => Promise.all(['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => h.text(id)));
  assert.deepEqual(await metrics(), ['101250.75', '192840.20', '312.40', '-45.10', '12480.00']);
  assert.ok((await h.classes('m-dayrpl')).includes('negative'));
  assert.ok((await h.classes('m-openpl')).includes('positive'));

  // A zero is a figure; a missing P&L is not, and shows "--" without colour.
  await h.emit('state-update', { state: snapshot({ metrics: { equity: null, dayClosedPl: 0, stockBuyingPower: 5 } }) });
  assert.deepEqual(await metrics(), ['--', '5.00', '--', '0.00', '--']);
  assert.deepEqual(await h.classes('m-dayrpl'), ['metric-value', 'positive']);
  assert.deepEqual(await h.classes('m-openpl'), ['metric-value']);

  await h.emit('state-update', { state: snapshot({ metrics: { dayClosedPl: -12.5 } }) });
  assert.equal(await h.text('m-dayrpl'), '-12.50');
  assert.deepEqual(await h.classes('m-dayrpl'), ['metric-value', 'negative']);

  await h.emit('state-update', { state: snapshot({ metrics: null }) });
  assert.deepEqual(await metrics(), ['--', '--', '--', '--', '--']);
  assert.deepEqual(await h.classes('m-dayrpl'), ['metric-value']);
  assert.deepEqual(await h.classes('m-openpl'), ['metric-value']);
});

test('positions: symbol fallbacks, signed quantities, Close only for open quantities', async () => {
  const noSymbol = { ...position('X', 5, 50, 10, '9'), symbol: null };
  const nothing = { quantity: -3, cost: null, costBasis: null };
  const flat = position('FLAT', 0, 0, 0, '8');
  const h = await page({ connected: true, snap: snapshot({ positions: [position('AAPL', 200, 37420, 187.1, '1'), noSymbol, nothing, flat] }) });
  assert.equal(await h.text('pos-count'), '4');
  assert.deepEqual(await h.rows('positions-body'), [
    ['AAPL', '200.0', '37420.00', '187.10', '187.44', '68.00', 'Close'],
    ['P-X', '5.0', '50.00', '10.00', '--', '--', 'Close'],
    ['?', '-3.0', '--', '--', '--', '--', 'Close'],
    ['FLAT', '0.0', '0.00', '0.00', '--', '--', ''],
  ]);
  const qtyClasses = await h.page.$$eval('#positions-body tr td:nth-child(2)', (tds) => tds.map((td) => td.className));
  assert.deepEqual(qtyClasses, ['num positive', 'num positive', 'num negative', 'num positive']);
  assert.equal(await h.visible('positions-empty'), false);

  await h.emit('state-update', { state: snapshot({ positions: [] }) });
  assert.equal(await h.text('pos-count'), '0');
  assert.ok(await h.visible('positions-empty'));
});

test('live P&L per position at the last price, a total that reads as the broker\'s open P&L, held symbols subscribed', async () => {
  const h = await page({ connected: true });
  const pnl = async () => (await h.rows('positions-body')).map((r) => [r[0], r[4], r[5]]);
  const pnlClasses = () => h.page.$$eval('#positions-body td:nth-child(6)', (tds) => tds.map((td) => td.className));
  const total = async () => [await h.text('pos-total-pnl'), (await h.classes('pos-total-pnl')).filter((c) => c === 'positive' || c === 'negative')];

  // Long AAPL 200 @ 187.10, last 187.44; short TSLA 50 @ 172.25, last 170.12; NVDA has no quote.
  assert.deepEqual(await pnl(), [['AAPL', '187.44', '68.00'], ['TSLA', '170.12', '106.50'], ['NVDA', '--', '--']]);
  assert.deepEqual(await pnlClasses(), ['num live pnl positive', 'num live pnl positive', 'num live pnl']);
  assert.deepEqual(await total(), ['312.40', ['positive']], 'the broker\'s figure, as in the metrics bar');
  assert.equal(await h.text('m-openpl'), '312.40');
  assert.deepEqual(await h.calls('subscribe_quotes'), [{ symbols: ['AAPL', 'TSLA', 'NVDA'] }]);

  // Without the broker's figure the rows are summed, and only once every open one has a price.
  await h.emit('state-delta', { seq: 1, metrics: { ...snapshot().metrics, openPl: null } });
  assert.deepEqual(await total(), ['--', []]);
  await h.emit('state-delta', { seq: 2, prices: { NVDA: { symbol: 'NVDA', bid: 879.9, ask: 880.1, last: 880 } } });
  assert.deepEqual(await total(), ['214.50', ['positive']]);
  await h.emit('state-delta', { seq: 3, prices: { AAPL: { ...snapshot().prices.AAPL, last: 186.1 } } });
  assert.deepEqual(await pnl(), [['AAPL', '186.10', '-200.00'], ['TSLA', '170.12', '106.50'], ['NVDA', '880.00', '40.00']]);
  assert.deepEqual((await pnlClasses())[0], 'num live pnl negative');
  assert.deepEqual(await total(), ['-53.50', ['negative']]);

  // A new holding asks once for the whole set (a broker may release what is left
  // out); the next session asks again.
  const held = [...snapshot().positions, position('MSFT', 10, 4000, 400, '9')];
  await h.emit('state-delta', { seq: 4, positions: held });
  await h.emit('state-delta', { seq: 5, positions: held });
  assert.deepEqual((await h.calls('subscribe_quotes')).slice(1), [{ symbols: ['AAPL', 'TSLA', 'NVDA', 'MSFT'] }]);
  assert.ok(await h.visible('positions-total'));
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(await h.visible('positions-total'), false);
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  await h.emit('state-update', { state: snapshot(), seq: 1 });
  assert.deepEqual((await h.calls('subscribe_quotes')).at(-1), { symbols: ['AAPL', 'TSLA', 'NVDA'] });
});

test('Close button: passive limit on the closing side, null without a quote, errors shown', async () => {
  const h = await page({ connected: true });
  // AAPL long 200, ask 187.45 -> SELL at 187.40; TSLA short -> BUY at bid 170.10 + 0.05.
  await h.click('#positions-body tr:nth-child(1) .btn-close');
  await h.click('#positions-body tr:nth-child(2) .btn-close');
  await h.click('#positions-body tr:nth-child(3) .btn-close');
  assert.deepEqual(await h.sent('close_symbol_position'), [
    { symbol: 'AAPL', fraction: 1, price: 187.4 },
    { symbol: 'TSLA', fraction: 1, price: 170.15 },
    { symbol: 'NVDA', fraction: 1, price: null },
  ]);
  // Taken by the broker, not filled: its size is the shell's to tell.
  assert.equal(await h.text('ob-status'), 'Closing NVDA (SELL working)');

  await h.answer('close_symbol_position', { $error: 'Position for NVDA has zero quantity' });
  await h.click('#positions-body tr:nth-child(3) .btn-close');
  assert.equal(await h.text('ob-status'), 'Close error: Position for NVDA has zero quantity');
});

test('orders: merged across snapshots by chain id, newest first, final rows dimmed, Cancel for working ones', async () => {
  const first = [
    order({ orderChainId: 'c1', instrument: 'AAPL', side: 'BUY', quantity: 10, limitPrice: 100, status: 'WORKING', issueTime: '2024-03-01T14:31:00Z' }),
    order({ orderChainId: 'c2', instrument: 'MSFT', side: 'SELL', type: 'MARKET', quantity: -5, status: 'WORKING', transactionTime: '2024-03-01T14:35:00Z' }),
    order({ orderId: 77, instrument: 'IBM', side: 'BUY', quantity: 1, status: 'WORKING', issueTime: '2024-03-01T14:33:00Z' }),
    order({ instrument: 'NOKEY', status: 'WORKING' }),
  ];
  const h = await page({ connected: true, snap: snapshot({ orders: first }) });
  assert.deepEqual((await h.rows('orders-body')).map((r) => r[0]), ['MSFT', 'IBM', 'AAPL']);

  // c1 fills and moves to a later time; c2 leaves the broker's list; a new order arrives.
  const second = [
    order({ orderChainId: 'c1', instrument: 'AAPL', side: 'BUY', quantity: 10, limitPrice: 100, averagePrice: 99.5, filledQuantity: 10, status: 'FILLED', transactionTime: '2024-03-01T14:40:00Z' }),
    order({ orderChainId: 'c3', side: null, type: null, status: null }),
  ];
  await h.emit('state-update', { state: snapshot({ orders: second }) });
  assert.equal(await h.text('ord-count'), '4');
  const rows = await h.rows('orders-body');
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[3], r[4], r[5], r[7], r[12]]), [
    ['AAPL', 'BUY', 'LIMIT', '10.0', '100.00', '99.50', 'FILLED', ''],
    ['MSFT', 'SELL', 'MARKET', '5.0', '--', '--', 'WORKING', 'Cancel'],
    ['IBM', 'BUY', 'LIMIT', '1.0', '--', '--', 'WORKING', ''],
    ['?', '?', '?', '0.0', '--', '--', '?', 'Cancel'],
  ]);
  assert.equal(rows[3][11], '--');
  assert.equal(rows[0][11], new Date('2024-03-01T14:40:00Z').toLocaleTimeString('en-US', { timeZone: 'UTC' }));
  const rowClasses = await h.page.$$eval('#orders-body tr', (trs) => trs.map((tr) => tr.className));
  assert.deepEqual(rowClasses, ['final', '', '', '']);
  const sideClasses = await h.page.$$eval('#orders-body tr td:nth-child(2)', (tds) => tds.map((td) => td.className));
  assert.deepEqual(sideClasses, ['buy', 'sell', 'buy', '']);

  await h.click('#orders-body tr:nth-child(2) .btn-cancel');
  assert.deepEqual(await h.calls('cancel_order'), [{ orderChainId: 'c2' }]);
  await h.answer('cancel_order', { $error: 'No account ID available' });
  await h.click('#orders-body tr:nth-child(2) .btn-cancel');
  assert.equal(await h.text('ob-status'), 'Cancel error: No account ID available');
});

test('orders: stop triggers beside the limit, partial fills as filled/size, a partly filled cancel counts in FIFO', async () => {
  const row = (id, o) => order({ orderChainId: id, instrument: 'XYZ', side: 'BUY', quantity: 100, status: 'WORKING', ...o });
  const h = await page({ connected: true, snap: snapshot({ orders: [
    row('lmt', { limitPrice: 101, transactionTime: '2024-03-01T14:31:00Z' }),
    row('stp', { type: 'STOP', stopPrice: 101.5, transactionTime: '2024-03-01T14:32:00Z' }),
    row('stl', { type: 'STOP_LIMIT', limitPrice: 102, stopPrice: 101.5, transactionTime: '2024-03-01T14:33:00Z' }),
    row('part', { limitPrice: 100, filledQuantity: 40, averagePrice: 100, status: 'CANCELLED', effect: 'OPENING',
      transactionTime: '2024-03-01T14:34:00Z' }),
    row('sold', { side: 'SELL', type: 'MARKET', filledQuantity: 100, averagePrice: 101, status: 'FILLED', effect: 'CLOSING',
      transactionTime: '2024-03-01T14:35:00Z' }),
  ] }) });
  const rows = await h.rows('orders-body');
  assert.deepEqual(rows.map((r) => [r[2], r[3], r[4], r[6], r[7]]), [
    ['MARKET', '100.0', '--', '+40.00', 'FILLED'],
    ['LIMIT', '40.0/100.0', '100.00', '--', 'CANCELLED'],
    ['STOP_LIMIT', '100.0', '102.00 STP 101.50', '--', 'WORKING'],
    ['STOP', '100.0', 'STP 101.50', '--', 'WORKING'],
    ['LIMIT', '100.0', '101.00', '--', 'WORKING'],
  ]);
});

test('orders: FIFO P&L on closing fills, signed and coloured', async () => {
  const fill = (id, side, effect, qty, price, time) => order({
    orderChainId: id, instrument: 'XYZ', side, quantity: qty, averagePrice: price, filledQuantity: qty,
    status: 'FILLED', transactionTime: time, effect,
  });
  const h = await page({ connected: true, snap: snapshot({ orders: [fill('o1', 'BUY', 'OPENING', 100, 10, '2024-03-01T14:31:00Z')] }) });
  await h.emit('state-update', { state: snapshot({ orders: [fill('o2', 'SELL', 'CLOSING', 60, 10.5, '2024-03-01T14:32:00Z')] }) });
  await h.emit('state-update', { state: snapshot({ orders: [fill('o3', 'SELL', 'CLOSING', 60, 9.5, '2024-03-01T14:33:00Z')] }) });
  const rows = await h.rows('orders-body');
  assert.deepEqual(rows.map((r) => [r[0], r[6]]), [['XYZ', '-20.00'], ['XYZ', '+30.00'], ['XYZ', '--']]);
  const pnlClasses = await h.page.$$eval('#orders-body tr td:nth-child(7)', (tds) => tds.map((td) => td.className));
  assert.deepEqual(pnlClasses, ['num pnl negative', 'num pnl positive', 'num']);
});

test('account selector: options, current selection, switching by hand', async () => {
  const h = await page({ connected: true });
  const options = () => h.page.$$eval('#account-select option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(await options(), [['ACC-1', 'ACC-1 \u00b7 DEMO1 \u00b7 Paper'], ['ACC-2', 'ACC-2 \u00b7 LIVE7 \u00b7 Live']]);
  assert.equal(await h.value('account-select'), 'ACC-1');

  // The same account list does not rebuild the options.
  await h.page.evaluate(() => { document.querySelector('#account-select option').dataset.mark = '1'; });
  await h.emit('state-update', { state: snapshot() });
  assert.equal(await h.page.getAttribute('#account-select option', 'data-mark'), '1');

  await h.answer('switch_account', { $pending: true });
  await h.page.selectOption('#account-select', 'ACC-2');
  assert.equal(await h.text('status-text'), 'Switching\u2026');
  assert.deepEqual(await h.calls('switch_account'), [{ accountId: 'ACC-2' }]);
  await h.settlePending('switch_account', false, 'Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)');
  assert.equal(await h.text('status-text'), 'Switch failed: Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)');

  // The session orders were cleared by the switch: a snapshot without orders shows none.
  await h.emit('state-update', { state: snapshot({ orders: [] }) });
  assert.equal(await h.text('ord-count'), '0');
  assert.equal(await h.value('account-select'), 'ACC-1');
});

test('connect: broker label from the configuration, destinations after success, errors re-enable', async () => {
  const h = await page({
    answers: {
      get_config: { ...DEFAULT_CONFIG, broker_type: 'ibkr' },
      connect: { $pending: true },
      get_short_locate_destinations: ['ALPHA_SHORT_LOCATE'],
    },
  });
  await h.click('#connect-btn');
  assert.equal(await h.text('status-text'), 'Connecting to IBKR\u2026');
  assert.ok(await h.page.isDisabled('#connect-btn'));
  await h.settlePending('connect', true, null);
  assert.equal((await h.calls('get_short_locate_destinations')).length, 1);
  assert.ok(await h.visible('locate-toggle'));
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.equal(await h.text('status-text'), 'IBKR');
  assert.equal(await h.page.isDisabled('#connect-btn'), false);
  assert.equal(await h.text('connect-btn'), 'Disconnect');

  // A failed connect from the keyboard.
  const g = await page({ answers: { connect: { $error: 'No config loaded. Press Escape to configure.' } } });
  await g.press('c');
  assert.equal(await g.text('status-text'), 'Error: No config loaded. Press Escape to configure.');
  assert.equal(await g.page.isDisabled('#connect-btn'), false);
  assert.equal((await g.calls('get_short_locate_destinations')).length, 0);
});

test('disconnect: the page\'s own clears the session orders; the shell\'s keeps them for the next snapshot', async () => {
  const h = await page({ connected: true, answers: { get_short_locate_destinations: ['A_SHORT_LOCATE'] } });
  await h.emit('short-locate-destinations', ['A_SHORT_LOCATE']);
  await h.press('l');
  assert.ok(await h.visible('locate-pane'));
  await h.blur();
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.page.evaluate(() => { document.getElementById('ob-status').textContent = 'Order sent'; });
  await h.advance(1000);
  assert.match(await h.text('last-update'), /^Updated: /);

  // Dropped by the shell: everything on screen goes, the session orders stay.
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(await h.text('status-text'), 'Disconnected');
  assert.deepEqual(await h.classes('status-dot'), ['disconnected']);
  assert.equal(await h.text('connect-btn'), 'Connect');
  assert.equal(await h.visible('order-bar'), false);
  assert.equal(await h.visible('account-select'), false);
  assert.equal(await h.page.$$eval('#account-select option', (o) => o.length), 0);
  assert.equal(await h.text('account-desc'), '');
  assert.equal(await h.text('ob-status'), '');
  assert.equal(await h.text('m-dayrpl'), '--');
  assert.deepEqual(await h.classes('m-dayrpl'), ['metric-value']);
  assert.deepEqual([await h.text('pos-count'), await h.text('ord-count')], ['0', '0']);
  assert.deepEqual([await h.rows('positions-body'), await h.rows('orders-body')], [[], []]);
  assert.ok(await h.visible('orders-empty'));
  assert.equal(await h.visible('locate-toggle'), false);
  assert.equal(await h.visible('locate-pane'), false);
  assert.equal(await h.text('last-update'), '--');
  assert.equal(await h.value('ob-symbol'), 'AAPL', 'the order bar keeps its fields');

  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  await h.emit('state-update', { state: snapshot({ orders: [] }) });
  assert.equal(await h.text('ord-count'), '5');

  // The page's own disconnect forgets them.
  await h.click('#connect-btn');
  assert.equal((await h.calls('disconnect')).length, 1);
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  await h.emit('state-update', { state: snapshot({ orders: [] }) });
  assert.equal(await h.text('ord-count'), '0');
});

test('refresh key reports progress and errors', async () => {
  const h = await page({ connected: true, answers: { refresh: { $pending: true } } });
  await h.press('r');
  assert.equal(await h.text('status-text'), 'Refreshing\u2026');
  await h.settlePending('refresh', true, null);
  assert.equal(await h.text('status-text'), 'Refreshed');
  await h.answer('refresh', { $error: 'Internal error: cancelled' });
  await h.press('r');
  assert.equal(await h.text('status-text'), 'Refresh error: Internal error: cancelled');
});

test('footer: a burst of snapshots writes the timestamp once a second at most', async () => {
  const h = await page({ connected: true });
  await h.page.evaluate(() => {
    window.__footerWrites = 0;
    new MutationObserver(() => { window.__footerWrites++; })
      .observe(document.getElementById('last-update'), { childList: true, characterData: true, subtree: true });
  });
  for (let i = 0; i < 10; i++) await h.emit('state-update', { state: snapshot() });
  await h.advance(999);
  assert.equal(await h.text('last-update'), '--');
  await h.advance(1);
  assert.equal(await h.page.evaluate(() => window.__footerWrites), 1);
  const now = await h.page.evaluate(() => Date.now());
  assert.equal(await h.text('last-update'), 'Updated: ' + new Date(now).toLocaleTimeString('en-US', { timeZone: 'UTC' }));
  await h.emit('state-update', { state: snapshot() });
  await h.advance(1000);
  assert.equal(await h.page.evaluate(() => window.__footerWrites), 2);
});

test('split handle: dragging shifts the shares and stops at 15 %', async () => {
  const h = await page({ connected: true });
  const box = await h.page.locator('#resize-handle').boundingBox();
  const share = () => h.page.evaluate(() => {
    const total = document.getElementById('main-area').clientHeight - document.getElementById('resize-handle').offsetHeight;
    return document.getElementById('positions-section').offsetHeight / total;
  });
  const before = await share();
  await h.page.mouse.move(box.x + 50, box.y + 2);
  await h.page.mouse.down();
  assert.ok((await h.classes('resize-handle')).includes('dragging'));
  await h.page.mouse.move(box.x + 50, box.y + 62);
  assert.ok((await share()) > before + 0.05, 'moved down');
  await h.page.mouse.move(box.x + 50, 0);
  await h.page.mouse.up();
  assert.ok(Math.abs((await share()) - 0.15) < 0.01, 'clamped at 15 %');
  assert.equal((await h.classes('resize-handle')).includes('dragging'), false);
});

test('positions and orders not learnt yet read as unknown, never as none; a failed fetch marks them stale', async () => {
  const h = await page();
  const look = async () => ({
    positions: await h.rows('positions-body'),
    posCount: await h.text('pos-count'),
    noPositions: await h.visible('positions-empty'),
    orders: (await h.rows('orders-body')).map((r) => r[0]),
    ordCount: await h.text('ord-count'),
    noOrders: await h.visible('orders-empty'),
  });
  const unknown = {
    positions: [['Positions unknown']], posCount: '?', noPositions: false,
    orders: ['Orders unknown'], ordCount: '?', noOrders: false,
  };
  const staleMarks = async () => [
    (await h.classes('positions-section')).includes('stale-data'), await h.visible('pos-stale'),
    (await h.classes('orders-section')).includes('stale-data'), await h.visible('ord-stale'),
  ];

  // Connected, before the first state: nothing is known yet.
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.deepEqual(await look(), unknown);
  await h.emit('state-update', { seq: 1, state: snapshot({ positions: [], orders: [], positions_status: 'unknown', orders_status: 'unknown' }) });
  assert.deepEqual(await look(), unknown);

  // Learnt: empty is empty now.
  await h.emit('state-delta', { seq: 2, positions_status: 'known', orders_status: 'known' });
  assert.deepEqual(await look(), {
    positions: [], posCount: '0', noPositions: true, orders: [], ordCount: '0', noOrders: true,
  });
  await h.emit('state-delta', { seq: 3, positions: snapshot().positions, orders: snapshot().orders.slice(0, 2) });
  assert.deepEqual((await look()).positions.map((r) => r[0]), ['AAPL', 'TSLA', 'NVDA']);
  assert.deepEqual(await staleMarks(), [false, false, false, false]);

  // A failed fetch keeps the rows, marked.
  await h.emit('state-delta', { seq: 4, positions_status: 'stale', orders_status: 'known' });
  assert.deepEqual((await look()).positions.map((r) => r[0]), ['AAPL', 'TSLA', 'NVDA']);
  assert.deepEqual(await staleMarks(), [true, true, false, false]);
  await h.emit('state-delta', { seq: 5, positions_status: 'known', orders_status: 'stale' });
  assert.deepEqual(await staleMarks(), [false, false, true, true]);

  // Unknown again (as after a switch): the positions read unknown; orders the page
  // already holds stay shown, so no placeholder stands among them.
  await h.emit('state-update', { seq: 6, state: snapshot({ positions: [], orders: [], positions_status: 'unknown', orders_status: 'unknown' }) });
  const after = await look();
  assert.deepEqual([after.positions, after.posCount], [[['Positions unknown']], '?']);
  assert.deepEqual([after.orders, after.ordCount], [['TSLA', 'AAPL'], '2']);
  assert.deepEqual(await staleMarks(), [false, false, false, false]);

  // Down: nothing of the session, and no placeholder either.
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.deepEqual(await look(), { positions: [], posCount: '0', noPositions: true, orders: [], ordCount: '0', noOrders: true });
});

test('what the broker said of the connect stays up until dismissed, beside the connection\'s own words', async () => {
  const h = await page({ connected: true });
  assert.equal(await h.visible('broker-notice'), false);
  const inUse = 'Client id 2001 is in use; connected as 2002';
  await h.emit('broker-notice', { text: inUse });
  await h.emit('broker-notice', { text: '<b>Read-only</b> API session' });
  await h.emit('broker-notice', { text: inUse });
  assert.ok(await h.visible('broker-notice'));
  assert.equal(await h.text('broker-notice-text'), inUse + ' \u00b7 <b>Read-only</b> API session');
  assert.equal(await h.page.$$eval('#broker-notice b', (b) => b.length), 0, 'broker text is never markup');
  assert.equal(await h.text('status-text'), 'dxTrade');
  // Other news does not push it out.
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  await h.emit('journal-status', { ok: false, message: 'Journal failing: disk full' });
  assert.ok(await h.visible('broker-notice'));

  await h.click('#broker-notice-close');
  assert.equal(await h.visible('broker-notice'), false);
  await h.emit('broker-notice', { text: inUse });
  assert.ok(await h.visible('broker-notice'));
  // A new connect tells its own news.
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.answer('connect', { $pending: true });
  await h.click('#connect-btn');
  assert.equal(await h.visible('broker-notice'), false);
});
