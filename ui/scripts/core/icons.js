/* Modeloom page icons: the interface's own glyphs (from the fixed table below only) and
 * the icons of executables, asked of the program once per path. */

import { invoke } from './backend.js';
import { $$, el } from './dom.js';
import { state } from './state.js';

const ICONS = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  refresh: '<path d="M20 11a8 8 0 0 0-14.6-4.5L4 8"/><path d="M4 4v4h4"/><path d="M4 13a8 8 0 0 0 14.6 4.5L20 16"/><path d="M20 20v-4h-4"/>',
  trash: '<path d="M4 7h16"/><path d="M10 11v6M14 11v6"/><path d="M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12"/><path d="M9 7V4h6v3"/>',
  star: '<path d="M12 3.5l2.6 5.3 5.9.9-4.25 4.1 1 5.8L12 16.9l-5.25 2.7 1-5.8L3.5 9.7l5.9-.9z"/>',
  starFilled: '<path fill="currentColor" d="M12 3.5l2.6 5.3 5.9.9-4.25 4.1 1 5.8L12 16.9l-5.25 2.7 1-5.8L3.5 9.7l5.9-.9z"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  alert: '<path d="M12 4L2.8 19.5h18.4z"/><path d="M12 10v4.5"/><path d="M12 17.3v.2"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><path d="M12 7.7v.2"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  monitor: '<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M8.5 20.5h7M12 16.5v4"/>',
  gamepad: '<path d="M7.5 8h9a4.5 4.5 0 0 1 4.4 5.4l-.7 3.4a2.4 2.4 0 0 1-4.1 1.1L14 16h-4l-2.1 1.9a2.4 2.4 0 0 1-4.1-1.1l-.7-3.4A4.5 4.5 0 0 1 7.5 8z"/><path d="M8 11v3M6.5 12.5h3"/><path d="M15.5 11.5v.1M17.5 13.5v.1"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 10h.01M9 10h.01M12 10h.01M15 10h.01M18 10h.01M7.5 14h9"/>',
  power: '<path d="M12 3v8"/><path d="M6.3 7.2a7.5 7.5 0 1 0 11.4 0"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  shield: '<path d="M12 3l7.5 3v5.5c0 4.6-3.1 8.2-7.5 9.5-4.4-1.3-7.5-4.9-7.5-9.5V6z"/><path d="M9 12l2.2 2.2L15.5 10"/>',
  steam: '<circle cx="12" cy="12" r="9"/><circle cx="15.2" cy="9.8" r="2.4"/><circle cx="8.6" cy="15.2" r="1.7"/><path d="M10.1 14.3l3.2-2.6"/><path d="M3.4 13.3l3.7 1.5"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>',
  reset: '<path d="M4 12a8 8 0 1 0 2.4-5.7"/><path d="M4 4v4.5h4.5"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  spark: '<path d="M12 3l1.9 5.6L19.5 10.5l-5.6 1.9L12 18l-1.9-5.6L4.5 10.5l5.6-1.9z"/><path d="M19 16v4M17 18h4"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 13.5a7.6 7.6 0 0 0 0-3l2-1.5-2-3.4-2.3 1a7.5 7.5 0 0 0-2.6-1.5L14.2 2.6h-4l-.4 2.5a7.5 7.5 0 0 0-2.6 1.5l-2.3-1-2 3.4 2 1.5a7.6 7.6 0 0 0 0 3l-2 1.5 2 3.4 2.3-1a7.5 7.5 0 0 0 2.6 1.5l.4 2.5h4l.4-2.5a7.5 7.5 0 0 0 2.6-1.5l2.3 1 2-3.4z"/>',
  minus: '<path d="M6 12h12"/>',
  square: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>'
};

export function svg(name) {
  const body = ICONS[name];
  if (!body) return '';
  return '<svg class="icon icon-' + name + '" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + body + '</svg>';
}

export function btnIcon(name) {
  const markup = svg(name);
  return markup ? '<span class="btn-icon">' + markup + '</span>' : '';
}

// The same icons as nodes (built from the fixed table above only).
export function icon(name, cls) {
  const markup = svg(name);
  if (!markup) return null;
  const span = document.createElement('span');
  span.className = cls || 'btn-icon';
  span.innerHTML = markup;
  return span;
}

/* ---------- executable icons ---------- */

const iconRequests = new Map();

function iconFor(path) {
  const cache = state.iconCache;
  if (cache.has(path)) return Promise.resolve(cache.get(path));
  if (iconRequests.has(path)) return iconRequests.get(path);
  const p = invoke('get_exe_icon', { exePath: path })
    .then(function (r) { return typeof r === 'string' && r ? r : null; }, function () { return null; })
    .then(function (url) {
      cache.set(path, url);
      iconRequests.delete(path);
      return url;
    });
  iconRequests.set(path, p);
  return p;
}

export function hydrateIcons(container) {
  if (!container) return Promise.resolve();
  const queue = $$('[data-exe-icon]', container);
  async function worker() {
    while (queue.length) {
      const slot = queue.shift();
      if (!slot.isConnected) continue;
      const path = slot.getAttribute('data-exe-icon');
      if (!path) continue;
      const url = await iconFor(path);
      if (url && slot.isConnected) {
        const img = el('img', { alt: '', draggable: 'false', src: url });
        slot.replaceChildren(img);
        slot.classList.add('has-icon');
      }
    }
  }
  const workers = [];
  for (let i = 0; i < 4; i++) workers.push(worker());
  return Promise.all(workers);
}
