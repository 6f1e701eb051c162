// The page's entry: wires the modules to the page's elements and the shell's
// events, then loads what the page starts from. Nothing else happens here.
import { loadHotkeys, loadRisk, onKeydown, showHelp } from './actions.js';
import { invoke, listen } from './bridge.js';
import { currentBrokerLabel, doConnect, doDisconnect, onAccountChange, onConnectionStatus, setBrokerType, setSession } from './connection.js';
import { closeDialog, onDialogSubmit, showBrokerGroup } from './dialog.js';
import { $, setStatus } from './dom.js';
import { onStateDelta, onStateUpdate, showFirstState } from './feed.js';
import { accountDescription, brokerLabel, buyingPowerFill, countdownClass, destinationLabel, fmt, fmtQty, fmtTime, fontFamily, normaliseKey, passivePrice, secondsLeft, stopTrigger, unrealisedPnl } from './format.js';
import { onOrderRecord } from './execution.js';
import { onLinkedExits } from './exits.js';
import { flushFrame } from './frame.js';
import { answerLocate, onLocateSubmit, onLocateUpdate, setDestinations, setPaneOpen } from './locator.js';
import { paneOpen, state } from './model.js';
import { leaveModify } from './modify.js';
import { applyBrokerTypes } from './orderfields.js';
import { onBookClick, onFieldKeydown, onSend, onSymbolInput, onSymbolKeydown, onTypeChange, setSide } from './orderbar.js';
import { fifoPnl, orderPriceText, orderQtyText, sortOrdersNewestFirst } from './orders.js';
import { PANES, loadLayout, onThresholdChange, setMarketPane, setupPaneResize, setupResize } from './panes.js';
import { applyTheme, loadDesktop } from './theme.js';
import { closeFromRow, onFlattenClick, onOrderFate, onOrderNotice, onOrderRejected } from './trading.js';
import { dismissBrokerNotices, onBrokerNotice, onJournalStatus } from './views/notices.js';
import { cancelConnect, onConnectProgress } from './views/progress.js';
import { loadTrading } from './workingkeys.js';
import { QUOTE_AGE_CHECK_MS, checkQuoteAge } from './views/quote.js';
import { onCloseClicked } from './views/positions.js';
// Views that only register their drawing with the frame.
import './views/account.js';
import './views/book.js';
import './views/metrics.js';
import './views/orders.js';
import './views/tape.js';

// The order bar's number fields, in which Enter sends.
const ORDER_FIELDS = ['ob-qty', 'ob-stop', 'ob-price', 'ob-sl', 'ob-tp', 'ob-trail-amount', 'ob-trail-pct', 'ob-limit-offset'];

function wire() {
  $('connect-btn').addEventListener('click', () => (state.connected ? doDisconnect() : doConnect()));
  $('connect-cancel').addEventListener('click', cancelConnect);
  $('account-select').addEventListener('change', onAccountChange);
  $('ob-symbol').addEventListener('input', onSymbolInput);
  $('ob-symbol').addEventListener('keydown', onSymbolKeydown);
  $('ob-buy').addEventListener('click', () => setSide('BUY'));
  $('ob-sell').addEventListener('click', () => setSide('SELL'));
  $('ob-type').addEventListener('change', onTypeChange);
  $('ob-send').addEventListener('click', () => onSend('button'));
  for (const id of ORDER_FIELDS) $(id).addEventListener('keydown', onFieldKeydown);
  $('ob-modify-cancel').addEventListener('click', leaveModify);
  $('flatten-all').addEventListener('click', onFlattenClick);
  $('broker-notice-close').addEventListener('click', dismissBrokerNotices);
  $('locate-toggle').addEventListener('click', () => setPaneOpen(!state.paneOpen, true));
  $('level2-toggle').addEventListener('click', () => setMarketPane('level2', !paneOpen('level2')));
  $('level2-close').addEventListener('click', () => setMarketPane('level2', false));
  $('l2-book').addEventListener('click', onBookClick);
  $('tape-toggle').addEventListener('click', () => setMarketPane('tape', !paneOpen('tape')));
  $('tape-close').addEventListener('click', () => setMarketPane('tape', false));
  $('tape-threshold').addEventListener('change', onThresholdChange);
  $('tape-threshold').addEventListener('keydown', (ev) => {
    // Enter settles the number and hands the keys back to the hotkeys.
    if (ev.key === 'Enter') ev.target.blur();
  });
  $('locate-close').addEventListener('click', () => setPaneOpen(false, false));
  $('locate-form').addEventListener('submit', onLocateSubmit);
  $('lq-accept').addEventListener('click', () => answerLocate('accept_short_locate', 'lq-accept', 'Accepted ', 'Accept error: '));
  $('lq-decline').addEventListener('click', () => answerLocate('decline_short_locate', 'lq-decline', 'Declined ', 'Decline error: '));
  $('cfg-broker').addEventListener('change', showBrokerGroup);
  $('cfg-pass-toggle').addEventListener('click', () => {
    const pass = $('cfg-pass');
    pass.type = pass.type === 'password' ? 'text' : 'password';
    $('cfg-pass-toggle').classList.toggle('showing', pass.type === 'text');
  });
  $('cfg-cancel').addEventListener('click', closeDialog);
  $('config-form').addEventListener('submit', onDialogSubmit);
  document.addEventListener('keydown', onKeydown);
  setInterval(checkQuoteAge, QUOTE_AGE_CHECK_MS);
  setupResize();
  onCloseClicked(closeFromRow);
  for (const name of Object.keys(PANES)) setupPaneResize(name);
  applyBrokerTypes();
  onTypeChange();

  listen('connection-status', onConnectionStatus);
  listen('state-update', onStateUpdate);
  listen('state-delta', onStateDelta);
  listen('short-locate-update', onLocateUpdate);
  listen('short-locate-destinations', setDestinations);
  listen('hotkeys-updated', () => {
    loadHotkeys();
    loadRisk();
    loadTrading();
  });
  listen('order-record', onOrderRecord);
  listen('linked-exits', onLinkedExits);
  listen('order-rejected', onOrderRejected);
  listen('order-fate', onOrderFate);
  listen('order-notice', onOrderNotice);
  listen('broker-notice', onBrokerNotice);
  listen('journal-status', onJournalStatus);
  listen('connect-progress', onConnectProgress);
}

async function start() {
  invoke('get_version').then(
    (v) => { $('version-badge').textContent = 'v' + v; },
    (e) => console.error('[page] get_version failed:', e),
  );
  await Promise.all([loadHotkeys(), loadRisk(), loadTrading()]);
  try {
    const cfg = await invoke('get_config');
    if (cfg) {
      if (cfg.broker_type) setBrokerType(cfg.broker_type);
      if (cfg.theme) {
        state.themePicked = true;
        applyTheme(cfg.theme);
      }
    }
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
  await Promise.all([loadLayout(), loadDesktop()]);
  showHelp();
  try {
    const r = await invoke('get_state');
    if (r && r.connected && r.state) {
      setSession('up');
      setStatus(currentBrokerLabel());
      showFirstState(r.state);
    }
  } catch (e) {
    console.error('[page] get_state failed:', e);
  }
}

// The page's test hook: the pure helpers the page tests call, and flushFrame,
// which draws what is pending at once (the tests run on a paused clock).
window.quillonPage = {
  fmt, fmtQty, fmtTime, brokerLabel, normaliseKey, passivePrice, stopTrigger, buyingPowerFill,
  sortOrdersNewestFirst, fifoPnl, unrealisedPnl, fontFamily, destinationLabel, secondsLeft, countdownClass,
  accountDescription, flushFrame, orderPriceText, orderQtyText,
};

wire();
start();
