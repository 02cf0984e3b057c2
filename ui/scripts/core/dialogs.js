/* Modeloom page dialogs and focus: the single dialog (opened over the page, which is
 * inert meanwhile), the keyboard focus kept inside it and given back when it closes,
 * and renders that give the focus back to the control they drew anew. */

import { t } from '../text.js';
import { $$, appendKids, el, queueMarkTruncated } from './dom.js';
import { icon } from './icons.js';
import { state } from './state.js';

/* ---------- the single dialog ---------- */

let modalSeq = 0;

function fillSlot(slot, content) {
  if (content == null) return;
  if (typeof content === 'string') slot.innerHTML = content; // callers pass only fixed markup
  else appendKids(slot, [content]);
}

/* ---------- keyboard focus ---------- */

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]';

export function focusables(root) {
  return $$(FOCUSABLE, root).filter(function (e) {
    if (e.disabled || e.tabIndex < 0 || e.closest('[hidden],[inert]')) return false;
    if (e.type === 'hidden') return false;
    const r = e.getBoundingClientRect();
    return r.width > 0 || r.height > 0;
  });
}

export function focusOn(e) {
  if (!e) return false;
  try { e.focus({ preventScroll: false }); } catch (err) { e.focus(); }
  return document.activeElement === e;
}

// A selector that finds a control again after its part of the page was drawn anew:
// its id, or its tag and data attributes under the nearest marked item.
const ITEM_ATTRS = ['data-profile-id', 'data-binding-id', 'data-hotkey-id', 'data-custom-id', 'data-mode', 'data-card'];
function dataSelector(e) {
  let sel = e.tagName.toLowerCase();
  Array.prototype.forEach.call(e.attributes, function (a) {
    if (a.name.slice(0, 5) === 'data-' && ['data-busy', 'data-at', 'data-auto-title'].indexOf(a.name) < 0) {
      sel += '[' + a.name + '="' + CSS.escape(a.value) + '"]';
    }
  });
  return sel;
}
export function focusKey(e) {
  if (!e || e === document.body || !(e instanceof Element)) return null;
  if (e.id) return '#' + CSS.escape(e.id);
  const own = dataSelector(e);
  const item = e.parentElement && e.parentElement.closest(ITEM_ATTRS.map(function (a) { return '[' + a + ']'; }).join(','));
  if (item && item.id) return '#' + CSS.escape(item.id) + ' ' + own;
  if (item) {
    const attr = ITEM_ATTRS.find(function (a) { return item.hasAttribute(a); });
    return '[' + attr + '="' + CSS.escape(item.getAttribute(attr)) + '"] ' + own;
  }
  return own === e.tagName.toLowerCase() ? null : own;
}

// Runs a render; when it took away the focused control, the same control drawn anew
// gets the focus back.
export function keepFocus(render) {
  const before = document.activeElement;
  const key = before && before !== document.body && !before.closest('#modal-root') ? focusKey(before) : null;
  try {
    return render();
  } finally {
    if (key && !before.isConnected && (!document.activeElement || document.activeElement === document.body)) {
      const again = document.querySelector(key);
      if (again && !again.closest('#modal-root')) focusOn(again);
    }
    // A dialog's opener that was busy when the dialog closed gets the focus once it is back.
    const want = state.focusAfterRender;
    if (want && !state.activeModal) {
      const back = Date.now() < want.until ? document.querySelector(want.key) : null;
      if (!back || Date.now() >= want.until) state.focusAfterRender = null;
      const now = document.activeElement;
      const untouched = !now || now === document.body || now === want.stand || (want.standKey && now.matches(want.standKey));
      if (back && !back.disabled && untouched && focusOn(back)) state.focusAfterRender = null;
    }
  }
}

// A render that draws the focused control anew gives it the focus back; texts it cut
// short get their tooltips with the next frame.
export function keepingFocus(render) {
  return function () {
    const self = this, args = arguments;
    try {
      return keepFocus(function () { return render.apply(self, args); });
    } finally {
      queueMarkTruncated();
    }
  };
}

// The focus goes back to the control that opened a dialog; when that control was drawn
// anew meanwhile, to its new self; when it is gone, to the nearest control around it.
function returnFocus(opener) {
  if (!opener || !opener.node) return;
  const active = document.activeElement;
  if (active && active !== document.body && !active.closest('#modal-root')) return;
  if (opener.node.isConnected && focusOn(opener.node)) return;
  const again = opener.key ? document.querySelector(opener.key) : null;
  if (again && focusOn(again)) return;
  for (let i = 0; i < opener.around.length; i++) {
    const box = opener.around[i];
    if (!box.isConnected) continue;
    const inside = focusables(box);
    if (inside.length && focusOn(inside[0])) break;
  }
  // The opener is there but cannot take the focus yet (busy, or drawn anew soon after).
  if (opener.key) {
    const stand = document.activeElement;
    state.focusAfterRender = { key: opener.key, stand: stand, standKey: focusKey(stand), until: Date.now() + 5000 };
  }
}

function backgroundInert(on) {
  const app = document.getElementById('app');
  if (!app) return;
  if (on) app.setAttribute('inert', '');
  else if (!state.connection || state.connection === 'open') app.removeAttribute('inert');
}

// The last control of the page (outside dialogs) that had the focus.
let lastFocused = null;

export function watchFocus() {
  document.addEventListener('focusin', function (e) {
    if (e.target instanceof Element && !e.target.closest('#modal-root')) lastFocused = e.target;
  }, true);

  // Tab and Shift+Tab go round the controls of the open dialog.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    const ref = state.activeModal;
    if (!ref) return;
    const list = focusables(ref.dialog);
    if (!list.length) { e.preventDefault(); return; }
    const i = list.indexOf(document.activeElement);
    let next;
    if (i < 0) next = e.shiftKey ? list[list.length - 1] : list[0];
    else if (e.shiftKey && i === 0) next = list[list.length - 1];
    else if (!e.shiftKey && i === list.length - 1) next = list[0];
    if (next) {
      e.preventDefault();
      focusOn(next);
    }
  });
}

export function openModal(opts) {
  opts = opts || {};
  // A dialog that replaces another one returns the focus where that one would have.
  let opener = state.activeModal ? state.activeModal.opener : null;
  if (!opener) {
    let from = document.activeElement;
    // A button that went busy (disabled) on its own press has just lost the focus.
    if ((!from || from === document.body) && lastFocused) from = lastFocused;
    if (from && from !== document.body && !from.closest('#modal-root')) {
      const around = [];
      for (let up = from.parentElement; up && up !== document.body; up = up.parentElement) {
        if (up.id || up.classList.contains('tab-page')) around.push(up);
      }
      opener = { node: from, key: focusKey(from), around: around };
    }
  }
  closeModal(true, true);
  state.focusAfterRender = null;
  const root = document.getElementById('modal-root');
  const id = 'modal-title-' + ++modalSeq;
  const size = opts.size === 'sm' || opts.size === 'lg' ? opts.size : 'md';
  const body = el('div', { class: 'modal-body' });
  const footer = el('div', { class: 'modal-footer' });
  fillSlot(body, opts.body);
  fillSlot(footer, opts.footer);
  const head = el('div', { class: 'modal-head' },
    el('div', { class: 'modal-titles' },
      el('h2', { class: 'modal-title', id: id, text: opts.title || '' }),
      opts.desc ? el('p', { class: 'modal-desc', text: opts.desc }) : null),
    opts.hideClose ? null : el('button', {
      type: 'button', class: 'icon-btn modal-close', 'data-modal-close': '', 'aria-label': t('Закрыть'), title: t('Закрыть')
    }, icon('x')));
  const dialog = el('div', {
    class: 'modal modal-' + size, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id, tabindex: '-1'
  }, head, body, footer.childNodes.length ? footer : null);
  const overlay = el('div', { class: 'modal-overlay' + (opts.locked ? ' is-locked' : '') }, dialog);
  const ref = { overlay: overlay, dialog: dialog, body: body, footer: footer, kind: opts.kind || null, locked: !!opts.locked, opener: opener };

  overlay.addEventListener('mousedown', function (e) {
    if (e.target === overlay && !ref.locked && state.activeModal === ref) closeModal();
  });
  overlay.addEventListener('click', function (e) {
    const closer = e.target instanceof Element ? e.target.closest('[data-modal-close],[data-close]') : null;
    if (closer && overlay.contains(closer) && state.activeModal === ref) closeModal();
  });

  root.appendChild(overlay);
  state.activeModal = ref;
  backgroundInert(true);
  // The focus moves into the dialog (its first field, else its safe button, else its first
  // control) with the first frame, so that opening costs the caller no layout.
  requestAnimationFrame(function () {
    overlay.classList.add('is-open');
    if (state.activeModal !== ref) return;
    const active = document.activeElement;
    if (active && active !== document.body && dialog.contains(active)) return;
    const first = focusables(dialog);
    const field = first.find(function (e) {
      return e.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]), select, textarea, .hotkey-capture');
    });
    const safe = dialog.querySelector('[data-modal-safe]') || footer.querySelector('[data-modal-close]');
    focusOn(field || safe || first.find(function (e) { return !e.classList.contains('modal-close'); }) || first[0] || dialog);
  });
  return ref;
}

export function closeModal(immediate, replacing) {
  const ref = state.activeModal;
  if (!ref) return;
  state.activeModal = null;
  if (!replacing) {
    backgroundInert(false);
    returnFocus(ref.opener);
  }
  if (state.pendingInterval) {
    clearInterval(state.pendingInterval);
    state.pendingInterval = null;
  }
  ref.overlay.classList.remove('is-open');
  ref.overlay.classList.add('is-closing');
  if (immediate) ref.overlay.remove();
  else setTimeout(function () { ref.overlay.remove(); }, 340);
}
