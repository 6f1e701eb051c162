// Small DOM helpers the views share. Every write goes through a helper that
// touches the DOM only when the value differs.
import { fmt } from './format.js';

// The page's elements never change identity, so each id is looked up once.
const byId = new Map();

export function $(id) {
  let el = byId.get(id);
  if (!el) {
    el = document.getElementById(id);
    if (el) byId.set(id, el);
  }
  return el;
}

export function show(el, visible) {
  el.classList.toggle('hidden', !visible);
}

export function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// Writes only what changed, so an unchanged figure never costs a DOM write.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Makes `parent`'s children exactly `wanted`, in order, touching the DOM only
// when they differ.
export function keepChildren(parent, wanted) {
  const now = parent.children;
  if (now.length === wanted.length && wanted.every((el, i) => now[i] === el)) return;
  parent.replaceChildren(...wanted);
}

// The toolbar's status line.
export function setStatus(text) {
  $('status-text').textContent = text;
}

// The order bar's status line: what became of the latest order action.
export function setOrderStatus(text) {
  $('ob-status').textContent = text;
  $('ob-status').title = text;
}

// Whether keys typed into `el` are text, not hotkeys.
export function isTextEntry(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable) return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(el.type);
}

// The symbol typed in the order bar, upper case.
export function obSymbol() {
  return $('ob-symbol').value.trim().toUpperCase();
}

export function setClass(el, className) {
  if (el.className !== className) el.className = className;
}

// A profit figure in its colour; a missing one is "--" with no colour, never 0.00.
export function setSigned(el, value) {
  const text = fmt(value);
  const n = Number(value);
  setText(el, text);
  el.classList.toggle('positive', text !== '--' && n >= 0);
  el.classList.toggle('negative', text !== '--' && n < 0);
}

// The number in an input field, or null for none or nonsense.
export function numberField(id) {
  const text = $(id).value.trim();
  if (text === '') return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

// The panes' rows are fixed-height boxes whose insides never move anything
// else (see the style sheet): a busy book or tape relays and repaints only the
// rows that changed, not a table.
export function paneRow(...classes) {
  const row = document.createElement('div');
  for (const c of classes) {
    const part = document.createElement('span');
    part.className = c;
    row.append(part);
  }
  return row;
}
