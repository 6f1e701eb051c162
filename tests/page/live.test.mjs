// Live data: connect progress, connection statuses, the stale look of quotes
// and money figures, metrics that never outlive their account, and the
// journal's warning.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, DEFAULT_CONFIG } from './harness.mjs';

const page = usePages();

const LOST = { connected: false, account: 'ACC-1', status: 'Connection lost', message: 'Connection lost: no data from the server for 20 s', attempt: null };
const CONNECTED = { connected: true, account: 'ACC-1', status: 'Connected', message: null, attempt: null };

async function livePage(opts = {}) {
  const h = await page({ connected: true, answers: { get_hotkeys: [{ key: 'H', action: 'fill_half_bp', quantity: null, price_offset: null }, { key: 'M', action: 'market_buy', quantity: 1, price_offset: null }] }, ...opts });
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.emit('state-update', { state: snapshot() }); // shows AAPL's quote
  await h.clearCalls();
  return h;
}

// Whether quotes and money figures look live: colours, tags and the page's mark.
async function look(h) {
  return h.page.evaluate(() => {
    const colour = (sel) => getComputedStyle(document.querySelector(sel)).color;
    const muted = colour('.metric-label');
    const visible = (el) => !!el && el.isConnected && getComputedStyle(el).display !== 'none';
    return {
      stale: document.body.classList.contains('stale'),
      metricsTag: visible(document.getElementById('metrics-stale')),
      quoteTag: visible(document.querySelector('#ob-quote .tag.stale')),
      equityGrey: colour('#m-equity') === muted,
      openPlGrey: colour('#m-openpl') === muted,
      bidGrey: colour('#ob-quote .bid') === muted,
    };
  });
}

const LIVE = { stale: false, metricsTag: false, quoteTag: false, equityGrey: false, openPlGrey: false, bidGrey: false };
const STALE = { stale: true, metricsTag: true, quoteTag: true, equityGrey: true, openPlGrey: true, bidGrey: true };

test('lost and reconnecting keep the figures on screen but stale; connected again makes them live', async () => {
  const h = await livePage();
  assert.deepEqual(await look(h), LIVE);

  const statuses = [
    [LOST, 'Connection lost: no data from the server for 20 s'],
    [{ ...LOST, status: 'Reconnecting', message: null, attempt: 2 }, 'Reconnecting (attempt 2)...'],
    [{ ...LOST, status: 'Reconnecting', message: 'Reconnecting (attempt 3)...', attempt: 3 }, 'Reconnecting (attempt 3)...'],
    [{ ...LOST, message: null }, 'Connection lost'],
  ];
  for (const [payload, text] of statuses) {
    await h.emit('connection-status', payload);
    assert.equal(await h.text('status-text'), text);
    assert.deepEqual(await h.classes('status-dot'), ['stale']);
    assert.deepEqual(await look(h), STALE, text);
    assert.equal(await h.text('m-equity'), '101250.75', 'the figures stay');
    assert.equal(await h.text('pos-count'), '3');
    assert.ok(await h.visible('order-bar'));
    assert.equal(await h.text('connect-btn'), 'Disconnect', 'a reconnect can be stopped');
  }

  // Nothing is traded or sized on stale data.
  await h.press('m');
  assert.equal(await h.text('ob-status'), 'Not connected');
  await h.fill('ob-price', '10');
  await h.click('#ob-send');
  assert.equal(await h.text('ob-status'), 'Not connected');
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'Not connected');
  assert.deepEqual(await h.calls('place_order'), []);

  await h.emit('connection-status', CONNECTED);
  await h.emit('state-update', { state: snapshot() });
  assert.equal(await h.text('status-text'), 'dxTrade');
  assert.deepEqual(await h.classes('status-dot'), ['connected']);
  assert.deepEqual(await look(h), LIVE);

  // The state itself may say it is stale.
  await h.emit('state-update', { state: snapshot({ stale: true }) });
  assert.deepEqual(await look(h), STALE);
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'No buying power data');
  await h.emit('state-update', { state: snapshot({ stale: false }) });
  assert.deepEqual(await look(h), LIVE);
});

test('connecting and disconnected messages; a disconnect clears the stale look with the data', async () => {
  const h = await livePage();
  await h.emit('connection-status', { connected: false, account: null, status: 'Connecting', message: 'Connecting', attempt: null });
  assert.equal(await h.text('status-text'), 'Connecting');
  assert.deepEqual(await h.classes('status-dot'), ['connected'], 'a connect message alone changes nothing');

  await h.emit('connection-status', LOST);
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected', message: 'Connect cancelled', attempt: null });
  assert.equal(await h.text('status-text'), 'Connect cancelled');
  assert.deepEqual(await h.classes('status-dot'), ['disconnected']);
  assert.equal(await h.text('m-equity'), '--');
  assert.equal(await h.visible('order-bar'), false);
  assert.equal(await h.page.evaluate(() => document.body.classList.contains('stale')), false);
  assert.equal(await h.visible('metrics-stale'), false);
  assert.deepEqual(await h.page.$$('#ob-quote > *'), [], 'no quote kept from the session');
});

test('metrics never outlive their account; buying-power sizing needs this account\'s buying power', async () => {
  const h = await livePage();
  await h.emit('state-update', { state: snapshot({ prices: { AAPL: { symbol: 'AAPL', bid: 99, ask: 100, last: 99.5 } } }) });
  await h.press('h');
  assert.equal(await h.text('ob-status'), '50% BP = 964 shares @ $100.00');

  // The next account's state comes without metrics yet: nothing of the old account stays.
  const other = snapshot().accounts[1];
  await h.emit('state-update', { state: snapshot({ current_account: other, metrics: null, prices: { AAPL: { symbol: 'AAPL', bid: 99, ask: 100, last: 99.5 } } }) });
  const cells = await Promise.all(['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => h.text(id)));
  assert.deepEqual(cells, ['--', '--', '--', '--', '--']);
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'No buying power data');
});

test('journal status: a warning stays up while the journal fails or is off, and goes when healthy', async () => {
  const h = await livePage();
  assert.equal(await h.visible('journal-warning'), false);
  const cases = [
    [{ ok: false, message: 'Journal failing: disk full (412 rows waiting)' }, 'Journal failing: disk full (412 rows waiting)'],
    [{ ok: false, message: 'Journal off: cannot open orders.db: permission denied' }, 'Journal off: cannot open orders.db: permission denied'],
    [{ ok: false, message: null }, 'Journal failing'],
  ];
  for (const [payload, text] of cases) {
    await h.emit('journal-status', payload);
    assert.ok(await h.visible('journal-warning'));
    assert.equal(await h.text('journal-warning-text'), text);
  }
  // Rows still waiting matter after a disconnect too.
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected', message: null, attempt: null });
  assert.ok(await h.visible('journal-warning'));
  await h.emit('journal-status', { ok: true, message: null });
  assert.equal(await h.visible('journal-warning'), false);
});

test('connect progress: steps as they happen with their times, a running total, and Cancel', async () => {
  const h = await page({ answers: { connect: { $pending: true }, get_config: { ...DEFAULT_CONFIG, broker_type: 'ibkr' } } });
  const steps = () => h.page.$$eval('#connect-steps li', (lis) => lis.map((li) => [li.className, li.children[0].textContent, li.children[1].textContent]));
  assert.equal(await h.visible('connect-progress'), false);
  await h.press('c');
  assert.equal(await h.text('status-text'), 'Connecting to IBKR\u2026');
  assert.ok(await h.visible('connect-progress'));
  assert.deepEqual(await steps(), []);

  await h.emit('connect-progress', { step: 'Connecting', elapsed_ms: 0 });
  await h.advance(300);
  await h.emit('connect-progress', { step: 'Handshake', elapsed_ms: 300 });
  await h.advance(1200);
  assert.deepEqual(await steps(), [['done', 'Connecting', '0.3 s'], ['current', 'Handshake', '1.2 s']]);
  assert.equal(await h.text('connect-elapsed'), '1.5 s');

  // A step timed from a new start is a new attempt.
  await h.emit('connect-progress', { step: 'Connecting', elapsed_ms: 0 });
  assert.deepEqual(await steps(), [['current', 'Connecting', '0.0 s']]);
  await h.press('c');
  assert.equal((await h.calls('connect')).length, 1, 'no second connect while one runs');
  assert.ok(await h.visible('connect-progress'));

  await h.click('#connect-cancel');
  assert.deepEqual(await h.calls('cancel_connect'), [{}]);
  assert.ok(await h.page.isDisabled('#connect-cancel'));
  await h.settlePending('connect', false, 'Connect cancelled');
  assert.equal(await h.text('status-text'), 'Connect cancelled');
  assert.equal(await h.visible('connect-progress'), false);
  assert.equal(await h.page.isDisabled('#connect-btn'), false);

  // A connect that gets through hides the steps; so does a failure, shown as an error.
  await h.press('c');
  await h.emit('connect-progress', { step: 'Connecting', elapsed_ms: 0 });
  assert.equal(await h.page.isDisabled('#connect-cancel'), false, 'a new connect can be cancelled again');
  await h.emit('connection-status', CONNECTED);
  assert.equal(await h.visible('connect-progress'), false);
  await h.settlePending('connect', true, null);
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected', message: null, attempt: null });
  await h.press('c');
  await h.settlePending('connect', false, 'Connection failed: handshake timed out');
  assert.equal(await h.text('status-text'), 'Error: Connection failed: handshake timed out');
  assert.equal(await h.visible('connect-progress'), false);
  // The answer can overtake the connect's last steps: once answered, they are over.
  for (const [ok, answer] of [[false, 'Connection failed: live account guard: account U1 is not a paper account'], [false, 'Connect cancelled']]) {
    await h.press('c');
    await h.emit('connect-progress', { step: 'Connecting', elapsed_ms: 0 });
    await h.settlePending('connect', ok, answer);
    await h.emit('connect-progress', { step: 'Accounts', elapsed_ms: 1500 });
    assert.equal(await h.visible('connect-progress'), false, answer);
  }
});

test('a reconnect shows its attempt\'s steps and can be cancelled too', async () => {
  const h = await page({ connected: true });
  await h.emit('connection-status', { ...LOST, status: 'Reconnecting', message: 'Reconnecting (attempt 1)...', attempt: 1 });
  await h.emit('connect-progress', { step: 'Signing in', elapsed_ms: 0 });
  assert.ok(await h.visible('connect-progress'));
  await h.click('#connect-cancel');
  assert.equal((await h.calls('cancel_connect')).length, 1);
  await h.emit('connection-status', { ...LOST, status: 'Reconnecting', message: 'Reconnecting (attempt 2)...', attempt: 2 });
  assert.equal(await h.visible('connect-progress'), false);
  await h.emit('connect-progress', { step: 'Signing in', elapsed_ms: 0 });
  assert.deepEqual(await h.page.$$eval('#connect-steps li', (lis) => lis.length), 1);
  await h.emit('connection-status', CONNECTED);
  assert.equal(await h.visible('connect-progress'), false);
  await h.emit('connect-progress', { step: 'Loading positions and orders', elapsed_ms: 6100 });
  assert.equal(await h.visible('connect-progress'), false, 'a step delivered after the connect ended');
});
