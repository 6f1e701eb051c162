// Configuration dialog and colour themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, DEFAULT_CONFIG } from './harness.mjs';

const page = usePages();

const FIELDS = ['cfg-url', 'cfg-user', 'cfg-pass', 'cfg-account', 'cfg-gateway', 'cfg-client-id'];
const values = (h) => Promise.all(FIELDS.map((id) => h.value(id)));

test('opening with no configuration shows dxTrade with empty fields and the URL focused', async () => {
  const h = await page();
  await h.press('Escape');
  assert.ok(await h.visible('config-modal'));
  assert.equal(await h.page.textContent('#config-modal h2'), 'Configuration');
  assert.equal(await h.value('cfg-broker'), 'dxtrade');
  assert.deepEqual(await values(h), ['', '', '', '', '', '']);
  assert.ok(await h.visible('cfg-dxtrade-fields'));
  assert.equal(await h.visible('cfg-ibkr-fields'), false);
  assert.equal(await h.page.isChecked('#cfg-allow-live'), false);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'cfg-url');
  assert.deepEqual(await h.page.$$eval('#cfg-broker option', (os) => os.map((o) => [o.value, o.textContent])),
    [['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']]);

  // Cancel and Escape close without saving.
  await h.click('#cfg-cancel');
  assert.equal(await h.visible('config-modal'), false);
  await h.press('Escape');
  await h.press('Escape');
  assert.equal(await h.visible('config-modal'), false);
  assert.deepEqual(await h.calls('save_config'), []);
});

test('opening fills the fields from the configuration, never the password', async () => {
  const cfg = {
    broker_type: 'ibkr', base_url: 'https://dx.example.net', username: 'trader1', password: 'ignored',
    gateway_address: '127.0.0.1:4002', client_id: 2001, account_id: 'DU123', allow_live: true, theme: null,
  };
  const h = await page({ answers: { get_config: cfg } });
  await h.press('Escape');
  await h.page.$eval('#cfg-pass', (e) => { e.value = 'typed before'; });
  await h.press('Escape');
  await h.press('Escape');
  assert.equal(await h.value('cfg-broker'), 'ibkr');
  assert.deepEqual(await values(h), ['https://dx.example.net', 'trader1', '', 'DU123', '127.0.0.1:4002', '2001']);
  assert.ok(await h.page.isChecked('#cfg-allow-live'));
  assert.ok(await h.visible('cfg-ibkr-fields'));
  assert.equal(await h.visible('cfg-dxtrade-fields'), false);
  assert.ok(await h.visible('cfg-allow-live'));

  // A failing get_config still opens the dialog with what the fields held.
  await h.press('Escape');
  await h.answer('get_config', { $error: 'keyring locked' });
  await h.press('Escape');
  assert.ok(await h.visible('config-modal'));
  assert.equal(await h.value('cfg-user'), 'trader1');
});

test('saving sends trimmed texts, the password as typed and an integer client id; the hidden group is kept', async () => {
  const h = await page({ answers: { get_config: { ...DEFAULT_CONFIG, client_id: 7 } } });
  await h.press('Escape');
  await h.fill('cfg-url', '  https://dx.example.net/  ');
  await h.fill('cfg-user', ' trader1 ');
  await h.fill('cfg-pass', ' s3cret ');
  await h.fill('cfg-account', ' ACC-9 ');
  await h.page.selectOption('#cfg-broker', 'ibkr');
  assert.equal(await h.visible('cfg-dxtrade-fields'), false);
  assert.ok(await h.visible('cfg-ibkr-fields'));
  await h.fill('cfg-gateway', ' 10.0.0.5:4001 ');
  await h.fill('cfg-client-id', '12.7');
  await h.page.check('#cfg-allow-live');
  await h.page.focus('#cfg-client-id');
  await h.press('Enter');
  assert.deepEqual(await h.calls('save_config'), [{
    config: {
      broker_type: 'ibkr', base_url: 'https://dx.example.net/', username: 'trader1', password: ' s3cret ',
      gateway_address: '10.0.0.5:4001', client_id: 12, account_id: 'ACC-9', allow_live: true,
    },
  }]);
  assert.equal(await h.text('status-text'), 'Config saved');
  assert.equal(await h.visible('config-modal'), false);

  // The shell then announces new hotkeys.
  await h.clearCalls();
  await h.emit('hotkeys-updated', null);
  assert.equal((await h.calls('get_hotkeys')).length, 1);

  // Empty client id and password; a failure keeps the dialog open.
  await h.answer('save_config', { $error: 'Failed to save config: permission denied' });
  await h.press('Escape');
  await h.page.$eval('#cfg-client-id', (e) => { e.value = ''; });
  await h.click('#cfg-save');
  const sent = (await h.calls('save_config')).at(-1).config;
  assert.deepEqual([sent.client_id, sent.password, sent.broker_type], [null, '', 'dxtrade']);
  assert.equal(await h.text('status-text'), 'Save failed: Failed to save config: permission denied');
  assert.ok(await h.visible('config-modal'));
  assert.equal(await h.text('cfg-status'), 'Save failed: Failed to save config: permission denied');
});

test('password toggle shows and hides what was typed', async () => {
  const h = await page();
  await h.press('Escape');
  assert.equal(await h.page.getAttribute('#cfg-pass-toggle', 'title'), 'Show/hide password');
  await h.fill('cfg-pass', 'abc');
  await h.click('#cfg-pass-toggle');
  assert.equal(await h.page.getAttribute('#cfg-pass', 'type'), 'text');
  await h.click('#cfg-pass-toggle');
  assert.equal(await h.page.getAttribute('#cfg-pass', 'type'), 'password');
  assert.equal(await h.value('cfg-pass'), 'abc');
});

test('themes cycle in order, recolour the page and are saved by name', async () => {
  const h = await page({ answers: { save_theme: { $error: 'Failed to save config: read-only' } } });
  const look = () => h.page.evaluate(() => {
    const cs = getComputedStyle(document.body);
    return [document.documentElement.getAttribute('data-theme'), cs.backgroundColor, cs.color];
  });
  const seen = [await look()];
  const statuses = [];
  for (let i = 0; i < 5; i++) {
    await h.press('t');
    seen.push(await look());
    statuses.push(await h.text('ob-status'));
  }
  assert.deepEqual(seen, [
    [null, 'rgb(13, 13, 13)', 'rgb(240, 240, 240)'],
    ['terminal', 'rgb(0, 0, 0)', 'rgb(0, 255, 65)'],
    ['cyberpunk', 'rgb(10, 0, 20)', 'rgb(224, 224, 255)'],
    ['blood', 'rgb(13, 0, 0)', 'rgb(240, 208, 208)'],
    ['metal', 'rgb(26, 26, 26)', 'rgb(208, 208, 208)'],
    [null, 'rgb(13, 13, 13)', 'rgb(240, 240, 240)'],
  ]);
  assert.deepEqual(statuses, ['Theme: Terminal Green', 'Theme: Neon Cyberpunk', 'Theme: Blood Red', 'Theme: Metal', 'Theme: Default']);
  assert.deepEqual((await h.calls('save_theme')).map((a) => a.theme), ['terminal', 'cyberpunk', 'blood', 'metal', 'default']);
});

test('a configured theme without a palette keeps the default colours and t moves on to terminal', async () => {
  const h = await page({ answers: { get_config: { ...DEFAULT_CONFIG, theme: 'solarized' } } });
  assert.equal(await h.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(13, 13, 13)');
  await h.press('t');
  assert.equal(await h.page.getAttribute('html', 'data-theme'), 'terminal');

  const g = await page({ answers: { get_config: { ...DEFAULT_CONFIG, theme: 'blood' } } });
  await g.press('t');
  assert.equal(await g.page.getAttribute('html', 'data-theme'), 'metal');
});

test('the default theme follows the desktop\'s light or dark preference until the trader picks one', async () => {
  const look = (h) => h.page.evaluate(() => [
    document.documentElement.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor,
  ]);
  const DARK = 'rgb(13, 13, 13)';
  const cases = [
    ['light desktop', null, { prefers_dark: false, ui_font: null, mono_font: null }, [null, 'rgb(255, 255, 255)']],
    ['dark desktop', null, { prefers_dark: true, ui_font: null, mono_font: null }, [null, DARK]],
    ['no preference', null, { prefers_dark: null, ui_font: null, mono_font: null }, [null, DARK]],
    ['no answer', null, { $error: 'No desktop settings' }, [null, DARK]],
    ['a configured theme wins', 'metal', { prefers_dark: false }, ['metal', 'rgb(26, 26, 26)']],
    ['so does a configured default', 'default', { prefers_dark: false }, [null, DARK]],
  ];
  for (const [name, theme, desktop, want] of cases) {
    const h = await page({ answers: { get_config: { ...DEFAULT_CONFIG, theme }, get_desktop: desktop } });
    assert.deepEqual(await look(h), want, name);
    await h.page.close();
  }

  // Cycling is picking: the light default does not come back.
  const h = await page({ answers: { get_desktop: { prefers_dark: false } } });
  await h.press('t');
  assert.deepEqual(await look(h), ['terminal', 'rgb(0, 0, 0)']);
  for (let i = 0; i < 4; i++) await h.press('t');
  assert.deepEqual(await look(h), [null, DARK]);
});

test('the page\'s fonts follow the desktop\'s UI and monospace fonts', async () => {
  const fonts = (h) => h.page.evaluate(() => [document.body, document.getElementById('m-equity')]
    .map((e) => getComputedStyle(e).fontFamily.split(',')[0].replace(/"/g, '')));
  const h = await page({ connected: true, answers: { get_desktop: { prefers_dark: true, ui_font: 'Cantarell 11', mono_font: 'Source Code Pro Semi-Bold 10' } } });
  assert.deepEqual(await fonts(h), ['Cantarell', 'Source Code Pro']);
  assert.equal((await h.page.$eval('#positions-body td', (td) => getComputedStyle(td).fontFamily)).split(',')[0], '"Source Code Pro"');

  // Nothing given, or a name that is no font: the page's own monospace face throughout.
  for (const desktop of [{ prefers_dark: true, ui_font: null, mono_font: null }, { ui_font: 'x"; } body { display: none', mono_font: 42 }]) {
    const g = await page({ answers: { get_desktop: desktop } });
    assert.deepEqual(await fonts(g), ['JetBrains Mono', 'JetBrains Mono'], JSON.stringify(desktop));
  }
});

const RISK_IDS = ['cfg-risk-order-shares', 'cfg-risk-order-notional', 'cfg-risk-position-shares', 'cfg-risk-daily-loss'];
const NOTIFY_IDS = ['cfg-notify-fills', 'cfg-notify-rejections', 'cfg-notify-connection', 'cfg-notify-locates'];

test('risk limits and notification switches: shown with their current use, saved, empty means off', async () => {
  const cfg = {
    ...DEFAULT_CONFIG,
    risk: { max_order_shares: 1000, max_order_notional: 50000, max_position_shares: null, daily_loss_limit: 500 },
    notifications: { fills: true, rejections: false, connection: true, locates: true },
    risk_use: { day_pl: -512.4, largest_position: { symbol: 'AAPL', quantity: -1200 } },
  };
  const h = await page({ answers: { get_config: cfg } });
  await h.press('Escape');
  assert.deepEqual(await Promise.all(RISK_IDS.map((id) => h.value(id))), ['1000', '50000', '', '500']);
  assert.deepEqual(await Promise.all(NOTIFY_IDS.map((id) => h.page.isChecked('#' + id))), [true, false, true, true]);
  assert.deepEqual([await h.text('cfg-use-position'), await h.text('cfg-use-day-pl')],
    ['Now: AAPL -1,200 shares', 'Now: day P&L -$512.40']);
  assert.equal(await h.page.isDisabled('#cfg-risk-daily-loss'), false);

  await h.fill('cfg-risk-order-shares', '');
  await h.fill('cfg-risk-position-shares', '1500');
  await h.page.uncheck('#cfg-notify-fills');
  await h.click('#cfg-save');
  const sent = (await h.calls('save_config')).at(-1).config;
  assert.deepEqual(sent.risk, {
    max_order_shares: null, max_order_notional: 50000, max_position_shares: 1500, daily_loss_limit: 500,
    max_price_deviation_pct: null, max_quote_age_secs: null,
  });
  assert.deepEqual(sent.notifications, { fills: false, rejections: false, connection: true, locates: true });

  // A limit that is not above zero is refused before anything is saved.
  for (const bad of ['0', '-5']) {
    await h.press('Escape');
    await h.fill('cfg-risk-daily-loss', bad);
    await h.click('#cfg-save');
    assert.equal(await h.text('cfg-status'), 'Save failed: Daily loss limit must be a number above zero (empty = off)');
    assert.ok(await h.visible('config-modal'));
    await h.press('Escape');
  }
  assert.equal((await h.calls('save_config')).length, 1);

  // No use to show: said so, never as zero.
  await h.answer('get_config', { ...cfg, risk_use: { day_pl: null, largest_position: null } });
  await h.press('Escape');
  assert.deepEqual([await h.text('cfg-use-position'), await h.text('cfg-use-day-pl')],
    ['Now: no position', 'Now: day P&L --']);
});

test('limits the dialog could not read are locked and never sent, so saving cannot turn them off', async () => {
  const known = { ...DEFAULT_CONFIG, risk: { max_order_shares: 1000, max_order_notional: null, max_position_shares: null, daily_loss_limit: null }, notifications: { fills: true, rejections: true, connection: true, locates: true } };
  const h = await page({ answers: { get_config: known } });
  await h.press('Escape');
  assert.equal(await h.visible('cfg-risk-unknown'), false);
  await h.press('Escape');

  for (const answer of [{ $error: 'keyring locked' }, DEFAULT_CONFIG]) {
    await h.answer('get_config', answer);
    await h.press('Escape');
    assert.ok(await h.page.isDisabled('#cfg-risk-order-shares'));
    assert.ok(await h.page.isDisabled('#cfg-notify-fills'));
    assert.ok(await h.visible('cfg-risk-unknown'));
    assert.ok(await h.visible('cfg-notify-unknown'));
    await h.click('#cfg-save');
    const sent = (await h.calls('save_config')).at(-1).config;
    assert.equal('risk' in sent, false, JSON.stringify(answer));
    assert.equal('notifications' in sent, false, JSON.stringify(answer));
  }
});

test('price deviation and quote age: read, sent back, empty for off and for the shell\'s 30 s', async () => {
  const risk = {
    max_order_shares: null, max_order_notional: null, max_position_shares: null, daily_loss_limit: null,
    max_price_deviation_pct: 2.5, max_quote_age_secs: 45,
  };
  const h = await page({ answers: { get_config: { ...DEFAULT_CONFIG, risk } } });
  const fields = () => Promise.all(['cfg-risk-price-deviation', 'cfg-risk-quote-age'].map((id) => h.value(id)));
  const labels = await h.page.$$eval('#cfg-risk .field > span:first-child', (s) => s.map((e) => e.textContent));
  assert.deepEqual(labels.slice(-2), ['Max price deviation (%)', 'Quote max age (s)']);
  await h.press('Escape');
  assert.deepEqual(await fields(), ['2.5', '45']);

  const saves = [
    [['', '20'], { max_price_deviation_pct: null, max_quote_age_secs: 20 }],
    [['5', ''], { max_price_deviation_pct: 5, max_quote_age_secs: null }],
  ];
  for (const [[deviation, age], want] of saves) {
    await h.fill('cfg-risk-price-deviation', deviation);
    await h.fill('cfg-risk-quote-age', age);
    await h.click('#cfg-save');
    const sent = (await h.calls('save_config')).at(-1).config.risk;
    assert.deepEqual({ max_price_deviation_pct: sent.max_price_deviation_pct, max_quote_age_secs: sent.max_quote_age_secs }, want);
    await h.press('Escape');
  }

  const refusals = [
    ['cfg-risk-quote-age', '0', 'Save failed: Quote max age must be a number above zero (empty = 30 s)'],
    ['cfg-risk-price-deviation', '-1', 'Save failed: Max price deviation must be a number above zero (empty = off)'],
  ];
  for (const [id, bad, want] of refusals) {
    await h.fill(id, bad);
    await h.click('#cfg-save');
    assert.equal(await h.text('cfg-status'), want);
    await h.press('Escape');
    await h.press('Escape');
  }
  assert.equal((await h.calls('save_config')).length, 2);
});
