// The metrics bar: the account's money figures.
import { onDraw } from '../frame.js';
import { $, setSigned, setText } from '../dom.js';
import { fmt } from '../format.js';
import { isStale, state } from '../model.js';

export function renderMetrics(m) {
  const v = m || {};
  setText($('m-equity'), fmt(v.equity));
  setSigned($('m-dayrpl'), v.dayClosedPl);
  setText($('m-bp'), fmt(v.stockBuyingPower));
  setSigned($('m-openpl'), v.openPl);
  setText($('m-margin'), fmt(v.initialMargin));
}

// Buying power counts only when it is this account's and the feed is live.
export function currentBuyingPower() {
  if (!state.metrics || state.metricsAccount !== state.accountId || isStale()) return null;
  return state.metrics.stockBuyingPower;
}

onDraw('metrics', () => renderMetrics(state.metrics));
