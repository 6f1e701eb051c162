// The market panes: Level 2 and time and sales for the order bar's symbol, the
// shell subscriptions they keep, and the keys that open them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, settle, snapshot } from './harness.mjs';

const page = usePages();

const level = (price, size, venues = []) => ({ price, size, venues: venues.map(([venue, s]) => ({ venue, size: s })) });

// AAPL's book: two venues at the best bid, a level without venues, asks on two prices.
const BOOK = {
  bids: [
    level(187.42, 700, [['NSDQ', 400], ['ARCA', 300]]),
    level(187.41, 200),
    level(187.4, 1500, [['EDGX', 1500]]),
  ],
  asks: [
    level(187.45, 300, [['ARCA', 300]]),
    level(187.47, 900, [['NSDQ', 500], ['BATS', 400]]),
  ],
};

// Connected, the order bar showing `symbol` (looked up), the focus on nothing.
async function marketPage(opts = {}, symbol = 'AAPL') {
  const h = await page({ connected: true, ...opts });
  if (symbol) await lookup(h, symbol);
  return h;
}

async function lookup(h, symbol, info = { symbol, description: symbol, borrow_status: null }) {
  await h.answer('search_symbol', info);
  await h.fill('ob-symbol', symbol);
  await h.press('Enter');
  await h.blur();
}

let seq = 100;
const delta = (h, d) => h.emit('state-delta', { seq: ++seq, ...d });

// The panes' rows are boxes of spans: their texts, row by row.
const paneRows = (h, id) => h.page.$$eval(`#${id} > div`, (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
const bookRows = (h, side) => paneRows(h, 'l2-' + side);
const bandClasses = (h, side) => h.page.$$eval(`#l2-${side} > div`, (rows) => rows.map((r) => r.className));

test('level 2: bids and asks best first, one row per venue, price bands from the inside, cumulative size, spread', async () => {
  const h = await marketPage();
  await h.press('m');
  assert.ok(await h.visible('level2-pane'));
  assert.equal(await h.text('l2-empty'), 'No depth for AAPL yet');

  await delta(h, { depth: { AAPL: BOOK } });
  assert.equal(await h.visible('l2-empty'), false);
  assert.equal(await h.text('l2-symbol'), 'AAPL');
  assert.deepEqual(await bookRows(h, 'bids'), [
    ['NSDQ', '187.42', '400', '400'],
    ['ARCA', '187.42', '300', '700'],
    ['', '187.41', '200', '900'],
    ['EDGX', '187.40', '1500', '2400'],
  ]);
  assert.deepEqual(await bandClasses(h, 'bids'), ['band-0 band-start', 'band-0', 'band-1 band-start', 'band-2 band-start']);
  assert.deepEqual(await bookRows(h, 'asks'), [
    ['ARCA', '187.45', '300', '300'],
    ['NSDQ', '187.47', '500', '800'],
    ['BATS', '187.47', '400', '1200'],
  ]);
  assert.deepEqual(await bandClasses(h, 'asks'), ['band-0 band-start', 'band-1 band-start', 'band-1']);
  assert.deepEqual([await h.text('l2-bid-total'), await h.text('l2-spread'), await h.text('l2-ask-total')], ['2,400', '0.03', '1,200']);

  // The inside band is the brightest and each band further out fainter, in every theme.
  const alphas = () => h.page.$$eval('#l2-bids > div', (rows) => rows.map((row) => {
    const m = getComputedStyle(row).backgroundColor.match(/[\d.]+/g);
    return m.length > 3 ? Number(m[3]) : 1;
  }));
  for (let theme = 0; theme < 5; theme++) {
    const [a0, a0b, a1, a2] = await alphas();
    assert.ok(a0 === a0b && a0 > a1 && a1 > a2 && a2 > 0, `theme ${theme}: ${[a0, a0b, a1, a2]}`);
    await h.press('t');
  }

  // A book out of order is still banded from the inside; without venues a row
  // per level (and no venue column); sub-penny prices keep their places; a
  // crossed book shows its negative spread as such.
  await delta(h, {
    depth: { AAPL: { bids: [level(0.5, 100), level(0.5012, 2500), level(0.4999, 100)], asks: [level(0.5005, 300)] } },
  });
  assert.deepEqual(await bookRows(h, 'bids'), [['', '0.5012', '2500', '2500'], ['', '0.50', '100', '2600'], ['', '0.4999', '100', '2700']]);
  assert.equal(await h.text('l2-spread'), '-0.0007');
  assert.deepEqual(await h.classes('l2-spread'), ['l2-figure', 'crossed']);
  assert.ok((await h.classes('level2-pane')).includes('no-venues'));
  assert.equal(await h.page.isVisible('#l2-bids .venue'), false);
});

test('level 2 keeps a bounded number of rows, counting every level read in the totals', async () => {
  const h = await marketPage();
  await h.press('m');
  const bids = Array.from({ length: 120 }, (_, i) => level(100 - i / 100, 100, [['V' + i, 100]]));
  const asks = Array.from({ length: 12 }, (_, i) => level(100.01 + i / 100, 150_000));
  await delta(h, { depth: { AAPL: { bids, asks } } });
  const rows = await bookRows(h, 'bids');
  assert.equal(rows.length, 40);
  assert.deepEqual(rows.at(-1), ['V39', '99.61', '100', '4000']);
  assert.equal(await h.text('l2-bid-total'), '12,000');
  // Far bands share the faintest style; big sizes are written short.
  assert.deepEqual((await bandClasses(h, 'asks')).slice(6, 9), ['band-6 band-start', 'band-7 band-start', 'band-7 band-start']);
  assert.deepEqual((await bookRows(h, 'asks'))[1], ['', '100.02', '150K', '300K']);
});

test('level 2 draws the newest book once per frame, in the same rows', async () => {
  const h = await marketPage();
  await h.press('m');
  await delta(h, { depth: { AAPL: BOOK } });
  await h.page.evaluate(() => {
    for (const row of document.querySelectorAll('#l2-bids > div')) row.dataset.mark = row.children[1].textContent;
    window.__bodyChanges = 0;
    new MutationObserver((rs) => { window.__bodyChanges += rs.filter((r) => r.target.id === 'l2-bids').length; })
      .observe(document.getElementById('l2-bids'), { childList: true });
  });
  const shown = await h.page.evaluate(() => {
    for (let i = 1; i <= 5; i++) {
      const bids = [
        { price: 187.42, size: 700 + i, venues: [{ venue: 'NSDQ', size: 400 + i }, { venue: 'ARCA', size: 300 }] },
        { price: 187.41, size: 200, venues: [] },
        { price: 187.4, size: 1500, venues: [{ venue: 'EDGX', size: 1500 }] },
      ];
      window.__emit('state-delta', { seq: 1000 + i, depth: { AAPL: { bids, asks: [] } } });
    }
    return document.querySelector('#l2-bids > div').children[2].textContent;
  });
  assert.equal(shown, '400', 'nothing drawn outside a frame');
  await h.page.clock.runFor(17);
  assert.deepEqual((await bookRows(h, 'bids'))[0], ['NSDQ', '187.42', '405', '405']);
  assert.deepEqual(await h.page.$$eval('#l2-bids > div', (rows) => rows.map((r) => r.dataset.mark)), ['187.42', '187.42', '187.41', '187.40']);
  assert.equal(await h.page.evaluate(() => window.__bodyChanges), 0, 'no row added or removed');
});

test('depth is subscribed for the order bar\'s symbol while the pane is open, the previous symbol given back', async () => {
  const h = await marketPage({}, '');
  const subs = () => h.calls('subscribe_depth');
  await h.press('m');
  assert.equal(await h.text('l2-empty'), 'Look up a symbol in the order bar');
  assert.deepEqual(await subs(), []);

  await lookup(h, 'AAPL');
  await lookup(h, 'TSLA');
  assert.deepEqual(await subs(), [{ add: ['AAPL'], remove: [] }, { add: ['TSLA'], remove: ['AAPL'] }]);
  // A book of the old symbol still on its way is not shown.
  await delta(h, { depth: { AAPL: BOOK } });
  assert.deepEqual(await bookRows(h, 'bids'), []);
  await delta(h, { depth: { TSLA: BOOK } });
  assert.equal((await bookRows(h, 'bids')).length, 4);

  // Nothing found: the book is given back and cleared.
  await lookup(h, 'ZZZZ', null);
  assert.deepEqual((await subs()).at(-1), { add: [], remove: ['TSLA'] });
  assert.deepEqual(await bookRows(h, 'bids'), []);

  // Closing gives the symbol back; a symbol change while closed asks nothing; the toolbar reopens it.
  await lookup(h, 'MSFT');
  await h.press('m');
  assert.equal(await h.visible('level2-pane'), false);
  await lookup(h, 'NVDA');
  assert.deepEqual((await subs()).slice(-2), [{ add: ['MSFT'], remove: [] }, { add: [], remove: ['MSFT'] }]);
  await h.click('#level2-toggle');
  assert.ok((await h.classes('level2-toggle')).includes('active'));
  assert.deepEqual((await subs()).at(-1), { add: ['NVDA'], remove: [] });

  // A new session streams nothing: the symbol is asked for again, nothing given back to
  // the old one, and nothing of the old session's book is shown.
  await delta(h, { depth: { NVDA: BOOK }, prints: { NVDA: [print(880, 5, 879, 881)] } });
  await h.clearCalls();
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(await h.visible('level2-pane'), false);
  assert.equal(await h.visible('level2-toggle'), false);
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.ok(await h.visible('level2-pane'));
  assert.deepEqual(await subs(), [{ add: ['NVDA'], remove: [] }]);
  assert.deepEqual(await bookRows(h, 'bids'), []);
  assert.equal(await h.text('l2-empty'), 'No depth for NVDA yet');

  // A refusal is shown in the pane.
  await h.answer('subscribe_depth', { $error: 'Market depth is not available for this account' });
  await lookup(h, 'AMD');
  assert.equal(await h.text('l2-empty'), 'No depth: Market depth is not available for this account');
});

test('a price clicked in the book goes into the order bar, never into another symbol\'s order', async () => {
  const h = await marketPage();
  await h.press('m');
  await delta(h, { depth: { AAPL: BOOK } });
  const bar = async () => [await h.value('ob-type'), await h.value('ob-price'), await h.value('ob-stop')];

  await h.click('#l2-bids > :nth-child(3) .price');
  assert.deepEqual(await bar(), ['LIMIT', '187.41', '']);
  await h.page.selectOption('#ob-type', 'MARKET');
  await h.blur();
  await h.click('#l2-asks > :nth-child(2) .venue');
  assert.deepEqual(await bar(), ['LIMIT', '187.47', '']);
  assert.equal(await h.page.isDisabled('#ob-price'), false);
  await h.page.selectOption('#ob-type', 'STOP');
  await h.fill('ob-stop', '188.00');
  await h.blur();
  await h.click('#l2-asks > :nth-child(1)');
  assert.deepEqual(await bar(), ['STOP_LIMIT', '187.45', '188.00']);
  assert.equal(await h.page.evaluate(() => document.activeElement === document.body), true, 'the keys stay live');

  // The order bar now names another symbol than the book.
  await h.fill('ob-symbol', 'TSLA');
  await h.blur();
  await h.click('#l2-bids > :nth-child(1)');
  assert.equal(await h.value('ob-price'), '187.45');
  assert.equal(await h.text('ob-status'), 'Price not taken: the book shows AAPL, the order bar TSLA');
});

const T = Date.parse('2024-03-01T14:30:05Z');
const print = (price, size, bid, ask, venue = 'NSDQ', time = T) => ({ time, price, size, venue, bid, ask });
const tapeRows = (h) => paneRows(h, 'tape-body');
const tapeClasses = (h) => h.page.$$eval('#tape-body > div', (rows) => rows.map((r) => r.className));

test('time and sales: newest on top, coloured by where each print hit the quote of its moment', async () => {
  const h = await marketPage();
  await h.press('p');
  assert.equal(await h.text('tape-empty'), 'No prints for AAPL yet');
  const cases = [
    ['at the ask', print(10.02, 100, 10.0, 10.02), 'at-ask'],
    ['through the ask', print(10.03, 200, 10.0, 10.02), 'at-ask'],
    ['at the bid', print(10.0, 300, 10.0, 10.02), 'at-bid'],
    ['through the bid', print(9.99, 400, 10.0, 10.02), 'at-bid'],
    ['between', print(10.01, 500, 10.0, 10.02), ''],
    ['no quote', print(10.01, 600, null, null), ''],
    ['bid only, at it', print(10.0, 700, 10.0, null), 'at-bid'],
    ['locked quote', print(10.0, 800, 10.0, 10.0), 'at-ask'],
  ];
  await delta(h, { prints: { AAPL: cases.map((c, i) => ({ ...c[1], time: T + i * 1000 })), MSFT: [print(400, 5, 1, 2)] } });
  assert.deepEqual(await tapeClasses(h), cases.map((c) => c[2]).reverse(), cases.map((c) => c[0]).reverse().join(', '));
  const rows = await tapeRows(h);
  assert.equal(rows.length, cases.length, 'another symbol\'s prints are not shown');
  assert.deepEqual(rows[0], ['14:30:12', '10.00', '800', 'NSDQ']);
  assert.deepEqual(rows.at(-1), ['14:30:05', '10.02', '100', 'NSDQ']);

  // The colours differ in every theme, the neutral one included.
  for (let theme = 0; theme < 5; theme++) {
    const colours = await h.page.$$eval('#tape-body > :nth-child(-n+3)',
      (rows) => rows.map((r) => getComputedStyle(r).color));
    assert.equal(new Set(colours).size, 3, `theme ${theme}: ${colours}`);
    await h.press('t');
  }
});

test('prints at or over the trader\'s size stand out; the threshold applies to what is already shown', async () => {
  const h = await marketPage();
  await h.press('p');
  await delta(h, { prints: { AAPL: [print(10, 100, 9.99, 10.01), print(10, 2500, 9.99, 10.01), print(10, 999, 9.99, 10.01), print(10, 1000, 9.99, 10.01)] } });
  const big = async () => (await tapeClasses(h)).map((c) => c.includes('big'));
  assert.deepEqual(await big(), [false, false, false, false]);

  await h.fill('tape-threshold', '1000');
  await h.page.press('#tape-threshold', 'Enter');
  await settle(h.page);
  assert.deepEqual(await big(), [true, false, true, false]);
  assert.equal(await h.page.evaluate(() => document.activeElement === document.body), true, 'Enter hands the keys back');
  await delta(h, { prints: { AAPL: [print(10, 5000, 9.99, 10.01), print(10, 10, 9.99, 10.01)] } });
  assert.deepEqual(await big(), [false, true, true, false, true, false]);

  for (const off of ['', '0', '-5']) {
    await h.fill('tape-threshold', off);
    await h.page.press('#tape-threshold', 'Enter');
    await settle(h.page);
    assert.deepEqual(await big(), [false, false, false, false, false, false], JSON.stringify(off));
  }
});

test('a threshold changed in the frame that brings new prints applies to the older rows too', async () => {
  const h = await marketPage();
  await h.press('p');
  await delta(h, { prints: { AAPL: [print(10, 2500, 9.99, 10.01), print(10, 100, 9.99, 10.01)] } });
  await h.page.evaluate((d) => {
    const field = document.getElementById('tape-threshold');
    field.value = '1000';
    field.dispatchEvent(new Event('change'));
    window.__emit('state-delta', d);
  }, { seq: ++seq, prints: { AAPL: [print(10, 3000, 9.99, 10.01)] } });
  await settle(h.page);
  assert.deepEqual((await tapeClasses(h)).map((c) => c.includes('big')), [true, false, true]);
});

test('the tape keeps the newest 500 prints, taking rows from the bottom as new ones come', async () => {
  const h = await marketPage();
  await h.press('p');
  let n = 0;
  const burst = (count) => Array.from({ length: count }, () => print(10 + (n++) / 100, n, null, null, 'V' + n, T + n * 10));
  await delta(h, { prints: { AAPL: burst(300) } });
  await h.page.evaluate(() => { window.__bottom = document.querySelector('#tape-body > :last-child'); });
  await delta(h, { prints: { AAPL: burst(300) } });
  const check = async (newest, oldest) => {
    const rows = await tapeRows(h);
    assert.equal(rows.length, 500);
    assert.deepEqual([rows[0][3], rows.at(-1)[3]], [newest, oldest]);
  };
  await check('V600', 'V101');
  assert.ok(await h.page.evaluate(() => window.__bottom.isConnected && window.__bottom.children[3].textContent !== 'V1'),
    'the oldest row was reused for a new print');
  // More than fit in one delivery: only the newest are kept.
  await delta(h, { prints: { AAPL: burst(700) } });
  await check('V1300', 'V801');
  // Malformed prints are dropped.
  await delta(h, { prints: { AAPL: [{ time: T, price: 'x', size: 5 }, null, { time: T, price: 1, size: null }, print(11, 1, null, null, 'OK')] } });
  await check('OK', 'V802');
});

test('the tape follows the order bar\'s symbol; a snapshot brings its whole tape', async () => {
  const h = await marketPage();
  const subs = () => h.calls('subscribe_timeandsale');
  await h.press('p');
  await h.press('m');
  assert.deepEqual(await subs(), [{ add: ['AAPL'], remove: [] }]);
  assert.deepEqual(await h.calls('subscribe_depth'), [{ add: ['AAPL'], remove: [] }]);
  await delta(h, { prints: { AAPL: [print(10, 100, null, null)] } });

  await lookup(h, 'TSLA');
  assert.deepEqual((await subs()).at(-1), { add: ['TSLA'], remove: ['AAPL'] });
  assert.deepEqual((await h.calls('subscribe_depth')).at(-1), { add: ['TSLA'], remove: ['AAPL'] });
  assert.deepEqual(await tapeRows(h), []);
  await delta(h, { prints: { AAPL: [print(10, 100, null, null)], TSLA: [print(170, 5, null, null, 'ARCA')] } });
  assert.deepEqual((await tapeRows(h)).map((r) => r[3]), ['ARCA']);

  await h.emit('state-update', { seq: 1, state: snapshot({ prints: { TSLA: [print(171, 1, null, null, 'A'), print(172, 2, null, null, 'B')] } }) });
  assert.deepEqual((await tapeRows(h)).map((r) => r[3]), ['B', 'A']);

  await h.press('p');
  assert.deepEqual((await subs()).at(-1), { add: [], remove: ['TSLA'] });
  assert.equal(await h.visible('tape-pane'), false);
  assert.ok(await h.visible('level2-pane'), 'the other pane stays');
});

test('m and p open and close the panes, and every hotkey works whatever in a pane has the focus', async () => {
  const h = await marketPage();
  await h.press('m');
  await h.press('p');
  // Enough prints for the tape to scroll, which makes it able to take the focus.
  const prints = Array.from({ length: 80 }, (_, i) => print(187.44, 100 + i, 187.42, 187.45));
  await delta(h, { depth: { AAPL: BOOK }, prints: { AAPL: prints } });
  const focusers = [
    ['a book row clicked', () => h.page.click('#l2-bids > :nth-child(2)')],
    ['the tape clicked', () => h.page.click('#tape-body > :nth-child(1)')],
    ['the tape scroller', async () => {
      await h.page.focus('#tape-scroll');
      assert.equal(await h.page.evaluate(() => document.activeElement.id), 'tape-scroll');
    }],
    ['the Level 2 close button', () => h.page.focus('#level2-close')],
    ['the tape close button', () => h.page.focus('#tape-close')],
    ['a pane toggle', () => h.page.focus('#level2-toggle')],
  ];
  for (const [where, focus] of focusers) {
    await h.clearCalls();
    await focus();
    await settle(h.page);
    await h.press('Shift+Digit1');
    assert.deepEqual((await h.calls('place_order')).map((o) => [o.side, o.orderType, o.quantity, o.price]),
      [['BUY', 'LIMIT', 1, 187.42]], where);
    for (const [key, pane] of [['m', 'level2-pane'], ['p', 'tape-pane']]) {
      await h.press(key);
      assert.equal(await h.visible(pane), false, `${where}: ${key} closes`);
      await h.press(key);
      assert.ok(await h.visible(pane), `${where}: ${key} opens`);
    }
  }
  assert.deepEqual(await h.calls('subscribe_depth'), [{ add: [], remove: ['AAPL'] }, { add: ['AAPL'], remove: [] }]);

  // While disconnected the keys leave the panes alone.
  await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.press('m');
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.ok(await h.visible('level2-pane'));
});

test('the panes come back as the trader left them, and each change is saved once things settle', async () => {
  const remembered = { level2_open: true, tape_open: false, level2_width: 420, tape_width: 300, tape_highlight_size: 2500 };
  const h = await marketPage({ answers: { get_layout: remembered } });
  const width = (id) => h.page.$eval('#' + id, (e) => Math.round(e.getBoundingClientRect().width));
  const saved = async () => (await h.calls('save_layout')).map((c) => c.layout);
  assert.ok(await h.visible('level2-pane'));
  assert.equal(await h.visible('tape-pane'), false);
  assert.equal(await width('level2-pane'), 420);
  assert.equal(await h.value('tape-threshold'), '2500');
  assert.deepEqual(await h.calls('subscribe_depth'), [{ add: ['AAPL'], remove: [] }]);
  assert.deepEqual(await saved(), [], 'restoring is not a change');

  // Changes in quick succession are saved once, as they ended.
  await h.press('p');
  assert.equal(await width('tape-pane'), 300);
  await h.press('m');
  await h.press('m');
  await h.fill('tape-threshold', '5000');
  await h.press('Enter');
  await h.advance(499);
  assert.deepEqual(await saved(), []);
  await h.advance(1);
  assert.deepEqual(await saved(), [{ ...remembered, tape_open: true, tape_highlight_size: 5000 }]);

  // Dragging a pane's edge; the width stays within its bounds.
  const drag = async (id, dx) => {
    const box = await h.page.$eval('#' + id, (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + 200 }; });
    await h.page.mouse.move(box.x, box.y);
    await h.page.mouse.down();
    await h.page.mouse.move(box.x + dx / 2, box.y);
    await h.page.mouse.move(box.x + dx, box.y);
    await h.page.mouse.up();
  };
  await drag('level2-resize', 60);
  assert.equal(await width('level2-pane'), 480);
  await drag('tape-resize', -500);
  assert.equal(await width('tape-pane'), 190);
  await h.advance(500);
  assert.deepEqual((await saved()).at(-1), { ...remembered, tape_open: true, tape_highlight_size: 5000, level2_width: 480, tape_width: 190 });

  // A failed save is said where the trader looks for the connection's state.
  await h.answer('save_layout', { $error: 'Failed to save config: disk full' });
  await h.press('p');
  await h.advance(500);
  assert.equal(await h.text('status-text'), 'Failed to save config: disk full');
});

test('an unreadable layout opens the defaults and is never overwritten', async () => {
  const cases = [
    ['refused', { $error: 'Failed to read config: permission denied' }, false],
    ['not a layout', 'nonsense', false],
    ['odd values', { level2_open: 'yes', tape_open: 1, level2_width: -5, tape_width: 1e9, tape_highlight_size: 'big' }, true],
  ];
  for (const [name, answer, saves] of cases) {
    const h = await marketPage({ answers: { get_layout: answer } });
    assert.equal(await h.visible('level2-pane'), false, name);
    assert.equal(await h.visible('tape-pane'), false, name);
    assert.equal(await h.value('tape-threshold'), '', name);
    await h.press('p');
    assert.ok(await h.visible('tape-pane'), name);
    await h.advance(1000);
    assert.deepEqual(await h.calls('save_layout'), saves
      ? [{ layout: { level2_open: false, tape_open: true, level2_width: null, tape_width: 700, tape_highlight_size: null } }]
      : [], name);
    await h.page.close();
  }
});

test('while the session is lost the book and the tape stay on screen but stop looking live; back, the old book goes', async () => {
  const h = await marketPage();
  await h.press('m');
  await h.press('p');
  await delta(h, { depth: { AAPL: BOOK }, prints: { AAPL: [print(187.45, 100, 187.42, 187.45)] } });
  const look = () => h.page.evaluate(() => {
    const row = document.querySelector('#l2-bids > div');
    const muted = getComputedStyle(document.body).getPropertyValue('--text-muted').trim();
    const probe = document.createElement('span');
    probe.style.color = muted;
    document.body.append(probe);
    const mutedRgb = getComputedStyle(probe).color;
    probe.remove();
    return {
      book: getComputedStyle(row).filter,
      tape: getComputedStyle(document.querySelector('#tape-body > div')).color === mutedRgb,
      total: getComputedStyle(document.getElementById('l2-bid-total')).color === mutedRgb,
    };
  });
  assert.deepEqual(await look(), { book: 'none', tape: false, total: false });
  await h.emit('connection-status', { connected: false, account: 'ACC-1', status: 'Reconnecting', message: null, attempt: 1 });
  assert.deepEqual(await look(), { book: 'grayscale(1)', tape: true, total: true });
  assert.equal((await bookRows(h, 'bids')).length, 4);
  // Back: the old book is not the market now and goes; the prints happened and stay live.
  await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
  assert.deepEqual(await bookRows(h, 'bids'), []);
  assert.equal(await h.text('l2-empty'), 'No depth for AAPL yet');
  await delta(h, { depth: { AAPL: BOOK } });
  assert.deepEqual(await look(), { book: 'none', tape: false, total: false });
  assert.equal((await tapeRows(h)).length, 1);
});
