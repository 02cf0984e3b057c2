/* Modeloom page toasts: short messages in the corner, four at most. */

import { el } from './dom.js';
import { icon } from './icons.js';

const TOAST_ICONS = { error: 'alert', warning: 'alert', success: 'check', info: 'info' };
const MAX_TOASTS = 4;

function dismissToast(node) {
  if (!node || node.classList.contains('is-leaving')) return;
  node.classList.add('is-leaving');
  setTimeout(function () { node.remove(); }, 300);
}

export function toast(kind, message, timeout) {
  const root = document.getElementById('toast-root');
  if (!root) return null;
  const k = TOAST_ICONS[kind] ? kind : 'info';
  const text = message == null ? '' : String(message);
  // The same word twice at once (a command's failure that the program also announces
  // as an event) is shown once.
  const twin = Array.prototype.find.call(root.querySelectorAll('.toast:not(.is-leaving)'), function (t) {
    return t.getAttribute('data-kind') === k && t.textContent === text && Date.now() - Number(t.getAttribute('data-at')) < 2000;
  });
  if (twin) return twin;
  const node = el('div', { class: 'toast toast-' + k, 'data-kind': k, role: k === 'error' ? 'alert' : null },
    icon(TOAST_ICONS[k], 'toast-icon'),
    el('div', { class: 'toast-message', text: text }));
  node.setAttribute('data-at', String(Date.now()));
  node.addEventListener('click', function () { dismissToast(node); });
  root.appendChild(node);
  const all = root.querySelectorAll('.toast');
  for (let i = 0; i < all.length - MAX_TOASTS; i++) all[i].remove();
  setTimeout(function () { dismissToast(node); }, timeout == null ? 4600 : timeout);
  return node;
}

// The open dialog keeps clear of the toasts: their stack's height is a style variable.
export function watchToastStack() {
  const root = document.getElementById('toast-root');
  if (!root || typeof ResizeObserver !== 'function') return;
  new ResizeObserver(function () {
    const h = root.querySelector('.toast') ? Math.ceil(root.getBoundingClientRect().height) + 12 : 0;
    document.documentElement.style.setProperty('--toast-stack', h + 'px');
  }).observe(root);
}

