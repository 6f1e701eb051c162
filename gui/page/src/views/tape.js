// The time and sales pane: the symbol's prints, newest on top, big ones marked.
import { $, keepChildren, paneRow, setClass, setText, show } from '../dom.js';
import { onDraw } from '../frame.js';
import { fmtBookPrice, fmtClock, fmtSize } from '../format.js';
import { noteOn, paneOpen, state } from '../model.js';
import { TAPE_MAX_ROWS } from '../store.js';
import { feeds } from '../subscriptions.js';

function isBigPrint(size) {
  const t = state.layout.tape_highlight_size;
  return typeof t === 'number' && t > 0 && size >= t;
}

function newTapeRow() {
  return paneRow('time', 'price', 'size', 'venue');
}

function fillTapeRow(row, p) {
  const c = row.children;
  setText(c[0], fmtClock(p.time));
  setText(c[1], fmtBookPrice(p.price));
  setText(c[2], fmtSize(p.size));
  setText(c[3], p.venue);
  setClass(row, p.side + (isBigPrint(p.size) ? ' big' : ''));
  row.print = p;
}

let tapeDrawn = 0; // serial of the newest print on screen

// Newest on top. New prints take rows from the bottom once the tape is full,
// so a busy tape neither grows nor rebuilds.
export function renderTape() {
  if (!paneOpen('tape') || state.session === 'down') return; // drawn when shown
  const tape = state.tape;
  const prints = tape.prints;
  const body = $('tape-body');
  const fresh = tape.serial - tapeDrawn;
  setText($('tape-symbol'), state.bookSymbol);
  if (tape.reset || fresh >= prints.length) {
    const rows = [...body.children];
    prints.forEach((p, i) => {
      const row = rows[prints.length - 1 - i] || newTapeRow();
      fillTapeRow(row, p);
      rows[prints.length - 1 - i] = row;
    });
    rows.length = prints.length;
    keepChildren(body, rows);
  } else if (fresh > 0) {
    const top = document.createDocumentFragment();
    let leaving = body.children.length + fresh - TAPE_MAX_ROWS;
    for (let i = prints.length - 1; i >= prints.length - fresh; i--) {
      const row = leaving-- > 0 ? body.lastElementChild : newTapeRow();
      fillTapeRow(row, prints[i]);
      top.append(row);
    }
    body.prepend(top);
  }
  tapeDrawn = tape.serial;
  tape.reset = false;
  let empty = '';
  if (!state.bookSymbol) empty = 'Look up a symbol in the order bar';
  else if (feeds.prints.error) empty = 'No prints: ' + feeds.prints.error;
  else if (noteOn('tape', state.bookSymbol)) empty = noteOn('tape', state.bookSymbol);
  else if (prints.length === 0) empty = 'No prints for ' + state.bookSymbol + ' yet';
  setText($('tape-empty'), empty);
  show($('tape-empty'), empty !== '');
}

export function highlightTape() {
  if (!paneOpen('tape')) return;
  for (const row of $('tape-body').children) row.classList.toggle('big', isBigPrint(row.print.size));
}

onDraw('tape', renderTape);
onDraw('tape-highlight', highlightTape);
