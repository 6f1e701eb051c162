// Connect progress: the shell's steps as they happen.
import { invoke } from '../bridge.js';
import { $, setClass, setStatus, setText, show } from '../dom.js';
import { errText } from '../format.js';
import { state } from '../model.js';

// Connect progress: the shell's steps as they happen, each with the time it
// took (the running one ticking), the time since the connect began, and Cancel.
const PROGRESS_TICK_MS = 100;

export const progress = { steps: [], origin: 0, timer: null, cancelled: false };

function fmtSeconds(ms) {
  return (Math.max(0, ms) / 1000).toFixed(1) + ' s';
}

export function startProgress() {
  progress.steps = [];
  progress.origin = Date.now();
  progress.cancelled = false;
  $('connect-cancel').disabled = false;
  show($('connect-progress'), true);
  clearInterval(progress.timer);
  progress.timer = setInterval(renderProgress, PROGRESS_TICK_MS);
  renderProgress();
}

export function hideProgress() {
  clearInterval(progress.timer);
  progress.timer = null;
  progress.steps = [];
  show($('connect-progress'), false);
}

export function onConnectProgress(p) {
  if (!p || typeof p.step !== 'string') return;
  // A step that arrives after its connect was answered (connected, refused or
  // cancelled: the answer can overtake steps still on their way) is over. Only a
  // reconnect, while the session is lost, runs without a connect of the page's.
  if (!state.connecting && state.session !== 'lost') return;
  const elapsed = Number.isFinite(Number(p.elapsed_ms)) ? Math.max(0, Number(p.elapsed_ms)) : 0;
  if (progress.timer === null) startProgress();
  const steps = progress.steps;
  // Time going back means a new attempt started.
  if (steps.length > 0 && elapsed < steps[steps.length - 1].elapsed) steps.length = 0;
  steps.push({ step: p.step, elapsed });
  progress.origin = Date.now() - elapsed;
  renderProgress();
}

function renderProgress() {
  const now = Date.now() - progress.origin;
  const list = $('connect-steps');
  const steps = progress.steps;
  while (list.children.length > steps.length) list.lastElementChild.remove();
  steps.forEach((s, i) => {
    let li = list.children[i];
    if (!li) {
      li = document.createElement('li');
      const name = document.createElement('span');
      const time = document.createElement('span');
      name.className = 'step-name';
      time.className = 'step-time';
      li.append(name, time);
      list.append(li);
    }
    const current = i === steps.length - 1;
    const end = current ? now : steps[i + 1].elapsed;
    setClass(li, current ? 'current' : 'done');
    setText(li.children[0], s.step);
    setText(li.children[1], fmtSeconds(end - s.elapsed));
  });
  setText($('connect-elapsed'), fmtSeconds(now));
}

export function cancelConnect() {
  progress.cancelled = true;
  $('connect-cancel').disabled = true;
  invoke('cancel_connect').catch((e) => setStatus('Error: ' + errText(e)));
}
