// The help overlay: the application keys and the trader's hotkeys, shown at
// start and on "?".
import { $, cell } from './dom.js';
import { isMissing } from './format.js';
import { state } from './model.js';

const SPLASH_AUTO_CLOSE_MS = 4000;

export const SPLASH_GRACE_MS = 50;

const SPLASH_FADE_MS = 300;

function splashRow(key, label) {
  const tr = document.createElement('tr');
  tr.append(cell(key, 'splash-key'), cell(label, 'splash-label'));
  return tr;
}

// `appKeys`: [key, label] of each application key; `actionLabel(name)`: what a
// hotkey's action is called. Both come from the action tables, which also run
// the keys, so this overlay never lists a key that does something else.
function buildSplash(appKeys, actionLabel) {
  const app = $('splash-app');
  app.replaceChildren(...appKeys.map(([k, l]) => splashRow(k, l)));
  const trading = $('splash-trading');
  trading.replaceChildren();
  if (state.hotkeys.size === 0) {
    const tr = document.createElement('tr');
    const td = cell('No hotkeys configured', 'splash-none');
    td.colSpan = 2;
    tr.append(td);
    trading.append(tr);
    return;
  }
  for (const b of state.hotkeys.values()) {
    let label = actionLabel(b.action);
    if (!isMissing(b.quantity)) label += ' (' + b.quantity + ')';
    else if (!isMissing(b.risk)) label += ' ($' + b.risk + ' risk)';
    trading.append(splashRow(b.key, label));
  }
}

export function showSplash(appKeys, actionLabel) {
  const splash = $('hotkey-splash');
  buildSplash(appKeys, actionLabel);
  clearTimeout(state.splashTimer);
  clearTimeout(state.splashFadeTimer);
  splash.classList.remove('hidden', 'fade-out');
  // Restart the fade-in animation.
  splash.classList.remove('fade-in');
  void splash.offsetWidth;
  splash.classList.add('fade-in');
  state.splashShown = true;
  state.splashShownAt = Date.now();
  state.splashTimer = setTimeout(hideSplash, SPLASH_AUTO_CLOSE_MS);
}

export function hideSplash() {
  if (!state.splashShown) return;
  state.splashShown = false;
  clearTimeout(state.splashTimer);
  state.splashTimer = null;
  const splash = $('hotkey-splash');
  splash.classList.remove('fade-in');
  splash.classList.add('fade-out');
  state.splashFadeTimer = setTimeout(() => {
    splash.classList.add('hidden');
    splash.classList.remove('fade-out');
  }, SPLASH_FADE_MS);
}
