// Order bar (lookup, quote, badge, SEND), trading hotkeys, key precedence and
// the hotkey splash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, position, DEFAULT_HOTKEYS, NOW } from './harness.mjs';

const page = usePages();

const QUOTE = { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, timestamp: null, volume: null, receivedMs: NOW };

function tradingSnapshot(over = {}) {
  return snapshot({
    positions: [position('AAPL', 300, 3000, 10, '1')],
    prices: { AAPL: QUOTE },
    metrics: { ...snapshot().metrics, stockBuyingPower: 10000 },
    ...over,
  });
}

// A connected page whose symbol field holds `symbol` without keeping the focus.
async function tradingPage(opts = {}, symbol = 'AAPL') {
  const h = await page({ connected: true, snap: tradingSnapshot(opts.snapOver), ...opts });
  if (symbol) {
    await h.fill('ob-symbol', symbol);
    await h.blur();
  }
  await h.clearCalls();
  return h;
}

test('symbol lookup waits for 350 ms of quiet, then shows name, badge and quote and subscribes', async () => {
  const h = await page({
    connected: true,
    snap: tradingSnapshot(),
    answers: { search_symbol: { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' } },
  });
  await h.clearCalls();
  await h.fill('ob-symbol', 'aa');
  await h.advance(200);
  await h.fill('ob-symbol', 'aapl');
  await h.advance(349);
  assert.deepEqual(await h.calls('search_symbol'), []);
  await h.advance(1);
  assert.deepEqual(await h.calls('search_symbol'), [{ query: 'aapl' }]);
  assert.deepEqual(await h.calls('subscribe_quotes'), [], 'AAPL is held: its quote streams already');
  assert.equal(await h.text('ob-symbol-name'), 'Apple Inc.');
  assert.equal(await h.text('ob-borrow'), 'ETB');
  assert.deepEqual(await h.classes('ob-borrow'), ['etb']);
  assert.deepEqual(await h.page.$$eval('#ob-quote span', (s) => s.map((e) => [e.className, e.textContent])),
    [['bid', '10.00'], ['sep', ' / '], ['ask', '10.20']]);
  assert.equal(await h.page.textContent('#ob-quote .last'), 'Last: 10.10');

  // Hard to borrow, then nothing found, then a failure, then an empty field.
  await h.answer('search_symbol', { symbol: '', description: '', borrow_status: 'HTB' });
  await h.fill('ob-symbol', 'tsla');
  await h.press('Enter');
  assert.deepEqual((await h.calls('search_symbol')).at(-1), { query: 'tsla' });
  assert.equal(await h.text('ob-symbol-name'), 'TSLA');
  assert.deepEqual([await h.text('ob-borrow'), await h.classes('ob-borrow')], ['HTB', ['htb']]);
  // The whole set each time: a broker holding exactly the lines asked for keeps AAPL's.
  // The order bar's symbol first: it is the last to go without a line.
  assert.deepEqual((await h.calls('subscribe_quotes')).at(-1), { symbols: ['TSLA', 'AAPL'] });
  assert.deepEqual(await h.sent('place_order'), [], 'Enter in the symbol field never sends');

  await h.answer('search_symbol', null);
  await h.fill('ob-symbol', 'zzzz');
  await h.press('Enter');
  assert.deepEqual([await h.text('ob-symbol-name'), await h.text('ob-borrow')], ['', '']);

  await h.answer('search_symbol', { symbol: 'MSFT', description: 'Microsoft', borrow_status: null });
  await h.fill('ob-symbol', 'msft');
  await h.press('Enter');
  await h.answer('search_symbol', { $error: 'Not connected' });
  await h.fill('ob-symbol', 'ibm');
  await h.press('Enter');
  assert.equal(await h.text('ob-symbol-name'), '');

  const before = (await h.calls('search_symbol')).length;
  await h.fill('ob-symbol', 'x');
  await h.fill('ob-symbol', '   ');
  await h.advance(1000);
  assert.equal((await h.calls('search_symbol')).length, before, 'no lookup for an emptied field');
});

test('a slow lookup answered after a newer one does not overwrite it', async () => {
  const h = await page({ connected: true, answers: { search_symbol: { $pending: true } } });
  await h.fill('ob-symbol', 'aapl');
  await h.press('Enter');
  await h.fill('ob-symbol', 'msft');
  await h.press('Enter');
  await h.page.evaluate(() => {
    const [first, second] = window.__pending.search_symbol;
    second.resolve({ symbol: 'MSFT', description: 'Microsoft', borrow_status: null });
    setTimeout(() => first.resolve({ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' }), 10);
  });
  await h.advance(20);
  assert.equal(await h.text('ob-symbol-name'), 'Microsoft');
  assert.equal(await h.text('ob-borrow'), '');
});

test('quote display and borrow badge follow the snapshots', async () => {
  const h = await tradingPage({}, 'aapl');
  const quote = () => h.page.$$eval('#ob-quote > *', (els) => els.map((e) => e.textContent));
  await h.emit('state-update', { state: tradingSnapshot() });
  assert.deepEqual(await quote(), ['10.00 / 10.20', 'Last: 10.10']);
  // The page keeps the full quote the snapshot carries.
  await h.emit('state-update', { state: tradingSnapshot({ prices: { AAPL: { symbol: 'AAPL', bid: null, ask: null, last: 11 } } }) });
  assert.deepEqual(await quote(), ['Last: 11.00']);
  await h.emit('state-update', { state: tradingSnapshot({ prices: { AAPL: { symbol: 'AAPL', bid: 10.5, ask: null, last: null } } }) });
  assert.deepEqual(await quote(), ['10.50']);
  await h.emit('state-update', { state: tradingSnapshot({ prices: { AAPL: { symbol: 'AAPL', bid: null, ask: null, last: null } } }) });
  assert.deepEqual(await quote(), []);

  const inst = (fields) => ({ instruments: [{ id: '1', symbol: 'AAPL', additionalFields: fields }] });
  const cases = [
    [{ VISION_EASY_TO_BORROW: 'true' }, 'ETB'],
    [{ VELOCITY_EASY_TO_BORROW: 'false' }, 'HTB'],
    [{ VELOCITY_EASY_TO_BORROW: 'TRUE' }, 'HTB'],
    [{}, 'HTB'],
  ];
  for (const [fields, want] of cases) {
    await h.emit('state-update', { state: tradingSnapshot(inst(fields)) });
    assert.equal(await h.text('ob-borrow'), want, JSON.stringify(fields));
  }
  // An instrument without additional fields, or of another symbol, leaves the badge alone.
  await h.emit('state-update', { state: tradingSnapshot({ instruments: [{ id: '1', symbol: 'AAPL', additionalFields: null }, { symbol: 'MSFT', additionalFields: { VISION_EASY_TO_BORROW: 'true' } }] }) });
  assert.equal(await h.text('ob-borrow'), 'HTB');
});

test('SEND: checks in order, then the order payload', async () => {
  const h = await tradingPage({}, '');
  const send = async ({ symbol, qty, price, type = 'LIMIT' }) => {
    await h.fill('ob-symbol', symbol);
    await h.page.selectOption('#ob-type', type);
    await h.fill('ob-qty', qty);
    if (type === 'LIMIT') await h.fill('ob-price', price);
    await h.click('#ob-send');
    return h.text('ob-status');
  };
  const refusals = [
    [{ symbol: '  ', qty: '1', price: '10' }, 'Enter symbol'],
    [{ symbol: 'AAPL', qty: '0', price: '10' }, 'Enter quantity'],
    [{ symbol: 'AAPL', qty: '', price: '10' }, 'Enter quantity'],
    [{ symbol: 'AAPL', qty: '-3', price: '10' }, 'Enter quantity'],
    [{ symbol: 'AAPL', qty: '5', price: '' }, 'Enter price'],
    [{ symbol: 'AAPL', qty: '5', price: '0' }, 'Enter price'],
  ];
  for (const [fields, want] of refusals) assert.equal(await send(fields), want, JSON.stringify(fields));
  assert.deepEqual(await h.sent('place_order'), []);

  await h.click('#ob-sell');
  await h.page.selectOption('#ob-tif', 'GTC');
  await h.answer('place_order', { $pending: true });
  await send({ symbol: ' aapl ', qty: '5', price: '10.25' });
  assert.equal(await h.text('ob-status'), 'Sending...');
  assert.ok(await h.page.isDisabled('#ob-send'));
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Sell 5 AAPL @ 10.25 working');
  assert.equal(await h.page.isDisabled('#ob-send'), false);

  // MARKET ignores the (disabled) price field.
  await h.answer('place_order', { $error: 'Not connected' });
  await h.fill('ob-price', '99');
  await send({ symbol: 'aapl', qty: '2.5', type: 'MARKET' });
  assert.ok(await h.page.isDisabled('#ob-price'));
  assert.equal(await h.text('ob-status'), 'Error: Not connected');
  assert.deepEqual(await h.sent('place_order'), [
    { symbol: 'AAPL', side: 'SELL', orderType: 'LIMIT', quantity: 5, price: 10.25, tif: 'GTC' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'MARKET', quantity: 2.5, price: null, tif: 'GTC' },
  ]);
  await h.page.selectOption('#ob-type', 'LIMIT');
  assert.equal(await h.page.isDisabled('#ob-price'), false);
});

test('trading hotkeys with the default bindings: passive limit prices, "Shift+!" but not a bare 1', async () => {
  const h = await tradingPage();
  await h.press('1');
  assert.deepEqual(await h.sent('place_order'), []);
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Buy 1 AAPL @ 10.00 working');
  await h.press('Alt+Digit1');
  assert.equal(await h.text('ob-status'), 'Sell 1 AAPL @ 10.15 working');
  await h.press('Alt+Digit2');
  assert.deepEqual(await h.sent('place_order'), [
    { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY', binding: 'Shift+!' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10.15, tif: 'DAY', binding: 'Alt+1' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'LIMIT', quantity: 2, price: 10.15, tif: 'DAY', binding: 'Alt+2' },
  ]);

  // Closing a long position sells at the ask; a half close says so.
  await h.answer('close_symbol_position', { $pending: true });
  await h.press('Shift+KeyC');
  assert.equal(await h.text('ob-status'), 'Closing half AAPL @ 10.20...');
  await h.settlePending('close_symbol_position', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Closing AAPL (SELL working)');
  await h.answer('close_symbol_position', { $error: 'No position found for AAPL' });
  await h.press('Shift+KeyX');
  assert.equal(await h.text('ob-status'), 'Error: No position found for AAPL');
  assert.deepEqual(await h.sent('close_symbol_position'), [
    { symbol: 'AAPL', fraction: 0.5, price: 10.2 },
    { symbol: 'AAPL', fraction: 1, price: 10.2 },
  ]);
});

test('trading hotkeys: each action and its refusals', async () => {
  const hotkeys = [
    { key: 'M', action: 'market_buy', quantity: null, price_offset: null },
    { key: 'N', action: 'market_sell', quantity: 3, price_offset: null },
    { key: 'H', action: 'fill_half_bp', quantity: null, price_offset: null },
    { key: 'F', action: 'fill_full_bp', quantity: null, price_offset: null },
    { key: 'Q', action: 'close_position', quantity: null, price_offset: 0.02 },
    { key: 'U', action: 'limit_buy', quantity: null, price_offset: 0.01 },
    { key: 'Z', action: 'launch_rockets', quantity: null, price_offset: null },
  ];
  const snapOver = { prices: { AAPL: { symbol: 'AAPL', bid: 33.3, ask: 33.33, last: 33.31, receivedMs: NOW } }, positions: [position('AAPL', -10, 0, 0, '1')] };
  const h = await tradingPage({ answers: { get_hotkeys: hotkeys }, snapOver });

  await h.fill('ob-qty', '7');
  await h.blur();
  await h.answer('place_order', { $pending: true });
  await h.press('m');
  assert.equal(await h.text('ob-status'), 'Buying 7 AAPL...');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Buy 7 AAPL working');
  await h.press('n');
  assert.equal(await h.text('ob-status'), 'Selling 3 AAPL...');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Sell 3 AAPL working');
  await h.press('u');
  await h.settlePending('place_order', true, 'ok');
  assert.deepEqual(await h.sent('place_order'), [
    { symbol: 'AAPL', side: 'BUY', orderType: 'MARKET', quantity: 7, price: null, tif: 'DAY', binding: 'M' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'MARKET', quantity: 3, price: null, tif: 'DAY', binding: 'N' },
    { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 7, price: 33.31, tif: 'DAY', binding: 'U' },
  ]);

  // Short position: the close buys at the bid plus the binding's offset.
  await h.press('q');
  assert.deepEqual(await h.sent('close_symbol_position'), [{ symbol: 'AAPL', fraction: 1, price: 33.32 }]);
  assert.equal(await h.text('ob-status'), 'Closing AAPL (BUY working)');

  await h.press('h');
  assert.equal(await h.value('ob-qty'), '150');
  assert.equal(await h.text('ob-status'), '50% BP = 150 shares @ $33.33');
  await h.press('f');
  assert.equal(await h.text('ob-status'), '100% BP = 300 shares @ $33.33');

  await h.press('z');
  assert.equal(await h.text('ob-status'), 'Unknown action: launch_rockets');

  await h.fill('ob-qty', '0');
  await h.blur();
  await h.press('m');
  assert.equal(await h.text('ob-status'), 'No quantity');

  await h.fill('ob-symbol', 'NOQUOTE');
  await h.fill('ob-qty', '5');
  await h.blur();
  await h.press('u');
  assert.equal(await h.text('ob-status'), 'No price data');
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'No price data');

  await h.emit('state-update', { state: tradingSnapshot({ ...snapOver, metrics: { stockBuyingPower: null } }) });
  // Metrics without buying power are still the current metrics.
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'No buying power data');

  await h.fill('ob-symbol', '');
  await h.blur();
  await h.press('m');
  assert.equal(await h.text('ob-status'), 'Enter symbol first');

  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.press('m');
  assert.equal(await h.text('ob-status'), 'Not connected');
  assert.equal((await h.sent('place_order')).length, 3);
});

test('key precedence: splash, Escape, Ctrl+W, silenced fields and dialog, bindings over fixed keys', async () => {
  const hotkeys = [...DEFAULT_HOTKEYS, { key: 'T', action: 'market_buy', quantity: 1, price_offset: null }];
  const h = await tradingPage({ answers: { get_hotkeys: hotkeys } });

  // A binding on T pre-empts the theme key.
  await h.press('t');
  assert.equal(await h.page.getAttribute('html', 'data-theme'), null);
  assert.equal((await h.sent('place_order')).length, 1);

  // Keys typed into a field stay in the field.
  await h.page.focus('#ob-qty');
  await h.press('Shift+Digit1');
  await h.page.focus('#ob-symbol');
  await h.press('Shift+Digit1');
  await h.press('t');
  assert.equal(await h.value('ob-symbol'), 'AAPL!t');
  assert.equal((await h.sent('place_order')).length, 1);
  await h.fill('ob-symbol', 'AAPL');

  // Escape works from a field; the open dialog silences the rest but not Ctrl+W.
  await h.press('Escape');
  assert.ok(await h.visible('config-modal'));
  await h.blur();
  await h.press('Shift+Digit1');
  await h.press('r');
  assert.equal((await h.sent('place_order')).length, 1);
  assert.deepEqual(await h.calls('refresh'), []);
  await h.press('Control+KeyW');
  assert.equal((await h.calls('close_window')).length, 1);
  await h.press('Escape');
  assert.equal(await h.visible('config-modal'), false);
  await h.page.focus('#ob-symbol');
  await h.press('Control+KeyW');
  assert.equal((await h.calls('close_window')).length, 2);
  await h.blur();

  // Fixed keys: b/s pick the side, pre-fill the taking price and focus the symbol field
  // without typing the letter into it.
  await h.press('s');
  assert.deepEqual([await h.classes('ob-buy'), await h.classes('ob-sell')], [[], ['active']]);
  assert.equal(await h.value('ob-price'), '10.00');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'ob-symbol');
  assert.equal(await h.value('ob-symbol'), 'AAPL');
  await h.blur();
  await h.press('b');
  assert.deepEqual([await h.classes('ob-buy'), await h.classes('ob-sell')], [['active'], []]);
  assert.equal(await h.value('ob-price'), '10.20');
  await h.blur();

  // Connection keys follow the connection; Ctrl+R is the browser's, not ours.
  await h.press('c');
  assert.deepEqual(await h.calls('connect'), []);
  await h.press('Control+KeyR');
  assert.deepEqual(await h.calls('refresh'), []);
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  for (const key of ['d', 'r', 'l', 'b']) await h.press(key);
  assert.deepEqual((await h.calls()).map((c) => c.command).filter((c) => ['disconnect', 'refresh'].includes(c)), []);
  assert.equal(await h.visible('locate-pane'), false);
});

test('hotkey splash: contents, grace period, consumed key, automatic close', async () => {
  const hotkeys = [
    { key: 'Shift+!', action: 'limit_buy', quantity: 1.0, price_offset: null },
    { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
    { key: 'Alt+9', action: 'custom_thing', quantity: 2.5, price_offset: null },
  ];
  const h = await page({ keepSplash: true, answers: { get_hotkeys: hotkeys } });
  const rows = async (id) => h.rows(id);
  assert.deepEqual(await rows('splash-app'), [
    ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'], ['s', 'Sell mode'],
    ['l', 'Locate pane'], ['m', 'Level 2'], ['p', 'Time & sales'], ['r', 'Refresh'], ['t', 'Cycle theme'],
    ['\u2191 / \u2193', 'Select working order'], ['+ / -', 'Move its price a step'], ['Del', 'Cancel it'],
    ['Enter', 'Modify it in the order bar'], ['?', 'This screen'],
  ]);
  assert.deepEqual(await rows('splash-trading'), [
    ['Shift+!', 'Limit Buy (1)'], ['Shift+X', 'Close Position'], ['Alt+9', 'custom_thing (2.5)'],
  ]);
  assert.equal(await h.page.textContent('#hotkey-splash .splash-hint'), 'Press any key to dismiss');

  // Re-shown on a paused clock: a press inside 50 ms is swallowed and keeps it up,
  // the next one closes it and does nothing else.
  await h.page.clock.pauseAt(Date.parse('2024-03-01T15:00:00Z'));
  await h.press('Shift+Slash');
  assert.ok(await h.visible('hotkey-splash'));
  await h.press('t');
  assert.ok(await h.visible('hotkey-splash'));
  await h.advance(50);
  await h.press('t');
  assert.equal(await h.page.getAttribute('html', 'data-theme'), null);
  await h.advance(300);
  assert.equal(await h.visible('hotkey-splash'), false);

  // Left alone it closes after 4 s, and the next key acts normally.
  await h.press('Shift+Slash');
  await h.advance(3999);
  assert.ok(await h.visible('hotkey-splash'));
  await h.advance(1);
  await h.press('t');
  assert.equal(await h.page.getAttribute('html', 'data-theme'), 'terminal');
  await h.advance(300);
  assert.equal(await h.visible('hotkey-splash'), false);

  // New bindings after a saved configuration; an empty list says so.
  await h.answer('get_hotkeys', []);
  await h.emit('hotkeys-updated', null);
  await h.press('Shift+Slash');
  assert.deepEqual(await rows('splash-trading'), [['No hotkeys configured']]);
});

test('order types: the stop field only for stop types, the price only for limit types; checks and payloads', async () => {
  const h = await tradingPage({}, '');
  assert.deepEqual(await h.page.$$eval('#ob-type option', (os) => os.map((o) => [o.value, o.textContent])),
    [['LIMIT', 'LIMIT'], ['MARKET', 'MARKET'], ['STOP', 'STOP'], ['STOP_LIMIT', 'STOP LIMIT']]);
  assert.deepEqual(await h.page.$$eval('#ob-tif option', (os) => os.map((o) => o.value)), ['DAY', 'GTC', 'IOC']);
  const fields = [
    ['LIMIT', false, true],
    ['MARKET', false, false],
    ['STOP', true, false],
    ['STOP_LIMIT', true, true],
  ];
  for (const [type, stopShown, priceEnabled] of fields) {
    await h.page.selectOption('#ob-type', type);
    assert.deepEqual([await h.visible('ob-stop'), !(await h.page.isDisabled('#ob-price'))], [stopShown, priceEnabled], type);
  }

  const send = async (type, { qty = '10', price = '', stop = '', tif = 'DAY' } = {}) => {
    await h.fill('ob-symbol', 'aapl');
    await h.page.selectOption('#ob-type', type);
    await h.page.selectOption('#ob-tif', tif);
    await h.fill('ob-qty', qty);
    if (type === 'LIMIT' || type === 'STOP_LIMIT') await h.fill('ob-price', price);
    if (type === 'STOP' || type === 'STOP_LIMIT') await h.fill('ob-stop', stop);
    await h.click('#ob-send');
    return h.text('ob-status');
  };
  const refusals = [
    [['STOP', { stop: '' }], 'Enter stop price'],
    [['STOP', { stop: '0' }], 'Enter stop price'],
    [['STOP_LIMIT', { price: '10.5', stop: '' }], 'Enter stop price'],
    [['STOP_LIMIT', { price: '', stop: '10' }], 'Enter price'],
  ];
  for (const [[type, f], want] of refusals) assert.equal(await send(type, f), want, JSON.stringify([type, f]));
  assert.deepEqual(await h.sent('place_order'), []);

  await h.click('#ob-sell');
  assert.equal(await send('STOP', { stop: '9.5', price: '11' }), 'Sell stop 10 AAPL @ 9.50 working');
  assert.equal(await send('STOP_LIMIT', { price: '9.4', stop: '9.5', tif: 'GTC' }), 'Sell stop limit 10 AAPL @ 9.40 (stop 9.50) working');
  await h.fill('ob-price', '10.1');
  await send('LIMIT', { price: '10.1', stop: '9', tif: 'IOC' });
  assert.deepEqual(await h.sent('place_order'), [
    { symbol: 'AAPL', side: 'SELL', orderType: 'STOP', quantity: 10, price: null, stopPrice: 9.5, tif: 'DAY' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'STOP_LIMIT', quantity: 10, price: 9.4, stopPrice: 9.5, tif: 'GTC' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'LIMIT', quantity: 10, price: 10.1, tif: 'IOC' },
  ]);
});

test('stop hotkeys: a buy stop above the ask, a sell stop below the bid, listed in the help', async () => {
  const hotkeys = [
    { key: 'Shift+S', action: 'stop_buy', quantity: 100, price_offset: 0.05 },
    { key: 'Alt+S', action: 'stop_sell', quantity: null, price_offset: 0.1 },
  ];
  const h = await tradingPage({ answers: { get_hotkeys: hotkeys } });
  await h.fill('ob-qty', '40');
  await h.blur();
  await h.answer('place_order', { $pending: true });
  await h.press('Shift+KeyS');
  assert.equal(await h.text('ob-status'), 'Placing buy stop 100 AAPL @ 10.25...');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Buy stop 100 AAPL @ 10.25 working');
  await h.press('Alt+KeyS');
  await h.settlePending('place_order', true, 'ok');
  assert.equal(await h.text('ob-status'), 'Sell stop 40 AAPL @ 9.90 working');
  assert.deepEqual(await h.sent('place_order'), [
    { symbol: 'AAPL', side: 'BUY', orderType: 'STOP', quantity: 100, price: null, stopPrice: 10.25, tif: 'DAY', binding: 'Shift+S' },
    { symbol: 'AAPL', side: 'SELL', orderType: 'STOP', quantity: 40, price: null, stopPrice: 9.9, tif: 'DAY', binding: 'Alt+S' },
  ]);

  await h.fill('ob-symbol', 'NOQUOTE');
  await h.blur();
  await h.press('Shift+KeyS');
  assert.equal(await h.text('ob-status'), 'No price data');

  await h.press('Shift+Slash');
  assert.deepEqual(await h.rows('splash-trading'), [['Shift+S', 'Stop Buy (100)'], ['Alt+S', 'Stop Sell']]);
});

test('a delayed quote is tagged DELAYED beside the bid and ask until live data comes', async () => {
  const h = await tradingPage({}, 'AAPL');
  const tag = () => h.page.$$eval('#ob-quote .tag', (ts) => ts.map((t) => [t.parentElement.className || t.parentElement.parentElement.id, t.textContent]));
  await h.emit('state-update', { state: tradingSnapshot(), seq: 1 });
  assert.deepEqual(await tag(), []);
  await h.emit('state-delta', { seq: 2, prices: { AAPL: { ...QUOTE, delayed: true } } });
  assert.deepEqual(await tag(), [['quote-tags', 'DELAYED']]);
  assert.equal(await h.page.textContent('#ob-quote .bid'), '10.00');
  assert.ok(await h.page.isVisible('#ob-quote .tag.delayed'));
  // With only a last price the tag still shows.
  await h.emit('state-delta', { seq: 3, prices: { AAPL: { symbol: 'AAPL', bid: null, ask: null, last: 10.1, delayed: true } } });
  assert.deepEqual(await h.page.$$eval('#ob-quote > *', (els) => els.map((e) => e.textContent)), ['Last: 10.10', 'DELAYED']);
  await h.emit('state-delta', { seq: 4, prices: { AAPL: { ...QUOTE, delayed: false } } });
  assert.deepEqual(await tag(), []);
});
