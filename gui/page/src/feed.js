// The shell's state feed as the page takes it: the store applies a snapshot or
// a delta to the state, and what it changed is redrawn (in the next frame) or
// acted on (subscriptions, the locator) here.
import { $ } from './dom.js';
import { invalidate } from './frame.js';
import { locateFromSnapshot } from './locator.js';
import { state } from './model.js';
import { applyDelta, applySnapshot } from './store.js';
import { syncQuotes } from './subscriptions.js';
import { applyStale, showFeedsDown } from './views/notices.js';
import { borrowFromInstruments, pricesArrived } from './views/quote.js';

const FOOTER_DELAY_MS = 1000;

function footerUpdated() {
  if (state.footerPending) return;
  state.footerPending = true;
  setTimeout(() => {
    $('last-update').textContent = 'Updated: ' + new Date().toLocaleTimeString();
    state.footerPending = false;
  }, FOOTER_DELAY_MS);
}

// What a change set means for the screen and the shell. The redraws only mark
// parts dirty; the rest runs now, in this order, since each reads what the
// one before it left (the quote set asked for before the order bar's quote
// moves, the feeds banner before the stale look).
export function showChanges(changes) {
  const k = changes.kinds;
  if (k.has('account')) invalidate('account');
  if (k.has('metrics')) invalidate('metrics', 'positions');
  if (k.has('positions')) {
    invalidate('positions');
    syncQuotes();
  }
  if (k.has('orders')) invalidate('orders');
  if (k.has('list-status')) invalidate('positions', 'orders');
  if (k.has('prices')) pricesArrived(changes.prices);
  if (k.has('instruments')) borrowFromInstruments(changes.instruments);
  if (k.has('depth')) invalidate('level2');
  if (k.has('prints')) invalidate('tape');
  if (k.has('locates')) locateFromSnapshot(changes.locates);
  if (k.has('feeds')) {
    showFeedsDown();
    invalidate('quote', 'positions');
  }
  if (k.has('notes')) invalidate('quote', 'orders', 'level2', 'tape');
  if (k.has('stale')) applyStale();
}

export function onStateUpdate(payload) {
  const s = payload && payload.state;
  if (!s || typeof s !== 'object') return;
  showChanges(applySnapshot(state, s, payload.seq));
  footerUpdated();
}

export function onStateDelta(d) {
  const changes = applyDelta(state, d);
  if (changes === null) return;
  showChanges(changes);
  footerUpdated();
}

// The state get_state answered at start. Deltas and snapshots that came
// meanwhile are at least as new, and win. Locate quotes and the footer's time
// wait for the feed's own updates.
export function showFirstState(s) {
  if (state.lastSeq !== null) return;
  const changes = applySnapshot(state, s);
  changes.kinds.delete('locates');
  showChanges(changes);
}
