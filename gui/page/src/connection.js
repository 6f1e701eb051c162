// The session: connect, disconnect, refresh, account switches, and what the
// page shows as the connection comes and goes.
import { invoke } from './bridge.js';
import { showBrokerGroup } from './dialog.js';
import { $, setOrderStatus, setStatus, show } from './dom.js';
import { renderFlattenButton } from './flatten.js';
import { clearRecords } from './execution.js';
import { brokerLabel, errText } from './format.js';
import { invalidate } from './frame.js';
import { resetLocator, setDestinations } from './locator.js';
import { SWITCHING_TEXT, state } from './model.js';
import { leaveModify } from './modify.js';
import { applyBrokerTypes } from './orderfields.js';
import { renderPanes } from './panes.js';
import { clearSession, clearSessionOrders } from './store.js';
import { showChanges } from './feed.js';
import { feeds, syncFeeds, syncQuotes } from './subscriptions.js';
import { applyOrderLock, endActions } from './trading.js';
import { applyStale, dismissBrokerNotices } from './views/notices.js';
import { hideProgress, progress, startProgress } from './views/progress.js';

export function currentBrokerLabel() {
  return brokerLabel($('cfg-broker').value || state.brokerType);
}

export function setBrokerType(type) {
  state.brokerType = type || 'dxtrade';
  $('cfg-broker').value = state.brokerType;
  showBrokerGroup();
  // A trailing type left chosen for a broker without them falls back, and the
  // order bar's fields follow the type.
  if (applyBrokerTypes()) $('ob-type').dispatchEvent(new Event('change'));
}

function showConnected(connected) {
  const btn = $('connect-btn');
  btn.textContent = connected ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', connected);
  btn.disabled = false;
  show($('order-bar'), connected);
  show($('account-select'), connected);
}

// The session as the page sees it: 'up', 'lost' (lost or reconnecting: the
// data stays on screen but is stale) or 'down'.
export function setSession(session) {
  if (session !== 'up') {
    // A new session streams nothing yet.
    state.quotesSent = null;
    for (const f of Object.values(feeds)) f.sent = null;
  } else if (state.session !== 'up') {
    // The book of a session that was lost is not the market now; the tape's
    // prints happened and stay.
    state.book = null;
  }
  state.session = session;
  state.connected = session !== 'down';
  const dot = $('status-dot');
  dot.classList.toggle('connected', session === 'up');
  dot.classList.toggle('stale', session === 'lost');
  dot.classList.toggle('disconnected', session === 'down');
  showConnected(state.connected);
  applyStale();
  syncQuotes();
  renderPanes();
  syncFeeds();
  renderFlattenButton();
  invalidate('positions', 'orders');
}

function statusText(d) {
  if (d.status === 'Connected') return currentBrokerLabel();
  if (typeof d.message === 'string' && d.message !== '') return d.message;
  switch (d.status) {
    case 'Reconnecting':
      return 'Reconnecting' + (typeof d.attempt === 'number' ? ' (attempt ' + d.attempt + ')' : '') + '...';
    case 'Connection lost':
      return 'Connection lost';
    case 'Connecting':
      return 'Connecting to ' + currentBrokerLabel() + '\u2026';
    default:
      return d.connected ? currentBrokerLabel() : 'Disconnected';
  }
}

export function onConnectionStatus(payload) {
  const d = payload || {};
  setStatus(statusText(d));
  // A connect in progress changes nothing until it ends.
  if (d.status === 'Connecting') return;
  if (d.status === 'Reconnecting' || d.status === 'Connection lost') {
    setSession('lost');
    hideProgress(); // the next attempt brings its own steps
  } else {
    setSession(d.status === 'Connected' || (d.status !== 'Disconnected' && d.connected === true) ? 'up' : 'down');
    hideProgress();
  }
  if (state.session !== 'down') return;
  // Down: nothing of the session stays on screen. The session's order history
  // stays in memory (hidden) unless the trader disconnected. The next session's
  // lists are unknown until its state says otherwise.
  endActions();
  leaveModify();
  setOrderStatus('');
  const select = $('account-select');
  select.replaceChildren();
  delete select.dataset.ids;
  showChanges(clearSession(state));
  resetLocator();
  $('last-update').textContent = '--';
}

// The session's order history, gone with the trader's disconnect or switch.
function forgetOrders() {
  clearSessionOrders(state);
  clearRecords();
  leaveModify();
  state.selectedOrder = null;
  state.selectionMovesTo = null;
  invalidate('orders');
}

export async function doConnect() {
  // One connect at a time from here; the shell refuses a second one anyway.
  if (state.connecting) return;
  state.connecting = true;
  // This connect tells its own news.
  dismissBrokerNotices();
  const btn = $('connect-btn');
  btn.disabled = true;
  try {
    const cfg = await invoke('get_config');
    setBrokerType(cfg && cfg.broker_type);
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
  setStatus('Connecting to ' + currentBrokerLabel() + '\u2026');
  startProgress();
  try {
    await invoke('connect');
  } catch (e) {
    // A connect the trader cancelled ends with the shell's own words for it.
    setStatus(progress.cancelled ? errText(e) : 'Error: ' + errText(e));
    btn.disabled = false;
    return;
  } finally {
    state.connecting = false;
    hideProgress();
  }
  invoke('get_short_locate_destinations').then((list) => {
    if (Array.isArray(list) && list.length > 0) setDestinations(list);
  }, () => {});
}

export async function doDisconnect() {
  const btn = $('connect-btn');
  btn.disabled = true;
  forgetOrders();
  try {
    await invoke('disconnect');
  } catch (e) {
    setStatus('Error: ' + errText(e));
  }
  btn.disabled = false;
}

export async function doRefresh() {
  setStatus('Refreshing\u2026');
  try {
    await invoke('refresh');
    setStatus('Refreshed');
  } catch (e) {
    setStatus('Refresh error: ' + errText(e));
  }
}

// From the pick until the shell answers, no order goes out: one decided now would
// be decided on one account and could reach the other. What the status line
// followed belongs to the account left.
export async function onAccountChange() {
  const accountId = $('account-select').value;
  if (!accountId) return;
  forgetOrders();
  endActions();
  setOrderStatus('');
  state.switching++;
  applyOrderLock();
  setStatus('Switching\u2026');
  try {
    await invoke('switch_account', { accountId });
  } catch (e) {
    setStatus('Switch failed: ' + errText(e));
  } finally {
    state.switching--;
    applyOrderLock();
    if (state.switching === 0 && $('ob-status').textContent === SWITCHING_TEXT) setOrderStatus('');
  }
}
