// The page's store in node, without a browser: snapshots and deltas applied
// to plain state, and what each says it changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyDelta, applySnapshot, clearSession, newFeedState, TAPE_MAX_ROWS } from '../../gui/page/src/store.js';

const quote = (bid, ask, last) => ({ bid, ask, last, receivedMs: 1 });
const position = (symbol, quantity) => ({ symbol, quantity, positionKey: { positionCode: 'P-' + symbol } });
const order = (orderChainId, status) => ({ orderChainId, instrument: 'AAPL', side: 'BUY', status });
const account = (id) => ({ id, accountCode: 'C-' + id });

// A state that took a snapshot numbered `seq`.
function fed(seq = 10, over = {}) {
  const state = newFeedState();
  applySnapshot(state, {
    current_account: account('A1'),
    accounts: [account('A1'), account('A2')],
    metrics: { equity: 100 },
    positions: [position('AAPL', 10)],
    orders: [order('c1', 'WORKING')],
    prices: { AAPL: quote(1, 2, 1.5) },
    ...over,
  }, seq, 1000);
  return state;
}

const kinds = (changes) => [...changes.kinds].sort();

test('a delta applies only above the last applied sequence number', () => {
  const cases = [
    { name: 'older than the snapshot', seq: 9, applied: false },
    { name: 'the snapshot\'s own number', seq: 10, applied: false },
    { name: 'the next number', seq: 11, applied: true },
    // Numbers in between belong to snapshots the shell left out for a newer one.
    { name: 'past a gap', seq: 15, applied: true },
    { name: 'without a number', seq: undefined, applied: false },
    { name: 'with a number as text', seq: '11', applied: false },
  ];
  for (const c of cases) {
    const state = fed(10);
    const changes = applyDelta(state, { seq: c.seq, prices: { AAPL: quote(5, 6, 5.5) } });
    assert.equal(changes !== null, c.applied, c.name);
    assert.equal(state.prices.get('AAPL').bid, c.applied ? 5 : 1, c.name + ': the quote');
    assert.equal(state.lastSeq, c.applied ? c.seq : 10, c.name + ': the last applied number');
  }
});

test('a delta that arrives after a newer one never overwrites it', () => {
  const state = fed(10);
  applyDelta(state, { seq: 12, prices: { AAPL: quote(7, 8, 7.5) }, positions: [position('AAPL', 30)] });
  assert.equal(applyDelta(state, { seq: 11, prices: { AAPL: quote(5, 6, 5.5) }, positions: [] }), null);
  assert.equal(state.prices.get('AAPL').bid, 7);
  assert.equal(state.positions.get('AAPL'), 30);
});

test('before any snapshot the first delta applies', () => {
  const state = newFeedState();
  assert.notEqual(applyDelta(state, { seq: 3, metrics: { equity: 5 } }), null);
  assert.equal(state.lastSeq, 3);
  assert.equal(state.metrics.equity, 5);
});

test('a snapshot after deltas replaces everything but the session\'s order history', () => {
  const state = fed(10);
  applyDelta(state, {
    seq: 11,
    positions: [position('AAPL', 10), position('TSLA', -5)],
    prices: { TSLA: quote(3, 4, 3.5) },
    orders: [order('c2', 'FILLED')],
    feeds_down: { broker: 'no link' },
    stale: true,
  }, 2000);
  applySnapshot(state, {
    current_account: account('A1'),
    accounts: [account('A1')],
    metrics: { equity: 90 },
    positions: [position('NVDA', 1)],
    orders: [order('c1', 'CANCELLED')],
    prices: { NVDA: quote(9, 10, 9.5) },
  }, 20, 3000);
  assert.deepEqual([...state.positions], [['NVDA', 1]]);
  assert.deepEqual([...state.prices.keys()], ['NVDA']);
  assert.equal(state.metrics.equity, 90);
  assert.equal(state.accounts.length, 1);
  assert.deepEqual(state.feedsDown, {});
  assert.equal(state.feedStale, false);
  // The history keeps c2, and c1 takes its new record but keeps when it was first seen.
  assert.deepEqual([...state.sessionOrders.keys()].sort(), ['c1', 'c2']);
  assert.equal(state.sessionOrders.get('c1').order.status, 'CANCELLED');
  assert.equal(state.sessionOrders.get('c1').firstSeen, 1000);
  // Its number holds back the deltas it already contains.
  assert.equal(state.lastSeq, 20);
  assert.equal(applyDelta(state, { seq: 20, metrics: null }), null);
});

test('a snapshot without a number leaves the sequence where it was', () => {
  const state = fed(10);
  applySnapshot(state, { positions: [] });
  assert.equal(state.lastSeq, 10);
  assert.equal(applyDelta(state, { seq: 10, metrics: null }), null);
});

test('a delta reports what it changed', () => {
  const state = () => {
    const s = fed(10);
    s.bookSymbol = 'AAPL';
    return s;
  };
  const print = { time: 1, price: 1.5, size: 100, bid: 1, ask: 2 };
  const cases = [
    { name: 'nothing', delta: {}, kinds: [] },
    { name: 'positions', delta: { positions: [] }, kinds: ['positions'] },
    { name: 'orders', delta: { orders: [order('c9', 'WORKING')] }, kinds: ['orders'] },
    { name: 'prices', delta: { prices: { AAPL: quote(1, 2, 1) } }, kinds: ['prices'] },
    { name: 'metrics', delta: { metrics: { equity: 1 } }, kinds: ['metrics'] },
    { name: 'the same account', delta: { current_account: account('A1') }, kinds: ['account'] },
    // Another account's money figures are gone with it.
    { name: 'another account', delta: { current_account: account('A2') }, kinds: ['account', 'metrics'] },
    { name: 'the account list', delta: { accounts: [account('A1')] }, kinds: ['account'] },
    { name: 'list statuses', delta: { positions_status: 'stale', orders_status: 'known' }, kinds: ['list-status'] },
    { name: 'the shown symbol\'s book', delta: { depth: { AAPL: { bids: [], asks: [] } } }, kinds: ['depth'] },
    { name: 'another symbol\'s book', delta: { depth: { MSFT: { bids: [], asks: [] } } }, kinds: [] },
    { name: 'the shown symbol\'s prints', delta: { prints: { AAPL: [print] } }, kinds: ['prints'] },
    { name: 'no prints', delta: { prints: { AAPL: [] } }, kinds: [] },
    { name: 'locates', delta: { short_locate_requests: [{ id: 1 }] }, kinds: ['locates'] },
    { name: 'no locates', delta: { short_locate_requests: [] }, kinds: [] },
    { name: 'instruments', delta: { instruments: [{ symbol: 'AAPL' }] }, kinds: ['instruments'] },
    { name: 'feeds down', delta: { feeds_down: { 'md:usfarm': '' } }, kinds: ['feeds', 'stale'] },
    { name: 'notes', delta: { notes: { quote: { AAPL: 'no quote line' } } }, kinds: ['notes'] },
    { name: 'stale', delta: { stale: true }, kinds: ['stale'] },
  ];
  for (const c of cases) {
    const changes = applyDelta(state(), { seq: 11, ...c.delta });
    assert.deepEqual(kinds(changes), c.kinds, c.name);
  }
});

test('a delta carries its changed quotes, instruments and locates to the views', () => {
  const state = fed(10);
  const prices = { AAPL: quote(3, 4, 3.5) };
  const instruments = [{ symbol: 'AAPL' }];
  const locates = [{ id: 7, status: 'QUOTED' }];
  const changes = applyDelta(state, { seq: 11, prices, instruments, short_locate_requests: locates });
  assert.equal(changes.prices, prices);
  assert.equal(changes.instruments, instruments);
  assert.equal(changes.locates, locates);
});

test('the tape keeps the newest prints that can be shown, each with where it hit the quote', () => {
  const state = fed(10);
  state.bookSymbol = 'AAPL';
  const prints = [
    { time: 1, price: 2, size: 10, bid: 1, ask: 2 },     // took the offer
    { time: 2, price: 1, size: 10, bid: 1, ask: 2 },     // hit the bid
    { time: 3, price: 1.5, size: 10, bid: 1, ask: 2 },   // between
    { time: 4, price: null, size: 10 },                  // no price: dropped
    { time: 5, price: 1.5, size: 'x' },                  // no size: dropped
  ];
  applyDelta(state, { seq: 11, prints: { AAPL: prints } });
  assert.deepEqual(state.tape.prints.map((p) => [p.time, p.side]), [[1, 'at-ask'], [2, 'at-bid'], [3, '']]);
  const many = Array.from({ length: TAPE_MAX_ROWS + 20 }, (_, i) => ({ time: 100 + i, price: 1, size: 1 }));
  applyDelta(state, { seq: 12, prints: { AAPL: many } });
  assert.equal(state.tape.prints.length, TAPE_MAX_ROWS);
  assert.equal(state.tape.prints.at(-1).time, 100 + TAPE_MAX_ROWS + 19);
  // A snapshot starts the tape afresh from its own prints.
  applySnapshot(state, { prints: { AAPL: [{ time: 9, price: 1, size: 1 }] } }, 13);
  assert.deepEqual(state.tape.prints.map((p) => p.time), [9]);
  assert.equal(state.tape.reset, true);
});

test('a session that ends leaves nothing of itself but the order history', () => {
  const state = fed(10, { feeds_down: { broker: 'down' }, stale: true, notes: { quote: { AAPL: 'x' } } });
  const changes = clearSession(state);
  assert.equal(state.currentAccount, null);
  assert.equal(state.metrics, null);
  assert.deepEqual(state.accounts, []);
  assert.equal(state.positions.size, 0);
  assert.equal(state.prices.size, 0);
  assert.deepEqual(state.feedsDown, {});
  assert.equal(state.feedStale, false);
  assert.deepEqual(state.notes.quote, {});
  assert.equal(state.positionsStatus, 'unknown');
  assert.equal(state.ordersStatus, 'unknown');
  assert.equal(state.sessionOrders.size, 1);
  assert.ok(changes.kinds.has('positions') && changes.kinds.has('stale') && changes.kinds.has('feeds'));
});
