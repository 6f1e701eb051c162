// The one place the page talks to the shell, through the global `window.quillon`
// the shell injects at document start (invoke and listen). Every command and event
// is declared in gui/bridge-contract.json, with its arguments, answer and meaning:
// the shell builds its command table from the same file, and a name missing from it
// is refused here before it reaches the shell, so a typo fails loudly in the page
// tests instead of silently in the window.
import { commands, events } from '../../bridge-contract.json';

const COMMANDS = new Set(commands.map((c) => c.name));
const EVENTS = new Set(events.map((e) => e.name));

export function invoke(command, args) {
  if (!COMMANDS.has(command)) {
    console.error('[page] command ' + command + ' is not in the bridge contract');
    return Promise.reject('command ' + command + ' not found');
  }
  return window.quillon.invoke(command, args || {});
}

export function listen(event, handler) {
  if (!EVENTS.has(event)) throw new Error('event ' + event + ' is not in the bridge contract');
  window.quillon.listen(event, (payload) => {
    try {
      handler(payload);
    } catch (e) {
      console.error('[page] handler for ' + event + ' failed:', e);
    }
  });
}
