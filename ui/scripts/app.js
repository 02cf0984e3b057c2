/* Modeloom app: start-up and the boot screen, navigation and window controls, the
 * bootstrap and shared renders, the sidebar cards, and the reactions to events. The
 * page's entry: every other page script is reached from here. */

import { bindBindings, renderBindings } from './bindings.js';
import { appWindow, bridgeOk, invoke, listen } from './core/backend.js';
import { withBusy } from './core/busy.js';
import { connectionTexts, watchConnection } from './core/connection.js';
import { endPending, showPendingModal } from './core/countdown.js';
import { closeModal, keepingFocus, watchFocus } from './core/dialogs.js';
import { $, $$, button, el, onReady, queueMarkTruncated, watchTruncation, watchVisibility } from './core/dom.js';
import { errorMessage, formatInterval } from './core/format.js';
import { icon, svg } from './core/icons.js';
import { repairSelection, state } from './core/state.js';
import { toast, watchToastStack } from './core/toasts.js';
import { openCustomModeModal } from './custom-mode-dialog.js';
import { bindDisplays, renderDisplays, renderModePanel } from './displays.js';
import { renderProfiles } from './profiles.js';
import { bindSettings, rememberSavedSettings, renderSettings } from './settings.js';
import { applyStaticI18n, hz, lang, setLanguage, t, tp } from './text.js';

/* ---------- state services ---------- */

export function applyBootstrap(boot) {
  const st = state;
  const b = boot || {};
  st.displays = Array.isArray(b.displays) ? b.displays : [];
  st.config = b.config || null;
  st.admin = !!b.admin;
  st.steamAvailable = !!b.steamAvailable;
  st.configPath = b.configPath == null ? '' : String(b.configPath);
  st.version = b.appVersion == null ? '' : String(b.appVersion);
  // A shell may say what the program runs on (for example a simulated machine).
  st.platform = typeof b.platform === 'string' && b.platform.trim() ? b.platform : null;
  // The system the program runs on ("windows", "linux"): start at sign-in is named after it.
  st.system = typeof b.system === 'string' ? b.system : '';
  // Simulated displays, and why the program fell back to them (empty: a simulated machine was asked for).
  st.simulated = b.simulated === true;
  st.simulatedReason = typeof b.simulatedReason === 'string' ? b.simulatedReason.trim() : '';
  // Whether the desktop lets the program make custom resolutions (absent: it does).
  st.customModes = b.customModes !== false;
  // The shortcuts the program could not register ({shortcut, message}).
  st.hotkeyFailures = Array.isArray(b.hotkeyFailures) ? b.hotkeyFailures : [];
  rememberSavedSettings(st.config && st.config.settings);
  if (st.config && st.config.settings) {
    setLanguage(st.config.settings.language || 'en');
    applyStaticI18n();
  }
  repairSelection();
  const badge = $('#brand-version');
  if (badge) badge.textContent = st.version ? 'v' + st.version : '';
}

export async function refreshDisplays() {
  try {
    const list = await invoke('refresh_displays', {});
    state.displays = Array.isArray(list) ? list : [];
    repairSelection();
    return true;
  } catch (e) {
    toast('error', errorMessage(e));
    return false;
  }
}

// The change waiting for confirmation, as the core reports it in its state: its countdown
// opens with the time left (the page was reloaded or opened during it), or the countdown
// shown here closes when the change has ended meanwhile. An answer that left before this
// page opened or closed a countdown itself says nothing newer, and a core without the key
// says nothing at all.
export function syncPending(boot, epoch) {
  if (!boot || !Object.prototype.hasOwnProperty.call(boot, 'pending')) return;
  if (epoch !== state.pendingEpoch) return;
  if (boot.pending && boot.pending.pendingId != null) showPendingModal(boot.pending);
  else endPending();
}

// A countdown may have ended unseen (a page hidden or cut off from the core misses events):
// while one is shown, the core's state says whether it still runs.
export function recheckPending() {
  if (state.pending) return reloadState();
  return Promise.resolve(true);
}

export async function reloadState() {
  let boot;
  const epoch = state.pendingEpoch;
  try {
    boot = await invoke('get_state', {});
  } catch (e) {
    toast('error', errorMessage(e));
    return false;
  }
  applyBootstrap(boot);
  renderAll();
  syncPending(boot, epoch);
  return true;
}

export const renderAll = keepingFocus(function renderAll() {
  if (!state.config) return;
  renderDisplays();
  renderModePanel();
  renderProfiles();
  renderBindings();
  renderSettings();
  renderWatcher();
  renderAdmin();
  renderSimulated();
  const dc = $('#nav-display-count');
  if (dc) dc.textContent = String((state.displays || []).length);
  const bc = $('#nav-binding-count');
  if (bc) bc.textContent = String(((state.config && state.config.bindings) || []).length);
});

/* ---------- sidebar cards ---------- */

export function renderWatcher() {
  const card = $('#watcher-status');
  if (!card) return;
  const s = (state.config && state.config.settings) || {};
  const title = $('#watcher-title');
  if (title) title.textContent = tp('Наблюдатель', 'Watcher');
  const text = $('#watcher-text');
  const dotEl = card.querySelector('.status-dot');
  text.removeAttribute('data-i18n');
  if (s.autoSwitchEnabled) {
    card.classList.remove('is-off');
    if (dotEl) dotEl.classList.add('is-live');
    const iv = formatInterval(s.pollIntervalMs);
    text.textContent = tp('Проверка процессов каждые ' + iv, 'Checking processes every ' + iv);
  } else {
    card.classList.add('is-off');
    if (dotEl) dotEl.classList.remove('is-live');
    text.textContent = t('Автопереключение выключено');
  }
  const line = $('#watcher-game');
  const g = state.activeGame;
  if (g) {
    line.hidden = false;
    line.textContent = g.gameName + ' · ' + g.width + '×' + g.height + ' @ ' + g.refresh + ' ' + hz();
  } else {
    line.hidden = true;
    line.textContent = '';
  }
}

function relaunch(btn) {
  withBusy(btn, function () {
    return invoke('relaunch_as_admin', {}).catch(function (e) { toast('error', errorMessage(e)); });
  });
}

// Simulated displays: a notice under the display list says so, and why.
export function renderSimulated() {
  const note = $('#simulated-note');
  if (!note) return;
  if (!state.simulated) {
    note.hidden = true;
    note.replaceChildren();
    return;
  }
  const reason = state.simulatedReason;
  note.hidden = false;
  note.replaceChildren(icon('alert', 'note-icon'),
    el('span', { class: 'simulated-texts' },
      el('strong', { text: t('Дисплеи смоделированы.') }), ' ',
      el('span', { text: t('Изменения режимов не доходят до настоящих мониторов.') }), ' ',
      el('span', { class: 'simulated-reason',
        text: reason ? tp('Причина: ' + reason, 'Reason: ' + reason) : t('Смоделированную машину выбрала переменная MODELOOM_MACHINE.') })));
}

export function renderAdmin() {
  const card = $('#admin-status');
  const banner = $('#admin-banner');
  const admin = !!state.admin;
  if (card) {
    card.classList.toggle('is-admin', admin);
    if (admin) {
      card.replaceChildren(icon('shield', 'side-icon'),
        el('span', { class: 'side-card-text', text: t('Администратор — EDID и драйверы доступны') }));
    } else {
      const link = el('button', { type: 'button', class: 'link-btn', id: 'admin-card-restart', text: t('Перезапустить') });
      link.addEventListener('click', function () { relaunch(link); });
      card.replaceChildren(icon('alert', 'side-icon'),
        el('span', { class: 'side-card-text' }, t('Ограниченный режим.'), ' ', link, ' ', t('от администратора.')));
    }
  }
  if (banner) {
    if (admin) {
      banner.hidden = true;
      banner.replaceChildren();
    } else {
      const btn = button({ class: 'btn btn-primary btn-sm', id: 'admin-banner-restart' }, 'shield', t('Перезапустить'));
      btn.addEventListener('click', function () { relaunch(btn); });
      banner.hidden = false;
      banner.replaceChildren(icon('alert', 'banner-icon'),
        el('div', { class: 'banner-texts' },
          el('strong', { text: t('Ограниченный режим') }),
          el('span', { text: t('Кастомные разрешения, запись EDID и перезапуск драйвера недоступны без прав администратора.') })),
        btn);
    }
  }
}

/* ---------- navigation and window ---------- */

export function switchTab(name) {
  $$('.nav-item[data-tab]').forEach(function (b) {
    const on = b.getAttribute('data-tab') === name;
    b.classList.toggle('is-active', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  $$('.tab-page[data-page]').forEach(function (p) {
    p.classList.toggle('is-active', p.getAttribute('data-page') === name);
  });
  const content = $('#content');
  if (content) content.scrollTop = 0;
  queueMarkTruncated();
}

function bindStatic() {
  $$('[data-icon]').forEach(function (slot) {
    if (!slot.firstChild) slot.innerHTML = svg(slot.getAttribute('data-icon'));
  });

  $('#btn-minimize').addEventListener('click', function () { appWindow.minimize(); });
  $('#btn-maximize').addEventListener('click', function () { appWindow.toggleMaximize(); });
  $('#btn-close').addEventListener('click', function () { appWindow.close(); });
  const bar = $('#titlebar');
  bar.addEventListener('dblclick', function (e) {
    if (e.target.closest('button')) return;
    appWindow.toggleMaximize();
  });
  bar.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail > 1) return;
    if (e.target.closest('button')) return;
    if (!e.target.closest('[data-drag-region]')) return;
    appWindow.startDragging();
  });

  $$('.nav-item[data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { switchTab(b.getAttribute('data-tab')); });
  });

  const refresh = $('#btn-refresh');
  refresh.addEventListener('click', function () {
    withBusy(refresh, async function () {
      if (await reloadState()) toast('success', t('Список дисплеев обновлён'));
    });
  });
  $('#btn-create-custom').addEventListener('click', function () { openCustomModeModal(); });

  bindDisplays();
  bindBindings();
  bindSettings();

  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    const st = state;
    if (!st.activeModal) return;
    const revert = document.getElementById('pending-revert');
    if (st.pending && st.activeModal.kind === 'pending' && revert) {
      e.preventDefault();
      revert.click();
    } else {
      e.preventDefault();
      closeModal();
    }
  });
}

/* ---------- events ---------- */

async function refreshAndRender() {
  await refreshDisplays();
  renderAll();
}

function subscribe() {
  const handlers = [
    ['toast', function (p) {
      p = p || {};
      toast(p.kind || 'info', p.message == null ? '' : p.message);
    }],
    ['displays-changed', function () { refreshAndRender(); }],
    ['display-pending', function (p) { showPendingModal(p); }],
    // Kept, here or from another page or client. The page that pressed "Keep" reports it itself.
    ['display-confirmed', function (p) {
      const id = p && p.pendingId;
      if (id == null || String(id) === String(state.actingOn)) return;
      if (!endPending(id)) return;
      toast('success', t('Режим сохранён'));
      reloadState();
    }],
    ['display-rollback', function (p) {
      endPending(p && p.pendingId);
      toast('warning', (p && p.message) || t('Изменение отменено: подтверждение не получено'));
      refreshAndRender();
    }],
    ['display-reverted', function (p) {
      endPending(p && p.pendingId);
      refreshAndRender();
    }],
    ['auto-switch', async function (p) {
      p = p || {};
      state.activeGame = p;
      renderBindings();
      renderWatcher();
      toast('success', tp(
        'Автопереключение: ' + p.gameName + ' → ' + p.profileName + ' (' + p.width + '×' + p.height + ' @ ' + p.refresh + ' Гц)',
        'Auto-switch: ' + p.gameName + ' → ' + p.profileName + ' (' + p.width + '×' + p.height + ' @ ' + p.refresh + ' Hz)'), 3400);
      await refreshDisplays();
      renderDisplays();
      renderModePanel();
    }],
    ['auto-restore', async function (p) {
      p = p || {};
      state.activeGame = null;
      renderBindings();
      renderWatcher();
      toast('info', tp('Режим рабочего стола восстановлен после ' + p.gameName, 'Desktop mode restored after ' + p.gameName), 3000);
      await refreshDisplays();
      renderDisplays();
      renderModePanel();
    }],
    ['hotkey-failures', function (list) {
      state.hotkeyFailures = Array.isArray(list) ? list : [];
      renderSettings();
    }],
    ['settings-changed', function (s) {
      if (s && state.config) {
        state.config.settings = s;
        rememberSavedSettings(s);
      }
      renderSettings();
      renderWatcher();
    }]
  ];
  handlers.forEach(function (h) {
    listen(h[0], h[1]).catch(function () { /* a missing event channel only loses that event */ });
  });
}

/* ---------- start-up ---------- */

// When the page reached its start, its first state and the end of the boot screen
// (performance.now() times).
export const timings = { scriptStart: performance.now() };

async function bootstrap() {
  const screen = $('#boot-screen');
  let r;
  const epoch = firstState.epoch;
  try {
    r = await firstState.answer;
  } catch (e) {
    // A program that does not know this page (a tab of its earlier start) says why and how
    // to get back rather than that the connection was lost.
    const refused = state.connection === 'refused';
    const title = refused ? connectionTexts('refused')[0] : t('Не удалось запустить');
    const msg = refused ? connectionTexts('refused')[1] : errorMessage(e);
    screen.classList.add('is-failed');
    const logo = screen.querySelector('.boot-logo');
    screen.replaceChildren(el('div', { class: 'boot-inner boot-failed' },
      logo ? logo.cloneNode(true) : null,
      el('div', { class: 'boot-title', id: 'boot-title', text: title }),
      el('div', { class: 'boot-text', id: 'boot-message', text: msg })));
    if (!refused) toast('error', msg);
    return;
  }
  applyBootstrap(r);
  renderAll();
  syncPending(r, epoch);
  timings.bootstrapped = performance.now();
  setTimeout(function () {
    screen.classList.add('is-hidden');
    screen.setAttribute('aria-hidden', 'true');
    timings.bootHidden = performance.now();
    document.documentElement.setAttribute('data-booted', '');
  }, 320);
}

// Opened outside the application: the boot screen says so, in the stored language.
function showShellMissing() {
  const boot = document.getElementById('boot-screen');
  if (!boot) return;
  const title = 'Интерфейс оболочки приложения недоступен';
  const line = 'Запустите Modeloom через приложение, а не открывайте эту страницу как обычную веб-страницу.';
  const logo = boot.querySelector('.boot-logo');
  const inner = document.createElement('div');
  inner.className = 'boot-inner boot-failed';
  if (logo) inner.appendChild(logo.cloneNode(true));
  const h = document.createElement('div');
  h.className = 'boot-title';
  h.id = 'boot-title';
  h.setAttribute('data-i18n', title);
  h.textContent = t(title);
  const p = document.createElement('div');
  p.className = 'boot-text';
  p.id = 'boot-message';
  p.setAttribute('data-i18n', line);
  p.textContent = t(line);
  inner.appendChild(h);
  inner.appendChild(p);
  boot.replaceChildren(inner);
  boot.classList.add('is-failed');
  document.documentElement.lang = lang();
}

function start() {
  bindStatic();
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') recheckPending();
  });
  applyStaticI18n();
  bootstrap();
}

// The page's services watch the page only when it runs in the application.
let firstState = null;
if (!bridgeOk) {
  onReady(showShellMissing);
} else {
  onReady(watchToastStack);
  watchTruncation();
  watchFocus();
  watchConnection();
  watchVisibility();
  // The events are listened to and the first state asked for as soon as this script runs
  // (the document is there, the bridge connected meanwhile): the answer travels while the
  // page is made ready and laid out. An event that follows the answer finds its listener.
  subscribe();
  firstState = { epoch: state.pendingEpoch, answer: invoke('get_state', {}) };
  firstState.answer.catch(function () { /* boot() reports it */ });
  onReady(start);
}

