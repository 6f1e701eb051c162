// Developer tool, not a test: renders the page in every theme, connected with
// a realistic account and disconnected, into tests/page/screenshots/.
//   node screenshots.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setup, openPage, snapshot } from './harness.mjs';

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');
fs.mkdirSync(out, { recursive: true });
const themes = ['default', 'terminal', 'cyberpunk', 'blood', 'metal'];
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
    await h.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await h.page.screenshot({ path: path.join(out, `disconnected-${theme}.png`) });
    if (i === 0) {
      await h.press('Shift+Slash');
      await h.page.waitForTimeout(400); // the fade-in runs on real time
      await h.page.screenshot({ path: path.join(out, 'splash.png') });
      await h.advance(5000);
      await h.press('Escape');
      await h.page.screenshot({ path: path.join(out, 'dialog.png') });
    }
    await h.page.close();
  }
} finally {
  await env.teardown();
}
console.log('screenshots in', out);
