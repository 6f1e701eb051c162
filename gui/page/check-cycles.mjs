// Fails when the page's modules import each other in a circle, naming the
// circle. Reads esbuild's metafile (given, or made by bundling to a temporary
// directory): every input with the inputs it imports.
//   node check-cycles.mjs [METAFILE]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function readMetafile(given) {
  if (given) return JSON.parse(fs.readFileSync(given, 'utf8'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-cycles-'));
  try {
    const meta = path.join(dir, 'meta.json');
    execFileSync(path.join(here, 'bundle.sh'), [path.join(dir, 'main.js'), '--metafile=' + meta], { stdio: 'inherit' });
    return JSON.parse(fs.readFileSync(meta, 'utf8'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Every circle found by a depth-first walk, each as the list of modules on it.
export function findCycles(inputs) {
  const cycles = [];
  const done = new Set();
  const onPath = [];
  const visit = (name) => {
    const at = onPath.indexOf(name);
    if (at >= 0) {
      cycles.push([...onPath.slice(at), name]);
      return;
    }
    if (done.has(name)) return;
    onPath.push(name);
    for (const imp of (inputs[name] && inputs[name].imports) || []) visit(imp.path);
    onPath.pop();
    done.add(name);
  };
  for (const name of Object.keys(inputs)) visit(name);
  return cycles;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const meta = readMetafile(process.argv[2]);
  const cycles = findCycles(meta.inputs);
  for (const c of cycles) console.error('import cycle: ' + c.join(' -> '));
  if (cycles.length > 0) process.exit(1);
  console.log('check-cycles: ' + Object.keys(meta.inputs).length + ' modules, no import cycle');
}
