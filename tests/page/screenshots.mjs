// Developer tool, not a test: renders the page in every theme, connected with
// a realistic account (the market panes at the largest and the smallest window
// too) and disconnected, into tests/page/screenshots/.
//   node screenshots.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup, openPage, DEFAULT_CONFIG } from './harness.mjs';

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(out, { recursive: true });
const themes = ['default', 'terminal', 'cyberpunk', 'blood', 'metal'];

const VENUES = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX', 'NYSE', 'CHX'];
const venues = (i, n, lot) => Array.from({ length: n }, (_, k) => ({ venue: VENUES[(i + k) % 8], size: 100 * (1 + ((i * lot + k * 3) % 13)) }));
const level = (price, vs) => ({ price, size: vs.reduce((a, v) => a + v.size, 0), venues: vs });
const book = {
  bids: Array.from({ length: 16 }, (_, i) => level(Number((187.42 - i * 0.01).toFixed(2)), venues(i, 1 + (i % 3), 7))),
  asks: Array.from({ length: 16 }, (_, i) => level(Number((187.45 + i * 0.01).toFixed(2)), venues(i + 3, 1 + ((i + 1) % 3), 5))),
};
const prints = (now) => Array.from({ length: 150 }, (_, i) => ({
  time: now - (150 - i) * 700,
  price: [187.45, 187.42, 187.43, 187.46, 187.41][(i * 7) % 5],
  size: [100, 200, 3500, 50, 1200, 400, 10000][i % 7],
  venue: VENUES[i % 5],
  bid: 187.42,
  ask: 187.45,
}));
const SIZES = [[1400, 900], [900, 500]];
const env = await setup();
try {
  for (const [i, theme] of themes.entries()) {
    const h = await openPage(env, { connected: true, answers: { search_symbol: { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' } } });
    for (let k = 0; k < i; k++) await h.press('t');
    await h.emit('short-locate-destinations', ['ALPHA_SHORT_LOCATE', 'WEST_DESK']);
    await h.fill('ob-symbol', 'aapl');
    await h.press('Enter');
    await h.blur();
    await h.press('Shift+Digit1');
    const now = await h.page.evaluate(() => Date.now());
    await h.emit('short-locate-update', {
      id: 'L1', symbol: 'GME', requestedQuantity: 1500, destination: 'ALPHA_SHORT_LOCATE', status: 'QUOTED',
      quote: { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75, expiresAt: new Date(now + 24_000).toISOString() },
      createdAt: new Date(now - 5000).toISOString(),
    });
    await h.emit('short-locate-update', {
      id: 'L0', symbol: 'AMC', requestedQuantity: 300, destination: 'WEST_DESK', status: 'DECLINED',
      quote: { availableQuantity: 300, ratePerShare: 0.031, totalCost: 9.3, expiresAt: new Date(now).toISOString() },
      createdAt: new Date(now - 60_000).toISOString(),
    });
    await h.advance(1000);
    await h.page.screenshot({ path: path.join(out, `connected-${theme}.png`) });

    // The market panes beside the tables, with and without the locator, at the
    // largest and the smallest window.
    await h.press('m');
    await h.press('p');
    await h.emit('state-delta', { seq: 500, depth: { AAPL: book }, prints: { AAPL: prints(now) } });
    await h.fill('tape-threshold', '1000');
    await h.press('Enter');
    for (const [width, height] of SIZES) {
      await h.page.setViewportSize({ width, height });
      await h.page.screenshot({ path: path.join(out, `panes-${theme}-${width}.png`) });
    }
    await h.press('l');
    for (const [width, height] of SIZES) {
      await h.page.setViewportSize({ width, height });
      await h.page.screenshot({ path: path.join(out, `panes-nolocate-${theme}-${width}.png`) });
    }
    await h.page.setViewportSize({ width: 1400, height: 860 });

    // Trouble on screen: a delayed quote, a stop limit being typed, the journal
    // failing, then the session lost and a reconnect under way.
    await h.emit('state-delta', { seq: 1_000_000, prices: { AAPL: { symbol: 'AAPL', bid: 187.42, ask: 187.45, last: 187.44, delayed: true } } });
    await h.page.selectOption('#ob-type', 'STOP_LIMIT');
    await h.fill('ob-stop', '186.90');
    await h.fill('ob-price', '186.80');
    await h.blur();
    await h.emit('journal-status', { ok: false, message: 'Journal failing: disk full (412 rows waiting)' });
    await h.page.screenshot({ path: path.join(out, `delayed-${theme}.png`) });
    await h.emit('connection-status', { connected: false, account: 'ACC-1', status: 'Reconnecting', message: 'Reconnecting (attempt 2)...', attempt: 2 });
    await h.emit('connect-progress', { step: 'Signing in', elapsed_ms: 0 });
    await h.advance(2900);
    await h.emit('connect-progress', { step: 'Opening the stream', elapsed_ms: 2900 });
    await h.advance(1400);
    await h.page.screenshot({ path: path.join(out, `stale-${theme}.png`) });
    await h.emit('journal-status', { ok: true, message: null });

    await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await h.page.screenshot({ path: path.join(out, `disconnected-${theme}.png`) });
    await h.answer('get_config', {
      ...DEFAULT_CONFIG, base_url: 'https://dx.example.net', username: 'trader1',
      risk: { max_order_shares: 1000, max_order_notional: 50000, max_position_shares: null, daily_loss_limit: 500 },
      notifications: { fills: true, rejections: true, connection: false, locates: true },
      risk_use: { day_pl: -212.4, largest_position: { symbol: 'AAPL', quantity: 200 } },
    });
    await h.press('Escape');
    await h.page.screenshot({ path: path.join(out, `dialog-${theme}.png`) });
    await h.press('Escape');
    if (i === 0) {
      await h.press('Shift+Slash');
      await h.page.waitForTimeout(400); // the fade-in runs on real time
      await h.page.screenshot({ path: path.join(out, 'splash.png') });
      await h.advance(5000);
    }
    await h.page.close();
  }

  // A desktop that prefers light, no theme picked.
  const h = await openPage(env, {
    connected: true,
    answers: { get_desktop: { prefers_dark: false, ui_font: 'Cantarell 11', mono_font: null }, search_symbol: { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' } },
  });
  await h.fill('ob-symbol', 'aapl');
  await h.press('Enter');
  await h.blur();
  await h.press('m');
  await h.press('p');
  const now = await h.page.evaluate(() => Date.now());
  await h.emit('state-delta', { seq: 500, depth: { AAPL: book }, prints: { AAPL: prints(now) } });
  for (const [width, height] of SIZES) {
    await h.page.setViewportSize({ width, height });
    await h.page.screenshot({ path: path.join(out, `panes-light-${width}.png`) });
  }
  await h.page.close();
} finally {
  await env.teardown();
}
console.log('screenshots in', out);
