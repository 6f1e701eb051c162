// The broker on a bad day, in words: its feeds that are down, and what it says of
// a quote line, an order, a book or a tape that is neither a refusal nor a state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, order, NOW } from './harness.mjs';

const page = usePages();

const HOTKEYS = [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null }];

let seq = 100;
const delta = (h, d) => h.emit('state-delta', { seq: ++seq, ...d });

// Connected with a fresh AAPL quote, AAPL looked up in the order bar.
async function watchingPage(snap = {}, symbol = 'AAPL') {
  const h = await page({
    connected: true,
    snap: snapshot({ prices: { AAPL: { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW } }, ...snap }),
    answers: { get_hotkeys: HOTKEYS },
  });
  await h.answer('search_symbol', { symbol, description: symbol, borrow_status: null });
  await h.fill('ob-symbol', symbol);
  await h.press('Enter');
  await h.blur();
  await h.clearCalls();
  return h;
}

test('a feed that is down says so, stales the quotes and prices no hotkey until it is back', async () => {
  const cases = [
    ['TWS without its broker', { broker: 'TWS lost its connection to the broker' },
      'TWS lost its connection to the broker: quotes are stale and orders are refused'],
    ['a market-data farm', { 'md:usfarm': 'market data farm usfarm is down' }, 'market data farm usfarm is down'],
  ];
  for (const [name, down, banner] of cases) {
    const h = await watchingPage();
    await delta(h, { feeds_down: down });
    assert.equal(await h.visible('feeds-down'), true, name);
    assert.equal(await h.text('feeds-down-text'), banner, name);
    assert.ok((await h.text('ob-quote')).includes('STALE'), name + ': the quote is marked stale');
    await h.press('Shift+Digit1');
    assert.deepEqual(await h.calls('place_order'), [], name + ': nothing priced from a quote that is not live');
    assert.equal(await h.text('ob-status'), 'Quote for AAPL is stale (' + Object.values(down)[0] + ')', name);

    await delta(h, { feeds_down: {} });
    assert.equal(await h.visible('feeds-down'), false, name);
    assert.ok(!(await h.text('ob-quote')).includes('STALE'), name + ': live again');
    await h.press('Shift+Digit1');
    assert.equal((await h.calls('place_order')).length, 1, name + ': the hotkey prices again');
  }
});

test('a chart farm down leaves the quotes live', async () => {
  const h = await watchingPage({ feeds_down: { 'hist:ushmds': 'historical data farm ushmds is down' } });
  assert.equal(await h.text('feeds-down-text'), 'historical data farm ushmds is down');
  assert.ok(!(await h.text('ob-quote')).includes('STALE'));
});

test('the broker\'s notices stand on the quote, the order row, the book and the tape', async () => {
  const h = await watchingPage({
    orders: [order({ orderChainId: '7', orderCode: '7', instrument: 'GME', side: 'SELL', type: 'LIMIT', quantity: 100, limitPrice: 20, status: 'WORKING' })],
    notes: { quote: { XYZ: 'no quote line (limit reached)' }, order: { 7: 'held while securities are located' }, tape: {}, depth: {} },
  }, 'XYZ');
  assert.equal(await h.text('ob-quote'), 'no quote line (limit reached)', 'not an empty cell');
  const row = (await h.rows('orders-body')).find((r) => r[0] === 'GME');
  assert.equal(row[7], 'WORKING \u2014 held while securities are located', 'the state stays the stream\'s');

  await h.press('Shift+Digit1');
  assert.deepEqual(await h.calls('place_order'), []);
  assert.equal(await h.text('ob-status'), 'no quote line (limit reached)');

  await h.press('KeyP'); // the tape
  await delta(h, { notes: { quote: {}, order: {}, tape: { XYZ: 'waiting for the broker\'s pacing (tick-by-tick)' }, depth: {} } });
  assert.equal(await h.text('tape-empty'), 'waiting for the broker\'s pacing (tick-by-tick)');
  assert.equal(await h.text('ob-quote'), '', 'a withdrawn notice leaves nothing behind');
  assert.equal((await h.rows('orders-body')).find((r) => r[0] === 'GME')[7], 'WORKING');
});
