// Shared test harness: serves the page's files over loopback HTTP with the
// shell's content security policy, launches Debian's Chromium, and installs a
// fake `window.quillon` bridge that records commands, answers them from a
// per-test table and lets the test emit events. The page's script and style
// sheet are bundled once per test process, by the same script the build uses.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = path.resolve(here, '../../gui/page');

let bundleDir = null;

// The page's bundle, made on first use and removed when the process ends: the
// directory holding main.js and styles.css.
function bundle() {
  if (bundleDir === null) {
    bundleDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-bundle-'));
    process.on('exit', () => fs.rmSync(bundleDir, { recursive: true, force: true }));
    execFileSync(path.join(PAGE_DIR, 'bundle.sh'), [path.join(bundleDir, 'main.js')], { stdio: 'inherit' });
  }
  return bundleDir;
}

// Where a served name comes from: the bundle for main.js and styles.css, the
// page's own directory for the rest.
function servedFile(name) {
  return name === 'main.js' || name === 'styles.css' ? path.join(bundle(), name) : path.join(PAGE_DIR, name);
}

// The window's own policy, from the file the shell is built with.
export const CSP = fs.readFileSync(path.join(PAGE_DIR, 'content-security-policy.txt'), 'utf8').trim();

// The commands whose arguments name what sent them and when (the contract's
// `origin?` and `pressedAt?`): every call of theirs must carry both.
const CONTRACT = JSON.parse(fs.readFileSync(path.join(PAGE_DIR, '..', 'bridge-contract.json'), 'utf8'));
export const ORIGIN_COMMANDS = new Set(CONTRACT.commands.filter((c) => /\borigin\?/.test(c.args)).map((c) => c.name));

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Fixed start of the page's clock.
export const T0 = Date.parse('2024-03-01T14:30:00Z');
// Where the clock stands, paused, once the start-up splash is gone (see openPage):
// quotes that changed then are fresh.
export const NOW = T0 + 60_500;

export function startServer() {
  bundle();
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const file = servedFile(path.basename(name));
    const type = TYPES[path.extname(file)];
    if (!type || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': type + '; charset=utf-8', 'Content-Security-Policy': CSP });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/index.html` }));
  });
}

export async function launch() {
  const exe = '/usr/bin/chromium';
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-page-'));
  const context = await chromium.launchPersistentContext(dataDir, {
    executablePath: exe,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1400, height: 860 },
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its script. `answers` maps a command name to its
// result, or to {$error: text} for a rejection, or {$pending: true} for a
// call the test settles itself through window.__settle.
function fakeBridge(answers) {
  const calls = [];
  const handlers = {};
  const pending = {};
  window.__answers = answers;
  window.__calls = calls;
  window.__pending = pending;
  window.quillon = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const a = window.__answers[command];
      if (a && typeof a === 'object' && '$error' in a) return Promise.reject(a.$error);
      if (a && typeof a === 'object' && a.$pending) {
        return new Promise((resolve, reject) => {
          (pending[command] = pending[command] || []).push({ resolve, reject });
        });
      }
      return Promise.resolve(a === undefined ? null : JSON.parse(JSON.stringify(a)));
    },
    listen(event, handler) {
      (handlers[event] = handlers[event] || []).push(handler);
    },
  };
  window.__emit = (event, payload) => {
    for (const h of handlers[event] || []) h(payload);
  };
  window.__settle = (command, ok, value) => {
    const p = (pending[command] || []).shift();
    if (p) (ok ? p.resolve : p.reject)(value);
  };
}

export const DEFAULT_CONFIG = {
  broker_type: 'dxtrade', base_url: '', username: '', password: '', gateway_address: '',
  client_id: null, account_id: '', allow_live: false, theme: null,
};

export const DEFAULT_HOTKEYS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 1.0, price_offset: null },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2.0, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1.0, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_sell', quantity: 2.0, price_offset: 0.05 },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

export const DEFAULT_RISK = {
  max_order_shares: null, max_order_notional: null, max_position_shares: null, daily_loss_limit: null,
  max_price_deviation_pct: null, max_quote_age_secs: 30,
};

export const DEFAULT_LAYOUT = {
  level2_open: false, tape_open: false, level2_width: null, tape_width: null, tape_highlight_size: null,
};

function defaultAnswers() {
  return {
    get_hotkeys: DEFAULT_HOTKEYS,
    get_config: DEFAULT_CONFIG,
    get_layout: DEFAULT_LAYOUT,
    get_risk: DEFAULT_RISK,
    get_trading: { price_step: 0.01 },
    get_state: { connected: false, account: null, state: null },
    get_version: '0.1.0',
    get_short_locate_destinations: [],
  };
}

// A realistic connected account.
export function snapshot(over = {}) {
  return {
    current_account: { id: 'ACC-1', accountCode: 'DEMO1', paperMoney: true, cashType: 'MARGIN', tradeAssetTypes: ['STOCK', 'ETF'], currency: 'USD' },
    accounts: [
      { id: 'ACC-1', accountCode: 'DEMO1', paperMoney: true, cashType: 'MARGIN', tradeAssetTypes: ['STOCK', 'ETF'], currency: 'USD' },
      { id: 'ACC-2', accountCode: 'LIVE7', paperMoney: false, cashType: 'MARGIN', tradeAssetTypes: ['STOCK'], currency: 'USD' },
    ],
    metrics: {
      availableFunds: 48210.55, openPl: 312.4, equity: 101250.75, initialMargin: 12480, maintenanceMargin: 9360,
      netLiquidation: 101250.75, cashWithoutLoan: 88770.75, stockBuyingPower: 192840.2, settledFunds: 88770.75,
      dayClosedPl: -45.1, dayNetPl: 267.3, dayOpenPl: 312.4,
    },
    positions: [
      position('AAPL', 200, 37420, 187.1, '1001'),
      position('TSLA', -50, -8612.5, 172.25, '1002'),
      position('NVDA', 40, 35160, 879, '1003'),
    ],
    orders: [
      order({ orderChainId: 'c1', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 200, limitPrice: 187.1, averagePrice: 187.1, filledQuantity: 200, status: 'FILLED', transactionTime: '2024-03-01T14:31:05Z', effect: 'OPENING' }),
      order({ orderChainId: 'c2', instrument: 'TSLA', side: 'SELL', type: 'LIMIT', quantity: 50, limitPrice: 172.25, averagePrice: 172.25, filledQuantity: 50, status: 'FILLED', transactionTime: '2024-03-01T14:33:40Z', effect: 'OPENING' }),
      order({ orderChainId: 'c3', instrument: 'MSFT', side: 'BUY', type: 'LIMIT', quantity: 30, limitPrice: 402.5, status: 'WORKING', issueTime: '2024-03-01T14:40:12Z', effect: 'OPENING' }),
      order({ orderChainId: 'c4', instrument: 'TSLA', side: 'BUY', type: 'MARKET', quantity: 20, averagePrice: 170.05, filledQuantity: 20, status: 'FILLED', transactionTime: '2024-03-01T14:52:30Z', effect: 'CLOSING' }),
      order({ orderChainId: 'c5', instrument: 'AMD', side: 'BUY', type: 'LIMIT', quantity: 100, limitPrice: 150, status: 'REJECTED', transactionTime: '2024-03-01T14:55:00Z', rejectReason: 'Insufficient buying power', effect: 'OPENING' }),
    ],
    instruments: [
      { id: '1001', symbol: 'AAPL', description: 'Apple Inc.', type: 'STOCK', additionalFields: { VELOCITY_EASY_TO_BORROW: 'true' } },
      { id: '1002', symbol: 'TSLA', description: 'Tesla, Inc.', type: 'STOCK', additionalFields: { VELOCITY_EASY_TO_BORROW: 'false' } },
    ],
    prices: {
      AAPL: { symbol: 'AAPL', bid: 187.42, ask: 187.45, last: 187.44, timestamp: T0, volume: 1200345, receivedMs: NOW },
      TSLA: { symbol: 'TSLA', bid: 170.1, ask: 170.14, last: 170.12, timestamp: T0, volume: 803211, receivedMs: NOW },
    },
    connected: false,
    status: 'Disconnected',
    short_locate_requests: [],
    ...over,
  };
}

export function position(symbol, quantity, cost, costBasis, instrumentId) {
  return {
    uid: 'u-' + symbol, accountId: 'ACC-1', positionKey: { instrumentId, positionCode: 'P-' + symbol },
    quantity, cost, costBasis, openCost: cost, marginRate: 0.25, time: T0, modifiedTime: T0, userLogin: 'demo',
    takeProfit: null, stopLoss: null, symbol,
  };
}

export function order({ effect, ...o }) {
  return {
    account: 'ACC-1', orderId: null, orderCode: null, version: 1, clientOrderId: null, actionCode: null, legCount: 1,
    type: 'LIMIT', instrument: null, status: null, finalStatus: null, side: null, tif: 'DAY',
    legs: effect ? [{ instrument: o.instrument, positionEffect: effect, price: null, legRatio: 1, quantity: o.quantity, filledQuantity: o.filledQuantity ?? 0, remainingQuantity: 0, averagePrice: o.averagePrice ?? null }] : null,
    issueTime: null, transactionTime: null, orderChainId: null, quantity: null, limitPrice: null, stopPrice: null, averagePrice: null,
    filledQuantity: null, remainingQuantity: null, rejectReason: null, timeInForce: null,
    ...o,
  };
}

// Opens the page with the fake bridge. Options: answers (merged over the
// defaults), connected (emit a connection and `snap`), keepSplash (leave the
// start-up splash up; otherwise the clock jumps past it and stays paused).
export async function openPage(env, opts = {}) {
  const page = await env.browser.context.newPage();
  page.setDefaultTimeout(5000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // CSP refusals and exceptions thrown inside event handlers.
    if (m.type() === 'error' && /Content Security Policy|Refused to|\[page\] handler/i.test(m.text())) errors.push(m.text());
  });
  await page.clock.install({ time: T0 });
  await page.addInitScript(fakeBridge, { ...defaultAnswers(), ...(opts.answers || {}) });
  await page.goto(env.url);
  await page.waitForFunction(() => window.__calls.some((c) => c.command === 'get_state'));
  await settle(page);
  if (!opts.keepSplash) {
    await page.clock.pauseAt(T0 + 60_000);
    await page.clock.runFor(500); // the splash's fade-out: the clock stands at NOW
    await settle(page);
  }
  const h = helpers(page, errors);
  if (opts.connected) {
    await h.emit('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await h.emit('state-update', { state: opts.snap || snapshot() });
  }
  return h;
}

// A page.evaluate round trip runs after every microtask the page has queued,
// so promise chains of the fake bridge's immediate answers are done by then.
// The page draws in animation frames, which a paused clock never runs: what it
// has pending is drawn here. (Tests of the frame batching emit without this.)
export async function settle(page) {
  await page.evaluate(() => window.quillonPage && window.quillonPage.flushFrame());
}

function helpers(page, errors) {
  const h = {
    page,
    errors,
    async emit(event, payload) {
      await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
      await settle(page);
    },
    async calls(command) {
      const all = await page.evaluate(() => window.__calls);
      return command ? all.filter((c) => c.command === command).map((c) => c.args) : all;
    },
    // The orders sent by `command`, each checked to carry its own integer ticket
    // (and, where the contract takes them, what sent it and when), with those
    // left out (the tests that follow them read the calls whole).
    async sent(command) {
      const list = await h.calls(command);
      const seen = new Set();
      return list.map((args) => {
        const { ticket, openTicket, origin, pressedAt, ...rest } = args;
        if (ORIGIN_COMMANDS.has(command)) {
          assert.ok(typeof origin === 'string' && origin !== '', command + ' without origin: ' + JSON.stringify(args));
          assert.ok(Number.isInteger(pressedAt), command + ' without pressedAt: ' + JSON.stringify(args));
        } else {
          assert.equal(origin, undefined, command + ' takes no origin');
          assert.equal(pressedAt, undefined, command + ' takes no pressedAt');
        }
        for (const t of [ticket, ...(openTicket === undefined ? [] : [openTicket])]) {
          assert.ok(Number.isInteger(t), command + ' without an integer ticket: ' + JSON.stringify(args));
          assert.ok(!seen.has(t), command + ' reused ticket ' + t);
          seen.add(t);
        }
        return rest;
      });
    },
    async clearCalls() {
      await page.evaluate(() => { window.__calls.length = 0; });
    },
    async answer(command, value) {
      await page.evaluate(([c, v]) => { window.__answers[c] = v; }, [command, value]);
    },
    async settlePending(command, ok, value) {
      await page.evaluate(([c, o, v]) => window.__settle(c, o, v), [command, ok, value]);
      await settle(page);
    },
    async text(id) {
      return page.evaluate((i) => document.getElementById(i).textContent, id);
    },
    async classes(id) {
      return page.evaluate((i) => [...document.getElementById(i).classList], id);
    },
    async visible(id) {
      return page.isVisible('#' + id);
    },
    async value(id) {
      return page.inputValue('#' + id);
    },
    async fill(id, value) {
      await page.fill('#' + id, value);
      await settle(page);
    },
    async click(selector) {
      await page.click(selector);
      await settle(page);
    },
    async press(key) {
      await page.keyboard.press(key);
      await settle(page);
    },
    async advance(ms) {
      await page.clock.runFor(ms);
      await settle(page);
    },
    // Rows of a table body as arrays of cell texts.
    async rows(bodyId) {
      return page.evaluate((i) => [...document.getElementById(i).rows].map((r) => [...r.cells].map((c) => c.textContent)), bodyId);
    },
    async blur() {
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
    },
  };
  return h;
}

// One browser and one server per test file.
export async function setup() {
  const [{ server, url }, browser] = await Promise.all([startServer(), launch()]);
  return {
    url,
    browser,
    async teardown() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

// Registers one test file's browser set-up and tear-down and answers the function
// that opens a page; after each test every page opened must have had no errors.
export function usePages() {
  let env;
  let open = [];
  before(async () => { env = await setup(); });
  after(async () => env && env.teardown());
  afterEach(async () => {
    for (const h of open) {
      assert.deepEqual(h.errors, [], 'page errors');
      await h.page.close();
    }
    open = [];
  });
  return async (opts) => {
    const h = await openPage(env, opts);
    open.push(h);
    return h;
  };
}
