// The incremental feed: changes applied on top of snapshots in sequence order,
// rows updated in place, and screen writes batched into one animation frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, position, order } from './harness.mjs';

const page = usePages();

const quote = (symbol, bid, ask = bid + 0.02) => ({ [symbol]: { symbol, bid, ask, last: bid + 0.01, delayed: false } });

// Connected on snapshot `seq`, AAPL's quote in the order bar.
async function feedPage(seq = 10, over = {}) {
  const h = await page({
    connected: true,
    answers: { get_hotkeys: [{ key: 'H', action: 'fill_half_bp', quantity: null, price_offset: null }] },
  });
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.emit('state-update', { state: snapshot(over), seq });
  await h.clearCalls();
  return h;
}

const bid = (h) => h.page.textContent('#ob-quote .bid');

test('changes apply on top of the snapshot; an older or repeated change never overwrites a newer one', async () => {
  const h = await feedPage(10);
  assert.equal(await bid(h), '187.42');

  const deltas = [
    [{ seq: 11, prices: quote('AAPL', 188) }, '188.00', '101250.75'],
    [{ seq: 13, prices: quote('AAPL', 190), metrics: { ...snapshot().metrics, equity: 5 } }, '190.00', '5.00'],
    [{ seq: 12, prices: quote('AAPL', 189), metrics: { ...snapshot().metrics, equity: 4 } }, '190.00', '5.00'],
    [{ seq: 13, prices: quote('AAPL', 99) }, '190.00', '5.00'],
    [{ seq: 9, prices: quote('AAPL', 98) }, '190.00', '5.00'],
    [{ prices: quote('AAPL', 97) }, '190.00', '5.00'],
    [{ seq: 14, metrics: null }, '190.00', '--'],
  ];
  for (const [delta, wantBid, wantEquity] of deltas) {
    await h.emit('state-delta', delta);
    assert.deepEqual([await bid(h), await h.text('m-equity')], [wantBid, wantEquity], JSON.stringify(delta));
  }

  // Positions come as the whole list; orders merge into the session's history.
  await h.emit('state-delta', { seq: 15, positions: [position('AAPL', 250, 46775, 187.1, '1001')] });
  assert.deepEqual(await h.rows('positions-body'), [['AAPL', '250.0', '46775.00', '187.10', '190.01', '727.50', 'Close']]);
  const fill = order({ orderChainId: 'c9', instrument: 'AAPL', side: 'SELL', quantity: 50, limitPrice: 190, status: 'WORKING', issueTime: '2024-03-01T15:00:00Z' });
  await h.emit('state-delta', { seq: 16, orders: [fill] });
  assert.equal(await h.text('ord-count'), '6');
  assert.deepEqual((await h.rows('orders-body'))[0].slice(0, 5), ['AAPL', 'SELL', 'LIMIT', '50.0', '190.00']);
});

test('an account change without metrics clears them at once; sizing waits for the new account\'s figures', async () => {
  const h = await feedPage(10, { prices: quote('AAPL', 99.98) });
  await h.press('h');
  assert.equal(await h.text('ob-status'), '50% BP = 964 shares @ $100.00');

  const other = snapshot().accounts[1];
  await h.emit('state-delta', { seq: 11, current_account: other, positions: [] });
  assert.equal(await h.text('m-bp'), '--');
  assert.equal(await h.text('account-desc'), 'LIVE7 \u00b7 Live \u00b7 STOCK \u00b7 USD');
  await h.press('h');
  assert.equal(await h.text('ob-status'), 'No buying power data');

  await h.emit('state-delta', { seq: 12, metrics: { stockBuyingPower: 1000 } });
  await h.press('h');
  assert.equal(await h.text('ob-status'), '50% BP = 5 shares @ $100.00');

  // Account and metrics in one delivery belong together.
  await h.emit('state-delta', { seq: 13, current_account: snapshot().accounts[0], metrics: { stockBuyingPower: 2000 } });
  await h.press('h');
  assert.equal(await h.text('ob-status'), '50% BP = 10 shares @ $100.00');
});

test('a snapshot after changes replaces everything and restarts the sequence', async () => {
  const h = await feedPage(50);
  await h.emit('state-delta', {
    seq: 51,
    prices: { ...quote('AAPL', 200), ...quote('MSFT', 400) },
    positions: [position('MSFT', 10, 4000, 400, '9')],
    metrics: { equity: 1 },
    stale: true,
  });
  assert.equal(await h.text('pos-count'), '1');

  // After a reconnect the shell's numbering may start again.
  await h.emit('state-update', { state: snapshot({ prices: quote('AAPL', 150) }), seq: 3 });
  assert.equal(await bid(h), '150.00');
  assert.deepEqual((await h.rows('positions-body')).map((r) => r[0]), ['AAPL', 'TSLA', 'NVDA']);
  assert.equal(await h.text('m-equity'), '101250.75');
  assert.equal(await h.page.evaluate(() => document.body.classList.contains('stale')), false);
  for (const seq of [3, 2]) await h.emit('state-delta', { seq, prices: quote('AAPL', 1) });
  assert.equal(await bid(h), '150.00');

  await h.answer('search_symbol', { symbol: 'MSFT', description: 'Microsoft', borrow_status: null });
  await h.fill('ob-symbol', 'MSFT');
  await h.press('Enter');
  assert.deepEqual(await h.page.$$('#ob-quote .bid'), [], 'no MSFT quote survives the snapshot');
  await h.emit('state-delta', { seq: 4, prices: quote('MSFT', 401) });
  assert.equal(await bid(h), '401.00');
});

// Counts DOM mutations under each selector from now on.
async function watch(h, selectors) {
  await h.page.evaluate((sels) => {
    for (const o of window.__observers || []) o.disconnect();
    window.__observers = [];
    window.__mutations = {};
    for (const sel of sels) {
      const seen = (window.__mutations[sel] = []);
      const observer = new MutationObserver((records) => {
        for (const r of records) {
          const where = r.target.nodeType === 1 ? r.target : r.target.parentElement;
          seen.push((where.className || where.tagName) + ':' + r.type);
        }
      });
      observer.observe(document.querySelector(sel), { childList: true, subtree: true, characterData: true, attributes: true });
      window.__observers.push(observer);
    }
  }, selectors);
}
const mutations = (h) => h.page.evaluate(() => window.__mutations);

test('a change redraws only what changed: rows stay in place, unchanged texts are not written', async () => {
  const h = await feedPage(10);
  await h.page.evaluate(() => {
    for (const tr of document.querySelectorAll('#positions-body tr, #orders-body tr')) tr.dataset.mark = tr.cells[0].textContent;
  });
  await watch(h, ['#positions-body', '#orders-body', '#metrics-bar', '#ob-quote']);

  // A quote: only the bid's text, nothing in the tables or the metrics.
  await h.emit('state-delta', { seq: 11, prices: { AAPL: { ...snapshot().prices.AAPL, bid: 187.43 } } });
  assert.deepEqual(await mutations(h), {
    '#positions-body': [], '#orders-body': [], '#metrics-bar': [], '#ob-quote': ['bid:childList'],
  });

  // One position's quantity: that cell and its P&L alone, in the same row.
  await watch(h, ['#positions-body']);
  const positions = snapshot().positions;
  positions[1] = { ...positions[1], quantity: -30 };
  await h.emit('state-delta', { seq: 12, positions });
  assert.deepEqual((await mutations(h))['#positions-body'], ['num negative:childList', 'num live pnl positive:childList']);

  // One order's new status: its row changes in place; a new order is inserted, the others untouched.
  await watch(h, ['#orders-body']);
  const working = snapshot().orders[2];
  await h.emit('state-delta', { seq: 13, orders: [{ ...working, status: 'CANCELLED' }] });
  const changed = (await mutations(h))['#orders-body'];
  assert.ok(changed.length > 0 && !changed.some((m) => m.startsWith('TBODY:')), JSON.stringify(changed));
  const fresh = order({ orderChainId: 'c6', instrument: 'IBM', side: 'BUY', quantity: 1, limitPrice: 190, status: 'WORKING', issueTime: '2024-03-01T15:10:00Z' });
  await h.emit('state-delta', { seq: 14, orders: [fresh] });
  const marks = await h.page.$$eval('#orders-body tr', (trs) => trs.map((tr) => tr.dataset.mark || 'new'));
  assert.deepEqual(marks, ['new', 'AMD', 'TSLA', 'MSFT', 'TSLA', 'AAPL']);
  assert.deepEqual(await h.page.$$eval('#positions-body tr', (trs) => trs.map((tr) => tr.dataset.mark)), ['AAPL', 'TSLA', 'NVDA']);
  assert.equal((await h.rows('orders-body'))[3][7], 'CANCELLED');
});

test('screen writes wait for one animation frame and show only the newest values', async () => {
  const h = await feedPage(10);
  await watch(h, ['#ob-quote', '#metrics-bar']);
  const before = await h.page.evaluate(() => {
    for (let i = 1; i <= 5; i++) {
      window.__emit('state-delta', { seq: 10 + i, prices: { AAPL: { symbol: 'AAPL', bid: 190 + i, ask: 200, last: 195 } }, metrics: { equity: i } });
    }
    return [document.querySelector('#ob-quote .bid').textContent, document.getElementById('m-equity').textContent];
  });
  assert.deepEqual(before, ['187.42', '101250.75'], 'nothing drawn outside a frame');
  await h.page.clock.runFor(17);
  assert.deepEqual([await bid(h), await h.text('m-equity')], ['195.00', '5.00']);
  const m = await mutations(h);
  assert.equal(m['#ob-quote'].filter((x) => x === 'bid:childList').length, 1, 'the bid written once');
  assert.equal(m['#metrics-bar'].filter((x) => x.endsWith(':childList')).length, 5, 'each changed figure written once');
});
