// The "Flatten all" button and its second ask.
import { $, setText } from './dom.js';
import { orderActionsOff, state } from './model.js';

// "Flatten all" asks once more: the first click arms it for a few seconds, a
// second click within them flattens; Escape or the time running out disarms it.
export const FLATTEN_ARM_MS = 4000;

export const flattenArm = { armed: false, timer: null };

export function flattenUsable() {
  return state.session === 'up' && !orderActionsOff() && !state.flattening;
}

export function disarmFlatten() {
  clearTimeout(flattenArm.timer);
  flattenArm.timer = null;
  flattenArm.armed = false;
  renderFlattenButton();
}

export function renderFlattenButton() {
  const btn = $('flatten-all');
  const usable = flattenUsable();
  if (!usable && flattenArm.armed) {
    clearTimeout(flattenArm.timer);
    flattenArm.timer = null;
    flattenArm.armed = false;
  }
  btn.disabled = !usable;
  setText(btn, flattenArm.armed ? 'Confirm flatten all' : 'Flatten all');
  btn.classList.toggle('armed', flattenArm.armed);
}
