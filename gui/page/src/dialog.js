// The configuration dialog: broker, credentials, risk limits, notifications.
import { invoke } from './bridge.js';
import { $, setStatus, show } from './dom.js';
import { errText, isMissing } from './format.js';
import { state } from './model.js';

export function showBrokerGroup() {
  const dx = $('cfg-broker').value === 'dxtrade';
  show($('cfg-dxtrade-fields'), dx);
  show($('cfg-ibkr-fields'), !dx);
}

// Risk limits: field, payload key, the name a refusal uses and what empty means.
const RISK_FIELDS = [
  ['cfg-risk-order-shares', 'max_order_shares', 'Max shares per order', 'off'],
  ['cfg-risk-order-notional', 'max_order_notional', 'Max notional per order', 'off'],
  ['cfg-risk-position-shares', 'max_position_shares', 'Max position per symbol', 'off'],
  ['cfg-risk-daily-loss', 'daily_loss_limit', 'Daily loss limit', 'off'],
  ['cfg-risk-price-deviation', 'max_price_deviation_pct', 'Max price deviation', 'off'],
  ['cfg-risk-quote-age', 'max_quote_age_secs', 'Quote max age', '30 s'],
];

const NOTIFY_FIELDS = [
  ['cfg-notify-fills', 'fills'],
  ['cfg-notify-rejections', 'rejections'],
  ['cfg-notify-connection', 'connection'],
  ['cfg-notify-locates', 'locates'],
];

function fmtMoneySigned(v) {
  const n = Number(v);
  const text = '$' + Math.abs(n).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return n < 0 ? '-' + text : text;
}

// What the limits are measured against right now, shown beside them.
function fillRiskUse(use) {
  const u = use && typeof use === 'object' ? use : {};
  const big = u.largest_position;
  $('cfg-use-position').textContent = big && big.symbol
    ? 'Now: ' + big.symbol + ' ' + Number(big.quantity).toLocaleString('en-US') + ' shares'
    : 'Now: no position';
  $('cfg-use-day-pl').textContent = 'Now: day P&L ' + (isMissing(u.day_pl) ? '--' : fmtMoneySigned(u.day_pl));
}

function fillDialog(cfg) {
  const text = (v) => (isMissing(v) ? '' : String(v));
  $('cfg-broker').value = cfg.broker_type || 'dxtrade';
  showBrokerGroup();
  $('cfg-url').value = text(cfg.base_url);
  $('cfg-user').value = text(cfg.username);
  $('cfg-gateway').value = text(cfg.gateway_address);
  $('cfg-account').value = text(cfg.account_id);
  $('cfg-client-id').value = typeof cfg.client_id === 'number' ? String(cfg.client_id) : '';
  $('cfg-allow-live').checked = cfg.allow_live === true;
  state.riskKnown = !!cfg.risk && typeof cfg.risk === 'object';
  if (state.riskKnown) {
    for (const [id, key] of RISK_FIELDS) $(id).value = typeof cfg.risk[key] === 'number' ? String(cfg.risk[key]) : '';
  }
  state.notifyKnown = !!cfg.notifications && typeof cfg.notifications === 'object';
  if (state.notifyKnown) {
    for (const [id, key] of NOTIFY_FIELDS) $(id).checked = cfg.notifications[key] !== false;
  }
  fillRiskUse(cfg.risk_use);
}

// Limits and switches are edited and sent back only when they were read from
// the shell: a dialog that could not load them must not turn the limits off
// by saving empty fields.
function lockUnknownGroups() {
  $('cfg-risk').disabled = !state.riskKnown;
  $('cfg-notify').disabled = !state.notifyKnown;
  show($('cfg-risk-unknown'), !state.riskKnown);
  show($('cfg-notify-unknown'), !state.notifyKnown);
}

async function openDialog() {
  const seq = ++state.dialogSeq;
  state.dialogOpen = true; // keys are silenced while the configuration loads
  state.riskKnown = false;
  state.notifyKnown = false;
  try {
    const cfg = await invoke('get_config');
    if (cfg) fillDialog(cfg);
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
  if (!state.dialogOpen || seq !== state.dialogSeq) return; // closed meanwhile
  lockUnknownGroups();
  $('cfg-pass').value = '';
  $('cfg-pass').type = 'password';
  $('cfg-pass-toggle').classList.remove('showing');
  $('cfg-status').textContent = '';
  show($('config-modal'), true);
  const dx = $('cfg-broker').value === 'dxtrade';
  $(dx ? 'cfg-url' : 'cfg-gateway').focus();
}

export function closeDialog() {
  state.dialogOpen = false;
  state.dialogSeq++;
  show($('config-modal'), false);
  if (document.activeElement && $('config-modal').contains(document.activeElement)) document.activeElement.blur();
}

export function toggleDialog() {
  if (state.dialogOpen) closeDialog();
  else openDialog();
}

// The risk limits of the form: null for an empty field (off, or the shell's
// default for the quote age); answers
// {error} for a value that is not a number above zero.
function riskPayload() {
  const risk = {};
  for (const [id, key, label, empty] of RISK_FIELDS) {
    const text = $(id).value.trim();
    const n = Number(text);
    if (text === '') risk[key] = null;
    else if (Number.isFinite(n) && n > 0) risk[key] = n;
    else return { error: label + ' must be a number above zero (empty = ' + empty + ')' };
  }
  return { risk };
}

function dialogPayload() {
  const clientText = $('cfg-client-id').value.trim();
  const clientId = clientText === '' ? null : parseInt(clientText, 10);
  const config = {
    broker_type: $('cfg-broker').value,
    base_url: $('cfg-url').value.trim(),
    username: $('cfg-user').value.trim(),
    password: $('cfg-pass').value,
    gateway_address: $('cfg-gateway').value.trim(),
    client_id: Number.isNaN(clientId) ? null : clientId,
    account_id: $('cfg-account').value.trim(),
    allow_live: $('cfg-allow-live').checked,
  };
  if (state.riskKnown) {
    const r = riskPayload();
    if (r.error) return r;
    config.risk = r.risk;
  }
  if (state.notifyKnown) {
    config.notifications = {};
    for (const [id, key] of NOTIFY_FIELDS) config.notifications[key] = $(id).checked;
  }
  return { config };
}

function dialogFailed(text) {
  setStatus(text);
  $('cfg-status').textContent = text; // the toolbar is behind the overlay
}

export async function onDialogSubmit(ev) {
  ev.preventDefault();
  const payload = dialogPayload();
  if (payload.error) return dialogFailed('Save failed: ' + payload.error);
  try {
    await invoke('save_config', { config: payload.config });
    setStatus('Config saved');
    closeDialog();
  } catch (e) {
    dialogFailed('Save failed: ' + errText(e));
  }
}
