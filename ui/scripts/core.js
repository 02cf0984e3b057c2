/* Modeloom page core: the ML namespace, the bridge to the shell, the shared page
 * state and the services every page uses (formatting, toasts, the single dialog,
 * busy buttons, confirmations, executable icons, the mode-change countdown).
 *
 * The shell provides window.__MODELOOM_BRIDGE__ in a script loaded before this one:
 *   invoke(name, args)     -> Promise of the command's JSON answer, rejected with the message
 *   listen(event, handler) -> Promise of an unlisten function; handler(payload)
 *   window: { minimize(), toggleMaximize(), close(), startDragging() }
 *
 * Generated content is built as DOM nodes: values from the back end or the user are
 * only ever assigned as text, never parsed as markup. */
(function () {
  'use strict';

  var ML = (window.ML = window.ML || {});

  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn, { once: true });
    else fn();
  }
  ML.onReady = onReady;

  var bridge = window.__MODELOOM_BRIDGE__;
  var bridgeOk = !!bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function';
  // "browser" in a browser tab, "window" in the program's own window: the stylesheet
  // hides the window buttons a tab cannot act on.
  ML.shellKind = bridgeOk && typeof bridge.shell === 'string' ? bridge.shell : '';
  if (ML.shellKind) document.documentElement.setAttribute('data-shell', ML.shellKind);

  if (!bridgeOk) {
    // Opened outside the application: nothing of the interface starts.
    ML.shellMissing = true;
    onReady(function () {
      var boot = document.getElementById('boot-screen');
      if (!boot) return;
      var t = typeof ML.t === 'function' ? ML.t : function (k) { return k; };
      var title = 'Интерфейс оболочки приложения недоступен';
      var line = 'Запустите Modeloom через приложение, а не открывайте эту страницу как обычную веб-страницу.';
      var logo = boot.querySelector('.boot-logo');
      var inner = document.createElement('div');
      inner.className = 'boot-inner boot-failed';
      if (logo) inner.appendChild(logo.cloneNode(true));
      var h = document.createElement('div');
      h.className = 'boot-title';
      h.id = 'boot-title';
      h.setAttribute('data-i18n', title);
      h.textContent = t(title);
      var p = document.createElement('div');
      p.className = 'boot-text';
      p.id = 'boot-message';
      p.setAttribute('data-i18n', line);
      p.textContent = t(line);
      inner.appendChild(h);
      inner.appendChild(p);
      boot.replaceChildren(inner);
      boot.classList.add('is-failed');
      if (typeof ML.lang === 'function') document.documentElement.lang = ML.lang();
    });
    return;
  }

  /* ---------- back-end channels ---------- */

  // The bridge's own words about its connection, in the page's language.
  var BRIDGE_LOST = 'The connection to Modeloom was lost';
  function bridgeError(e) {
    if (e === BRIDGE_LOST || (e && e.message === BRIDGE_LOST)) throw ML.tp('Связь с Modeloom потеряна', BRIDGE_LOST);
    throw e;
  }

  // A call the program never answers gives up after a generous time with a clear
  // message. Never cut: the EDID commands (a write and the adapter's restart, which
  // has no time limit of its own) and the file picker (it waits for the user); the
  // Steam scan gets longer. window.__MODELOOM_CALL_TIMEOUTS__ (set before the page
  // loads: { default: ms, <command>: ms, 0 = no limit }) changes the times, for tests.
  var callTimeouts = {
    default: 60000,
    list_steam_games: 300000,
    create_custom_mode: 0,
    delete_custom_mode: 0,
    reset_display_edid: 0,
    pick_exe: 0
  };
  (function () {
    var given = window.__MODELOOM_CALL_TIMEOUTS__;
    if (!given || typeof given !== 'object') return;
    Object.keys(given).forEach(function (k) {
      if (typeof given[k] === 'number' && given[k] >= 0) callTimeouts[k] = given[k];
    });
  })();
  function callTimeout(name) {
    return Object.prototype.hasOwnProperty.call(callTimeouts, name) ? callTimeouts[name] : callTimeouts['default'];
  }
  function noAnswerMessage() {
    var ru = 'Modeloom не ответил на запрос. Попробуйте ещё раз.';
    var en = 'Modeloom did not answer the request. Please try again.';
    return typeof ML.tp === 'function' ? ML.tp(ru, en) : en;
  }

  ML.invoke = function (name, args) {
    var call;
    try {
      call = Promise.resolve(bridge.invoke(name, args || {})).catch(bridgeError);
    } catch (e) {
      return Promise.reject(e).catch(bridgeError);
    }
    var limit = callTimeout(String(name));
    if (!(limit > 0)) return call;
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(noAnswerMessage()); }, limit);
      call.then(function (v) { clearTimeout(timer); resolve(v); },
        function (e) { clearTimeout(timer); reject(e); });
    });
  };

  // A shell may hand the handler the payload itself or an event record { event, payload }.
  ML.listen = function (event, handler) {
    try {
      return Promise.resolve(bridge.listen(event, function (e) {
        var isRecord = e !== null && typeof e === 'object' && !Array.isArray(e) &&
          Object.prototype.hasOwnProperty.call(e, 'payload') && e.event === event;
        handler(isRecord ? e.payload : e);
      }));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  function windowOp(name) {
    return function () {
      try {
        var w = bridge.window;
        if (!w || typeof w[name] !== 'function') return Promise.resolve();
        return Promise.resolve(w[name]()).catch(function () {});
      } catch (e) {
        return Promise.resolve();
      }
    };
  }
  ML.appWindow = {
    minimize: windowOp('minimize'),
    toggleMaximize: windowOp('toggleMaximize'),
    close: windowOp('close'),
    startDragging: windowOp('startDragging')
  };

  /* ---------- shared page state ---------- */

  ML.state = {
    displays: [],
    config: null,
    admin: false,
    steamAvailable: false,
    configPath: '',
    version: '', // from the core's answer (appVersion)
    selectedDisplayId: null,
    modeFilter: 'all',
    modeSearch: '',
    activeGame: null,
    pending: null, // the change whose countdown is shown, with its deadline (a Date.now() time)
    pendingEpoch: 0, // counts openings and endings of countdowns
    pendingInterval: null,
    actingOn: null, // the change this page is keeping or reverting right now
    steamGames: null,
    iconCache: new Map(),
    activeModal: null,
    savingSettings: false,
    settingsTimer: null
  };

  /* ---------- queries and node building ---------- */

  ML.$ = function (sel, root) { return (root || document).querySelector(sel); };
  ML.$$ = function (sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); };

  var PROPS = { value: 1, checked: 1, disabled: 1, selected: 1, hidden: 1, type: 1, min: 1, max: 1, step: 1, tabIndex: 1 };

  function appendKids(el, kids) {
    for (var i = 0; i < kids.length; i++) {
      var k = kids[i];
      if (k == null || k === false) continue;
      if (Array.isArray(k)) appendKids(el, k);
      else if (k instanceof Node) el.appendChild(k);
      else el.appendChild(document.createTextNode(String(k)));
    }
  }

  // ML.el('div', { class: 'x', 'data-id': id, text: 'plain text' }, child, 'text', [more]).
  ML.el = function (tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (key) {
        var v = attrs[key];
        if (v == null || v === false) return;
        if (key === 'class') el.className = v;
        else if (key === 'text') el.textContent = String(v);
        else if (key.slice(0, 2) === 'on' && typeof v === 'function') el.addEventListener(key.slice(2), v);
        else if (PROPS[key]) el[key] = v;
        else el.setAttribute(key, v === true ? '' : String(v));
      });
    }
    appendKids(el, Array.prototype.slice.call(arguments, 2));
    return el;
  };

  ML.clear = function (el) {
    if (el) el.replaceChildren();
    return el;
  };

  // A text that may contain the line-break tag (one table entry has it): text nodes and <br>.
  ML.textWithBreaks = function (text) {
    var frag = document.createDocumentFragment();
    String(text).split(/<br\s*\/?>/i).forEach(function (part, i) {
      if (i > 0) frag.appendChild(document.createElement('br'));
      frag.appendChild(document.createTextNode(part));
    });
    return frag;
  };

  /* ---------- formatting ---------- */

  ML.esc = function (value) {
    if (value == null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  };

  ML.errorMessage = function (error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  ML.basename = function (path) {
    if (!path) return '';
    var s = String(path);
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i < 0 ? s : s.slice(i + 1);
  };

  ML.stem = function (path) {
    var base = ML.basename(path);
    var dot = base.lastIndexOf('.');
    return dot > 0 ? base.slice(0, dot) : base;
  };

  // "{w}×{h}" and, unless the refresh is zero, " @ {r} {unit}".
  ML.modeLabel = function (width, height, refresh, refreshMilli) {
    var text = width + '×' + height;
    if (Number(refresh)) text += ' @ ' + ML.rateText(refresh, refreshMilli) + ' ' + ML.hz();
    return text;
  };

  // A refresh rate as shown: "59.94" where the exact rate (millihertz, when known)
  // differs from the whole number by more than 0.005 Hz, else the whole number.
  ML.rateText = function (refresh, refreshMilli) {
    var exact = Number(refreshMilli) / 1000;
    if (exact > 0 && Math.abs(exact - Number(refresh)) > 0.005) return exact.toFixed(2);
    return String(refresh);
  };

  // "{w}×{h} @ {r} {unit}" always ({r} as `rateText` gives it when the exact rate is known).
  ML.modeText = function (width, height, refresh, refreshMilli) {
    return width + '×' + height + ' @ ' + ML.rateText(refresh, refreshMilli) + ' ' + ML.hz();
  };

  ML.desktopKey = function (display) {
    if (!display) return '';
    if (display.monitorId) return display.monitorId;
    return display.id || '';
  };

  ML.shortMonitor = function (id) {
    if (!id) return ML.t('PnP-ID нет');
    var s = String(id);
    if (s.indexOf('\\') >= 0) return s.split('\\').slice(0, 2).join('\\');
    return s;
  };

  ML.initials = function (name) {
    var words = String(name || '').split(/\s+/).filter(Boolean).slice(0, 2);
    var out = words.map(function (w) { return Array.from(w)[0] || ''; }).join('').toUpperCase();
    return out || '?';
  };

  var ASPECTS = [[32, 9], [21, 9], [16, 9], [16, 10], [3, 2], [4, 3], [5, 4]];
  function gcd(a, b) { while (b) { var t = a % b; a = b; b = t; } return a; }
  ML.aspect = function (width, height) {
    var w = Number(width) || 0;
    var h = Number(height) || 0;
    if (!w || !h) return '';
    var r = w / h;
    for (var i = 0; i < ASPECTS.length; i++) {
      if (Math.abs(ASPECTS[i][0] / ASPECTS[i][1] - r) < 0.012) return ASPECTS[i][0] + ':' + ASPECTS[i][1];
    }
    var g = gcd(w, h);
    if (w / g <= 64 && h / g <= 64) return w / g + ':' + h / g;
    return r.toFixed(2) + ':1';
  };

  ML.formatInterval = function (ms) {
    var v = (Number(ms) || 0) / 1000;
    var text = Number.isInteger(v) ? String(v) : v.toFixed(1);
    return text + (ML.isRu() ? ' с' : ' s');
  };

  // One <option> per profile ("{name} · {w}×{h} @ {r} {unit}"), or the single "no profiles" option.
  ML.profileOptions = function (selectedId) {
    var profiles = (ML.state.config && ML.state.config.profiles) || [];
    if (!profiles.length) return [ML.el('option', { value: '', text: ML.t('Нет профилей') })];
    return profiles.map(function (p) {
      return ML.el('option', {
        value: p.id,
        selected: p.id === selectedId,
        text: p.name + ' · ' + ML.modeText(p.width, p.height, p.refresh, p.refreshMilli)
      });
    });
  };

  var KBD = {
    ctrl: 'Ctrl', control: 'Ctrl', alt: 'Alt', shift: 'Shift', super: 'Win', meta: 'Win',
    space: 'Space', up: '↑', down: '↓', left: '←', right: '→', enter: 'Enter',
    escape: 'Esc', esc: 'Esc', backspace: 'Back', delete: 'Del', insert: 'Ins',
    home: 'Home', end: 'End', pageup: 'PgUp', pagedown: 'PgDn', tab: 'Tab'
  };
  ML.kbdLabel = function (part) {
    var s = String(part);
    var low = s.toLowerCase();
    if (Object.prototype.hasOwnProperty.call(KBD, low)) return KBD[low];
    var m;
    if ((m = /^digit([0-9])$/i.exec(s))) return m[1];
    if ((m = /^key([a-z])$/i.exec(s))) return m[1].toUpperCase();
    if ((m = /^numpad([0-9])$/i.exec(s))) return 'Num ' + m[1];
    return s;
  };

  // Key caps for a shortcut text, as a <span class="keycaps"> of <kbd> elements.
  ML.formatShortcut = function (text) {
    var parts = String(text || '').split('+').filter(function (p) { return p !== ''; });
    return ML.el('span', { class: 'keycaps' }, parts.map(function (p) {
      return ML.el('kbd', { text: ML.kbdLabel(p) });
    }));
  };

  /* ---------- icons ---------- */

  var ICONS = {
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

  ML.svg = function (name) {
    var body = ICONS[name];
    if (!body) return '';
    return '<svg class="icon icon-' + name + '" viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + body + '</svg>';
  };

  ML.btnIcon = function (name) {
    var svg = ML.svg(name);
    return svg ? '<span class="btn-icon">' + svg + '</span>' : '';
  };

  // The same icons as nodes (built from the fixed table above only).
  ML.icon = function (name, cls) {
    var svg = ML.svg(name);
    if (!svg) return null;
    var span = document.createElement('span');
    span.className = cls || 'btn-icon';
    span.innerHTML = svg;
    return span;
  };

  /* ---------- toasts ---------- */

  var TOAST_ICONS = { error: 'alert', warning: 'alert', success: 'check', info: 'info' };
  var MAX_TOASTS = 4;

  function dismissToast(node) {
    if (!node || node.classList.contains('is-leaving')) return;
    node.classList.add('is-leaving');
    setTimeout(function () { node.remove(); }, 300);
  }

  ML.toast = function (kind, message, timeout) {
    var root = document.getElementById('toast-root');
    if (!root) return null;
    var k = TOAST_ICONS[kind] ? kind : 'info';
    var text = message == null ? '' : String(message);
    // The same word twice at once (a command's failure that the program also announces
    // as an event) is shown once.
    var twin = Array.prototype.find.call(root.querySelectorAll('.toast:not(.is-leaving)'), function (t) {
      return t.getAttribute('data-kind') === k && t.textContent === text && Date.now() - Number(t.getAttribute('data-at')) < 2000;
    });
    if (twin) return twin;
    var node = ML.el('div', { class: 'toast toast-' + k, 'data-kind': k, role: k === 'error' ? 'alert' : null },
      ML.icon(TOAST_ICONS[k], 'toast-icon'),
      ML.el('div', { class: 'toast-message', text: text }));
    node.setAttribute('data-at', String(Date.now()));
    node.addEventListener('click', function () { dismissToast(node); });
    root.appendChild(node);
    var all = root.querySelectorAll('.toast');
    for (var i = 0; i < all.length - MAX_TOASTS; i++) all[i].remove();
    setTimeout(function () { dismissToast(node); }, timeout == null ? 4600 : timeout);
    return node;
  };

  // The open dialog keeps clear of the toasts: their stack's height is a style variable.
  function watchToastStack() {
    var root = document.getElementById('toast-root');
    if (!root || typeof ResizeObserver !== 'function') return;
    new ResizeObserver(function () {
      var h = root.querySelector('.toast') ? Math.ceil(root.getBoundingClientRect().height) + 12 : 0;
      document.documentElement.style.setProperty('--toast-stack', h + 'px');
    }).observe(root);
  }
  onReady(watchToastStack);

  /* ---------- names cut short ---------- */

  // Texts cut with "…" carry the whole text as their tooltip.
  var CUT = '.nav-text, .display-card-name, .display-card-adapter, .chip-name, .chip-display, .binding-name, ' +
    '.list-row-text, .list-row-title, .steam-game-name, .steam-game-sub, .mode-row-head > span, .mode-head-name, [data-cut-tip]';
  ML.markTruncated = function (root) {
    ML.$$(CUT, root || document).forEach(function (e) {
      var auto = e.hasAttribute('data-auto-title');
      if (e.hasAttribute('title') && !auto) return;
      var cut = e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1;
      var text = e.textContent.trim();
      if (cut && text) {
        e.setAttribute('title', text);
        e.setAttribute('data-auto-title', '');
      } else if (auto && e.clientWidth > 0) {
        e.removeAttribute('title');
        e.removeAttribute('data-auto-title');
      }
    });
  };
  var markQueued = false;
  ML.queueMarkTruncated = function () {
    if (markQueued) return;
    markQueued = true;
    requestAnimationFrame(function () {
      markQueued = false;
      ML.markTruncated();
    });
  };
  window.addEventListener('resize', function () { ML.queueMarkTruncated(); });
  // A text that only now shows cut (a list in a dialog, a page just opened) gets it on the way.
  document.addEventListener('pointerover', function (e) {
    var t = e.target instanceof Element ? e.target.closest(CUT) : null;
    if (t && t.parentElement) ML.markTruncated(t.parentElement);
  });

  /* ---------- the single dialog ---------- */

  var modalSeq = 0;

  function fillSlot(slot, content) {
    if (content == null) return;
    if (typeof content === 'string') slot.innerHTML = content; // callers pass only fixed markup
    else appendKids(slot, [content]);
  }

  /* ---------- keyboard focus ---------- */

  var FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]';

  function focusables(root) {
    return ML.$$(FOCUSABLE, root).filter(function (e) {
      if (e.disabled || e.tabIndex < 0 || e.closest('[hidden],[inert]')) return false;
      if (e.type === 'hidden') return false;
      var r = e.getBoundingClientRect();
      return r.width > 0 || r.height > 0;
    });
  }
  ML.focusables = focusables;

  function focusOn(e) {
    if (!e) return false;
    try { e.focus({ preventScroll: false }); } catch (err) { e.focus(); }
    return document.activeElement === e;
  }
  ML.focusOn = focusOn;

  // A selector that finds a control again after its part of the page was drawn anew:
  // its id, or its tag and data attributes under the nearest marked item.
  var ITEM_ATTRS = ['data-profile-id', 'data-binding-id', 'data-hotkey-id', 'data-custom-id', 'data-mode', 'data-card'];
  function dataSelector(e) {
    var sel = e.tagName.toLowerCase();
    Array.prototype.forEach.call(e.attributes, function (a) {
      if (a.name.slice(0, 5) === 'data-' && ['data-busy', 'data-at', 'data-auto-title'].indexOf(a.name) < 0) {
        sel += '[' + a.name + '="' + CSS.escape(a.value) + '"]';
      }
    });
    return sel;
  }
  ML.focusKey = function (e) {
    if (!e || e === document.body || !(e instanceof Element)) return null;
    if (e.id) return '#' + CSS.escape(e.id);
    var own = dataSelector(e);
    var item = e.parentElement && e.parentElement.closest(ITEM_ATTRS.map(function (a) { return '[' + a + ']'; }).join(','));
    if (item && item.id) return '#' + CSS.escape(item.id) + ' ' + own;
    if (item) {
      var attr = ITEM_ATTRS.find(function (a) { return item.hasAttribute(a); });
      return '[' + attr + '="' + CSS.escape(item.getAttribute(attr)) + '"] ' + own;
    }
    return own === e.tagName.toLowerCase() ? null : own;
  };

  // Runs a render; when it took away the focused control, the same control drawn anew
  // gets the focus back.
  ML.keepFocus = function (render) {
    var before = document.activeElement;
    var key = before && before !== document.body && !before.closest('#modal-root') ? ML.focusKey(before) : null;
    try {
      return render();
    } finally {
      if (key && !before.isConnected && (!document.activeElement || document.activeElement === document.body)) {
        var again = document.querySelector(key);
        if (again && !again.closest('#modal-root')) focusOn(again);
      }
      // A dialog's opener that was busy when the dialog closed gets the focus once it is back.
      var want = ML.state.focusAfterRender;
      if (want && !ML.state.activeModal) {
        var back = Date.now() < want.until ? document.querySelector(want.key) : null;
        if (!back || Date.now() >= want.until) ML.state.focusAfterRender = null;
        var now = document.activeElement;
        var untouched = !now || now === document.body || now === want.stand || (want.standKey && now.matches(want.standKey));
        if (back && !back.disabled && untouched && focusOn(back)) ML.state.focusAfterRender = null;
      }
    }
  };

  // The focus goes back to the control that opened a dialog; when that control was drawn
  // anew meanwhile, to its new self; when it is gone, to the nearest control around it.
  function returnFocus(opener) {
    if (!opener || !opener.node) return;
    var active = document.activeElement;
    if (active && active !== document.body && !active.closest('#modal-root')) return;
    if (opener.node.isConnected && focusOn(opener.node)) return;
    var again = opener.key ? document.querySelector(opener.key) : null;
    if (again && focusOn(again)) return;
    for (var i = 0; i < opener.around.length; i++) {
      var box = opener.around[i];
      if (!box.isConnected) continue;
      var inside = focusables(box);
      if (inside.length && focusOn(inside[0])) break;
    }
    // The opener is there but cannot take the focus yet (busy, or drawn anew soon after).
    if (opener.key) {
      var stand = document.activeElement;
      ML.state.focusAfterRender = { key: opener.key, stand: stand, standKey: ML.focusKey(stand), until: Date.now() + 5000 };
    }
  }

  function backgroundInert(on) {
    var app = document.getElementById('app');
    if (!app) return;
    if (on) app.setAttribute('inert', '');
    else if (!ML.state.connection || ML.state.connection === 'open') app.removeAttribute('inert');
  }

  // The last control of the page (outside dialogs) that had the focus.
  var lastFocused = null;
  document.addEventListener('focusin', function (e) {
    if (e.target instanceof Element && !e.target.closest('#modal-root')) lastFocused = e.target;
  }, true);

  // Tab and Shift+Tab go round the controls of the open dialog.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    var ref = ML.state && ML.state.activeModal;
    if (!ref) return;
    var list = focusables(ref.dialog);
    if (!list.length) { e.preventDefault(); return; }
    var i = list.indexOf(document.activeElement);
    var next;
    if (i < 0) next = e.shiftKey ? list[list.length - 1] : list[0];
    else if (e.shiftKey && i === 0) next = list[list.length - 1];
    else if (!e.shiftKey && i === list.length - 1) next = list[0];
    if (next) {
      e.preventDefault();
      focusOn(next);
    }
  });

  ML.openModal = function (opts) {
    opts = opts || {};
    // A dialog that replaces another one returns the focus where that one would have.
    var opener = ML.state.activeModal ? ML.state.activeModal.opener : null;
    if (!opener) {
      var from = document.activeElement;
      // A button that went busy (disabled) on its own press has just lost the focus.
      if ((!from || from === document.body) && lastFocused) from = lastFocused;
      if (from && from !== document.body && !from.closest('#modal-root')) {
        var around = [];
        for (var up = from.parentElement; up && up !== document.body; up = up.parentElement) {
          if (up.id || up.classList.contains('tab-page')) around.push(up);
        }
        opener = { node: from, key: ML.focusKey(from), around: around };
      }
    }
    ML.closeModal(true, true);
    ML.state.focusAfterRender = null;
    var root = document.getElementById('modal-root');
    var id = 'modal-title-' + ++modalSeq;
    var size = opts.size === 'sm' || opts.size === 'lg' ? opts.size : 'md';
    var body = ML.el('div', { class: 'modal-body' });
    var footer = ML.el('div', { class: 'modal-footer' });
    fillSlot(body, opts.body);
    fillSlot(footer, opts.footer);
    var head = ML.el('div', { class: 'modal-head' },
      ML.el('div', { class: 'modal-titles' },
        ML.el('h2', { class: 'modal-title', id: id, text: opts.title || '' }),
        opts.desc ? ML.el('p', { class: 'modal-desc', text: opts.desc }) : null),
      opts.hideClose ? null : ML.el('button', {
        type: 'button', class: 'icon-btn modal-close', 'data-modal-close': '', 'aria-label': ML.t('Закрыть'), title: ML.t('Закрыть')
      }, ML.icon('x')));
    var dialog = ML.el('div', {
      class: 'modal modal-' + size, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': id, tabindex: '-1'
    }, head, body, footer.childNodes.length ? footer : null);
    var overlay = ML.el('div', { class: 'modal-overlay' + (opts.locked ? ' is-locked' : '') }, dialog);
    var ref = { overlay: overlay, dialog: dialog, body: body, footer: footer, kind: opts.kind || null, locked: !!opts.locked, opener: opener };

    overlay.addEventListener('mousedown', function (e) {
      if (e.target === overlay && !ref.locked && ML.state.activeModal === ref) ML.closeModal();
    });
    overlay.addEventListener('click', function (e) {
      var t = e.target instanceof Element ? e.target.closest('[data-modal-close],[data-close]') : null;
      if (t && overlay.contains(t) && ML.state.activeModal === ref) ML.closeModal();
    });

    root.appendChild(overlay);
    ML.state.activeModal = ref;
    backgroundInert(true);
    // The focus moves into the dialog (its first field, else its safe button, else its first
    // control) with the first frame, so that opening costs the caller no layout.
    requestAnimationFrame(function () {
      overlay.classList.add('is-open');
      if (ML.state.activeModal !== ref) return;
      var active = document.activeElement;
      if (active && active !== document.body && dialog.contains(active)) return;
      var first = focusables(dialog);
      var field = first.find(function (e) {
        return e.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]), select, textarea, .hotkey-capture');
      });
      var safe = dialog.querySelector('[data-modal-safe]') || footer.querySelector('[data-modal-close]');
      focusOn(field || safe || first.find(function (e) { return !e.classList.contains('modal-close'); }) || first[0] || dialog);
    });
    return ref;
  };

  ML.closeModal = function (immediate, replacing) {
    var ref = ML.state.activeModal;
    if (!ref) return;
    ML.state.activeModal = null;
    if (!replacing) {
      backgroundInert(false);
      returnFocus(ref.opener);
    }
    if (ML.state.pendingInterval) {
      clearInterval(ML.state.pendingInterval);
      ML.state.pendingInterval = null;
    }
    ref.overlay.classList.remove('is-open');
    ref.overlay.classList.add('is-closing');
    if (immediate) ref.overlay.remove();
    else setTimeout(function () { ref.overlay.remove(); }, 340);
  };

  /* ---------- busy buttons and confirmations ---------- */

  ML.withBusy = async function (button, task) {
    if (!button) return task();
    if (button.hasAttribute('data-busy')) return undefined;
    button.setAttribute('data-busy', '1');
    button.classList.add('is-busy');
    var wasDisabled = button.disabled;
    button.disabled = true;
    try {
      return await task();
    } finally {
      button.removeAttribute('data-busy');
      button.classList.remove('is-busy');
      button.disabled = wasDisabled;
    }
  };

  // opts.danger: the confirmed action deletes or resets something (the button says so by its look).
  ML.confirmAction = function (title, message, confirmLabel, onConfirm, opts) {
    var danger = !!(opts && opts.danger);
    var ok = ML.el('button', { type: 'button', class: 'btn ' + (danger ? 'btn-danger' : 'btn-primary'), 'data-confirm': '' },
      ML.el('span', { class: 'btn-label', text: confirmLabel || ML.t('Подтвердить') }));
    var cancel = ML.el('button', { type: 'button', class: 'btn btn-ghost', 'data-modal-close': '', 'data-modal-safe': '' },
      ML.el('span', { class: 'btn-label', text: ML.t('Отмена') }));
    var ref = ML.openModal({
      title: title,
      size: 'sm',
      kind: 'confirm',
      body: ML.el('div', { class: 'warn-box' }, ML.icon('alert', 'warn-icon'), ML.el('div', { class: 'warn-text', text: message })),
      footer: [cancel, ok]
    });
    ok.addEventListener('click', function () {
      ML.withBusy(ok, async function () {
        try {
          await onConfirm();
          if (ML.state.activeModal === ref) ML.closeModal();
        } catch (e) {
          ML.toast('error', ML.errorMessage(e));
        }
      });
    });
    return ref;
  };

  /* ---------- executable icons ---------- */

  var iconRequests = new Map();

  function iconFor(path) {
    var cache = ML.state.iconCache;
    if (cache.has(path)) return Promise.resolve(cache.get(path));
    if (iconRequests.has(path)) return iconRequests.get(path);
    var p = ML.invoke('get_exe_icon', { exePath: path })
      .then(function (r) { return typeof r === 'string' && r ? r : null; }, function () { return null; })
      .then(function (url) {
        cache.set(path, url);
        iconRequests.delete(path);
        return url;
      });
    iconRequests.set(path, p);
    return p;
  }

  ML.hydrateIcons = function (container) {
    if (!container) return Promise.resolve();
    var queue = ML.$$('[data-exe-icon]', container);
    async function worker() {
      while (queue.length) {
        var el = queue.shift();
        if (!el.isConnected) continue;
        var path = el.getAttribute('data-exe-icon');
        if (!path) continue;
        var url = await iconFor(path);
        if (url && el.isConnected) {
          var img = ML.el('img', { alt: '', draggable: 'false', src: url });
          el.replaceChildren(img);
          el.classList.add('has-icon');
        }
      }
    }
    var workers = [];
    for (var i = 0; i < 4; i++) workers.push(worker());
    return Promise.all(workers);
  };

  /* ---------- apply results and the countdown ---------- */

  ML.pendingFromResult = function (result, label) {
    var r = result || {};
    var mode = r.mode || {};
    return {
      pendingId: r.pendingId,
      seconds: r.seconds || 10,
      displayId: mode.displayId || '',
      width: mode.width || 0,
      height: mode.height || 0,
      refresh: mode.refresh || 0,
      refreshMilli: mode.refreshMilli,
      label: label || ML.t('Новый режим'),
      previous: r.previous || null
    };
  };

  ML.handleApplyResult = function (result, label) {
    if (!result) return;
    if (result.needsConfirmation && result.pendingId != null) {
      ML.showPendingModal(ML.pendingFromResult(result, label));
    } else if (result.applied) {
      ML.toast('success', ML.t('Режим уже активен'));
    }
  };

  // After "Keep mode" the back end has stored the new desktop mode in the configuration,
  // so the whole state is reloaded (not only the display list) to show it.
  function afterPendingAction(confirmed) {
    if (confirmed && ML.reloadState) return ML.reloadState();
    return Promise.resolve(ML.refreshDisplays && ML.refreshDisplays()).then(function () {
      if (ML.renderAll) ML.renderAll();
    });
  }

  function sameId(a, b) { return a != null && b != null && String(a) === String(b); }

  // The change whose countdown is shown has ended (kept, reverted or rolled back, here or
  // from elsewhere): its dialog closes. With an id, only when it is that change.
  // True when the shown change was the one ended.
  ML.endPending = function (pendingId) {
    var st = ML.state;
    if (!st.pending) return false;
    if (pendingId != null && st.pending.pendingId != null && !sameId(st.pending.pendingId, pendingId)) return false;
    st.pending = null;
    st.pendingEpoch++;
    if (st.activeModal && st.activeModal.kind === 'pending') ML.closeModal();
    return true;
  };

  // Opens the countdown of a change waiting for confirmation. data.seconds is the whole
  // countdown; data.remainingMs, when given, what is left of it (a change that started
  // before this page loaded). Asked again for the change already shown, it only re-times it.
  ML.showPendingModal = function (data) {
    if (!data || data.pendingId == null) return;
    var st = ML.state;

    var total = Number(data.seconds) || 10;
    if (total < 1) total = 1;
    var leftMs = data.remainingMs == null || data.remainingMs === '' ? NaN : Number(data.remainingMs);
    var left = isFinite(leftMs) ? Math.min(total, Math.max(0, leftMs / 1000)) : total;

    if (st.pending && sameId(st.pending.pendingId, data.pendingId) && st.activeModal && st.activeModal.kind === 'pending') {
      if (isFinite(leftMs)) st.pending.deadline = Date.now() + left * 1000;
      return st.activeModal;
    }

    var width = Number(data.width) || 0;
    var height = Number(data.height) || 0;
    var refresh = Number(data.refresh) || 0;
    var prev = data.previous;
    var prevLine = prev && prev.width
      ? ML.tp('Прежний режим: ' + prev.width + '×' + prev.height + ' @ ' + ML.rateText(prev.refresh, prev.refreshMilli) + ' Гц',
              'Previous mode: ' + prev.width + '×' + prev.height + ' @ ' + ML.rateText(prev.refresh, prev.refreshMilli) + ' Hz')
      : ML.t('Прежний режим будет восстановлен автоматически.');
    var leftWhole = Math.ceil(left);

    ML.closeModal(true);
    st.pending = Object.assign({}, data, { deadline: Date.now() + left * 1000 });
    st.pendingEpoch++;

    var R = 32;
    var ring = ML.el('div', { class: 'countdown-ring', id: 'pending-ring' });
    ring.innerHTML =
      '<svg viewBox="0 0 76 76" width="76" height="76" aria-hidden="true">' +
      '<circle class="ring-track" cx="38" cy="38" r="' + R + '"/>' +
      '<circle class="ring-fill" cx="38" cy="38" r="' + R + '" pathLength="100" transform="rotate(-90 38 38)"/></svg>';
    var number = ML.el('span', { class: 'countdown-number', id: 'pending-seconds', text: String(leftWhole) });
    ring.appendChild(number);
    var fill = ring.querySelector('.ring-fill');

    var revert = ML.el('button', { type: 'button', class: 'btn btn-ghost', id: 'pending-revert', 'data-modal-safe': '' },
      ML.el('span', { class: 'btn-label', text: ML.t('Вернуть') }));
    var keep = ML.el('button', { type: 'button', class: 'btn btn-primary', id: 'pending-confirm' },
      ML.icon('check'), ML.el('span', { class: 'btn-label', text: ML.t('Оставить режим') }));

    var body = ML.el('div', { class: 'pending-body' },
      ML.el('div', { class: 'pending-top' }, ring,
        ML.el('div', { class: 'pending-info' },
          ML.el('div', { class: 'pending-label', id: 'pending-label', text: data.label || ML.t('Новый режим') }),
          ML.el('div', { class: 'pending-mode mono', id: 'pending-mode', text: ML.modeLabel(width, height, refresh, data.refreshMilli) }),
          ML.el('div', { class: 'pending-prev', id: 'pending-prev', text: prevLine }))),
      ML.el('div', { class: 'warn-box' }, ML.icon('alert', 'warn-icon'),
        ML.el('div', { class: 'warn-text', id: 'pending-warning', text: ML.tp(
          'Если изображение пропало, ничего не нажимайте — через ' + leftWhole + ' с режим откатится сам.',
          'If the image goes blank, do not press anything — the mode will revert automatically in ' + leftWhole + 's.') })));

    var ref = ML.openModal({
      title: ML.t('Подтвердите режим'),
      size: 'sm',
      locked: true,
      hideClose: true,
      kind: 'pending',
      body: body,
      footer: [revert, keep]
    });
    ref.dialog.setAttribute('data-pending-id', String(data.pendingId));

    var pendingId = data.pendingId;
    var shown = st.pending;
    var ranOut = false;
    function tick() {
      var remaining = Math.max(0, (shown.deadline - Date.now()) / 1000);
      var share = Math.min(100, Math.max(0, (remaining / total) * 100)).toFixed(1);
      fill.setAttribute('stroke-dasharray', share + ' 100');
      ring.setAttribute('data-share', share);
      number.textContent = String(Math.ceil(remaining));
      if (remaining <= 0 && !ranOut) {
        ranOut = true;
        if (st.pendingInterval) clearInterval(st.pendingInterval);
        st.pendingInterval = null;
        // The core ends the change at this moment; should its word not come, ask it.
        setTimeout(function () {
          if (st.pending === shown && ML.recheckPending) ML.recheckPending();
        }, 2000);
      }
    }
    tick();
    if (!ranOut) st.pendingInterval = setInterval(function () {
      if (st.pending !== shown) return;
      tick();
    }, 100);

    function act(button, command, kind, message) {
      ML.withBusy(button, async function () {
        // The end of the change may be announced to every page before the answer comes:
        // this page then leaves the announcement alone and reports it itself.
        st.actingOn = pendingId;
        try {
          await ML.invoke(command, { pendingId: pendingId });
        } catch (e) {
          ML.toast('error', ML.errorMessage(e));
          return;
        } finally {
          if (st.actingOn === pendingId) st.actingOn = null;
        }
        if (st.pending === shown) ML.endPending(pendingId);
        if (st.activeModal === ref) ML.closeModal();
        ML.toast(kind, message);
        await afterPendingAction(command === 'confirm_display_change');
      });
    }
    keep.addEventListener('click', function () { act(keep, 'confirm_display_change', 'success', ML.t('Режим сохранён')); });
    revert.addEventListener('click', function () { act(revert, 'revert_display_change', 'info', ML.t('Изменение отменено')); });
    return ref;
  };

  /* ---------- the connection to the program ---------- */

  // The bridge reports its connection with a window event "modeloom-connection"
  // (detail.state: "open"; "lost" when the program stopped answering; "ended" when the
  // program closed in order; "refused" when it did not accept this page). While it is
  // not open, a banner says so and the page takes no input; when it is open again, the
  // whole state is read anew.
  // [Russian, English] pairs of the banner's title and line.
  var BANNER = {
    lost: [['Нет связи с Modeloom', 'No connection to Modeloom'],
      ['Программа не отвечает. Страница подключится снова сама, как только программа станет доступна; до тех пор ничего изменить нельзя.',
        'The program is not answering. The page reconnects on its own as soon as the program is back; until then nothing can be changed.']],
    ended: [['Modeloom закрыт', 'Modeloom has been closed'],
      ['Программа завершила работу. Запустите Modeloom снова, чтобы продолжить.', 'The program has ended. Start Modeloom again to continue.']],
    refused: [['Страница отключена от Modeloom', 'This page is disconnected from Modeloom'],
      ['Программа не приняла эту страницу. Откройте страницу заново из программы.', 'The program did not accept this page. Open the page again from the program.']]
  };
  ML.state.connection = 'open';

  function drawConnectionBanner() {
    var state = ML.state.connection;
    var banner = document.getElementById('connection-banner');
    if (state === 'open') {
      if (banner) banner.remove();
      return;
    }
    var texts = BANNER[state] || BANNER.lost;
    if (!banner) {
      banner = ML.el('div', { id: 'connection-banner', class: 'connection-banner', role: 'alert' });
      document.body.appendChild(banner);
    }
    banner.setAttribute('data-state', state);
    banner.replaceChildren(ML.icon(state === 'lost' ? 'refresh' : 'power', 'banner-icon'),
      ML.el('div', { class: 'banner-texts' },
        ML.el('strong', { id: 'connection-title', text: ML.tp(texts[0][0], texts[0][1]) }),
        ML.el('span', { id: 'connection-text', text: ML.tp(texts[1][0], texts[1][1]) })),
      state === 'lost' ? ML.el('span', { class: 'connection-spinner', 'aria-hidden': 'true' }) : null);
  }
  ML.drawConnectionBanner = drawConnectionBanner;

  ML.setConnection = function (state) {
    var st = ML.state;
    var was = st.connection;
    if (state !== 'open' && state !== 'ended' && state !== 'refused') state = 'lost';
    // A program that ended stays ended for this page until it answers again.
    if (state === 'lost' && (was === 'ended' || was === 'refused')) return;
    if (state === was) return;
    st.connection = state;
    var app = document.getElementById('app');
    var modals = document.getElementById('modal-root');
    document.documentElement.classList.toggle('is-offline', state !== 'open');
    drawConnectionBanner();
    if (state !== 'open') {
      if (app) app.setAttribute('inert', '');
      if (modals) modals.setAttribute('inert', '');
      if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
      // Nothing changed on the page may stay without the program's word.
      if (ML.dropUnsavedChanges) ML.dropUnsavedChanges();
      return;
    }
    if (modals) modals.removeAttribute('inert');
    if (app && !st.activeModal) app.removeAttribute('inert');
    if (st.config && ML.reloadState) {
      ML.reloadState().then(function (ok) {
        if (ok) ML.toast('success', ML.tp('Связь с Modeloom восстановлена', 'The connection to Modeloom is back'));
      });
    }
  };

  window.addEventListener('modeloom-connection', function (e) {
    ML.setConnection(e && e.detail && e.detail.state);
  });

  /* ---------- misc ---------- */

  ML.uuid = function () {
    try {
      if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
      if (window.crypto && crypto.getRandomValues) {
        var b = crypto.getRandomValues(new Uint8Array(16));
        b[6] = (b[6] & 0x0f) | 0x40;
        b[8] = (b[8] & 0x3f) | 0x80;
        var h = Array.from(b, function (x) { return x.toString(16).padStart(2, '0'); }).join('');
        return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
      }
    } catch (e) { /* fall through */ }
    return 'id-' + Date.now() + '-' + Math.floor(Math.random() * 0xffffffff).toString(16);
  };

  // Animations pause while the window is hidden.
  function syncVisibility() {
    document.documentElement.classList.toggle('is-hidden', document.visibilityState === 'hidden');
  }
  document.addEventListener('visibilitychange', syncVisibility);
  syncVisibility();
})();
