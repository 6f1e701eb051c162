// Bracket exits the app holds for a broker without native brackets (DXtrade),
// from "linked-exits": the rows they hold, the pairs that broke, and the quit
// that would leave them unmanaged, which asks once more.
import { invoke } from './bridge.js';
import { $, setText, show } from './dom.js';
import { invalidate } from './frame.js';
import { isMissing, numberOrNull } from './format.js';
import { state } from './model.js';

export function onLinkedExits(p) {
  const exits = p && Array.isArray(p.exits) ? p.exits.filter((e) => e && typeof e === 'object') : [];
  state.linkedExits = { armed: Math.max(0, numberOrNull(p && p.armed) ?? 0), exits };
  renderBroken();
  invalidate('orders');
  // Nothing left to lose: a quit waiting for its second ask needs none.
  if (state.linkedExits.armed === 0) disarmQuit();
}

// The order ids of the exits the app manages now.
export function heldIds() {
  const ids = new Set();
  for (const e of state.linkedExits.exits) {
    if (e.state !== 'armed') continue;
    for (const id of [e.stopId, e.targetId]) if (!isMissing(id) && id !== '') ids.add(String(id));
  }
  return ids;
}

function renderBroken() {
  const broken = state.linkedExits.exits.filter((e) => e.state === 'broken');
  const text = broken.map((e) => (e.symbol ? e.symbol + ': ' : '') + (typeof e.text === 'string' && e.text !== '' ? e.text : 'exits broken'))
    .join(' \u00b7 ');
  setText($('exits-notice-text'), text);
  show($('exits-notice'), broken.length > 0);
}

// Quitting with exits armed asks once more: the first Ctrl+W warns for a few
// seconds, a second within them closes; Escape or the time running out disarms.
export const QUIT_ARM_MS = 4000;

export const quitArm = { armed: false, timer: null };

export function disarmQuit() {
  clearTimeout(quitArm.timer);
  quitArm.timer = null;
  quitArm.armed = false;
  show($('quit-warning'), false);
}

function closeWindow() {
  invoke('close_window').catch((e) => console.error('[page] close_window failed:', e));
}

export function requestQuit() {
  const armed = state.linkedExits.armed;
  if (armed === 0 || quitArm.armed) {
    disarmQuit();
    return closeWindow();
  }
  quitArm.armed = true;
  quitArm.timer = setTimeout(disarmQuit, QUIT_ARM_MS);
  setText($('quit-warning-text'), armed + (armed === 1 ? ' bracket is' : ' brackets are')
    + ' held by this app: once it closes nothing places or cancels their exits. Ctrl+W again to quit, Esc to stay.');
  show($('quit-warning'), true);
}
