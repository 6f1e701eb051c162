// What the page asks the shell to stream: the quotes it needs and the feeds of
// the open market panes, each asked for again whenever the wanted set changes.
import { invoke } from './bridge.js';
import { errText } from './format.js';
import { invalidate } from './frame.js';
import { paneOpen, state } from './model.js';

// What each pane streams; `sent` is the symbol the shell was last asked for.
export const feeds = {
  depth: { command: 'subscribe_depth', pane: 'level2', sent: null, error: null },
  prints: { command: 'subscribe_timeandsale', pane: 'tape', sent: null, error: null },
};

// The quotes the page needs: every held symbol (its live P&L) and the order
// bar's symbol. The whole set is asked for whenever it changes, since a broker
// may hold exactly the lines asked for and release the rest.
export function syncQuotes() {
  if (state.session !== 'up') return;
  // In priority order: when the broker's quote lines run out, the order bar's
  // symbol is the last to go without one, then the held positions.
  const wanted = state.quoteSymbol ? [state.quoteSymbol] : [];
  for (const [symbol, qty] of state.positions) {
    if (qty !== 0 && symbol !== state.quoteSymbol) wanted.push(symbol);
  }
  const key = wanted.join(',');
  if (wanted.length === 0 || key === state.quotesSent) return;
  state.quotesSent = key;
  invoke('subscribe_quotes', { symbols: wanted }).catch((e) => {
    console.error('[page] subscribe_quotes failed:', e);
    // Not taken: asked again at the next change (or session).
    if (state.quotesSent === key) state.quotesSent = null;
  });
}

// Brings the shell's subscriptions to what the open panes show.
export function syncFeeds() {
  for (const f of Object.values(feeds)) {
    const want = state.session === 'up' && paneOpen(f.pane) && state.bookSymbol ? state.bookSymbol : null;
    if (want === f.sent) continue;
    const args = { add: want ? [want] : [], remove: f.sent ? [f.sent] : [] };
    f.sent = want;
    f.error = null;
    invoke(f.command, args).catch((e) => {
      console.error('[page] ' + f.command + ' failed:', e);
      if (f.sent !== want) return;
      f.error = errText(e);
      invalidate(f.pane);
    });
  }
}
