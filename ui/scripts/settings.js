/* Modeloom settings page: automation switches, the poll-interval slider, language,
 * hotkeys with the shortcut recorder, custom resolutions and EDID resets, and the
 * facts about the installation. Settings are saved automatically after each change. */

import { reloadState, renderAll, renderWatcher } from './app.js';
import { invoke } from './core/backend.js';
import { confirmAction, withBusy } from './core/busy.js';
import { closeModal, keepingFocus, openModal } from './core/dialogs.js';
import { $, button, dotSep, el, field } from './core/dom.js';
import { errorMessage, formatInterval, formatShortcut, modeText, profileOptions, shortMonitor, uuid } from './core/format.js';
import { icon } from './core/icons.js';
import { state } from './core/state.js';
import { toast } from './core/toasts.js';
import { openCustomModeModal } from './custom-mode-dialog.js';
import { applyStaticI18n, setLanguage, t, tp } from './text.js';

function author() { return tp('Участники проекта Modeloom', 'Modeloom contributors'); }
const PLATFORM = 'Windows 10/11 · Modeloom Shell 1 · Win32 API';

function cfg() { return state.config || {}; }
function settings() { return cfg().settings || {}; }
function fail(e) { toast('error', errorMessage(e)); }

/* ---------- rendering ---------- */

function card(opts) {
  return el('section', { class: 'settings-card' + (opts.wide ? ' is-wide' : ''), 'data-card': opts.id },
    el('div', { class: 'card-head' },
      el('span', { class: 'card-icon' }, icon(opts.icon, 'icon-wrap')),
      el('div', { class: 'card-titles' },
        el('h3', { class: 'card-title', text: opts.title }),
        el('p', { class: 'card-desc', text: opts.desc })),
      opts.aside || null),
    el('div', { class: 'card-body' }, opts.body));
}

function row(title, desc, control, extra) {
  return el('div', { class: 'setting-row' + (extra ? ' ' + extra : '') },
    el('div', { class: 'setting-texts' },
      el('div', { class: 'setting-title', text: title }),
      desc ? el('div', { class: 'setting-desc', text: desc }) : null),
    el('div', { class: 'setting-control' }, control));
}

function toggle(key, label) {
  return el('label', { class: 'switch' },
    el('input', { type: 'checkbox', 'data-setting': key, checked: !!settings()[key], 'aria-label': label }),
    el('span', { class: 'switch-track', 'aria-hidden': 'true' }));
}

function pill(text, on) {
  return el('span', { class: 'pill' + (on ? ' is-on' : '') }, text);
}

function displayForEntry(entry) {
  return (state.displays || []).find(function (d) {
    return d.id === entry.displayId || (entry.monitorId && d.monitorId === entry.monitorId);
  });
}

export const renderSettings = keepingFocus(function renderSettings() {
  const grid = $('#settings-grid');
  if (!grid) return;
  const c = cfg();
  const s = settings();
  const profiles = c.profiles || [];
  const hotkeys = s.hotkeys || [];
  const st = state;

  // 1. Automation
  // Start at sign-in is named after the system it hooks into: Windows's own name there.
  const startLabel = st.system === 'windows' ? t('Запуск с Windows') : t('Запуск при входе в систему');
  const slider = el('input', { type: 'range', class: 'slider', id: 'poll-slider', 'data-setting': 'pollIntervalMs',
    min: '1000', max: '5000', step: '250', value: String(s.pollIntervalMs || 1500), 'aria-label': t('Интервал проверки') });
  const lang = el('select', { class: 'select select-sm', 'data-setting': 'language', 'aria-label': t('Язык') },
    el('option', { value: 'en', selected: s.language !== 'ru', text: 'English' }),
    el('option', { value: 'ru', selected: s.language === 'ru', text: 'Русский' }));
  const automation = card({
    id: 'automation', icon: 'power', title: t('Автоматизация'),
    desc: t('Фоновый наблюдатель процессов и поведение приложения.'),
    aside: pill(s.autoSwitchEnabled ? t('Активно') : t('Выключено'), !!s.autoSwitchEnabled),
    body: [
      row(t('Автопереключение игр'), t('Применять профиль при запуске игры и возвращать рабочий режим после выхода.'),
        toggle('autoSwitchEnabled', t('Автопереключение игр'))),
      row(t('Интервал проверки'), t('Как часто watcher опрашивает список процессов. Меньше — быстрее реакция.'),
        el('div', { class: 'slider-wrap' }, slider,
          el('span', { id: 'poll-value', class: 'slider-value mono', text: formatInterval(s.pollIntervalMs || 1500) })), 'is-slider'),
      row(t('Сворачивать в трей'), t('Кнопка закрытия прячет окно, а приложение продолжает работать в фоне.'),
        toggle('minimizeToTray', t('Сворачивать в трей'))),
      row(startLabel, t('Автоматически стартовать свёрнутым при входе в систему.'),
        toggle('startWithWindows', startLabel)),
      row(t('Язык'), t('Язык интерфейса приложения'), lang)
    ]
  });

  // 2. Hotkeys
  const failures = Array.isArray(st.hotkeyFailures) ? st.hotkeyFailures : [];
  const hotkeyRows = hotkeys.length ? hotkeys.map(function (hk) {
    const p = profiles.find(function (x) { return x.id === hk.profileId; });
    // A shortcut the program could not register (another program holds it, ...): the row says so.
    const failed = hk.enabled !== false && failures.find(function (f) { return f && f.shortcut === hk.shortcut; });
    return el('div', { class: 'list-row hotkey-row' + (failed ? ' is-failed' : ''), 'data-hotkey-id': hk.id },
      formatShortcut(hk.shortcut),
      el('span', { class: 'list-row-text' + (p ? '' : ' text-warning'), text: p ? p.name : t('Профиль удалён') }),
      failed ? el('span', { class: 'hotkey-failed', title: String(failed.message || ''), text: t('Не зарегистрировано') }) : null,
      el('button', { type: 'button', class: 'icon-btn icon-btn-danger', 'data-hotkey-delete': hk.id,
        title: t('Удалить сочетание'), 'aria-label': t('Удалить сочетание') }, icon('trash')));
  }) : [el('div', { class: 'empty-line', text: t('Горячие клавиши не заданы. Добавьте сочетание, чтобы переключать профиль из любой игры.') })];
  const hotkeysCard = card({
    id: 'hotkeys', icon: 'keyboard', title: t('Горячие клавиши'),
    desc: t('Глобальные сочетания работают даже поверх игры.'),
    aside: button({ id: 'btn-add-hotkey', class: 'btn btn-ghost btn-sm' }, 'plus', t('Добавить')),
    body: el('div', { class: 'list' }, hotkeyRows)
  });

  // 3. Custom resolutions & EDID
  const customs = c.customModes || [];
  const customRows = customs.length ? customs.map(function (m) {
    const d = displayForEntry(m);
    return el('div', { class: 'list-row', 'data-custom-id': m.id },
      el('div', { class: 'list-row-main' },
        el('div', { class: 'list-row-title mono', text: modeText(m.width, m.height, m.refresh, m.refreshMilli) }),
        el('div', { class: 'list-row-sub' },
          el('span', { text: d ? d.name : t('Монитор не подключён') }), dotSep(),
          el('span', { class: 'mono', text: shortMonitor(m.monitorId) }))),
      el('button', { type: 'button', class: 'icon-btn icon-btn-danger', 'data-custom-delete': m.id,
        title: t('Удалить кастомный режим?'), 'aria-label': t('Удалить кастомный режим?') }, icon('trash')));
  }) : [el('div', { class: 'empty-line', text: t('Кастомных разрешений нет. Создайте их на вкладке «Разрешения».') })];
  const displays = st.displays || [];
  const resetRows = displays.length ? displays.map(function (d) {
    return el('div', { class: 'list-row' },
      el('div', { class: 'list-row-main' },
        el('div', { class: 'list-row-title', text: d.name }),
        el('div', { class: 'list-row-sub' },
          el('span', { text: d.customCount > 0 ? t('Кастомных режимов: ') + d.customCount : t('Кастомных режимов нет') }),
          dotSep(),
          el('span', { class: 'mono', text: shortMonitor(d.monitorId || d.id) }))),
      button({ class: 'btn btn-ghost btn-sm btn-ghost-danger', 'data-edid-reset': d.id }, 'reset', t('Сбросить EDID')));
  }) : [el('div', { class: 'empty-line', text: t('Дисплеи не найдены.') })];
  const customCard = card({
    id: 'custom', icon: 'monitor', wide: true, title: t('Кастомные разрешения и EDID'),
    desc: t('Записи в реестре монитора и сброс к заводским значениям.'),
    aside: button({ id: 'btn-custom-from-settings', class: 'btn btn-ghost btn-sm' }, 'plus', t('Создать разрешение')),
    body: [
      el('div', { class: 'list' }, customRows),
      el('h4', { class: 'sub-heading', text: t('Сброс EDID по дисплеям') }),
      el('div', { class: 'list' }, resetRows)
    ]
  });

  // 4. About
  const aboutRows = [
    [t('Версия'), st.version ? 'v' + st.version : '—', 'mono'],
    [t('Автор'), author()],
    [t('Платформа'), st.platform || PLATFORM],
    ['Steam', st.steamAvailable ? t('Библиотека найдена') : t('Steam не найден')],
    [t('Права'), st.admin ? t('Администратор — EDID и драйверы доступны') : t('Ограниченный режим — нужен перезапуск от администратора')],
    [t('Конфигурация'), st.configPath, 'mono path-value']
  ].map(function (r) {
    return el('div', { class: 'about-row' },
      el('span', { class: 'about-label', text: r[0] }),
      el('span', { class: 'about-value' + (r[2] ? ' ' + r[2] : ''), text: r[1] }));
  });
  const actions = el('div', { class: 'card-actions' },
    button({ id: 'btn-open-config', class: 'btn btn-ghost' }, 'folder', t('Открыть папку конфигурации')),
    st.admin ? null : button({ id: 'btn-relaunch-admin', class: 'btn btn-primary' }, 'shield', t('Перезапустить от администратора')));
  const aboutCard = card({
    id: 'about', icon: 'info', wide: true, title: t('О программе'),
    desc: t('Версия, права доступа и расположение конфигурации.'),
    aside: pill(st.admin ? t('Администратор') : t('Ограниченный режим'), !!st.admin),
    body: [el('div', { class: 'about-list' }, aboutRows), actions]
  });

  grid.replaceChildren(automation, hotkeysCard, customCard, aboutCard);
});

/* ---------- saving ---------- */

// The settings as the program last confirmed them.
export function rememberSavedSettings(settingsRecord) {
  state.savedSettings = settingsRecord ? JSON.parse(JSON.stringify(settingsRecord)) : null;
}

// Puts back the confirmed settings over changes the program has not taken (a save that
// failed, or changes waiting to be sent when the connection is lost).
export function dropUnsavedChanges() {
  const st = state;
  if (st.settingsTimer) {
    clearTimeout(st.settingsTimer);
    st.settingsTimer = null;
  }
  if (!st.config || !st.savedSettings) return;
  if (JSON.stringify(st.config.settings) === JSON.stringify(st.savedSettings)) return;
  st.config.settings = JSON.parse(JSON.stringify(st.savedSettings));
  if (st.uiLanguage !== (st.config.settings.language === 'ru' ? 'ru' : 'en')) {
    setLanguage(st.config.settings.language || 'en');
    applyStaticI18n();
    renderAll();
  } else {
    renderSettings();
    renderWatcher();
  }
}

export function scheduleSettingsSave(delay) {
  const st = state;
  if (st.settingsTimer) clearTimeout(st.settingsTimer);
  st.settingsTimer = setTimeout(function () {
    st.settingsTimer = null;
    saveSettings(true);
  }, delay == null ? 400 : delay);
}

export async function saveSettings(quiet) {
  const st = state;
  if (!st.config || !st.config.settings) return false;
  if (st.savingSettings) {
    scheduleSettingsSave(320);
    return false;
  }
  st.savingSettings = true;
  try {
    const sent = JSON.parse(JSON.stringify(st.config.settings));
    const r = await invoke('save_settings', { settings: sent });
    // A change made while this save was in flight is already scheduled to be sent;
    // keep it on the page instead of the answer to the older request.
    if (r && r.settings && !st.settingsTimer) st.config.settings = r.settings;
    rememberSavedSettings(r && r.settings ? r.settings : sent);
    // New registration failures are told once; every failure marks its row.
    ((r && r.hotkeyErrors) || []).forEach(function (m) { toast('warning', m); });
    if (r && Array.isArray(r.hotkeyFailures)) st.hotkeyFailures = r.hotkeyFailures;
    renderSettings();
    renderWatcher();
    if (quiet === false) toast('success', t('Настройки сохранены'));
    return true;
  } catch (e) {
    fail(e);
    st.savingSettings = false;
    // What the program did not take does not stay on the page.
    dropUnsavedChanges();
    await reloadState();
    return false;
  } finally {
    st.savingSettings = false;
  }
}

/* ---------- handlers (attached once) ---------- */

function onChange(e) {
  const target = e.target;
  const key = target.getAttribute && target.getAttribute('data-setting');
  if (!key || key === 'pollIntervalMs') return;
  const s = settings();
  if (target.type === 'checkbox') s[key] = !!target.checked;
  else s[key] = target.value;

  if (key === 'language') {
    setLanguage(target.value);
    saveSettings(true);
    applyStaticI18n();
    renderAll();
    return;
  }
  if (key === 'autoSwitchEnabled') {
    renderWatcher();
    renderSettings();
  }
  scheduleSettingsSave(key === 'startWithWindows' ? 100 : 380);
}

function onInput(e) {
  const target = e.target;
  if (!target.matches || !target.matches('[data-setting="pollIntervalMs"]')) return;
  const s = settings();
  s.pollIntervalMs = Number(target.value);
  const label = $('#poll-value');
  if (label) label.textContent = formatInterval(s.pollIntervalMs);
  renderWatcher();
  scheduleSettingsSave(520);
}

function onClick(e) {
  const target = e.target.closest('button');
  if (!target) return;
  const c = cfg();
  if (target.id === 'btn-add-hotkey') {
    openHotkeyModal();
  } else if (target.hasAttribute('data-hotkey-delete')) {
    const hid = target.getAttribute('data-hotkey-delete');
    const s = settings();
    s.hotkeys = (s.hotkeys || []).filter(function (h) { return h.id !== hid; });
    renderSettings();
    saveSettings(true);
    toast('success', t('Горячая клавиша удалена'));
  } else if (target.hasAttribute('data-custom-delete')) {
    const mid = target.getAttribute('data-custom-delete');
    const m = (c.customModes || []).find(function (x) { return x.id === mid; });
    if (!m) return;
    confirmAction(t('Удалить кастомный режим?'),
      tp('Режим ' + m.width + '×' + m.height + ' @ ' + m.refresh + ' Гц будет удалён из EDID монитора. Драйвер будет перезапущен.',
            'Mode ' + m.width + '×' + m.height + ' @ ' + m.refresh + ' Hz will be removed from the monitor EDID. The driver will be restarted.'),
      t('Удалить'),
      async function () {
        const r = await invoke('delete_custom_mode', { modeId: mid });
        if (r && r.warning) toast('warning', r.warning);
        await reloadState();
        toast('success', t('Кастомный режим удалён'));
      }, { danger: true });
  } else if (target.hasAttribute('data-edid-reset')) {
    const did = target.getAttribute('data-edid-reset');
    const d = (state.displays || []).find(function (x) { return x.id === did; });
    const name = d ? d.name : did;
    confirmAction(t('Сбросить EDID?'),
      tp('EDID монитора «' + name + '» вернётся к заводскому. Все кастомные режимы этого монитора и связанные профили будут удалены.',
            'The EDID of “' + name + '” will return to factory defaults. All custom modes of this monitor and related profiles will be removed.'),
      t('Сбросить'),
      async function () {
        const r = await invoke('reset_display_edid', { displayId: did });
        if (r && r.warning) toast('warning', r.warning);
        await reloadState();
        toast('success', t('EDID сброшен к заводскому'));
      }, { danger: true });
  } else if (target.id === 'btn-custom-from-settings') {
    openCustomModeModal();
  } else if (target.id === 'btn-open-config') {
    withBusy(target, function () { return invoke('open_config_folder', {}).catch(fail); });
  } else if (target.id === 'btn-relaunch-admin') {
    withBusy(target, function () { return invoke('relaunch_as_admin', {}).catch(fail); });
  }
}

export function bindSettings() {
  const grid = $('#settings-grid');
  grid.addEventListener('change', onChange);
  grid.addEventListener('input', onInput);
  grid.addEventListener('click', onClick);
}

/* ---------- new-shortcut dialog ---------- */

const NAMED = {
  Space: 'Space', Enter: 'Enter', Tab: 'Tab', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
  Insert: 'Insert', Delete: 'Delete', Backspace: 'Backspace',
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  NumpadAdd: 'NumAdd', NumpadSubtract: 'NumSubtract', NumpadMultiply: 'NumMultiply', NumpadDivide: 'NumDivide',
  NumpadDecimal: 'NumDecimal', NumpadEnter: 'NumEnter'
};

// The key name for a keyboard event's physical key, or null when it is not recorded.
export function keyNameFromCode(code) {
  let m;
  if (!code) return null;
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  if ((m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code))) return 'F' + m[1];
  if ((m = /^Numpad([0-9])$/.exec(code))) return 'Num' + m[1];
  return Object.prototype.hasOwnProperty.call(NAMED, code) ? NAMED[code] : null;
}

export function openHotkeyModal() {
  const profiles = cfg().profiles || [];
  if (!profiles.length) {
    toast('warning', t('Сначала создайте профиль'));
    return null;
  }
  const rec = { shortcut: '', recording: false };
  const capture = el('div', { id: 'hotkey-capture', class: 'hotkey-capture', tabindex: '0', role: 'button',
    'aria-label': t('Сочетание') });
  const profileSel = el('select', { id: 'hotkey-profile', class: 'select' }, profileOptions(profiles[0].id));
  const save = button({ id: 'hotkey-save', class: 'btn btn-primary' }, 'plus', t('Сохранить'));
  const cancel = button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, t('Отмена'));

  function draw() {
    capture.classList.toggle('is-recording', rec.recording);
    capture.classList.toggle('is-empty', !rec.shortcut);
    capture.setAttribute('aria-pressed', rec.recording ? 'true' : 'false');
    if (rec.shortcut) capture.replaceChildren(formatShortcut(rec.shortcut));
    else capture.replaceChildren(el('span', { class: 'capture-placeholder',
      text: rec.recording ? t('Слушаем клавиатуру…') : t('Нажмите и введите сочетание') }));
  }

  const ref = openModal({
    title: t('Новое сочетание'),
    desc: t('Нажмите на поле и введите сочетание. Оно будет работать глобально.'),
    size: 'sm',
    kind: 'hotkey',
    body: el('div', { class: 'form-stack' },
      el('div', { class: 'field' }, el('span', { class: 'field-label', text: t('Сочетание') }), capture,
        el('span', { class: 'field-hint', text: t('Нажмите клавишу вместе с Ctrl, Alt или Shift; F1–F24 можно и без них. Например Ctrl+Alt+1, Ctrl+Shift+F10 или F9.') })),
      field(t('Профиль'), profileSel)),
    footer: [cancel, save]
  });
  draw();

  capture.addEventListener('click', function () {
    rec.recording = !rec.recording;
    draw();
    capture.focus();
  });
  // From the keyboard: Enter or Space on the field starts recording.
  capture.addEventListener('keydown', function (e) {
    if (rec.recording || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    rec.recording = true;
    draw();
  });

  function onKey(e) {
    if (!capture.isConnected || state.activeModal !== ref) {
      document.removeEventListener('keydown', onKey, true);
      return;
    }
    if (!rec.recording) return;
    if (e.key === 'Escape' || e.code === 'Escape') {
      rec.recording = false;
      draw();
      return; // the page-wide Escape rule then closes the dialog
    }
    e.preventDefault();
    e.stopPropagation();
    const key = keyNameFromCode(e.code);
    if (!key) return;
    const mods = [];
    if (e.ctrlKey) mods.push('Ctrl');
    if (e.altKey) mods.push('Alt');
    if (e.shiftKey) mods.push('Shift');
    if (e.metaKey) mods.push('Super');
    if (!mods.length && !/^F\d+$/.test(key)) {
      toast('warning', t('Добавьте модификатор Ctrl, Alt или Shift'));
      return;
    }
    rec.shortcut = mods.concat(key).join('+');
    rec.recording = false;
    draw();
  }
  document.addEventListener('keydown', onKey, true);

  save.addEventListener('click', function () {
    withBusy(save, async function () {
      if (!rec.shortcut) { toast('error', t('Сначала введите сочетание клавиш')); return; }
      const profileId = profileSel.value;
      if (!profileId) { toast('error', t('Выберите профиль')); return; }
      const s = settings();
      s.hotkeys = s.hotkeys || [];
      const wanted = rec.shortcut.toLowerCase();
      if (s.hotkeys.some(function (h) { return String(h.shortcut).toLowerCase() === wanted; })) {
        toast('warning', t('Такое сочетание уже используется'));
        return;
      }
      s.hotkeys.push({ id: uuid(), shortcut: rec.shortcut, profileId: profileId, enabled: true });
      if (state.activeModal === ref) closeModal();
      renderSettings();
      await saveSettings(true);
      toast('success', t('Горячая клавиша добавлена'));
    });
  });
  return ref;
}

