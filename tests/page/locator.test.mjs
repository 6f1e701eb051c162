// Short locator pane: destinations, requests, quotes with their countdown and
// automatic decline, history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot } from './harness.mjs';

const openLocatorPage = usePages();

const DESTS = ['ALPHA_SHORT_LOCATE', 'WEST_DESK'];

async function locatorPage(opts = {}) {
  const h = await openLocatorPage({ connected: true, ...opts });
  if (opts.destinations !== null) await h.emit('short-locate-destinations', opts.destinations || DESTS);
  await h.clearCalls();
  return h;
}

async function now(h) {
  return h.page.evaluate(() => Date.now());
}

function request(over = {}) {
  return {
    id: 'L1', symbol: 'GME', requestedQuantity: 1500, destination: 'ALPHA_SHORT_LOCATE', status: 'PENDING', quote: null,
    createdAt: '2024-03-01T14:31:00Z', ...over,
  };
}

function quoted(expiresMs, over = {}) {
  return request({
    status: 'QUOTED',
    quote: { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75, expiresAt: new Date(expiresMs).toISOString() },
    ...over,
  });
}

test('destinations fill the list box and show the toggle; the pane opens and closes', async () => {
  const h = await locatorPage({ destinations: null });
  assert.equal(await h.visible('locate-toggle'), false);
  await h.emit('short-locate-destinations', DESTS);
  assert.deepEqual(await h.page.$$eval('#loc-dest option', (os) => os.map((o) => [o.value, o.textContent])),
    [['ALPHA_SHORT_LOCATE', 'ALPHA'], ['WEST_DESK', 'WEST DESK']]);
  assert.ok(await h.visible('locate-toggle'));
  assert.equal(await h.page.getAttribute('#locate-toggle', 'title'), 'Short Locator (L)');

  await h.click('#locate-toggle');
  assert.ok(await h.visible('locate-pane'));
  assert.ok((await h.classes('locate-toggle')).includes('active'));
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'loc-symbol');
  await h.click('#locate-close');
  assert.equal(await h.visible('locate-pane'), false);
  assert.equal((await h.classes('locate-toggle')).includes('active'), false);
  await h.press('l');
  assert.ok(await h.visible('locate-pane'));
  await h.blur();
  await h.press('l');
  assert.equal(await h.visible('locate-pane'), false);

  await h.emit('short-locate-destinations', []);
  assert.equal(await h.visible('locate-toggle'), false);
});

test('request: checks, integer quantity, Enter in the symbol field, progress and errors', async () => {
  const h = await locatorPage();
  await h.click('#locate-toggle');
  const request = async (symbol, qty) => {
    await h.fill('loc-symbol', symbol);
    await h.fill('loc-qty', qty);
    await h.click('#loc-submit');
    return h.text('loc-status');
  };
  assert.equal(await request(' ', '100'), 'Enter symbol');
  assert.equal(await request('gme', '0'), 'Enter quantity');
  assert.equal(await request('gme', ''), 'Enter quantity');
  assert.equal(await request('gme', '-5'), 'Enter quantity');
  assert.deepEqual(await h.calls('request_short_locate'), []);

  await h.answer('request_short_locate', { $pending: true });
  assert.equal(await request(' gme ', '12.7'), 'Requesting...');
  assert.ok(await h.page.isDisabled('#loc-submit'));
  await h.settlePending('request_short_locate', true, null);
  assert.equal(await h.text('loc-status'), 'Locate requested for GME');
  assert.equal(await h.page.isDisabled('#loc-submit'), false);

  await h.answer('request_short_locate', { $error: 'Short locate is not supported by this broker' });
  await h.page.selectOption('#loc-dest', 'WEST_DESK');
  await h.fill('loc-symbol', 'amc');
  await h.fill('loc-qty', '300');
  await h.page.focus('#loc-symbol');
  await h.press('Enter');
  assert.equal(await h.text('loc-status'), 'Error: Short locate is not supported by this broker');
  assert.deepEqual(await h.calls('request_short_locate'), [
    { symbol: 'GME', quantity: 12, destination: 'ALPHA_SHORT_LOCATE' },
    { symbol: 'AMC', quantity: 300, destination: 'WEST_DESK' },
  ]);

  // Without destinations there is nothing to request from.
  const g = await locatorPage({ destinations: null });
  await g.press('l');
  await g.fill('loc-symbol', 'gme');
  await g.click('#loc-submit');
  assert.equal(await g.text('loc-status'), 'No destination');
});

test('a quote counts down, turns warning then urgent, and is declined once at expiry', async () => {
  const h = await locatorPage();
  const t = await now(h);
  await h.emit('short-locate-update', quoted(t + 25_000));
  assert.ok(await h.visible('locate-pane'), 'an update opens the pane');
  assert.ok(await h.visible('locate-quote'));
  assert.deepEqual(await Promise.all(['lq-symbol', 'lq-avail', 'lq-rate', 'lq-total', 'lq-countdown'].map((id) => h.text(id))),
    ['GME', '1,500', '$0.0125', '$18.75', '25s']);
  assert.deepEqual(await h.classes('lq-countdown'), ['warning']);
  await h.advance(14_000);
  assert.deepEqual([await h.text('lq-countdown'), await h.classes('lq-countdown')], ['11s', ['warning']]);
  await h.advance(1_000);
  assert.deepEqual([await h.text('lq-countdown'), await h.classes('lq-countdown')], ['10s', ['urgent']]);
  await h.advance(10_000);
  assert.deepEqual([await h.text('lq-countdown'), await h.classes('lq-countdown')], ['Expired', ['urgent']]);
  assert.equal(await h.visible('locate-quote'), false);
  assert.deepEqual(await h.calls('decline_short_locate'), [{ locateId: 'L1' }]);

  // Snapshots still carrying the old quote neither bring it back nor decline again.
  await h.emit('state-update', { state: snapshot({ short_locate_requests: [quoted(t + 25_000)] }) });
  await h.advance(5_000);
  assert.equal(await h.visible('locate-quote'), false);
  assert.equal((await h.calls('decline_short_locate')).length, 1);
  assert.equal((await h.rows('locate-body')).length, 1);
});

test('a quote above 30 s has no colour; an unreadable expiry shows no countdown and is never declined', async () => {
  const h = await locatorPage();
  const t = await now(h);
  await h.emit('short-locate-update', quoted(t + 90_500));
  assert.deepEqual([await h.text('lq-countdown'), await h.classes('lq-countdown')], ['91s', []]);

  await h.emit('short-locate-update', quoted(0, { id: 'L2', quote: { availableQuantity: 10, ratePerShare: 0.5, totalCost: 5, expiresAt: 'soon' } }));
  assert.equal(await h.text('lq-countdown'), '');
  assert.ok(await h.visible('locate-quote'));
  await h.advance(120_000);
  assert.deepEqual(await h.calls('decline_short_locate'), []);
  assert.ok(await h.visible('locate-quote'));
});

test('updates: history newest first, status colours, quote box follows the active request', async () => {
  const h = await locatorPage();
  const t = await now(h);
  await h.emit('short-locate-update', request({ id: 'P0', symbol: 'AMC', status: 'PENDING', requestedQuantity: 250 }));
  // Quoted without a quote: history only.
  await h.emit('short-locate-update', request({ id: 'P1', status: 'QUOTED', quote: null }));
  assert.equal(await h.visible('locate-quote'), false);
  await h.emit('short-locate-update', quoted(t + 60_000));
  assert.ok(await h.visible('locate-quote'));
  // Another request's update leaves the box alone.
  await h.emit('short-locate-update', request({ id: 'P0', symbol: 'AMC', status: 'FAILED', requestedQuantity: 250, createdAt: 'garbage' }));
  assert.ok(await h.visible('locate-quote'));

  // Accept keeps the box until the status changes.
  await h.click('#lq-accept');
  assert.deepEqual(await h.calls('accept_short_locate'), [{ locateId: 'L1' }]);
  assert.equal(await h.text('loc-status'), 'Accepted GME');
  assert.ok(await h.visible('locate-quote'));
  await h.answer('decline_short_locate', { $error: 'Locate L1 already accepted' });
  await h.click('#lq-decline');
  assert.equal(await h.text('loc-status'), 'Decline error: Locate L1 already accepted');
  await h.emit('short-locate-update', quoted(t + 60_000, { status: 'ACCEPTED' }));
  assert.equal(await h.visible('locate-quote'), false);
  await h.page.evaluate(() => document.getElementById('lq-accept').click());
  assert.equal((await h.calls('accept_short_locate')).length, 1, 'nothing to accept without an active quote');

  const time = new Date('2024-03-01T14:31:00Z').toLocaleTimeString('en-US', { timeZone: 'UTC' });
  assert.deepEqual(await h.rows('locate-body'), [
    ['GME', '1,500', '$0.0125', 'ACCEPTED', time],
    ['GME', '1,500', '--', 'QUOTED', time],
    ['AMC', '250', '--', 'FAILED', '--'],
  ]);
  const classes = await h.page.$$eval('#locate-body tr', (trs) => trs.map((tr) => [tr.className, tr.cells[3].className]));
  assert.deepEqual(classes, [['final', 'positive'], ['', 'accent'], ['final', 'negative']]);
  assert.equal(await h.visible('locate-empty'), false);

  // Updates without an id are ignored.
  await h.emit('short-locate-update', { symbol: 'X', status: 'QUOTED' });
  await h.emit('short-locate-update', null);
  assert.equal((await h.rows('locate-body')).length, 3);
});

test('snapshots merge their requests and show a quote; disconnecting clears it all', async () => {
  const h = await locatorPage();
  const t = await now(h);
  await h.emit('state-update', { state: snapshot({ short_locate_requests: [request({ id: 'A', status: 'DECLINED' }), quoted(t + 40_000, { id: 'B', symbol: 'BBBY' })] }) });
  assert.equal(await h.visible('locate-pane'), false, 'snapshots do not open the pane');
  await h.press('l');
  assert.ok(await h.visible('locate-quote'));
  assert.equal(await h.text('lq-symbol'), 'BBBY');
  assert.deepEqual((await h.rows('locate-body')).map((r) => [r[0], r[3]]), [['BBBY', 'QUOTED'], ['GME', 'DECLINED']]);
  // A later snapshot of the same quote keeps the countdown running.
  await h.advance(5_000);
  await h.emit('state-update', { state: snapshot({ short_locate_requests: [request({ id: 'A', status: 'DECLINED' }), quoted(t + 40_000, { id: 'B', symbol: 'BBBY' })] }) });
  assert.equal(await h.text('lq-countdown'), '35s');

  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(await h.visible('locate-quote'), false);
  assert.deepEqual(await h.rows('locate-body'), []);
  assert.equal((await h.classes('locate-empty')).includes('hidden'), false);
  assert.equal(await h.visible('locate-pane'), false);
  assert.equal(await h.visible('locate-toggle'), false);
  await h.advance(60_000);
  assert.deepEqual(await h.calls('decline_short_locate'), [], 'the countdown stopped');

  // With the toggle hidden an update does not open the pane.
  await h.emit('short-locate-update', request({ id: 'C' }));
  assert.equal(await h.visible('locate-pane'), false);
});
