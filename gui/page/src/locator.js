// The short locator: request a locate, answer its quote before it expires, and
// the history of requests.
import { invoke } from './bridge.js';
import { $, cell, show } from './dom.js';
import { countdownClass, destinationLabel, errText, fmtTime, isMissing, secondsLeft } from './format.js';
import { state } from './model.js';

export function setDestinations(list) {
  state.destinations = Array.isArray(list) ? list.map(String) : [];
  const select = $('loc-dest');
  select.replaceChildren();
  for (const code of state.destinations) {
    const opt = document.createElement('option');
    opt.value = code;
    opt.textContent = destinationLabel(code);
    select.append(opt);
  }
  show($('locate-toggle'), state.destinations.length > 0);
}

export function setPaneOpen(open, focus) {
  state.paneOpen = open;
  show($('locate-pane'), open);
  $('locate-toggle').classList.toggle('active', open);
  if (open && focus) $('loc-symbol').focus();
}

export async function onLocateSubmit(ev) {
  ev.preventDefault();
  const symbol = $('loc-symbol').value.trim().toUpperCase();
  const quantity = parseInt($('loc-qty').value, 10);
  const destination = $('loc-dest').value;
  const status = $('loc-status');
  if (!symbol) { status.textContent = 'Enter symbol'; return; }
  if (!(quantity > 0)) { status.textContent = 'Enter quantity'; return; }
  if (!destination) { status.textContent = 'No destination'; return; }
  const btn = $('loc-submit');
  btn.disabled = true;
  status.textContent = 'Requesting...';
  try {
    await invoke('request_short_locate', { symbol, quantity, destination });
    status.textContent = 'Locate requested for ' + symbol;
  } catch (e) {
    status.textContent = 'Error: ' + errText(e);
  }
  btn.disabled = false;
}

function rememberLocate(r) {
  const i = state.locateHistory.findIndex((h) => h.id === r.id);
  if (i >= 0) state.locateHistory[i] = r;
  else state.locateHistory.unshift(r);
}

export function onLocateUpdate(r) {
  if (!r || isMissing(r.id)) return;
  rememberLocate(r);
  if (r.status === 'QUOTED' && r.quote) {
    showLocateQuote(r);
  } else if (state.activeLocate && state.activeLocate.id === r.id) {
    clearActiveLocate();
  }
  renderLocateHistory();
  // Opened for the trader to see, without taking the focus from the order bar.
  if (!state.paneOpen && !$('locate-toggle').classList.contains('hidden')) setPaneOpen(true, false);
}

export function locateFromSnapshot(requests) {
  for (const r of requests) {
    if (!r || isMissing(r.id)) continue;
    rememberLocate(r);
    if (r.status !== 'QUOTED' || !r.quote) continue;
    // Snapshots repeat a quote until its status changes: one that expired
    // here must not come back (and be declined again), and the one on show
    // keeps its running countdown.
    if (state.autoDeclined.has(r.id)) continue;
    const a = state.activeLocate;
    if (a && a.id === r.id && a.quote && a.quote.expiresAt === r.quote.expiresAt) {
      state.activeLocate = r;
      continue;
    }
    showLocateQuote(r);
  }
  renderLocateHistory();
}

function showLocateQuote(r) {
  state.activeLocate = r;
  const q = r.quote;
  $('lq-symbol').textContent = r.symbol || '';
  $('lq-avail').textContent = isMissing(q.availableQuantity) ? '--' : Number(q.availableQuantity).toLocaleString();
  $('lq-rate').textContent = isMissing(q.ratePerShare) ? '--' : '$' + Number(q.ratePerShare).toFixed(4);
  $('lq-total').textContent = isMissing(q.totalCost) ? '--' : '$' + Number(q.totalCost).toFixed(2);
  show($('locate-quote'), true);
  startCountdown(q.expiresAt);
}

function clearActiveLocate() {
  state.activeLocate = null;
  show($('locate-quote'), false);
}

function stopCountdown() {
  clearInterval(state.countdownTimer);
  state.countdownTimer = null;
}

function startCountdown(expiresAt) {
  stopCountdown();
  const el = $('lq-countdown');
  el.textContent = '';
  el.classList.remove('warning', 'urgent');
  const expires = typeof expiresAt === 'string' ? Date.parse(expiresAt) : NaN;
  if (Number.isNaN(expires)) return;
  // Answers whether the countdown goes on.
  const tick = () => {
    const remaining = secondsLeft(expires, Date.now());
    el.classList.remove('warning', 'urgent');
    if (remaining === 0) {
      el.textContent = 'Expired';
      el.classList.add('urgent');
      stopCountdown();
      const active = state.activeLocate;
      if (active) {
        state.autoDeclined.add(active.id);
        invoke('decline_short_locate', { locateId: String(active.id) }).catch(() => {});
        clearActiveLocate();
      }
      return false;
    }
    el.textContent = remaining + 's';
    const cls = countdownClass(remaining);
    if (cls) el.classList.add(cls);
    return true;
  };
  if (tick()) state.countdownTimer = setInterval(tick, 1000);
}

export async function answerLocate(command, button, done, failed) {
  const active = state.activeLocate;
  if (!active) return;
  const btn = $(button);
  btn.disabled = true;
  try {
    await invoke(command, { locateId: String(active.id) });
    $('loc-status').textContent = done + (active.symbol || '');
  } catch (e) {
    $('loc-status').textContent = failed + errText(e);
  }
  btn.disabled = false;
}

function locateStatusClass(status) {
  if (status === 'ACCEPTED') return 'positive';
  if (status === 'DECLINED' || status === 'FAILED' || status === 'EXPIRED') return 'negative';
  if (status === 'QUOTED') return 'accent';
  return '';
}

function renderLocateHistory() {
  const body = $('locate-body');
  body.replaceChildren();
  show($('locate-empty'), state.locateHistory.length === 0);
  for (const r of state.locateHistory) {
    const tr = document.createElement('tr');
    if (['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED'].includes(r.status)) tr.className = 'final';
    const qty = isMissing(r.requestedQuantity) ? 0 : Number(r.requestedQuantity);
    const rate = r.quote && !isMissing(r.quote.ratePerShare) ? '$' + Number(r.quote.ratePerShare).toFixed(4) : '--';
    tr.append(
      cell(r.symbol || '?'),
      cell(qty.toLocaleString(), 'num'),
      cell(rate, 'num'),
      cell(r.status || '?', locateStatusClass(r.status)),
      cell(fmtTime(r.createdAt)),
    );
    body.append(tr);
  }
}

export function resetLocator() {
  stopCountdown();
  state.activeLocate = null;
  state.locateHistory = [];
  state.autoDeclined.clear();
  show($('locate-quote'), false);
  renderLocateHistory();
  show($('locate-toggle'), false);
  if (state.paneOpen) setPaneOpen(false, false);
}
