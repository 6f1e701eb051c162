// Market panes: Level 2 (the order book of the order bar's symbol) and time
// and sales (its prints), their layout, and the split between the tables.
//
// The panes follow the symbol the order bar found. Each streams from the shell
// only while it is open and the session is up: opening asks for the symbol,
// closing or a new symbol gives the old one back.
import { invoke } from './bridge.js';
import { $, numberField, setStatus, show } from './dom.js';
import { errText, numberOrNull } from './format.js';
import { invalidate } from './frame.js';
import { paneOpen, state } from './model.js';
import { resetTape } from './store.js';
import { syncFeeds } from './subscriptions.js';

const LAYOUT_SAVE_DELAY_MS = 500; // changes in quick succession are saved once

// The range of widths (pixels) a drag or a remembered layout may set; the
// default width is the style sheet's.
export const PANES = {
  level2: { pane: 'level2-pane', toggle: 'level2-toggle', handle: 'level2-resize', minWidth: 220, maxWidth: 900 },
  tape: { pane: 'tape-pane', toggle: 'tape-toggle', handle: 'tape-resize', minWidth: 190, maxWidth: 700 },
};

// A pane is drawn only while shown, so one coming into view is drawn afresh:
// it never shows what it held before it was hidden.
export function renderPanes() {
  const on = state.session !== 'down';
  for (const [name, ids] of Object.entries(PANES)) {
    show($(ids.pane), on && paneOpen(name));
    show($(ids.toggle), on);
    $(ids.toggle).classList.toggle('active', paneOpen(name));
  }
  invalidate('level2', 'tape');
}

export function setMarketPane(name, open) {
  state.layout[name + '_open'] = open;
  const pane = $(PANES[name].pane);
  if (!open && pane.contains(document.activeElement)) document.activeElement.blur();
  renderPanes();
  syncFeeds();
  layoutChanged();
}

// A width within the pane's bounds; null (the default) for none or nonsense.
function paneWidth(name, v) {
  const n = numberOrNull(v);
  if (n === null || n <= 0) return null;
  const p = PANES[name];
  return Math.round(Math.min(p.maxWidth, Math.max(p.minWidth, n)));
}

function applyPaneWidth(name) {
  const w = state.layout[name + '_width'];
  $(PANES[name].pane).style.width = w === null ? '' : w + 'px';
}

// The layout the shell remembered, read at start. Anything unreadable takes
// its default.
function applyLayout(l) {
  state.layout.level2_open = l.level2_open === true;
  state.layout.tape_open = l.tape_open === true;
  for (const name of Object.keys(PANES)) {
    state.layout[name + '_width'] = paneWidth(name, l[name + '_width']);
    applyPaneWidth(name);
  }
  const t = numberOrNull(l.tape_highlight_size);
  state.layout.tape_highlight_size = t !== null && t > 0 ? t : null;
  $('tape-threshold').value = state.layout.tape_highlight_size === null ? '' : String(state.layout.tape_highlight_size);
  renderPanes();
  syncFeeds();
}

export async function loadLayout() {
  try {
    const l = await invoke('get_layout');
    if (!l || typeof l !== 'object') throw new Error('not a layout: ' + JSON.stringify(l));
    applyLayout(l);
    state.layoutKnown = true;
  } catch (e) {
    console.error('[page] get_layout failed:', e);
  }
}

// Saved a moment after the last change. A layout that could not be read is
// never saved: the defaults shown would overwrite what the trader had.
function layoutChanged() {
  if (!state.layoutKnown) return;
  clearTimeout(state.layoutTimer);
  state.layoutTimer = setTimeout(saveLayout, LAYOUT_SAVE_DELAY_MS);
}

async function saveLayout() {
  state.layoutTimer = null;
  try {
    await invoke('save_layout', { layout: { ...state.layout } });
  } catch (e) {
    setStatus(errText(e));
  }
}

// Dragging a pane's right edge sets its width.
export function setupPaneResize(name) {
  const pane = $(PANES[name].pane);
  const handle = $(PANES[name].handle);
  let drag = null;
  handle.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    drag = { x: ev.clientX, width: pane.getBoundingClientRect().width };
    handle.classList.add('dragging');
    document.body.classList.add('resizing-x');
  });
  document.addEventListener('mousemove', (ev) => {
    if (!drag) return;
    state.layout[name + '_width'] = paneWidth(name, Math.max(1, drag.width + ev.clientX - drag.x));
    applyPaneWidth(name);
  });
  document.addEventListener('mouseup', () => {
    if (!drag) return;
    drag = null;
    handle.classList.remove('dragging');
    document.body.classList.remove('resizing-x');
    layoutChanged();
  });
}

export function setBookSymbol(symbol) {
  if (symbol === state.bookSymbol) return;
  state.bookSymbol = symbol;
  state.book = null;
  resetTape(state, null);
  invalidate('level2', 'tape');
  syncFeeds();
}

// The highlight threshold: a number of shares above zero, or none.
export function onThresholdChange() {
  const n = numberField('tape-threshold');
  state.layout.tape_highlight_size = n !== null && n > 0 ? n : null;
  invalidate('tape-highlight');
  layoutChanged();
}

const MIN_SHARE = 0.15;

export function setupResize() {
  const handle = $('resize-handle');
  const top = $('positions-section');
  const bottom = $('orders-section');
  let drag = null;
  handle.addEventListener('mousedown', (ev) => {
    ev.preventDefault();
    const total = $('main-area').clientHeight - handle.offsetHeight;
    if (total <= 0) return;
    drag = { y: ev.clientY, total, share: top.offsetHeight / total };
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
  });
  document.addEventListener('mousemove', (ev) => {
    if (!drag) return;
    let share = drag.share + (ev.clientY - drag.y) / drag.total;
    share = Math.min(1 - MIN_SHARE, Math.max(MIN_SHARE, share));
    top.style.flex = share + ' 1 0';
    bottom.style.flex = (1 - share) + ' 1 0';
  });
  document.addEventListener('mouseup', () => {
    if (!drag) return;
    drag = null;
    handle.classList.remove('dragging');
    document.body.classList.remove('resizing');
  });
}
