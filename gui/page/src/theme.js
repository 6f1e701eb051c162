// Themes, the desktop's light or dark preference, and its fonts.
import { invoke } from './bridge.js';
import { setOrderStatus } from './dom.js';
import { fontFamily } from './format.js';
import { state } from './model.js';

const THEMES = [
  { name: 'default', label: 'Default' },
  { name: 'terminal', label: 'Terminal Green' },
  { name: 'cyberpunk', label: 'Neon Cyberpunk' },
  { name: 'blood', label: 'Blood Red' },
  { name: 'metal', label: 'Metal' },
];

export function applyTheme(name) {
  const root = document.documentElement;
  if (!name || name === 'default') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', name);
  const i = THEMES.findIndex((t) => t.name === name);
  state.themeIndex = i >= 0 ? i : 0;
}

// Until the trader picks a theme, the default one follows the desktop's light
// or dark preference.
function applyScheme() {
  const root = document.documentElement;
  if (state.desktopLight && !state.themePicked) root.setAttribute('data-scheme', 'light');
  else root.removeAttribute('data-scheme');
}

const MONO_FONTS = "'JetBrains Mono', 'DejaVu Sans Mono', 'Liberation Mono', 'Noto Sans Mono', monospace";

function applyDesktop(d) {
  const root = document.documentElement;
  const ui = fontFamily(d.ui_font);
  const mono = fontFamily(d.mono_font);
  if (ui) root.style.setProperty('--font-ui', ui + ', sans-serif');
  if (mono) root.style.setProperty('--font-mono', mono + ', ' + MONO_FONTS);
  state.desktopLight = d.prefers_dark === false;
  applyScheme();
}

export async function loadDesktop() {
  try {
    const d = await invoke('get_desktop');
    if (d && typeof d === 'object') applyDesktop(d);
  } catch (e) {
    console.error('[page] get_desktop failed:', e);
  }
}

export function cycleTheme() {
  const theme = THEMES[(state.themeIndex + 1) % THEMES.length];
  state.themePicked = true;
  applyScheme();
  applyTheme(theme.name);
  invoke('save_theme', { theme: theme.name }).catch((e) => console.error('[page] save_theme failed:', e));
  setOrderStatus('Theme: ' + theme.label);
}
