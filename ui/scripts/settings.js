/* Modeloom settings page: automation switches, the poll-interval slider, language,
 * hotkeys with the shortcut recorder, custom resolutions and EDID resets, and the
 * facts about the installation. Settings are saved automatically after each change. */
(function () {
  'use strict';

  var ML = (window.ML = window.ML || {});
  var el = function () { return ML.el.apply(null, arguments); };

  function author() { return ML.tp('Участники проекта Modeloom', 'Modeloom contributors'); }
  var PLATFORM = 'Windows 10/11 · Modeloom Shell 1 · Win32 API';

  function cfg() { return ML.state.config || {}; }
  function settings() { return cfg().settings || {}; }
  function fail(e) { ML.toast('error', ML.errorMessage(e)); }

  /* ---------- rendering ---------- */

  function card(opts) {
    return el('section', { class: 'settings-card' + (opts.wide ? ' is-wide' : ''), 'data-card': opts.id },
      el('div', { class: 'card-head' },
        el('span', { class: 'card-icon' }, ML.icon(opts.icon, 'icon-wrap')),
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
    return (ML.state.displays || []).find(function (d) {
      return d.id === entry.displayId || (entry.monitorId && d.monitorId === entry.monitorId);
    });
  }

  ML.renderSettings = function () {
    var grid = ML.$('#settings-grid');
    if (!grid) return;
    var c = cfg();
    var s = settings();
    var profiles = c.profiles || [];
    var hotkeys = s.hotkeys || [];
    var st = ML.state;

    // 1. Automation
    var slider = el('input', { type: 'range', class: 'slider', id: 'poll-slider', 'data-setting': 'pollIntervalMs',
      min: '1000', max: '5000', step: '250', value: String(s.pollIntervalMs || 1500), 'aria-label': ML.t('Интервал проверки') });
    var lang = el('select', { class: 'select select-sm', 'data-setting': 'language', 'aria-label': ML.t('Язык') },
      el('option', { value: 'en', selected: s.language !== 'ru', text: 'English' }),
      el('option', { value: 'ru', selected: s.language === 'ru', text: 'Русский' }));
    var automation = card({
      id: 'automation', icon: 'power', title: ML.t('Автоматизация'),
      desc: ML.t('Фоновый наблюдатель процессов и поведение приложения.'),
      aside: pill(s.autoSwitchEnabled ? ML.t('Активно') : ML.t('Выключено'), !!s.autoSwitchEnabled),
      body: [
        row(ML.t('Автопереключение игр'), ML.t('Применять профиль при запуске игры и возвращать рабочий режим после выхода.'),
          toggle('autoSwitchEnabled', ML.t('Автопереключение игр'))),
        row(ML.t('Интервал проверки'), ML.t('Как часто watcher опрашивает список процессов. Меньше — быстрее реакция.'),
          el('div', { class: 'slider-wrap' }, slider,
            el('span', { id: 'poll-value', class: 'slider-value mono', text: ML.formatInterval(s.pollIntervalMs || 1500) })), 'is-slider'),
        row(ML.t('Сворачивать в трей'), ML.t('Кнопка закрытия прячет окно, а приложение продолжает работать в фоне.'),
          toggle('minimizeToTray', ML.t('Сворачивать в трей'))),
        row(ML.t('Запуск с Windows'), ML.t('Автоматически стартовать свёрнутым при входе в систему.'),
          toggle('startWithWindows', ML.t('Запуск с Windows'))),
        row(ML.t('Язык'), ML.t('Язык интерфейса приложения'), lang)
      ]
    });

    // 2. Hotkeys
    var hotkeyRows = hotkeys.length ? hotkeys.map(function (hk) {
      var p = profiles.find(function (x) { return x.id === hk.profileId; });
      return el('div', { class: 'list-row hotkey-row', 'data-hotkey-id': hk.id },
        ML.formatShortcut(hk.shortcut),
        el('span', { class: 'list-row-text' + (p ? '' : ' text-warning'), text: p ? p.name : ML.t('Профиль удалён') }),
        el('button', { type: 'button', class: 'icon-btn icon-btn-danger', 'data-hotkey-delete': hk.id,
          title: ML.t('Удалить сочетание'), 'aria-label': ML.t('Удалить сочетание') }, ML.icon('trash')));
    }) : [el('div', { class: 'empty-line', text: ML.t('Горячие клавиши не заданы. Добавьте сочетание, чтобы переключать профиль из любой игры.') })];
    var hotkeysCard = card({
      id: 'hotkeys', icon: 'keyboard', title: ML.t('Горячие клавиши'),
      desc: ML.t('Глобальные сочетания работают даже поверх игры.'),
      aside: ML.button({ id: 'btn-add-hotkey', class: 'btn btn-ghost btn-sm' }, 'plus', ML.t('Добавить')),
      body: el('div', { class: 'list' }, hotkeyRows)
    });

    // 3. Custom resolutions & EDID
    var customs = c.customModes || [];
    var customRows = customs.length ? customs.map(function (m) {
      var d = displayForEntry(m);
      return el('div', { class: 'list-row', 'data-custom-id': m.id },
        el('div', { class: 'list-row-main' },
          el('div', { class: 'list-row-title mono', text: ML.modeText(m.width, m.height, m.refresh, m.refreshMilli) }),
          el('div', { class: 'list-row-sub' },
            el('span', { text: d ? d.name : ML.t('Монитор не подключён') }), ML.dotSep(),
            el('span', { class: 'mono', text: ML.shortMonitor(m.monitorId) }))),
        el('button', { type: 'button', class: 'icon-btn icon-btn-danger', 'data-custom-delete': m.id,
          title: ML.t('Удалить кастомный режим?'), 'aria-label': ML.t('Удалить кастомный режим?') }, ML.icon('trash')));
    }) : [el('div', { class: 'empty-line', text: ML.t('Кастомных разрешений нет. Создайте их на вкладке «Разрешения».') })];
    var displays = st.displays || [];
    var resetRows = displays.length ? displays.map(function (d) {
      return el('div', { class: 'list-row' },
        el('div', { class: 'list-row-main' },
          el('div', { class: 'list-row-title', text: d.name }),
          el('div', { class: 'list-row-sub' },
            el('span', { text: d.customCount > 0 ? ML.t('Кастомных режимов: ') + d.customCount : ML.t('Кастомных режимов нет') }),
            ML.dotSep(),
            el('span', { class: 'mono', text: ML.shortMonitor(d.monitorId || d.id) }))),
        ML.button({ class: 'btn btn-ghost btn-sm btn-ghost-danger', 'data-edid-reset': d.id }, 'reset', ML.t('Сбросить EDID')));
    }) : [el('div', { class: 'empty-line', text: ML.t('Дисплеи не найдены.') })];
    var customCard = card({
      id: 'custom', icon: 'monitor', wide: true, title: ML.t('Кастомные разрешения и EDID'),
      desc: ML.t('Записи в реестре монитора и сброс к заводским значениям.'),
      aside: ML.button({ id: 'btn-custom-from-settings', class: 'btn btn-ghost btn-sm' }, 'plus', ML.t('Создать разрешение')),
      body: [
        el('div', { class: 'list' }, customRows),
        el('h4', { class: 'sub-heading', text: ML.t('Сброс EDID по дисплеям') }),
        el('div', { class: 'list' }, resetRows)
      ]
    });

    // 4. About
    var aboutRows = [
      [ML.t('Версия'), st.version ? 'v' + st.version : '—', 'mono'],
      [ML.t('Автор'), author()],
      [ML.t('Платформа'), st.platform || PLATFORM],
      ['Steam', st.steamAvailable ? ML.t('Библиотека найдена') : ML.t('Steam не найден')],
      [ML.t('Права'), st.admin ? ML.t('Администратор — EDID и драйверы доступны') : ML.t('Ограниченный режим — нужен перезапуск от администратора')],
      [ML.t('Конфигурация'), st.configPath, 'mono path-value']
    ].map(function (r) {
      return el('div', { class: 'about-row' },
        el('span', { class: 'about-label', text: r[0] }),
        el('span', { class: 'about-value' + (r[2] ? ' ' + r[2] : ''), text: r[1] }));
    });
    var actions = el('div', { class: 'card-actions' },
      ML.button({ id: 'btn-open-config', class: 'btn btn-ghost' }, 'folder', ML.t('Открыть папку конфигурации')),
      st.admin ? null : ML.button({ id: 'btn-relaunch-admin', class: 'btn btn-primary' }, 'shield', ML.t('Перезапустить от администратора')));
    var aboutCard = card({
      id: 'about', icon: 'info', wide: true, title: ML.t('О программе'),
      desc: ML.t('Версия, права доступа и расположение конфигурации.'),
      aside: pill(st.admin ? ML.t('Администратор') : ML.t('Ограниченный режим'), !!st.admin),
      body: [el('div', { class: 'about-list' }, aboutRows), actions]
    });

    grid.replaceChildren(automation, hotkeysCard, customCard, aboutCard);
  };

  /* ---------- saving ---------- */

  // The settings as the program last confirmed them.
  ML.rememberSavedSettings = function (settingsRecord) {
    ML.state.savedSettings = settingsRecord ? JSON.parse(JSON.stringify(settingsRecord)) : null;
  };

  // Puts back the confirmed settings over changes the program has not taken (a save that
  // failed, or changes waiting to be sent when the connection is lost).
  ML.dropUnsavedChanges = function () {
    var st = ML.state;
    if (st.settingsTimer) {
      clearTimeout(st.settingsTimer);
      st.settingsTimer = null;
    }
    if (!st.config || !st.savedSettings) return;
    if (JSON.stringify(st.config.settings) === JSON.stringify(st.savedSettings)) return;
    st.config.settings = JSON.parse(JSON.stringify(st.savedSettings));
    if (st.uiLanguage !== (st.config.settings.language === 'ru' ? 'ru' : 'en')) {
      ML.setLanguage(st.config.settings.language || 'en');
      ML.applyStaticI18n();
      ML.renderAll();
    } else {
      ML.renderSettings();
      ML.renderWatcher();
    }
  };

  ML.scheduleSettingsSave = function (delay) {
    var st = ML.state;
    if (st.settingsTimer) clearTimeout(st.settingsTimer);
    st.settingsTimer = setTimeout(function () {
      st.settingsTimer = null;
      ML.saveSettings(true);
    }, delay == null ? 400 : delay);
  };

  ML.saveSettings = async function (quiet) {
    var st = ML.state;
    if (!st.config || !st.config.settings) return false;
    if (st.savingSettings) {
      ML.scheduleSettingsSave(320);
      return false;
    }
    st.savingSettings = true;
    try {
      var sent = JSON.parse(JSON.stringify(st.config.settings));
      var r = await ML.invoke('save_settings', { settings: sent });
      // A change made while this save was in flight is already scheduled to be sent;
      // keep it on the page instead of the answer to the older request.
      if (r && r.settings && !st.settingsTimer) st.config.settings = r.settings;
      ML.rememberSavedSettings(r && r.settings ? r.settings : sent);
      ((r && r.hotkeyErrors) || []).forEach(function (m) { ML.toast('warning', m); });
      ML.renderWatcher();
      if (quiet === false) ML.toast('success', ML.t('Настройки сохранены'));
      return true;
    } catch (e) {
      fail(e);
      st.savingSettings = false;
      // What the program did not take does not stay on the page.
      ML.dropUnsavedChanges();
      await ML.reloadState();
      return false;
    } finally {
      st.savingSettings = false;
    }
  };

  /* ---------- handlers (attached once) ---------- */

  function onChange(e) {
    var t = e.target;
    var key = t.getAttribute && t.getAttribute('data-setting');
    if (!key || key === 'pollIntervalMs') return;
    var s = settings();
    if (t.type === 'checkbox') s[key] = !!t.checked;
    else s[key] = t.value;

    if (key === 'language') {
      ML.setLanguage(t.value);
      ML.saveSettings(true);
      ML.applyStaticI18n();
      ML.renderAll();
      return;
    }
    if (key === 'autoSwitchEnabled') {
      ML.renderWatcher();
      ML.renderSettings();
    }
    ML.scheduleSettingsSave(key === 'startWithWindows' ? 100 : 380);
  }

  function onInput(e) {
    var t = e.target;
    if (!t.matches || !t.matches('[data-setting="pollIntervalMs"]')) return;
    var s = settings();
    s.pollIntervalMs = Number(t.value);
    var label = ML.$('#poll-value');
    if (label) label.textContent = ML.formatInterval(s.pollIntervalMs);
    ML.renderWatcher();
    ML.scheduleSettingsSave(520);
  }

  function onClick(e) {
    var t = e.target.closest('button');
    if (!t) return;
    var c = cfg();
    if (t.id === 'btn-add-hotkey') {
      ML.openHotkeyModal();
    } else if (t.hasAttribute('data-hotkey-delete')) {
      var hid = t.getAttribute('data-hotkey-delete');
      var s = settings();
      s.hotkeys = (s.hotkeys || []).filter(function (h) { return h.id !== hid; });
      ML.renderSettings();
      ML.saveSettings(true);
      ML.toast('success', ML.t('Горячая клавиша удалена'));
    } else if (t.hasAttribute('data-custom-delete')) {
      var mid = t.getAttribute('data-custom-delete');
      var m = (c.customModes || []).find(function (x) { return x.id === mid; });
      if (!m) return;
      ML.confirmAction(ML.t('Удалить кастомный режим?'),
        ML.tp('Режим ' + m.width + '×' + m.height + ' @ ' + m.refresh + ' Гц будет удалён из EDID монитора. Драйвер будет перезапущен.',
              'Mode ' + m.width + '×' + m.height + ' @ ' + m.refresh + ' Hz will be removed from the monitor EDID. The driver will be restarted.'),
        ML.t('Удалить'),
        async function () {
          var r = await ML.invoke('delete_custom_mode', { modeId: mid });
          if (r && r.warning) ML.toast('warning', r.warning);
          await ML.reloadState();
          ML.toast('success', ML.t('Кастомный режим удалён'));
        }, { danger: true });
    } else if (t.hasAttribute('data-edid-reset')) {
      var did = t.getAttribute('data-edid-reset');
      var d = (ML.state.displays || []).find(function (x) { return x.id === did; });
      var name = d ? d.name : did;
      ML.confirmAction(ML.t('Сбросить EDID?'),
        ML.tp('EDID монитора «' + name + '» вернётся к заводскому. Все кастомные режимы этого монитора и связанные профили будут удалены.',
              'The EDID of “' + name + '” will return to factory defaults. All custom modes of this monitor and related profiles will be removed.'),
        ML.t('Сбросить'),
        async function () {
          var r = await ML.invoke('reset_display_edid', { displayId: did });
          if (r && r.warning) ML.toast('warning', r.warning);
          await ML.reloadState();
          ML.toast('success', ML.t('EDID сброшен к заводскому'));
        }, { danger: true });
    } else if (t.id === 'btn-custom-from-settings') {
      ML.openCustomModeModal();
    } else if (t.id === 'btn-open-config') {
      ML.withBusy(t, function () { return ML.invoke('open_config_folder', {}).catch(fail); });
    } else if (t.id === 'btn-relaunch-admin') {
      ML.withBusy(t, function () { return ML.invoke('relaunch_as_admin', {}).catch(fail); });
    }
  }

  ML.bindSettings = function () {
    var grid = ML.$('#settings-grid');
    grid.addEventListener('change', onChange);
    grid.addEventListener('input', onInput);
    grid.addEventListener('click', onClick);
  };

  /* ---------- new-shortcut dialog ---------- */

  var NAMED = {
    Space: 'Space', Enter: 'Enter', Tab: 'Tab', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
    Insert: 'Insert', Delete: 'Delete', Backspace: 'Backspace',
    ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
    NumpadAdd: 'NumAdd', NumpadSubtract: 'NumSubtract', NumpadMultiply: 'NumMultiply', NumpadDivide: 'NumDivide',
    NumpadDecimal: 'NumDecimal', NumpadEnter: 'NumEnter'
  };

  // The key name for a keyboard event's physical key, or null when it is not recorded.
  ML.keyNameFromCode = function (code) {
    var m;
    if (!code) return null;
    if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
    if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
    if ((m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code))) return 'F' + m[1];
    if ((m = /^Numpad([0-9])$/.exec(code))) return 'Num' + m[1];
    return Object.prototype.hasOwnProperty.call(NAMED, code) ? NAMED[code] : null;
  };

  ML.openHotkeyModal = function () {
    var profiles = cfg().profiles || [];
    if (!profiles.length) {
      ML.toast('warning', ML.t('Сначала создайте профиль'));
      return null;
    }
    var rec = { shortcut: '', recording: false };
    var capture = el('div', { id: 'hotkey-capture', class: 'hotkey-capture', tabindex: '0', role: 'button',
      'aria-label': ML.t('Сочетание') });
    var profileSel = el('select', { id: 'hotkey-profile', class: 'select' }, ML.profileOptions(profiles[0].id));
    var save = ML.button({ id: 'hotkey-save', class: 'btn btn-primary' }, 'plus', ML.t('Сохранить'));
    var cancel = ML.button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, ML.t('Отмена'));

    function draw() {
      capture.classList.toggle('is-recording', rec.recording);
      capture.classList.toggle('is-empty', !rec.shortcut);
      capture.setAttribute('aria-pressed', rec.recording ? 'true' : 'false');
      if (rec.shortcut) capture.replaceChildren(ML.formatShortcut(rec.shortcut));
      else capture.replaceChildren(el('span', { class: 'capture-placeholder',
        text: rec.recording ? ML.t('Слушаем клавиатуру…') : ML.t('Нажмите и введите сочетание') }));
    }

    var ref = ML.openModal({
      title: ML.t('Новое сочетание'),
      desc: ML.t('Нажмите на поле и введите сочетание. Оно будет работать глобально.'),
      size: 'sm',
      kind: 'hotkey',
      body: el('div', { class: 'form-stack' },
        el('div', { class: 'field' }, el('span', { class: 'field-label', text: ML.t('Сочетание') }), capture,
          el('span', { class: 'field-hint', text: ML.t('Нужен модификатор: Ctrl, Alt или Shift. Например Ctrl+Alt+1 или Ctrl+Shift+F10.') })),
        ML.field(ML.t('Профиль'), profileSel)),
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
      if (!capture.isConnected || ML.state.activeModal !== ref) {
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
      var key = ML.keyNameFromCode(e.code);
      if (!key) return;
      var mods = [];
      if (e.ctrlKey) mods.push('Ctrl');
      if (e.altKey) mods.push('Alt');
      if (e.shiftKey) mods.push('Shift');
      if (e.metaKey) mods.push('Super');
      if (!mods.length && !/^F\d+$/.test(key)) {
        ML.toast('warning', ML.t('Добавьте модификатор Ctrl, Alt или Shift'));
        return;
      }
      rec.shortcut = mods.concat(key).join('+');
      rec.recording = false;
      draw();
    }
    document.addEventListener('keydown', onKey, true);

    save.addEventListener('click', function () {
      ML.withBusy(save, async function () {
        if (!rec.shortcut) { ML.toast('error', ML.t('Сначала введите сочетание клавиш')); return; }
        var profileId = profileSel.value;
        if (!profileId) { ML.toast('error', ML.t('Выберите профиль')); return; }
        var s = settings();
        s.hotkeys = s.hotkeys || [];
        var wanted = rec.shortcut.toLowerCase();
        if (s.hotkeys.some(function (h) { return String(h.shortcut).toLowerCase() === wanted; })) {
          ML.toast('warning', ML.t('Такое сочетание уже используется'));
          return;
        }
        s.hotkeys.push({ id: ML.uuid(), shortcut: rec.shortcut, profileId: profileId, enabled: true });
        if (ML.state.activeModal === ref) ML.closeModal();
        ML.renderSettings();
        await ML.saveSettings(true);
        ML.toast('success', ML.t('Горячая клавиша добавлена'));
      });
    });
    return ref;
  };
})();
