// The tables' shared ways: rows keyed and updated in place, placeholders for
// lists not known yet, and the stale mark.
import { $, cell, show } from '../dom.js';
import { state } from '../model.js';

// Brings `body`'s rows to `items`, in order, keeping one row per key: a key's
// row is made once by `create` and brought up to date by `update`; rows whose
// key is gone are removed. Rows already in place are not touched.
export function reconcileRows(body, rows, items, keyOf, create, update) {
  const seen = new Set();
  let next = body.firstElementChild;
  items.forEach((item, i) => {
    let key = keyOf(item);
    if (key === null || seen.has(key)) key = '#' + i;
    seen.add(key);
    let tr = rows.get(key);
    if (!tr) {
      tr = create();
      rows.set(key, tr);
    }
    update(tr, item);
    if (tr === next) next = next.nextElementSibling;
    else body.insertBefore(tr, next);
  });
  for (const [key, tr] of rows) {
    if (seen.has(key)) continue;
    tr.remove();
    rows.delete(key);
  }
}

export function rowButton(className, text, onClick) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = className;
  btn.textContent = text;
  btn.addEventListener('click', onClick);
  return btn;
}

// A list the shell has not learnt yet (after a connect or a switch) is shown as
// unknown, never as empty: no positions and unknown positions are not the same.
// A list whose last fetch failed keeps its rows, marked stale.
function placeholderRow(text, columns) {
  const tr = document.createElement('tr');
  tr.className = 'placeholder';
  const td = cell(text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

const placeholders = {}; // made on first use

export function showPlaceholder(body, name, text, columns, wanted) {
  const row = placeholders[name] || (placeholders[name] = placeholderRow(text, columns));
  if (wanted && row.parentNode !== body) body.prepend(row);
  else if (!wanted && row.parentNode) row.remove();
}

export function markListStatus(section, tag, status) {
  const stale = state.session !== 'down' && status === 'stale';
  $(section).classList.toggle('stale-data', stale);
  show($(tag), stale);
}
