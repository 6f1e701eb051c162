// What the trader must know beside the data: the broker's notices of the
// connect, a failing journal, feeds that are down, and data gone stale.
import { $, setText, show } from '../dom.js';
import { invalidate } from '../frame.js';
import { isStale, state } from '../model.js';

// What the broker said of the connect (a client id taken over, say) stays up
// until the trader dismisses it; the same words again are not repeated.
export function onBrokerNotice(payload) {
  const text = payload && typeof payload.text === 'string' ? payload.text : '';
  if (text === '' || state.brokerNotices.includes(text)) return;
  state.brokerNotices.push(text);
  renderBrokerNotices();
}

export function dismissBrokerNotices() {
  state.brokerNotices = [];
  renderBrokerNotices();
}

function renderBrokerNotices() {
  const list = state.brokerNotices;
  const text = list.join(' \u00b7 ');
  setText($('broker-notice-text'), text);
  $('broker-notice').title = list.join('\n');
  show($('broker-notice'), list.length > 0);
}

export function onJournalStatus(payload) {
  const d = payload || {};
  const failing = d.ok === false;
  const text = failing ? (typeof d.message === 'string' && d.message !== '' ? d.message : 'Journal failing') : '';
  $('journal-warning-text').textContent = text;
  $('journal-warning').title = text;
  show($('journal-warning'), failing);
}

// While the session is lost or the state says it is stale, quotes and money
// figures stop looking live.
export function applyStale() {
  const stale = isStale();
  if (document.body.classList.contains('stale') === stale) return;
  document.body.classList.toggle('stale', stale);
  show($('metrics-stale'), stale);
  invalidate('quote', 'level2');
}

// The banner of the broker's feeds that are down.
export function showFeedsDown() {
  const down = state.feedsDown;
  const words = Object.values(down);
  const text = typeof down.broker === 'string'
    ? down.broker + ': quotes are stale and orders are refused'
    : words.join('; ');
  setText($('feeds-down-text'), text);
  show($('feeds-down'), words.length > 0);
  invalidate('quote', 'positions');
}
