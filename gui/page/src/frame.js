// The screen follows the page's state in at most one animation frame.
//
// The shell's snapshots and changes update the page's model at once (so keys
// and buttons always act on the newest state); the screen follows in at most
// one animation frame, redrawing only the parts marked dirty. Rows are keyed
// and updated in place, and a text is written only when it changes. Each view
// registers the drawer of its part; a frame draws them in the order below.

const PARTS = ['metrics', 'account', 'positions', 'orders', 'execution', 'quote', 'level2', 'tape',
  // After the new rows: a threshold changed in this frame holds for the older ones too.
  'tape-highlight'];

const drawers = new Map(); // part -> draw()
const frame = { dirty: new Set(), id: null };

export function onDraw(part, draw) {
  if (!PARTS.includes(part)) throw new Error('no such part of the frame: ' + part);
  drawers.set(part, draw);
}

export function invalidate(...parts) {
  for (const p of parts) frame.dirty.add(p);
  if (frame.id === null) frame.id = requestAnimationFrame(drawFrame);
}

function drawFrame() {
  frame.id = null;
  const dirty = frame.dirty;
  frame.dirty = new Set();
  for (const part of PARTS) {
    if (dirty.has(part) && drawers.has(part)) drawers.get(part)();
  }
}

// Draws what is pending now rather than at the next frame (for tests, which
// run on a paused clock).
export function flushFrame() {
  if (frame.id === null) return;
  cancelAnimationFrame(frame.id);
  drawFrame();
}
