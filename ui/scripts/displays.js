/* Modeloom displays page: the display list, the selected display's head and desktop
 * strip, and the page's delegated handlers. The mode table, the profiles and the two
 * dialogs that create things have modules of their own. */

import { refreshDisplays, reloadState, renderAll } from './app.js';
import { invoke } from './core/backend.js';
import { confirmAction, withBusy } from './core/busy.js';
import { handleApplyResult } from './core/countdown.js';
import { keepingFocus } from './core/dialogs.js';
import { $, $$, button, dotSep, el } from './core/dom.js';
import { desktopKey, errorMessage, modeText, shortMonitor } from './core/format.js';
import { icon } from './core/icons.js';
import { currentDisplay, state } from './core/state.js';
import { toast } from './core/toasts.js';
import { renderModes } from './mode-table.js';
import { openProfileModal } from './profile-dialog.js';
import { bindProfiles } from './profiles.js';
import { lang, t, tp } from './text.js';

function cfg() { return state.config || {}; }
function fail(e) { toast('error', errorMessage(e)); }

/* ---------- display list ---------- */

export const renderDisplays = keepingFocus(function renderDisplays() {
  const displays = state.displays || [];
  const label = $('#display-count-label');
  if (label) label.textContent = String(displays.length);
  const list = $('#display-list');
  if (!list) return;
  if (!displays.length) {
    list.replaceChildren(el('div', { class: 'empty-line', text: t('Дисплеи не найдены') }));
    return;
  }
  list.replaceChildren.apply(list, displays.map(function (d) {
    const adapter = [el('span', { class: 'adapter-name', text: d.adapterName || t('Видеоадаптер') })];
    // The count keeps its dot: it wraps as one piece.
    if (d.customCount > 0) {
      adapter.push(el('span', { class: 'adapter-custom' }, dotSep(), tp('Кастомных: ' + d.customCount, 'Custom: ' + d.customCount)));
    }
    return el('button', {
      type: 'button',
      class: 'display-card' + (d.id === state.selectedDisplayId ? ' is-selected' : ''),
      'data-display-id': d.id,
      'aria-pressed': d.id === state.selectedDisplayId ? 'true' : 'false'
    },
    el('span', { class: 'display-card-icon' }, icon('monitor', 'icon-wrap')),
    el('span', { class: 'display-card-body' },
      el('span', { class: 'display-card-top' },
        el('span', { class: 'display-card-name', text: d.name }),
        d.isPrimary ? el('span', { class: 'badge badge-solid', text: t('Основной') }) : null,
        hdrBadge(d)),
      el('span', { class: 'display-card-mode mono', text: modeText(d.width, d.height, d.refresh, d.refreshMilli) }),
      el('span', { class: 'display-card-adapter' }, adapter)));
  }));
});

/* ---------- selected display panel ---------- */

// The desktop strip's nodes for a display.
function desktopStrip(d) {
  const c = cfg();
  const dm = c.desktopModes ? c.desktopModes[desktopKey(d)] : null;
  const value = [];
  if (dm) value.push(el('span', { class: 'mono', text: modeText(dm.width, dm.height, dm.refresh, dm.refreshMilli) }));
  else value.push(el('span', { class: 'muted', text: t('не задан — запомните текущий режим') }));
  const def = (c.profiles || []).find(function (p) { return p.id === c.defaultProfileId; });
  if (c.defaultProfileId && def && (!def.monitorId || def.monitorId === d.monitorId)) {
    value.push(dotSep(), el('span', { class: 'desktop-default' }, t('по умолчанию: '), el('strong', { text: def.name })));
  }
  const remember = button({ id: 'btn-remember-desktop', class: 'btn btn-ghost btn-sm' }, 'clock', t('Запомнить текущий'));
  const reset = button({ id: 'btn-reset-edid', class: 'btn btn-ghost btn-sm btn-ghost-danger' }, 'reset', t('Сбросить EDID'));
  const displayId = d.id;
  remember.addEventListener('click', function () {
    withBusy(remember, async function () {
      try {
        state.config = await invoke('capture_desktop_default', { displayId: displayId });
      } catch (e) { fail(e); return; }
      renderAll();
      toast('success', t('Текущий режим сохранён как рабочий'));
    });
  });
  reset.addEventListener('click', function () {
    confirmAction(t('Сбросить EDID монитора?'),
      t('Все кастомные разрешения этого монитора будут удалены из реестра, а видеодрайвер перезапущен. Профили и привязки, использующие эти режимы, тоже будут удалены.'),
      t('Сбросить'),
      async function () {
        const r = await invoke('reset_display_edid', { displayId: displayId });
        if (r && r.warning) toast('warning', r.warning);
        await reloadState();
        toast('success', t('EDID сброшен к заводскому'));
      }, { danger: true });
  });
  return [
    el('div', { class: 'desktop-info' },
      el('span', { class: 'desktop-icon' }, icon('monitor', 'icon-wrap')),
      el('div', { class: 'desktop-texts' },
        el('div', { class: 'desktop-label', text: t('Режим рабочего стола') }),
        el('div', { class: 'desktop-value', id: 'desktop-value' }, value))),
    el('div', { class: 'desktop-actions' }, remember, reset)];
}

// The head's nodes for a display.
function modeHead(d) {
  const fromCurrent = button({ id: 'btn-profile-current', class: 'btn btn-ghost btn-sm' }, 'plus', t('Профиль из текущего'));
  fromCurrent.addEventListener('click', function () {
    openProfileModal(d, { width: d.width, height: d.height, refresh: d.refresh, refreshMilli: d.refreshMilli });
  });
  return [
    el('div', { class: 'mode-head-main' },
      el('div', { class: 'eyebrow', text: t('Выбранный дисплей') }),
      el('h2', { class: 'mode-head-name', id: 'mode-head-name', text: d.name }),
      el('div', { class: 'mode-head-meta' },
        el('span', { text: d.adapterName || t('Видеоадаптер') }), dotSep(),
        el('span', { class: 'mono', text: modeText(d.width, d.height, d.refresh, d.refreshMilli) }), dotSep(),
        el('span', { class: 'mono', text: shortMonitor(d.monitorId || d.id) }))),
    el('div', { class: 'mode-head-actions' }, fromCurrent)];
}

// The head and the desktop strip of each display, kept while the display, the
// configuration and the language stay the same: selecting a display again puts its
// nodes back (with their listeners and any call still busy) instead of making them anew.
const panels = new Map();

function showNodes(box, nodes) {
  if (box.childNodes.length === nodes.length && nodes.every(function (n, i) { return box.childNodes[i] === n; })) return;
  box.replaceChildren.apply(box, nodes);
}

export const renderModePanel = keepingFocus(function renderModePanel() {
  const d = currentDisplay();
  const head = $('#mode-head');
  if (!head) return;
  const strip = $('#desktop-strip');
  const ids = new Set((state.displays || []).map(function (x) { return x.id; }));
  panels.forEach(function (p, id) { if (!ids.has(id)) panels.delete(id); });
  if (!d) {
    head.replaceChildren(el('div', { class: 'mode-head-empty', text: t('Нет подключённых дисплеев') }));
    if (strip) {
      strip.replaceChildren();
      strip.classList.add('is-empty');
    }
    renderModes();
    return;
  }
  const language = lang();
  let panel = panels.get(d.id);
  if (!panel || panel.display !== d || panel.config !== state.config || panel.lang !== language) {
    panel = { display: d, config: state.config, lang: language, head: modeHead(d), strip: desktopStrip(d) };
    panels.set(d.id, panel);
  }
  showNodes(head, panel.head);
  if (strip) {
    strip.classList.remove('is-empty');
    showNodes(strip, panel.strip);
  }
  renderModes();
});

/* ---------- delegated handlers (attached once) ---------- */

export function bindDisplays() {
  $('#display-list').addEventListener('click', function (e) {
    const card = e.target.closest('[data-display-id]');
    if (!card) return;
    state.selectedDisplayId = card.getAttribute('data-display-id');
    $$('[data-display-id]', $('#display-list')).forEach(function (c) {
      c.classList.toggle('is-selected', c === card);
      c.setAttribute('aria-pressed', c === card ? 'true' : 'false');
    });
    renderModePanel();
  });

  $('#mode-list').addEventListener('click', function (e) {
    const btn = e.target.closest('[data-mode-apply]');
    if (!btn || btn.disabled) return;
    const d = currentDisplay();
    if (!d) return;
    const args = {
      displayId: d.id,
      width: Number(btn.getAttribute('data-width')),
      height: Number(btn.getAttribute('data-height')),
      refresh: Number(btn.getAttribute('data-refresh'))
    };
    // The exact rate picks this row's timing where others share its whole rate.
    if (btn.hasAttribute('data-refresh-milli')) args.refreshMilli = Number(btn.getAttribute('data-refresh-milli'));
    withBusy(btn, async function () {
      let r;
      try {
        r = await invoke('apply_mode', args);
      } catch (err) { fail(err); return; }
      handleApplyResult(r, t('Ручное переключение'));
      await refreshDisplays();
      renderAll();
    });
  });

  $('#mode-filter').addEventListener('click', function (e) {
    const btn = e.target.closest('[data-filter]');
    if (!btn) return;
    state.modeFilter = btn.getAttribute('data-filter');
    $$('[data-filter]', $('#mode-filter')).forEach(function (b) {
      b.classList.toggle('is-active', b === btn);
      b.setAttribute('aria-pressed', b === btn ? 'true' : 'false');
    });
    renderModes();
  });

  $('#mode-search').addEventListener('input', function (e) {
    state.modeSearch = e.target.value;
    renderModes();
  });

  bindProfiles();
}

// HDR of a display where it can be switched: "HDR on" or "HDR off".
export function hdrBadge(d) {
  if (!d || !d.hdr || !d.hdr.supported) return null;
  return el('span', {
    class: 'badge badge-hdr' + (d.hdr.enabled ? ' is-on' : ''),
    text: d.hdr.enabled ? tp('HDR вкл.', 'HDR on') : tp('HDR выкл.', 'HDR off')
  });
}

