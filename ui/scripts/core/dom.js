/* Modeloom page DOM helpers: queries, node building (values from the program or the
 * user are only ever assigned as text, never parsed as markup), the small controls
 * every page makes, the tooltips of texts cut short, and the page's visibility. */

import { icon } from './icons.js';

export function onReady(fn) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
  else fn();
}

/* ---------- queries and node building ---------- */

export function $(sel, root) { return (root || document).querySelector(sel); }
export function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

const PROPS = { value: 1, checked: 1, disabled: 1, selected: 1, hidden: 1, type: 1, min: 1, max: 1, step: 1, tabIndex: 1 };

export function appendKids(parent, kids) {
  for (let i = 0; i < kids.length; i++) {
    const k = kids[i];
    if (k == null || k === false) continue;
    if (Array.isArray(k)) appendKids(parent, k);
    else if (k instanceof Node) parent.appendChild(k);
    else parent.appendChild(document.createTextNode(String(k)));
  }
}

// el('div', { class: 'x', 'data-id': id, text: 'plain text' }, child, 'text', [more]).
export function el(tag, attrs, ...kids) {
  const node = document.createElement(tag);
  if (attrs) {
    Object.keys(attrs).forEach(function (key) {
      const v = attrs[key];
      if (v == null || v === false) return;
      if (key === 'class') node.className = v;
      else if (key === 'text') node.textContent = String(v);
      else if (key.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(key.slice(2), v);
      else if (PROPS[key]) node[key] = v;
      else node.setAttribute(key, v === true ? '' : String(v));
    });
  }
  appendKids(node, kids);
  return node;
}

export function clear(node) {
  if (node) node.replaceChildren();
  return node;
}

// A text that may contain the line-break tag (one table entry has it): text nodes and <br>.
export function textWithBreaks(text) {
  const frag = document.createDocumentFragment();
  String(text).split(/<br\s*\/?>/i).forEach(function (part, i) {
    if (i > 0) frag.appendChild(document.createElement('br'));
    frag.appendChild(document.createTextNode(part));
  });
  return frag;
}

/* ---------- controls ---------- */

export function button(opts, iconName, label) {
  return el('button', Object.assign({ type: 'button' }, opts), iconName ? icon(iconName) : null,
    label != null ? el('span', { class: 'btn-label', text: label }) : null);
}

export function dotSep() { return el('span', { class: 'sep', 'aria-hidden': 'true', text: '·' }); }

export function field(label, control, extraClass) {
  return el('label', { class: 'field' + (extraClass ? ' ' + extraClass : '') },
    el('span', { class: 'field-label', text: label }), control);
}

/* ---------- names cut short ---------- */

// Texts cut with "…" carry the whole text as their tooltip.
const CUT = '.nav-text, .display-card-name, .display-card-adapter, .chip-name, .chip-display, .binding-name, ' +
  '.list-row-text, .list-row-title, .steam-game-name, .steam-game-sub, .mode-row-head > span, .mode-head-name, [data-cut-tip]';
export function markTruncated(root) {
  $$(CUT, root || document).forEach(function (e) {
    const auto = e.hasAttribute('data-auto-title');
    if (e.hasAttribute('title') && !auto) return;
    const cut = e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1;
    const text = e.textContent.trim();
    if (cut && text) {
      e.setAttribute('title', text);
      e.setAttribute('data-auto-title', '');
    } else if (auto && e.clientWidth > 0) {
      e.removeAttribute('title');
      e.removeAttribute('data-auto-title');
    }
  });
}
let markQueued = false;
export function queueMarkTruncated() {
  if (markQueued) return;
  markQueued = true;
  requestAnimationFrame(function () {
    markQueued = false;
    markTruncated();
  });
}
export function watchTruncation() {
  window.addEventListener('resize', function () { queueMarkTruncated(); });
  // A text that only now shows cut (a list in a dialog, a page just opened) gets it on the way.
  document.addEventListener('pointerover', function (e) {
    const t = e.target instanceof Element ? e.target.closest(CUT) : null;
    if (t && t.parentElement) markTruncated(t.parentElement);
  });
}

/* ---------- visibility ---------- */

// Animations pause while the window is hidden.
function syncVisibility() {
  document.documentElement.classList.toggle('is-hidden', document.visibilityState === 'hidden');
}
export function watchVisibility() {
  document.addEventListener('visibilitychange', syncVisibility);
  syncVisibility();
}
