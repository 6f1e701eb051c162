// The order status line: what each order action says on its command's answer, and
// then on the "order-fate" and "order-notice" events of its tickets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, snapshot, position, NOW } from './harness.mjs';

const page = usePages();

const HOTKEYS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 100, price_offset: 0.05 },
  { key: 'M', action: 'market_buy', quantity: 100, price_offset: null },
  { key: 'Shift+S', action: 'stop_buy', quantity: 100, price_offset: 0.05 },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'R', action: 'reverse', quantity: null, price_offset: null },
  { key: 'F', action: 'flatten_all', quantity: null, price_offset: null },
  { key: 'G', action: 'flatten_symbol', quantity: null, price_offset: null },
];

// Connected, long 300 AAPL quoted 10.00 / 10.20, AAPL in the order bar.
async function tradingPage(answers = {}) {
  const snap = snapshot({
    positions: [position('AAPL', 300, 3000, 10, '1')],
    prices: { AAPL: { symbol: 'AAPL', bid: 10.0, ask: 10.2, last: 10.1, receivedMs: NOW } },
  });
  const h = await page({ connected: true, snap, answers: { get_hotkeys: HOTKEYS, ...answers } });
  await h.fill('ob-symbol', 'AAPL');
  await h.blur();
  await h.clearCalls();
  return h;
}

function fate(ticket, over = {}) {
  return {
    ticket, orderId: 'o-1', symbol: 'AAPL', side: 'BUY', quantity: 100, filled: 0, averagePrice: null,
    status: 'WORKING', working: true, ...over,
  };
}

const lastTicket = async (h, command) => (await h.calls(command)).at(-1).ticket;

test('a placed order: "working" on the answer, then its fates in the trader\'s words', async () => {
  const h = await tradingPage();
  const cases = [
    ['rests', 'Shift+Digit1', [], 'Buy 100 AAPL @ 10.00 working'],
    ['the broker\'s row comes', 'Shift+Digit1', [{}], 'Buy 100 AAPL @ 10.00 working'],
    ['part fills', 'Shift+Digit1', [{}, { filled: 40, averagePrice: 9.99 }], 'Bought 40 of 100 AAPL @ 9.99 (60 working)'],
    ['then the rest', 'Shift+Digit1', [{ filled: 40, averagePrice: 9.99 }, { filled: 100, averagePrice: 9.98, status: 'COMPLETED', working: false }],
      'Bought 100 AAPL @ 9.98'],
    ['a sell fills', 'Alt+Digit1', [{ side: 'SELL', filled: 100, averagePrice: 10.15, status: 'FILLED', working: false }], 'Sold 100 AAPL @ 10.15'],
    ['cancelled after a part', 'Shift+Digit1', [{ filled: 40, averagePrice: 9.99 }, { filled: 40, averagePrice: 9.99, status: 'CANCELED', working: false }],
      'Buy 100 AAPL cancelled (40 filled)'],
    ['cancelled untouched', 'Shift+Digit1', [{ status: 'CANCELLED', working: false }], 'Buy 100 AAPL cancelled'],
    ['expired', 'Shift+Digit1', [{ status: 'EXPIRED', working: false }], 'Buy 100 AAPL expired'],
    ['a market order', 'M', [], 'Buy 100 AAPL working'],
    ['a market order fills without a price told', 'M', [{ filled: 100, status: 'FILLED', working: false }], 'Bought 100 AAPL'],
    ['a stop rests', 'Shift+KeyS', [{}], 'Buy stop 100 AAPL @ 10.25 working'],
    ['a stop triggers and fills', 'Shift+KeyS', [{ filled: 100, averagePrice: 10.26, status: 'FILLED', working: false }], 'Bought 100 AAPL @ 10.26'],
  ];
  for (const [name, key, fates, want] of cases) {
    await h.press(key);
    const ticket = await lastTicket(h, 'place_order');
    for (const f of fates) await h.emit('order-fate', fate(ticket, f));
    assert.equal(await h.text('ob-status'), want, name);
  }
});

test('a fate that overtakes the answer is never overwritten by it; other tickets are not followed', async () => {
  const h = await tradingPage({ place_order: { $pending: true } });
  await h.press('Shift+Digit1');
  const first = await lastTicket(h, 'place_order');
  assert.equal(await h.text('ob-status'), 'Buying 100 AAPL @ 10.00...');
  await h.emit('order-fate', fate(first, { filled: 100, averagePrice: 10, status: 'FILLED', working: false }));
  assert.equal(await h.text('ob-status'), 'Bought 100 AAPL @ 10.00');
  await h.settlePending('place_order', true, 'o-1');
  assert.equal(await h.text('ob-status'), 'Bought 100 AAPL @ 10.00');

  // A newer action takes the line: an older order's news and success stay off it,
  // and so does a ticket the page never sent. An older order's refusal still shows:
  // nothing went out, and the trader must know.
  await h.press('Alt+Digit1');
  const second = await lastTicket(h, 'place_order');
  assert.notEqual(second, first);
  await h.press('Shift+Digit1');
  assert.equal(await h.text('ob-status'), 'Buying 100 AAPL @ 10.00...');
  await h.settlePending('place_order', true, 'o-2');
  await h.emit('order-fate', fate(second, { side: 'SELL', filled: 100, averagePrice: 10.15, status: 'FILLED', working: false }));
  await h.emit('order-fate', fate(first, { status: 'CANCELED', working: false }));
  await h.emit('order-fate', fate(second + 1000, { filled: 100, status: 'FILLED', working: false }));
  await h.emit('order-notice', { ticket: null, text: 'no ticket' });
  assert.equal(await h.text('ob-status'), 'Buying 100 AAPL @ 10.00...');
  await h.press('Alt+Digit1');
  const blocked = 'Blocked: daily loss limit of $500.00 reached (day P&L -$512.40); only closing orders are accepted';
  await h.settlePending('place_order', false, blocked);
  assert.equal(await h.text('ob-status'), blocked);
  await h.settlePending('place_order', true, 'o-4');
  assert.equal(await h.text('ob-status'), 'Sell 100 AAPL @ 10.15 working');
});

test('a rejected order keeps the broker\'s reason; without one its fate says rejected', async () => {
  const h = await tradingPage();
  await h.press('Shift+Digit1');
  let ticket = await lastTicket(h, 'place_order');
  await h.emit('order-rejected', { orderId: 'o-1', symbol: 'AAPL', reason: 'Price is off the tick size', last: true });
  await h.emit('order-fate', fate(ticket, { status: 'REJECTED', working: false }));
  assert.equal(await h.text('ob-status'), 'Rejected: Price is off the tick size');

  await h.press('Shift+Digit1');
  ticket = await lastTicket(h, 'place_order');
  await h.emit('order-fate', fate(ticket, { status: 'REJECTED', working: false }));
  assert.equal(await h.text('ob-status'), 'Buy 100 AAPL @ 10.00 rejected');
});

test('closes: the size the shell chose comes with its answer and the fates; "Closed" only on the fill', async () => {
  const h = await tradingPage();
  const close = (over) => fate(null, { side: 'SELL', quantity: 300, ...over });
  // An answer without the size (a broker's bare text) says what the page knows.
  await h.answer('close_symbol_position', 'ok');
  await h.press('Shift+KeyX');
  assert.equal(await h.text('ob-status'), 'Closing AAPL (SELL working)');
  await h.answer('close_symbol_position', { reply: 'ok', side: 'SELL', quantity: 300 });
  const cases = [
    ['answered', 'Shift+KeyX', [], 'Closing AAPL (SELL 300 working)'],
    ['its row comes', 'Shift+KeyX', [{}], 'Closing AAPL (SELL 300 working)'],
    ['part fills', 'Shift+KeyX', [{ filled: 120, averagePrice: 10.2 }], 'Closing AAPL (SELL 120 of 300 filled)'],
    ['fills', 'Shift+KeyX', [{ filled: 120 }, { filled: 300, averagePrice: 10.2, status: 'COMPLETED', working: false }], 'Closed AAPL'],
    ['cancelled after a part', 'Shift+KeyX', [{ filled: 120, status: 'CANCELED', working: false }], 'Close of AAPL cancelled (SELL 120 of 300 filled)'],
    ['a half close rests', 'Shift+KeyC', [{ quantity: 150 }], 'Closing AAPL (SELL 150 working)'],
    ['a half close fills', 'Shift+KeyC', [{ quantity: 150, filled: 150, status: 'FILLED', working: false }], 'Closed half AAPL'],
    ['the Close button', '#positions-body tr:nth-child(1) .btn-close', [{ filled: 300, status: 'FILLED', working: false }], 'Closed AAPL'],
  ];
  for (const [name, act, fates, want] of cases) {
    if (act.startsWith('#')) await h.click(act);
    else await h.press(act);
    const ticket = await lastTicket(h, 'close_symbol_position');
    for (const f of fates) await h.emit('order-fate', { ...close(f), ticket });
    assert.equal(await h.text('ob-status'), want, name);
  }

  // A press the shell refuses sends nothing: the close before it is the news again.
  await h.press('Shift+KeyX');
  const working = await lastTicket(h, 'close_symbol_position');
  await h.answer('close_symbol_position', { $error: 'Nothing left to close for AAPL: 300 shares already closing' });
  await h.press('Shift+KeyX');
  assert.equal(await h.text('ob-status'), 'Nothing left to close for AAPL: 300 shares already closing');
  await h.emit('order-fate', { ...close({ filled: 300, status: 'FILLED', working: false }), ticket: working });
  assert.equal(await h.text('ob-status'), 'Closed AAPL');
  await h.answer('close_symbol_position', { reply: 'ok', side: 'SELL', quantity: 300 });

  // Its fate before its answer: the answer does not take the size back out.
  await h.answer('close_symbol_position', { $pending: true });
  await h.press('Shift+KeyX');
  await h.emit('order-fate', { ...close({}), ticket: await lastTicket(h, 'close_symbol_position') });
  await h.settlePending('close_symbol_position', true, 'o-9');
  assert.equal(await h.text('ob-status'), 'Closing AAPL (SELL 300 working)');
});

test('reverse: two fresh tickets, the close\'s fill, then the opening order\'s own words', async () => {
  const h = await tradingPage({ reverse_position: { $pending: true } });
  await h.press('r');
  const [args] = await h.calls('reverse_position');
  assert.deepEqual(await h.sent('reverse_position'), [{ symbol: 'AAPL', binding: 'R' }]);
  assert.equal(await h.text('ob-status'), 'Reversing AAPL...');
  await h.settlePending('reverse_position', true, 'o-1');
  assert.equal(await h.text('ob-status'), 'Reversing AAPL (SELL 300 working)');

  const steps = [
    [fate(args.ticket, { side: 'SELL', quantity: 300, filled: 100 }), 'Reversing AAPL (SELL 100 of 300 filled)'],
    [fate(args.ticket, { side: 'SELL', quantity: 300, filled: 300, status: 'FILLED', working: false }), 'Closed AAPL, selling 300\u2026'],
    [fate(args.openTicket, { orderId: 'o-2', side: 'SELL', quantity: 300 }), 'Sell 300 AAPL working'],
    // The close has no more to say once the opening order has spoken.
    [fate(args.ticket, { side: 'SELL', quantity: 300, filled: 300, status: 'FILLED', working: false }), 'Sell 300 AAPL working'],
    [fate(args.openTicket, { orderId: 'o-2', side: 'SELL', quantity: 300, filled: 300, averagePrice: 10.01, status: 'FILLED', working: false }),
      'Sold 300 AAPL @ 10.01'],
  ];
  for (const [payload, want] of steps) {
    await h.emit('order-fate', payload);
    assert.equal(await h.text('ob-status'), want, JSON.stringify(payload));
  }

  // The close ended unfilled: the shell's notice on the opening ticket says what was not sent.
  await h.press('r');
  const again = (await h.calls('reverse_position')).at(-1);
  await h.emit('order-fate', fate(again.ticket, { side: 'SELL', quantity: 300, status: 'CANCELED', working: false }));
  assert.equal(await h.text('ob-status'), 'Close of AAPL cancelled');
  const notice = 'Reverse of AAPL stopped: the close ended CANCELED; nothing more was sent';
  await h.emit('order-notice', { ticket: again.openTicket, text: notice });
  await h.settlePending('reverse_position', true, 'o-3');
  assert.equal(await h.text('ob-status'), notice);

  // The shell's refusal is shown as given.
  const refusal = 'Reverse refused for AAPL: 100 of 300 shares already closing; cancel those orders first';
  await h.press('r');
  await h.settlePending('reverse_position', false, refusal);
  assert.equal(await h.text('ob-status'), refusal);
});

test('flatten keys: "Flattening…", then the shell\'s answer as given; all of them without a symbol', async () => {
  const h = await tradingPage({ flatten: { $pending: true } });
  await h.press('g');
  assert.deepEqual(await h.calls('flatten'), [{ symbol: 'AAPL' }]);
  assert.equal(await h.text('ob-status'), 'Flattening\u2026');
  // A second flatten waits for the first.
  await h.press('f');
  assert.equal(await h.text('ob-status'), 'Flatten already in flight');
  const done = 'Flatten: cancelled order 12 (AAPL SELL 100); closing AAPL (SELL 300)';
  await h.settlePending('flatten', true, done);
  assert.equal(await h.text('ob-status'), done);

  await h.fill('ob-symbol', '');
  await h.blur();
  await h.press('g');
  assert.equal(await h.text('ob-status'), 'Enter symbol first');
  await h.press('f');
  assert.deepEqual((await h.calls('flatten')).at(-1), {});
  const left = 'Flatten: cancelled order 12 (AAPL SELL 100); left: AAPL 300 shares (Not connected)';
  await h.settlePending('flatten', false, left);
  assert.equal(await h.text('ob-status'), left);
  assert.equal((await h.calls('flatten')).length, 2);

  await h.press('Shift+Slash');
  assert.deepEqual((await h.rows('splash-trading')).slice(-3),
    [['R', 'Reverse Position'], ['F', 'Flatten All'], ['G', 'Flatten Symbol']]);
});
