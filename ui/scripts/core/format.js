/* Modeloom page formatting: the texts made from the program's values (modes, rates,
 * names, paths, shortcuts), and ids made on the page. */

import { hz, isRu, t } from '../text.js';
import { el } from './dom.js';
import { state } from './state.js';

export function esc(value) {
  if (value == null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export function basename(path) {
  if (!path) return '';
  const s = String(path);
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i < 0 ? s : s.slice(i + 1);
}

export function stem(path) {
  const base = basename(path);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

// "{w}×{h}" and, unless the refresh is zero, " @ {r} {unit}".
export function modeLabel(width, height, refresh, refreshMilli) {
  let text = width + '×' + height;
  if (Number(refresh)) text += ' @ ' + rateText(refresh, refreshMilli) + ' ' + hz();
  return text;
}

// A refresh rate as shown: "59.94" where the exact rate (millihertz, when known)
// differs from the whole number by more than 0.005 Hz, else the whole number.
export function rateText(refresh, refreshMilli) {
  const exact = Number(refreshMilli) / 1000;
  if (exact > 0 && Math.abs(exact - Number(refresh)) > 0.005) return exact.toFixed(2);
  return String(refresh);
}

// "{w}×{h} @ {r} {unit}" always ({r} as `rateText` gives it when the exact rate is known).
export function modeText(width, height, refresh, refreshMilli) {
  return width + '×' + height + ' @ ' + rateText(refresh, refreshMilli) + ' ' + hz();
}

export function desktopKey(display) {
  if (!display) return '';
  if (display.monitorId) return display.monitorId;
  return display.id || '';
}

export function shortMonitor(id) {
  if (!id) return t('PnP-ID нет');
  const s = String(id);
  if (s.indexOf('\\') >= 0) return s.split('\\').slice(0, 2).join('\\');
  return s;
}

export function initials(name) {
  const words = String(name || '').split(/\s+/).filter(Boolean).slice(0, 2);
  const out = words.map(function (w) { return Array.from(w)[0] || ''; }).join('').toUpperCase();
  return out || '?';
}

const ASPECTS = [[32, 9], [21, 9], [16, 9], [16, 10], [3, 2], [4, 3], [5, 4]];
function gcd(a, b) { while (b) { const r = a % b; a = b; b = r; } return a; }
export function aspect(width, height) {
  const w = Number(width) || 0;
  const h = Number(height) || 0;
  if (!w || !h) return '';
  const r = w / h;
  for (let i = 0; i < ASPECTS.length; i++) {
    if (Math.abs(ASPECTS[i][0] / ASPECTS[i][1] - r) < 0.012) return ASPECTS[i][0] + ':' + ASPECTS[i][1];
  }
  const g = gcd(w, h);
  if (w / g <= 64 && h / g <= 64) return w / g + ':' + h / g;
  return r.toFixed(2) + ':1';
}

export function formatInterval(ms) {
  const v = (Number(ms) || 0) / 1000;
  const text = Number.isInteger(v) ? String(v) : v.toFixed(1);
  return text + (isRu() ? ' с' : ' s');
}

// One <option> per profile ("{name} · {w}×{h} @ {r} {unit}"), or the single "no profiles" option.
export function profileOptions(selectedId) {
  const profiles = (state.config && state.config.profiles) || [];
  if (!profiles.length) return [el('option', { value: '', text: t('Нет профилей') })];
  return profiles.map(function (p) {
    return el('option', {
      value: p.id,
      selected: p.id === selectedId,
      text: p.name + ' · ' + modeText(p.width, p.height, p.refresh, p.refreshMilli)
    });
  });
}

const KBD = {
  ctrl: 'Ctrl', control: 'Ctrl', alt: 'Alt', shift: 'Shift', super: 'Win', meta: 'Win',
  space: 'Space', up: '↑', down: '↓', left: '←', right: '→', enter: 'Enter',
  escape: 'Esc', esc: 'Esc', backspace: 'Back', delete: 'Del', insert: 'Ins',
  home: 'Home', end: 'End', pageup: 'PgUp', pagedown: 'PgDn', tab: 'Tab'
};
export function kbdLabel(part) {
  const s = String(part);
  const low = s.toLowerCase();
  if (Object.prototype.hasOwnProperty.call(KBD, low)) return KBD[low];
  let m;
  if ((m = /^digit([0-9])$/i.exec(s))) return m[1];
  if ((m = /^key([a-z])$/i.exec(s))) return m[1].toUpperCase();
  if ((m = /^numpad([0-9])$/i.exec(s))) return 'Num ' + m[1];
  return s;
}

// Key caps for a shortcut text, as a <span class="keycaps"> of <kbd> elements.
export function formatShortcut(text) {
  const parts = String(text || '').split('+').filter(function (p) { return p !== ''; });
  return el('span', { class: 'keycaps' }, parts.map(function (p) {
    return el('kbd', { text: kbdLabel(p) });
  }));
}

/* ---------- ids ---------- */

export function uuid() {
  try {
    if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    if (window.crypto && crypto.getRandomValues) {
      const b = crypto.getRandomValues(new Uint8Array(16));
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      const h = Array.from(b, function (x) { return x.toString(16).padStart(2, '0'); }).join('');
      return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
    }
  } catch (e) { /* fall through */ }
  return 'id-' + Date.now() + '-' + Math.floor(Math.random() * 0xffffffff).toString(16);
}

