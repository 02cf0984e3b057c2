/* A stand-in for the program behind the page bridge, for developing and testing the pages
 * without the program. It keeps a demo machine in memory (window.__MOCK_FIXTURE__, put in
 * front of this script by the test server) and answers the commands the way the program
 * does, with bilingual messages, the 10-second pending change with its rollback, and events
 * (an event a command causes reaches the page before the command's answer, as from the program).
 * Its commands are the program's: window.__MOCK_COMMANDS__ (fixtures/commands.txt, which a
 * core test keeps equal to the program's command table) names them; a name outside it is
 * refused as the program refuses it, and __MOCK__.drift() lists what the two disagree on.
 * Arguments are read with the program's reader's rules and messages; the answers and
 * messages of a set of calls are compared with the program's own (cases/mock.test.js).
 * Like the program, the machine outlives the page: on a reload of the same tab it carries on
 * (kept in sessionStorage), with a change waiting for confirmation and its countdown.
 *
 * Test hooks: window.__MOCK_OPTIONS__ (set by an init script before the page loads):
 *   mutate(state)      change the machine before the page starts (not again after a reload)
 *   rollbackMs         how long an unconfirmed change waits before rolling back (default: seconds × 1000)
 *   latencyMs          delay of every answer (default 0); steamDelayMs: extra delay of list_steam_games
 *   takenShortcuts     shortcuts whose registration fails (compared ignoring case), beside the
 *                      machine's own hotkeysHeld (the fixture's, which the program's machine gets too)
 *   pending            a change that started before the page: { displayId (default: the first
 *                      display), width, height, refresh, label, elapsedMs } — the display is in
 *                      that mode and elapsedMs of its countdown have passed
 *   refused            true: the program does not take this page (a tab of its earlier start):
 *                      the connection reports "refused" and every call fails
 *   startupToast       { kind, message }: sent once right after the first get_state, as the
 *                      program does after a restart that followed a crash during a countdown
 * window.__MOCK__ at run time: calls (log), state, failNext(name, message), emit(event, payload),
 *   pickQueue (answers of pick_exe), counts of get_exe_icon by path in iconCalls, pending(),
 *   dropPending() (the change ends without a word to the page, as if its events were lost),
 *   disconnect(kind) / reconnect() (the connection drops — kind "lost", "ended" as when the
 *   program closes, or "refused" as when a program started again does not know the page — and comes back; closing the window without minimising to the tray ends it). */
(function () {
  'use strict';

  var opts = window.__MOCK_OPTIONS__ || {};
  var state = JSON.parse(JSON.stringify(window.__MOCK_FIXTURE__ || {}));
  state.displays = state.displays || [];
  state.config = state.config || null;
  state.steamGames = state.steamGames || [];
  state.icons = state.icons || {};

  var SAVED = 'modeloom-mock-machine';
  var listeners = Object.create(null);
  var failures = Object.create(null);
  var pending = null;
  var pendingCounter = 1;
  var stateAsked = false;
  var emittedDuringCommand = false;
  var saved = null;
  try { saved = JSON.parse(window.sessionStorage.getItem(SAVED) || 'null'); } catch (e) { saved = null; }
  if (saved && saved.state) {
    Object.keys(state).forEach(function (k) { delete state[k]; });
    Object.assign(state, saved.state);
    pendingCounter = saved.pendingCounter || 1;
  }
  var mock = {
    state: state,
    calls: [],
    iconCalls: Object.create(null),
    pickQueue: [],
    failNext: function (name, message) { (failures[name] = failures[name] || []).push(message); },
    emit: function (event, payload) { emit(event, payload); },
    pending: function () { return pending ? clone(pending) : null; },
    dropPending: function () { pending = null; }
  };
  window.__MOCK__ = mock;
  if (!saved && typeof opts.mutate === 'function') opts.mutate(state);

  function clone(v) { return v === undefined ? null : JSON.parse(JSON.stringify(v)); }
  // What the page receives: the machine's own marks (keys starting with "__") left out.
  function outward(v) {
    return v === undefined ? null : JSON.parse(JSON.stringify(v, function (k, x) { return k.slice(0, 2) === '__' ? undefined : x; }));
  }
  function ru() { return !!(state.config && state.config.settings && state.config.settings.language === 'ru'); }
  function tr(en, r) { return ru() ? r : en; }
  function uuid() { return crypto.randomUUID(); }
  function now() { return Math.floor(Date.now() / 1000); }
  function eqi(a, b) { return String(a).toLowerCase() === String(b).toLowerCase(); }
  function blank(s) { return s == null || String(s).trim() === ''; }

  function emit(event, payload) {
    if (offline) return;
    var set = listeners[event];
    if (!set) return;
    var data = outward(payload);
    emittedDuringCommand = true;
    // Handlers get an event record, as from the browser shell.
    set.forEach(function (h) { setTimeout(function () { h({ event: event, payload: clone(data) }); }, 0); });
  }

  /* ---------- machine ---------- */

  function displayKey(d) { return !blank(d.monitorId) ? d.monitorId : d.id; }
  function findDisplay(id) { return state.displays.find(function (d) { return eqi(d.id, id); }); }

  function sortModes(modes) {
    modes.sort(function (a, b) { return b.width - a.width || b.height - a.height || b.refresh - a.refresh; });
  }

  function markDisplays() {
    var customs = (state.config && state.config.customModes) || [];
    state.displays.forEach(function (d) {
      var mine = customs.filter(function (c) {
        return !blank(d.monitorId) ? c.monitorId === d.monitorId : c.displayId === d.id;
      });
      d.customCount = mine.length;
      // As the program reports a display whose HDR cannot be switched.
      if (!d.hdr) d.hdr = { enabled: false, supported: false };
      d.modes.forEach(function (m) {
        m.isCurrent = m.width === d.width && m.height === d.height && m.refresh === d.refresh;
        m.isCustom = mine.some(function (c) { return c.width === m.width && c.height === m.height && c.refresh === m.refresh; });
      });
    });
    state.displays.sort(function (a, b) {
      if (a.isPrimary !== b.isPrimary) return a.isPrimary ? -1 : 1;
      return a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0;
    });
  }

  function refresh() {
    markDisplays();
    if (state.config) {
      state.config.desktopModes = state.config.desktopModes || {};
      state.displays.forEach(function (d) {
        var k = displayKey(d);
        if (!state.config.desktopModes[k]) {
          state.config.desktopModes[k] = { displayId: d.id, monitorId: d.monitorId, width: d.width, height: d.height, refresh: d.refresh };
        }
      });
    }
    return clone(state.displays);
  }

  function currentMode(d) {
    var m = { displayId: d.id, monitorId: d.monitorId == null ? null : d.monitorId, width: d.width, height: d.height, refresh: d.refresh };
    if (d.refreshMilli) m.refreshMilli = d.refreshMilli;
    return m;
  }

  // `milli`: the exact rate asked for, where the row gave one.
  function setMode(d, width, height, refreshRate, milli) {
    if (width < 320 || height < 200) throw tr('Invalid resolution size', 'Некорректный размер разрешения');
    var m = d.modes.find(function (x) {
      return x.width === width && x.height === height && (!refreshRate || x.refresh === refreshRate) &&
        (!milli || !refreshRate || x.refreshMilli === milli);
    });
    if (!m) {
      throw tr('Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)',
               'Не удалось изменить режим: драйвер отклонил этот режим (BADMODE) (-2)');
    }
    d.width = width;
    d.height = height;
    d.refresh = m.refresh;
    if (m.refreshMilli) d.refreshMilli = m.refreshMilli; else delete d.refreshMilli;
    markDisplays();
  }

  function applyDisplayMode(displayId, width, height, refreshRate, announce, label, milli) {
    var d = findDisplay(displayId);
    if (!d) throw tr('The selected display is no longer connected', 'Выбранный дисплей больше не подключён');
    var prev = currentMode(d);
    var mode = { displayId: d.id, displayName: d.name, width: width, height: height, refresh: refreshRate };
    if (milli && refreshRate) mode.refreshMilli = milli;
    if (width === d.width && height === d.height && (!refreshRate || refreshRate === d.refresh) &&
        (!milli || !refreshRate || !d.refreshMilli || milli === d.refreshMilli)) {
      return { applied: true, needsConfirmation: false, pendingId: null, previous: prev, seconds: 0, mode: mode };
    }
    setMode(d, width, height, refreshRate, milli);
    startPending(d, width, height, refreshRate, label, prev, 0);
    if (mode.refreshMilli) pending.refreshMilli = mode.refreshMilli;
    var id = pending.pendingId;
    if (announce) emit('display-pending', pendingPayload(pending));
    return { applied: true, needsConfirmation: true, pendingId: id, previous: prev, seconds: 10, mode: mode };
  }

  // A change waiting for confirmation (one at a time: a new one replaces it), elapsedMs into
  // its countdown. Times are Date.now() times, so that they hold across a reload.
  function startPending(d, width, height, refreshRate, label, prev, elapsedMs) {
    var started = Date.now() - (elapsedMs || 0);
    pending = { pendingId: pendingCounter++, seconds: 10, displayId: d.id, width: width, height: height, refresh: refreshRate,
      label: label, previous: prev, startedAt: started, rollbackAt: started + (opts.rollbackMs != null ? opts.rollbackMs : 10000) };
    armRollback();
  }

  function armRollback() {
    var id = pending.pendingId;
    setTimeout(function () {
      if (!pending || pending.pendingId !== id) return;
      var p = pending;
      pending = null;
      var disp = findDisplay(p.displayId);
      try { if (disp) setMode(disp, p.previous.width, p.previous.height, p.previous.refresh, p.previous.refreshMilli); } catch (e) { /* ignored */ }
      emit('display-rollback', {
        pendingId: id, displayId: p.displayId,
        message: tr(p.label + ': no confirmation within 10 s, the mode was reverted', p.label + ': подтверждение не получено за 10 с, режим откачен')
      });
    }, Math.max(0, pending.rollbackAt - Date.now()));
  }

  function pendingPayload(p) {
    return { pendingId: p.pendingId, seconds: p.seconds, displayId: p.displayId, width: p.width, height: p.height,
      refresh: p.refresh, refreshMilli: p.refreshMilli, label: p.label, previous: clone(p.previous) };
  }

  function captureDesktop(displayId) {
    var d = findDisplay(displayId);
    if (!d) throw tr('Failed to read the current display mode', 'Не удалось прочитать текущий режим дисплея');
    var m = currentMode(d);
    m.displayId = displayId;
    state.config.desktopModes[displayKey(d)] = m;
  }

  function normalize(c) {
    var s = c.settings;
    c.version = 1;
    if (s.pollIntervalMs <= 1000) s.pollIntervalMs = 1000;
    if (s.pollIntervalMs > 5000) s.pollIntervalMs = 5000;
    s.language = String(s.language == null ? '' : s.language).trim().toLowerCase() === 'ru' ? 'ru' : 'en';
    var ids = c.profiles.map(function (p) { return p.id; });
    s.hotkeys = s.hotkeys.filter(function (h) { return !blank(h.shortcut) && !blank(h.profileId) && ids.indexOf(h.profileId) >= 0; });
    c.bindings = c.bindings.filter(function (b) { return ids.indexOf(b.profileId) >= 0; });
    if (c.defaultProfileId != null && ids.indexOf(c.defaultProfileId) < 0) c.defaultProfileId = null;
  }

  function findProfile(id) {
    return state.config.profiles.find(function (p) { return p.id === id; });
  }

  function profileDisplay(p) {
    if (!blank(p.monitorId)) {
      var byMonitor = state.displays.find(function (d) { return d.monitorId === p.monitorId; });
      if (byMonitor) return byMonitor;
    }
    return findDisplay(p.displayId) || state.displays[0] || null;
  }

  // The program's argument reader (ArgReader in app/commands.cpp), rule for rule and message
  // for message. Types: string, string? (a string or null), u32, u32?, u64, bool, bool?, object (any value).
  function typeName(v) {
    if (v === null) return 'null';
    if (Array.isArray(v)) return 'array';
    return typeof v === 'boolean' ? 'boolean' : typeof v === 'number' ? 'number' : typeof v === 'string' ? 'string' : 'object';
  }
  function need(args, key, type, cmd) {
    function fault(reason) { throw 'invalid args `' + key + '` for command `' + cmd + '`: ' + reason; }
    if (args !== null && (typeof args !== 'object' || Array.isArray(args))) {
      throw 'invalid args for command `' + cmd + '`: the arguments must be a JSON object';
    }
    var optional = type.slice(-1) === '?';
    var t = type.replace('?', '');
    var present = args !== null && Object.prototype.hasOwnProperty.call(args, key);
    var v = present ? args[key] : undefined;
    if (optional && (!present || v === null)) return null;
    if (!present) fault('command ' + cmd + ' missing required key ' + key);
    if (t === 'object') return v;
    if (t === 'string') {
      if (typeof v !== 'string') fault('invalid type: ' + typeName(v) + ', expected a string' + (optional ? ' or null' : ''));
      return v;
    }
    if (t === 'bool') {
      if (typeof v !== 'boolean') fault('invalid type: ' + typeName(v) + ', expected a boolean' + (optional ? ' or null' : ''));
      return v;
    }
    var bits = t + (optional ? ' or null' : '');
    var max = t === 'u32' ? 0xffffffff : Number.MAX_SAFE_INTEGER;
    if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= max) return v;
    if (typeof v === 'number' && Number.isInteger(v) && v < 0) fault('invalid value: integer `' + v + '`, expected ' + bits);
    if (typeof v === 'number') fault('invalid value: `' + v + '`, expected ' + bits);
    fault('invalid type: ' + typeName(v) + ', expected ' + bits);
  }

  // "59.94" for an exact rate more than 0.005 Hz from the whole one, else the whole one.
  function rateText(refresh, milli) {
    var exact = milli / 1000;
    return Math.abs(exact - refresh) > 0.005 ? exact.toFixed(2) : String(refresh);
  }

  // A desktop without custom resolutions (GNOME) refuses every custom-mode command.
  function refuseCustomModes() {
    if (state.customModes === false) {
      throw tr('GNOME offers no custom resolutions: its compositor shows only the modes the monitor reports',
               'GNOME не поддерживает пользовательские разрешения: его композитор показывает только режимы, которые сообщает монитор');
    }
  }

  /* ---------- hotkeys ---------- */

  // Registers the enabled shortcuts as the program does (the first of two alike wins); keeps
  // what failed in state.hotkeyFailures and tells every page when that list changed.
  function registerHotkeys() {
    var taken = (opts.takenShortcuts || []).concat(state.hotkeysHeld || []).map(function (x) { return x.toLowerCase(); });
    var seen = [];
    var failures = [];
    ((state.config && state.config.settings && state.config.settings.hotkeys) || []).forEach(function (h) {
      if (!h.enabled) return;
      var k = h.shortcut.toLowerCase();
      if (taken.indexOf(k) >= 0 || seen.indexOf(k) >= 0) {
        failures.push({ shortcut: h.shortcut,
          message: h.shortcut + tr(': could not be registered (', ': не удалось зарегистрировать (') + 'HotKey already registered)' });
      } else {
        seen.push(k);
      }
    });
    var changed = JSON.stringify(failures) !== JSON.stringify(state.hotkeyFailures || []);
    state.hotkeyFailures = failures;
    if (changed) emit('hotkey-failures', clone(failures));
    return failures;
  }
  // The start registers the stored shortcuts; what failed is told once the first page has its state.
  var startupNotices = [];
  if (!saved) {
    state.hotkeyFailures = [];
    startupNotices = registerHotkeys().map(function (f) { return { kind: 'warning', message: f.message }; });
  }

  /* ---------- commands ---------- */

  var handlers = {
    get_state: function () {
      var displays = refresh();
      return { displays: displays, config: clone(state.config), admin: !!state.admin, steamAvailable: !!state.steamAvailable,
        configPath: state.configPath, appVersion: state.appVersion, platform: state.platform || undefined,
        system: state.system || 'windows',
        customModes: state.customModes !== false,
        hotkeyFailures: clone(state.hotkeyFailures || []),
        simulated: !!state.simulated, simulatedReason: state.simulatedReason || '',
        pending: pending ? Object.assign(pendingPayload(pending), {
          remainingMs: Math.max(0, Math.round(pending.startedAt + pending.seconds * 1000 - Date.now()))
        }) : null };
    },
    refresh_displays: function () { return refresh(); },
    apply_mode: function (a, cmd) {
      return applyDisplayMode(need(a, 'displayId', 'string', cmd), need(a, 'width', 'u32', cmd), need(a, 'height', 'u32', cmd),
        need(a, 'refresh', 'u32', cmd), false, tr('Manual switch', 'Ручное переключение'),
        need(a, 'refreshMilli', 'u32?', cmd) || 0);
    },
    confirm_display_change: function (a, cmd) {
      var id = need(a, 'pendingId', 'u64', cmd);
      if (!pending || pending.pendingId !== id) throw tr('This change is no longer active', 'Это изменение уже неактивно');
      var p = pending;
      pending = null;
      try { captureDesktop(p.displayId); } catch (e) { /* ignored */ }
      emit('display-confirmed', { pendingId: id, displayId: p.displayId });
      return null;
    },
    revert_display_change: function (a, cmd) {
      var id = need(a, 'pendingId', 'u64', cmd);
      if (!pending || pending.pendingId !== id) throw tr('This change is no longer active', 'Это изменение уже неактивно');
      var p = pending;
      pending = null;
      setMode(findDisplay(p.displayId), p.previous.width, p.previous.height, p.previous.refresh, p.previous.refreshMilli);
      emit('display-reverted', { pendingId: id, displayId: p.displayId });
      return null;
    },
    create_profile: function (a, cmd) {
      var name = need(a, 'name', 'string', cmd), displayId = need(a, 'displayId', 'string', cmd);
      var w = need(a, 'width', 'u32', cmd), h = need(a, 'height', 'u32', cmd), r = need(a, 'refresh', 'u32', cmd);
      var d = findDisplay(displayId);
      if (!d) throw tr('Display not found', 'Дисплей не найден');
      var custom = state.config.customModes.some(function (c) {
        return c.monitorId === (d.monitorId || '') && c.width === w && c.height === h && c.refresh === r;
      });
      var milli = need(a, 'refreshMilli', 'u32?', cmd);
      var listed = d.modes.some(function (m) {
        return m.width === w && m.height === h && (!r || m.refresh === r) && (milli === null || (r && m.refreshMilli === milli));
      });
      if (!listed && !custom) {
        throw tr('This mode is not in the list of available modes. Refresh the list or create a custom resolution.',
                 'Этот режим не найден в списке доступных. Обновите список или создайте кастомное разрешение.');
      }
      var hdr = a.hdr == null ? null : a.hdr;
      if (hdr !== null && hdr !== 'on' && hdr !== 'off') {
        throw tr('HDR of a profile is "on", "off" or left out', 'HDR профиля — "on", "off" или не указан');
      }
      var profile = {
        id: uuid(), name: name.trim() || (w + '×' + h + ' @ ' + (milli !== null && r ? rateText(r, milli) : r) + ' Гц'), displayId: d.id,
        monitorId: d.monitorId == null ? null : d.monitorId, width: w, height: h, refresh: r, custom: custom, createdAt: now()
      };
      if (hdr) profile.hdr = hdr;
      if (milli !== null && r) profile.refreshMilli = milli;
      state.config.profiles.push(profile);
      return clone(state.config);
    },
    delete_profile: function (a, cmd) {
      var id = need(a, 'profileId', 'string', cmd);
      var c = state.config;
      if (c.bindings.some(function (b) { return b.profileId === id; })) {
        throw tr('This profile is used by a game binding. Remove the binding first.', 'Профиль используется привязкой к игре. Сначала удалите привязку.');
      }
      c.profiles = c.profiles.filter(function (p) { return p.id !== id; });
      c.settings.hotkeys = c.settings.hotkeys.filter(function (h) { return h.profileId !== id; });
      if (c.defaultProfileId === id) c.defaultProfileId = null;
      normalize(c);
      return clone(c);
    },
    set_default_profile: function (a, cmd) {
      var id = need(a, 'profileId', 'string?', cmd);
      if (id != null && !findProfile(id)) throw tr('Profile not found', 'Профиль не найден');
      state.config.defaultProfileId = id;
      return clone(state.config);
    },
    apply_profile: function (a, cmd) {
      var p = findProfile(need(a, 'profileId', 'string', cmd));
      if (!p) throw tr('Profile not found', 'Профиль не найден');
      var d = profileDisplay(p);
      if (!d) throw tr('Profile display not found', 'Дисплей профиля не найден');
      try {
        return applyDisplayMode(d.id, p.width, p.height, p.refresh, !!a.__interactive, p.name);
      } catch (e) {
        // As the program: a refused profile is also announced (for the tray and hotkeys).
        emit('toast', { kind: 'error', message: String(e) });
        throw e;
      }
    },
    capture_desktop_default: function (a, cmd) {
      var d = findDisplay(need(a, 'displayId', 'string', cmd));
      if (!d) throw tr('Display not found', 'Дисплей не найден');
      var c = state.config;
      var def = c.defaultProfileId && findProfile(c.defaultProfileId);
      if (def && (eqi(def.displayId, d.id) || (def.monitorId && d.monitorId && def.monitorId === d.monitorId))) c.defaultProfileId = null;
      captureDesktop(d.id);
      return clone(c);
    },
    create_custom_mode: function (a, cmd) {
      refuseCustomModes();
      var displayId = need(a, 'displayId', 'string', cmd);
      var w = need(a, 'width', 'u32', cmd), h = need(a, 'height', 'u32', cmd), r = need(a, 'refresh', 'u32', cmd);
      if (w < 320 || w > 4095 || h < 200 || h > 4095) throw tr('Size must be within 320…4095 × 200…4095', 'Размер должен быть в диапазоне 320…4095 × 200…4095');
      if (r < 24 || r > 480) throw tr('Refresh rate must be within 24…480 Hz', 'Частота должна быть в диапазоне 24…480 Гц');
      var d = findDisplay(displayId);
      if (!d) throw tr('Display not found', 'Дисплей не найден');
      if (blank(d.monitorId)) {
        throw tr('Windows does not report the monitor PnP-ID. A custom EDID is unavailable for this display.',
                 'Windows не сообщает PnP-ID монитора. Кастомный EDID для этого дисплея недоступен.');
      }
      var c = state.config;
      if (c.customModes.some(function (m) { return m.monitorId === d.monitorId && m.width === w && m.height === h && m.refresh === r; })) {
        throw tr('This custom resolution already exists', 'Такое кастомное разрешение уже существует');
      }
      var rec = { id: uuid(), displayId: d.id, monitorId: d.monitorId, width: w, height: h, refresh: r, createdAt: now() };
      c.customModes.push(rec);
      if (!d.modes.some(function (m) { return m.width === w && m.height === h && m.refresh === r; })) {
        d.modes.push({ width: w, height: h, refresh: r, bitsPerPixel: 32, isCurrent: false, isCustom: true, __added: true });
        sortModes(d.modes);
      }
      // As the program: the list after the adapter's restart is announced, then the mode applied.
      emit('displays-changed', refresh());
      var apply = null, warning = null;
      try {
        apply = applyDisplayMode(d.id, w, h, r, false, tr('Custom mode ' + w + '×' + h + ' @ ' + r + ' Hz', 'Кастомный режим ' + w + '×' + h + ' @ ' + r + ' Гц'));
      } catch (e) {
        warning = tr('The EDID was written, but the mode did not apply yet: ' + e + '. Reboot the PC if the mode does not appear.',
                     'EDID записан, но режим пока не применился: ' + e + '. Перезагрузите ПК, если режим не появился.');
      }
      return { mode: clone(rec), driverRestarted: true, applied: !!(apply && apply.applied), apply: apply, warning: warning };
    },
    delete_custom_mode: function (a, cmd) {
      refuseCustomModes();
      var id = need(a, 'modeId', 'string', cmd);
      var c = state.config;
      var rec = c.customModes.find(function (m) { return m.id === id; });
      if (!rec) throw tr('Custom mode not found', 'Кастомный режим не найден');
      c.customModes = c.customModes.filter(function (m) { return m.id !== id; });
      var d = findDisplay(rec.displayId) || state.displays.find(function (x) { return x.monitorId === rec.monitorId; });
      if (d) d.modes = d.modes.filter(function (m) { return !(m.__added && m.width === rec.width && m.height === rec.height && m.refresh === rec.refresh); });
      emit('displays-changed', refresh());
      return { driverRestarted: true, warning: null };
    },
    reset_display_edid: function (a, cmd) {
      refuseCustomModes();
      var d = findDisplay(need(a, 'displayId', 'string', cmd));
      if (!d) throw tr('Display not found', 'Дисплей не найден');
      if (blank(d.monitorId)) throw tr('Windows does not report the monitor PnP-ID', 'Windows не сообщает PnP-ID монитора');
      var c = state.config;
      c.customModes = c.customModes.filter(function (m) { return m.monitorId !== d.monitorId; });
      var gone = c.profiles.filter(function (p) {
        return p.custom && (p.monitorId === d.monitorId || eqi(p.displayId, d.id));
      }).map(function (p) { return p.id; });
      c.profiles = c.profiles.filter(function (p) { return gone.indexOf(p.id) < 0; });
      c.bindings = c.bindings.filter(function (b) { return gone.indexOf(b.profileId) < 0; });
      c.settings.hotkeys = c.settings.hotkeys.filter(function (h) { return gone.indexOf(h.profileId) < 0; });
      if (gone.indexOf(c.defaultProfileId) >= 0) c.defaultProfileId = null;
      d.modes = d.modes.filter(function (m) { return !m.__added; });
      emit('displays-changed', refresh());
      return { driverRestarted: true, warning: null };
    },
    // The games; with withStatus, {games, partial, partialReason?} (state.steamPartialReason:
    // why the scan stopped short, "entries", "time" or "stopped").
    list_steam_games: function (args) {
      var withStatus = need(args, 'withStatus', 'bool?', 'list_steam_games');
      var games = state.steamAvailable ? clone(state.steamGames) : [];
      if (!withStatus) return games;
      var answer = { games: games, partial: !!state.steamPartialReason };
      if (state.steamPartialReason) answer.partialReason = state.steamPartialReason;
      return answer;
    },
    pick_exe: function () {
      return mock.pickQueue.length ? mock.pickQueue.shift() : null;
    },
    get_exe_icon: function (a, cmd) {
      var path = need(a, 'exePath', 'string', cmd);
      mock.iconCalls[path] = (mock.iconCalls[path] || 0) + 1;
      var base = path.split(/[\\/]/).pop();
      var color = state.icons[base];
      if (!color) return null;
      var canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      var g = canvas.getContext('2d');
      g.fillStyle = color;
      g.beginPath();
      g.arc(32, 32, 28, 0, Math.PI * 2);
      g.fill();
      g.fillStyle = '#000';
      g.font = 'bold 26px sans-serif';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(base.charAt(0).toUpperCase(), 32, 33);
      return canvas.toDataURL('image/png');
    },
    add_binding: function (a, cmd) {
      var name = need(a, 'name', 'string', cmd);
      var exePath = need(a, 'exePath', 'string?', cmd) || null;
      var exeName = need(a, 'exeName', 'string?', cmd) || null;
      var source = need(a, 'source', 'string', cmd);
      var appId = need(a, 'steamAppId', 'u32?', cmd);
      var profileId = need(a, 'profileId', 'string', cmd);
      var exe = !blank(exeName) ? exeName : (exePath ? exePath.split(/[\\/]/).pop() : '');
      if (blank(exe)) throw tr('Could not determine the .exe name. Pick the file manually.', 'Не удалось определить имя .exe. Выберите файл вручную.');
      var c = state.config;
      if (!findProfile(profileId)) throw tr('Profile not found', 'Профиль не найден');
      if (c.bindings.some(function (b) { return eqi(b.exeName, exe); })) throw tr('A binding for ' + exe + ' already exists', 'Для ' + exe + ' уже есть привязка');
      var dot = exe.lastIndexOf('.');
      var finalName = name.trim() || (dot > 0 ? exe.slice(0, dot) : exe);
      c.bindings.push({ id: uuid(), name: finalName, exeName: exe, exePath: exePath, source: eqi(source, 'steam') ? 'steam' : 'manual',
        steamAppId: appId == null ? null : appId, profileId: profileId, enabled: true });
      return clone(c);
    },
    delete_binding: function (a, cmd) {
      var id = need(a, 'bindingId', 'string', cmd);
      state.config.bindings = state.config.bindings.filter(function (b) { return b.id !== id; });
      return clone(state.config);
    },
    set_binding_enabled: function (a, cmd) {
      var id = need(a, 'bindingId', 'string', cmd), on = need(a, 'enabled', 'bool', cmd);
      var b = state.config.bindings.find(function (x) { return x.id === id; });
      if (b) b.enabled = on;
      return clone(state.config);
    },
    set_binding_profile: function (a, cmd) {
      var id = need(a, 'bindingId', 'string', cmd), pid = need(a, 'profileId', 'string', cmd);
      if (!findProfile(pid)) throw tr('Profile not found', 'Профиль не найден');
      var b = state.config.bindings.find(function (x) { return x.id === id; });
      if (b) b.profileId = pid;
      return clone(state.config);
    },
    save_settings: function (a, cmd) {
      var s = need(a, 'settings', 'object', cmd);
      ['autoSwitchEnabled', 'startWithWindows', 'minimizeToTray', 'pollIntervalMs', 'hotkeys'].forEach(function (k) {
        if (s[k] === undefined) throw 'invalid args `settings` for command `' + cmd + '`: missing field `' + k + '`';
      });
      state.config.settings = clone(s);
      normalize(state.config);
      // A shortcut that keeps failing is told once, when it first fails; all stay listed.
      var before = state.hotkeyFailures || [];
      var after = registerHotkeys();
      var errors = after.filter(function (f) {
        return !before.some(function (b) { return b.shortcut === f.shortcut; });
      }).map(function (f) { return f.message; });
      return { settings: clone(state.config.settings), hotkeyErrors: errors, hotkeyFailures: clone(after) };
    },
    open_config_folder: function () { return null; },
    relaunch_as_admin: function () {
      if (state.admin) return null;
      throw tr('Run as administrator was cancelled', 'Запуск от имени администратора отменён');
    }
  };

  // The program's commands, each with its handler here.
  var programCommands = Array.isArray(window.__MOCK_COMMANDS__) ? window.__MOCK_COMMANDS__ : Object.keys(handlers);
  var commands = Object.create(null);
  programCommands.forEach(function (name) { if (handlers[name]) commands[name] = handlers[name]; });
  // What the mock and the program disagree on: commands of the program the mock cannot
  // answer, and handlers of the mock for commands the program does not have.
  mock.drift = function () {
    return programCommands.filter(function (n) { return !handlers[n]; }).map(function (n) { return 'no handler: ' + n; })
      .concat(Object.keys(handlers).filter(function (n) { return programCommands.indexOf(n) < 0; })
        .map(function (n) { return 'not a command of the program: ' + n; }));
  };

  /* ---------- the bridge ---------- */

  function delay(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  // The connection, as the browser shell's bridge reports it: a window event with the state.
  var offline = null;
  var LOST = 'The connection to Modeloom was lost';
  function connection(next) {
    window.__MODELOOM_CONNECTION__ = next;
    window.dispatchEvent(new CustomEvent('modeloom-connection', { detail: { state: next } }));
  }
  // kind: "lost" (the program stopped answering), "ended" (it closed in order) or "refused"
  // (a program started again did not take this page's secret).
  mock.disconnect = function (kind) {
    if (offline === 'ended' || offline === 'refused') return;
    offline = kind === 'ended' || kind === 'refused' ? kind : 'lost';
    connection(offline);
  };
  mock.reconnect = function () {
    offline = null;
    connection('open');
  };
  mock.offline = function () { return offline; };

  window.__MODELOOM_BRIDGE__ = {
    invoke: function (name, args) {
      args = args || {};
      mock.calls.push({ name: name, args: clone(args), at: Date.now() });
      var wait = (opts.latencyMs || 0) + (name === 'list_steam_games' ? (opts.steamDelayMs || 0) : 0);
      return delay(wait).then(function () {
        // A refused secret closes the socket: the bridge reports it, then fails the calls.
        if (opts.refused && !offline) { offline = 'refused'; connection(offline); }
        if (offline) throw LOST;
        var queued = failures[name];
        if (queued && queued.length) throw queued.shift();
        var fn = commands[name];
        if (!fn) throw 'command ' + name + ' not found';
        emittedDuringCommand = false;
        var r = fn(args, name);
        if (name === 'get_state' && !stateAsked) {
          stateAsked = true;
          if (opts.startupToast) setTimeout(function () { emit('toast', opts.startupToast); }, 0);
          startupNotices.forEach(function (n) { setTimeout(function () { emit('toast', n); }, 0); });
        }
        // The events the command caused go out first.
        return emittedDuringCommand ? delay(0).then(function () { return r; }) : r;
      }).then(function (r) { return outward(r); }, function (e) {
        throw typeof e === 'string' ? e : String(e && e.message ? e.message : e);
      });
    },
    listen: function (event, handler) {
      (listeners[event] = listeners[event] || new Set()).add(handler);
      return Promise.resolve(function () { listeners[event].delete(handler); });
    },
    window: {
      minimize: function () { mock.calls.push({ name: 'window.minimize', args: {} }); },
      toggleMaximize: function () { mock.calls.push({ name: 'window.toggleMaximize', args: {} }); },
      close: function () {
        mock.calls.push({ name: 'window.close', args: {} });
        // Without minimising to the tray, closing the window ends the program.
        if (state.config && state.config.settings && !state.config.settings.minimizeToTray) setTimeout(function () { mock.disconnect('ended'); }, 0);
      },
      startDragging: function () { mock.calls.push({ name: 'window.startDragging', args: {} }); }
    }
  };

  // Profiles applied "from the tray": interactive, announced with display-pending.
  mock.applyProfileFromTray = function (profileId) {
    return handlers.apply_profile({ profileId: profileId, __interactive: true }, 'apply_profile');
  };

  /* ---------- a change from before the page, and the machine across reloads ---------- */

  if (saved && saved.pending) {
    pending = saved.pending;
    armRollback();
  } else if (!saved && opts.pending) {
    var seed = opts.pending;
    var seedDisplay = seed.displayId ? findDisplay(seed.displayId) : state.displays[0];
    var before = currentMode(seedDisplay);
    setMode(seedDisplay, seed.width, seed.height, seed.refresh);
    startPending(seedDisplay, seed.width, seed.height, seed.refresh, seed.label || tr('Manual switch', 'Ручное переключение'),
      before, seed.elapsedMs || 0);
  }

  window.addEventListener('pagehide', function () {
    try {
      window.sessionStorage.setItem(SAVED, JSON.stringify({ state: state, pending: pending, pendingCounter: pendingCounter }));
    } catch (e) { /* ignored */ }
  });
})();
