/* Modeloom displays page: the display list, the selected display's panel with its mode
 * table (filter and search), the desktop strip, the profiles, and the two dialogs that
 * create things (new profile, create resolution). */
(function () {
  'use strict';

  var ML = (window.ML = window.ML || {});
  var el = function () { return ML.el.apply(null, arguments); };

  var POPULAR = [
    '1280x720', '1366x768', '1440x900', '1600x900', '1680x1050', '1920x1080', '1920x1200',
    '2560x1080', '2560x1440', '2560x1600', '2880x1800', '3440x1440', '3840x1600', '3840x2160'
  ];
  ML.popularSizes = POPULAR;

  function cfg() { return ML.state.config || {}; }
  function fail(e) { ML.toast('error', ML.errorMessage(e)); }

  function button(opts, icon, label) {
    return el('button', Object.assign({ type: 'button' }, opts), icon ? ML.icon(icon) : null,
      label != null ? el('span', { class: 'btn-label', text: label }) : null);
  }
  ML.button = button;

  function dot() { return el('span', { class: 'sep', 'aria-hidden': 'true', text: '·' }); }
  ML.dotSep = dot;

  /* ---------- visible modes ---------- */

  ML.normalizeModeSearch = function (text) {
    return String(text || '').trim().toLowerCase().replace(/[×х]/g, 'x').replace(/\s+/g, '');
  };

  // "WxH@R" with the rate as shown ("59.94" where the exact rate says so).
  function modeKey(m) { return m.width + 'x' + m.height + '@' + ML.rateText(m.refresh, m.refreshMilli); }

  // One entry per size and refresh (the first of those listed at several depths).
  function distinctModes(display) {
    var seen = new Set();
    var list = [];
    (display.modes || []).forEach(function (m) {
      var key = modeKey(m);
      if (seen.has(key)) return;
      seen.add(key);
      list.push(m);
    });
    return list;
  }

  // The modes of each display with what the filter and the search look at, made once
  // and kept while its modes stay the same.
  var tables = new Map();

  function tableFor(d) {
    var table = tables.get(d.id);
    if (table && table.display === d) return table;
    var sig = JSON.stringify(d.modes || []);
    if (table && table.sig === sig) {
      table.display = d;
      return table;
    }
    var modes = distinctModes(d);
    table = {
      display: d,
      sig: sig,
      modes: modes,
      // "WxH@R": it holds the size and the refresh, so a search text found in either is found in it.
      keys: modes.map(modeKey),
      popular: modes.map(function (m) { return POPULAR.indexOf(m.width + 'x' + m.height) >= 0; }),
      matchedFor: null,
      matched: null
    };
    tables.set(d.id, table);
    return table;
  }

  function forgetTables() {
    var ids = new Set((ML.state.displays || []).map(function (d) { return d.id; }));
    tables.forEach(function (t, id) { if (!ids.has(id)) tables.delete(id); });
  }

  // The positions in the table of the modes that pass the filter and the normalised
  // search text, in the table's order.
  function matching(table, filter, q) {
    var sig = filter + '|' + q;
    if (table.matchedFor === sig) return table.matched;
    var out = [];
    for (var i = 0; i < table.modes.length; i++) {
      if (filter === 'custom' && !table.modes[i].isCustom) continue;
      if (filter === 'common' && !table.popular[i]) continue;
      if (q && table.keys[i].indexOf(q) < 0) continue;
      out.push(i);
    }
    table.matchedFor = sig;
    table.matched = out;
    return out;
  }

  ML.visibleModes = function (display) {
    if (!display) return [];
    var table = tableFor(display);
    return matching(table, ML.state.modeFilter, ML.normalizeModeSearch(ML.state.modeSearch))
      .map(function (i) { return table.modes[i]; });
  };

  /* ---------- display list ---------- */

  ML.renderDisplays = function () {
    var displays = ML.state.displays || [];
    var label = ML.$('#display-count-label');
    if (label) label.textContent = String(displays.length);
    var list = ML.$('#display-list');
    if (!list) return;
    if (!displays.length) {
      list.replaceChildren(el('div', { class: 'empty-line', text: ML.t('Дисплеи не найдены') }));
      return;
    }
    list.replaceChildren.apply(list, displays.map(function (d) {
      var adapter = [el('span', { class: 'adapter-name', text: d.adapterName || ML.t('Видеоадаптер') })];
      // The count keeps its dot: it wraps as one piece.
      if (d.customCount > 0) {
        adapter.push(el('span', { class: 'adapter-custom' }, dot(), ML.tp('Кастомных: ' + d.customCount, 'Custom: ' + d.customCount)));
      }
      return el('button', {
        type: 'button',
        class: 'display-card' + (d.id === ML.state.selectedDisplayId ? ' is-selected' : ''),
        'data-display-id': d.id,
        'aria-pressed': d.id === ML.state.selectedDisplayId ? 'true' : 'false'
      },
      el('span', { class: 'display-card-icon' }, ML.icon('monitor', 'icon-wrap')),
      el('span', { class: 'display-card-body' },
        el('span', { class: 'display-card-top' },
          el('span', { class: 'display-card-name', text: d.name }),
          d.isPrimary ? el('span', { class: 'badge badge-solid', text: ML.t('Основной') }) : null,
          ML.hdrBadge(d)),
        el('span', { class: 'display-card-mode mono', text: ML.modeText(d.width, d.height, d.refresh, d.refreshMilli) }),
        el('span', { class: 'display-card-adapter' }, adapter)));
    }));
  };

  /* ---------- selected display panel ---------- */

  // The desktop strip's nodes for a display.
  function desktopStrip(d) {
    var c = cfg();
    var dm = c.desktopModes ? c.desktopModes[ML.desktopKey(d)] : null;
    var value = [];
    if (dm) value.push(el('span', { class: 'mono', text: ML.modeText(dm.width, dm.height, dm.refresh, dm.refreshMilli) }));
    else value.push(el('span', { class: 'muted', text: ML.t('не задан — запомните текущий режим') }));
    var def = (c.profiles || []).find(function (p) { return p.id === c.defaultProfileId; });
    if (c.defaultProfileId && def && (!def.monitorId || def.monitorId === d.monitorId)) {
      value.push(dot(), el('span', { class: 'desktop-default' }, ML.t('по умолчанию: '), el('strong', { text: def.name })));
    }
    var remember = button({ id: 'btn-remember-desktop', class: 'btn btn-ghost btn-sm' }, 'clock', ML.t('Запомнить текущий'));
    var reset = button({ id: 'btn-reset-edid', class: 'btn btn-ghost btn-sm btn-ghost-danger' }, 'reset', ML.t('Сбросить EDID'));
    var displayId = d.id;
    remember.addEventListener('click', function () {
      ML.withBusy(remember, async function () {
        try {
          ML.state.config = await ML.invoke('capture_desktop_default', { displayId: displayId });
        } catch (e) { fail(e); return; }
        ML.renderAll();
        ML.toast('success', ML.t('Текущий режим сохранён как рабочий'));
      });
    });
    reset.addEventListener('click', function () {
      ML.confirmAction(ML.t('Сбросить EDID монитора?'),
        ML.t('Все кастомные разрешения этого монитора будут удалены из реестра, а видеодрайвер перезапущен. Профили и привязки, использующие эти режимы, тоже будут удалены.'),
        ML.t('Сбросить'),
        async function () {
          var r = await ML.invoke('reset_display_edid', { displayId: displayId });
          if (r && r.warning) ML.toast('warning', r.warning);
          await ML.reloadState();
          ML.toast('success', ML.t('EDID сброшен к заводскому'));
        }, { danger: true });
    });
    return [
      el('div', { class: 'desktop-info' },
        el('span', { class: 'desktop-icon' }, ML.icon('monitor', 'icon-wrap')),
        el('div', { class: 'desktop-texts' },
          el('div', { class: 'desktop-label', text: ML.t('Режим рабочего стола') }),
          el('div', { class: 'desktop-value', id: 'desktop-value' }, value))),
      el('div', { class: 'desktop-actions' }, remember, reset)];
  }

  // The head's nodes for a display.
  function modeHead(d) {
    var fromCurrent = button({ id: 'btn-profile-current', class: 'btn btn-ghost btn-sm' }, 'plus', ML.t('Профиль из текущего'));
    fromCurrent.addEventListener('click', function () {
      ML.openProfileModal(d, { width: d.width, height: d.height, refresh: d.refresh, refreshMilli: d.refreshMilli });
    });
    return [
      el('div', { class: 'mode-head-main' },
        el('div', { class: 'eyebrow', text: ML.t('Выбранный дисплей') }),
        el('h2', { class: 'mode-head-name', id: 'mode-head-name', text: d.name }),
        el('div', { class: 'mode-head-meta' },
          el('span', { text: d.adapterName || ML.t('Видеоадаптер') }), dot(),
          el('span', { class: 'mono', text: ML.modeText(d.width, d.height, d.refresh, d.refreshMilli) }), dot(),
          el('span', { class: 'mono', text: ML.shortMonitor(d.monitorId || d.id) }))),
      el('div', { class: 'mode-head-actions' }, fromCurrent)];
  }

  // The head and the desktop strip of each display, kept while the display, the
  // configuration and the language stay the same: selecting a display again puts its
  // nodes back (with their listeners and any call still busy) instead of making them anew.
  var panels = new Map();

  function showNodes(box, nodes) {
    if (box.childNodes.length === nodes.length && nodes.every(function (n, i) { return box.childNodes[i] === n; })) return;
    box.replaceChildren.apply(box, nodes);
  }

  ML.renderModePanel = function () {
    var d = ML.currentDisplay();
    var head = ML.$('#mode-head');
    if (!head) return;
    var strip = ML.$('#desktop-strip');
    var ids = new Set((ML.state.displays || []).map(function (x) { return x.id; }));
    panels.forEach(function (p, id) { if (!ids.has(id)) panels.delete(id); });
    if (!d) {
      head.replaceChildren(el('div', { class: 'mode-head-empty', text: ML.t('Нет подключённых дисплеев') }));
      if (strip) {
        strip.replaceChildren();
        strip.classList.add('is-empty');
      }
      ML.renderModes();
      return;
    }
    var lang = ML.lang();
    var panel = panels.get(d.id);
    if (!panel || panel.display !== d || panel.config !== ML.state.config || panel.lang !== lang) {
      panel = { display: d, config: ML.state.config, lang: lang, head: modeHead(d), strip: desktopStrip(d) };
      panels.set(d.id, panel);
    }
    showNodes(head, panel.head);
    if (strip) {
      strip.classList.remove('is-empty');
      showNodes(strip, panel.strip);
    }
    ML.renderModes();
  };

  /* ---------- mode table ---------- */

  // A row's nodes; bindRow gives them their mode. The attributes are made here in the
  // order a bound row keeps, so a reused row is the same as a fresh one.
  function newRow() {
    var act = el('button', { type: 'button', class: '', 'data-mode-apply': '', 'data-width': '', 'data-height': '', 'data-refresh': '' },
      el('span', { class: 'btn-label' }));
    return el('div', { class: '', 'data-mode': '', role: 'row', 'aria-rowindex': '' },
      el('span', { class: 'col-res', role: 'cell' }, el('span', { class: 'mode-size mono' }), el('span', { class: 'mode-aspect' })),
      el('span', { class: 'col-hz', role: 'cell' }, el('span', { class: 'mono' }), ' ', el('span', { class: 'unit' })),
      el('span', { class: 'col-type', role: 'cell' }),
      el('span', { class: 'col-act', role: 'cell' }, act));
  }

  // Writes a node's text, in its own text node when it has just one.
  function setText(node, text) {
    var t = node.firstChild;
    if (t && t.nodeType === 3 && !t.nextSibling) {
      if (t.data !== text) t.data = text;
    } else if (node.textContent !== text) {
      node.textContent = text;
    }
  }

  // Gives a row its mode and its place (0 = the first row under the head), writing only
  // what differs from what it showed.
  function marksOf(m) { return (m.isCurrent ? 'c' : '') + (m.isCustom ? 'u' : '') + '|' + ML.lang() + '|' + ML.hz(); }

  function bindRow(row, m, position) {
    var was = row.bound || {};
    var key = modeKey(m);
    var marks = marksOf(m);
    var res = row.firstChild;
    var hz = res.nextSibling;
    var type = hz.nextSibling;
    var act = type.nextSibling.firstChild;
    if (was.key !== key) {
      row.setAttribute('data-mode', key);
      setText(res.firstChild, m.width + '×' + m.height);
      setText(res.lastChild, ML.aspect(m.width, m.height));
      setText(hz.firstChild, ML.rateText(m.refresh, m.refreshMilli));
      act.setAttribute('data-width', String(m.width));
      act.setAttribute('data-height', String(m.height));
      act.setAttribute('data-refresh', String(m.refresh));
      if (m.refreshMilli) act.setAttribute('data-refresh-milli', String(m.refreshMilli));
      else act.removeAttribute('data-refresh-milli');
    }
    if (was.marks !== marks) {
      row.className = 'mode-row' + (m.isCurrent ? ' is-current' : '');
      setText(hz.lastChild, ML.hz());
      var tags = [];
      if (m.isCurrent) tags.push(el('span', { class: 'badge badge-solid', text: ML.t('Активен') }));
      if (m.isCustom) tags.push(el('span', { class: 'badge badge-outline', text: ML.t('Кастомный') }));
      if (!tags.length) tags.push(el('span', { class: 'muted', text: ML.t('Стандартный') }));
      type.replaceChildren.apply(type, tags);
      act.className = 'btn btn-sm ' + (m.isCurrent ? 'btn-ghost' : 'btn-outline');
      act.removeAttribute('disabled');
      if (m.isCurrent) act.setAttribute('disabled', '');
      setText(act.firstChild, m.isCurrent ? ML.t('Текущий') : ML.t('Применить'));
    }
    if (was.position !== position) row.setAttribute('aria-rowindex', String(position + 2));
    row.bound = { key: key, marks: marks, position: position };
    return row;
  }

  // A row of the table on its own: the same nodes as the table shows for the mode at that place.
  function buildRow(m, position) { return bindRow(newRow(), m, position || 0); }

  ML.modeRow = buildRow;

  // The list shows the rows in and near its view only: the matching modes are a list of
  // positions, a gap element stands for the rows above and below those shown, and the
  // row nodes are reused as the view moves, the search changes or another display is
  // shown. A short list is shown whole. The row holding the focus stays while it matches.
  var WHOLE = 40;     // a list of up to this many rows is shown whole
  var AROUND = 4;     // rows drawn beyond each edge of the view
  var ROW_GUESS = 51; // a row's height until one is measured
  var VIEW_GUESS = 420;

  var view = {
    list: null,
    table: null,
    matched: [],
    first: 0,        // the rows drawn: positions [first, last) of `matched`
    last: 0,
    rows: new Map(), // key -> the row node drawn for it
    pool: [],        // row nodes out of the list, for reuse
    rowHeight: 0,
    viewHeight: 0,
    scrollTop: 0
  };

  function rowHeight() { return view.rowHeight || ROW_GUESS; }

  // The positions of `matched` in the list's view: [first, last).
  function inView() {
    var n = view.matched.length;
    var h = rowHeight();
    var height = view.viewHeight || VIEW_GUESS;
    var top = Math.max(0, Math.min(view.scrollTop, n * h - height));
    return [Math.floor(top / h), Math.min(n, Math.ceil((top + height) / h))];
  }

  // The positions to draw: the rows in view and a few beyond, or all of a short list.
  function wantedRange() {
    var n = view.matched.length;
    if (n <= WHOLE) return [0, n];
    var seen = inView();
    return [Math.max(0, seen[0] - AROUND), Math.min(n, seen[1] + AROUND)];
  }

  function busy(row) { return row.lastChild.firstChild.hasAttribute('data-busy'); }

  // A row leaves the list: to the pool, unless its button is still busy.
  function release(row) { if (!busy(row)) view.pool.push(row); }

  function gap(rows) {
    var g = document.createElement('div');
    g.className = 'mode-gap';
    g.setAttribute('aria-hidden', 'true');
    g.style.height = rows * rowHeight() + 'px';
    return g;
  }

  // The position in `matched` of the row holding the focus, or -1.
  function focusedPosition() {
    var active = document.activeElement;
    if (!active || active === view.list || !view.list.contains(active)) return -1;
    var row = active.closest('.mode-row');
    if (!row || !row.bound) return -1;
    var keys = view.table.keys;
    for (var i = 0; i < view.matched.length; i++) {
      if (keys[view.matched[i]] === row.bound.key) return i;
    }
    return -1;
  }

  // Draws the rows of `wantedRange` (and the focused one) with gaps for the rest.
  function draw() {
    var list = view.list;
    var table = view.table;
    var range = wantedRange();
    view.first = range[0];
    view.last = range[1];
    var positions = [];
    var focused = focusedPosition();
    if (focused >= 0 && focused < range[0]) positions.push(focused);
    for (var p = range[0]; p < range[1]; p++) positions.push(p);
    if (focused >= range[1]) positions.push(focused);

    // Rows already drawn for a mode keep their node; the others come from the pool. A
    // row whose button is busy with its call is left to it: it is neither given another
    // mode nor other marks, and a fresh node takes its place when it needs them.
    var kept = new Map();
    positions.forEach(function (pos) {
      var key = table.keys[view.matched[pos]];
      var row = view.rows.get(key);
      if (row && (!busy(row) || row.bound.marks === marksOf(table.modes[view.matched[pos]]))) {
        kept.set(key, row);
        view.rows.delete(key);
      }
    });
    var anchors = new Set(kept.values());
    // The rows the list holds that are free to take another mode, in the list's order:
    // reused where they stand, they are neither taken out nor put in again, so the
    // browser only lays out their new text.
    var freeRows = [];
    for (var node = list.firstChild; node; node = node.nextSibling) {
      if (node.bound && view.rows.get(node.bound.key) === node && !busy(node)) freeRows.push(node);
    }
    var taken = new Set(freeRows);
    view.rows.forEach(function (row) { if (!taken.has(row)) release(row); });
    view.rows = kept;

    // What the list holds, in order: rows and the gaps between them.
    var wanted = [];
    var prev = -1;
    positions.forEach(function (pos) {
      if (pos > prev + 1) wanted.push(gap(pos - prev - 1));
      var key = table.keys[view.matched[pos]];
      var row = kept.get(key);
      if (!row) {
        row = freeRows.length ? freeRows.shift() : view.pool.length ? view.pool.pop() : newRow();
        kept.set(key, row);
      }
      wanted.push(bindRow(row, table.modes[view.matched[pos]], pos));
      prev = pos;
    });
    if (prev < view.matched.length - 1) wanted.push(gap(view.matched.length - 1 - prev));
    freeRows.forEach(release);

    // Rows that keep their mode are never moved (a move would take the focus away): what
    // the list no longer needs goes, then the rest are put in around what stays.
    var stay = new Set(wanted);
    for (var child = list.firstChild; child;) {
      var next = child.nextSibling;
      if (!stay.has(child)) list.removeChild(child);
      child = next;
    }
    var at = list.firstChild;
    wanted.forEach(function (item) {
      if (item === at) {
        at = at.nextSibling;
      } else if (anchors.has(item) && item.parentNode === list) {
        // What stands before a kept row and is wanted later steps aside, to come back in its place.
        while (at && at !== item) {
          var aside = at;
          at = at.nextSibling;
          list.removeChild(aside);
        }
        at = item.nextSibling;
      } else {
        list.insertBefore(item, at);
      }
    });
  }

  function showLine(list, text) {
    view.table = null;
    view.matched = [];
    view.rows.forEach(release);
    view.rows = new Map();
    setRowCount(0);
    list.replaceChildren(el('div', { class: 'empty-line', role: 'row' }, el('span', { role: 'cell', text: text })));
  }

  function setRowCount(rows) {
    var box = view.list && view.list.closest('[role="table"]');
    if (box) box.setAttribute('aria-rowcount', String(rows + 1));
  }

  // The view moved: draw again when it comes near the edge of the rows drawn.
  function onScroll() {
    view.scrollTop = view.list.scrollTop;
    if (!view.table || view.matched.length <= WHOLE) return;
    if (!view.rowHeight) measure();
    var seen = inView();
    var margin = AROUND / 2;
    if ((view.first > 0 && seen[0] - view.first < margin) ||
        (view.last < view.matched.length && view.last - seen[1] < margin)) draw();
  }

  // The height of a drawn row and of the list's view (read when the page is laid out anyway).
  function measure() {
    var row = view.list.querySelector('.mode-row');
    if (row && row.offsetHeight) view.rowHeight = row.offsetHeight;
    if (view.list.clientHeight) view.viewHeight = view.list.clientHeight;
  }

  function watch(list) {
    if (view.list === list) return;
    view.list = list;
    view.rows = new Map();
    view.pool = [];
    list.setAttribute('role', 'rowgroup');
    list.addEventListener('scroll', onScroll, { passive: true });
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(function () {
        var h = list.clientHeight;
        var row = list.querySelector('.mode-row');
        var rh = row ? row.offsetHeight : 0;
        var changed = (h && h !== view.viewHeight) || (rh && rh !== view.rowHeight);
        if (h) view.viewHeight = h;
        if (rh) view.rowHeight = rh;
        if (changed && view.table && view.matched.length > WHOLE) draw();
      }).observe(list);
    }
  }

  ML.renderModes = function () {
    var list = ML.$('#mode-list');
    if (!list) return;
    watch(list);
    var d = ML.currentDisplay();
    forgetTables();
    if (!d) {
      showLine(list, ML.t('Нет доступных режимов'));
      return;
    }
    var table = tableFor(d);
    var filter = ML.state.modeFilter;
    var matched = matching(table, filter, ML.normalizeModeSearch(ML.state.modeSearch));
    if (!matched.length) {
      var filtered = filter !== 'all' || String(ML.state.modeSearch || '').trim() !== '';
      showLine(list, filtered
        ? ML.t('По этому фильтру режимов нет. Попробуйте «Все» или очистите поиск.')
        : ML.t('Драйвер не сообщил доступные режимы.'));
      return;
    }
    view.table = table;
    view.matched = matched;
    setRowCount(matched.length);
    draw();
  };

  /* ---------- profiles ---------- */

  function profileDisplay(p) {
    return (ML.state.displays || []).find(function (d) {
      return d.id === p.displayId || (p.monitorId && d.monitorId === p.monitorId);
    });
  }

  ML.renderProfiles = function () {
    var list = ML.$('#profile-list');
    if (!list) return;
    var c = cfg();
    var profiles = c.profiles || [];
    if (!profiles.length) {
      list.replaceChildren(el('div', { class: 'empty-line', text: ML.t('Профилей пока нет. Создайте профиль из любого режима — он появится здесь, в трее и в горячих клавишах.') }));
      return;
    }
    list.replaceChildren.apply(list, profiles.map(function (p) {
      var isDefault = p.id === c.defaultProfileId;
      var d = profileDisplay(p);
      var starTitle = isDefault ? ML.t('Снять статус рабочего профиля') : ML.t('Использовать как рабочий профиль');
      return el('div', { class: 'profile-chip' + (isDefault ? ' is-default' : ''), 'data-profile-id': p.id },
        el('button', { type: 'button', class: 'chip-main', 'data-chip-action': 'apply' },
          el('span', { class: 'chip-top' },
            el('span', { class: 'chip-name', text: p.name }),
            isDefault ? el('span', { class: 'badge badge-solid', text: ML.t('Рабочий') }) : null,
            p.hdr === 'on' ? el('span', { class: 'badge badge-hdr', text: 'HDR' }) : null,
            p.hdr === 'off' ? el('span', { class: 'badge badge-hdr', text: ML.tp('Без HDR', 'HDR off') }) : null),
          el('span', { class: 'chip-mode mono', text: ML.modeText(p.width, p.height, p.refresh, p.refreshMilli) }),
          el('span', { class: 'chip-display' + (d ? '' : ' is-missing'), text: d ? d.name : ML.t('Дисплей не подключён') })),
        el('span', { class: 'chip-tools' },
          el('button', {
            type: 'button', class: 'icon-btn chip-star' + (isDefault ? ' is-active' : ''), 'data-chip-action': 'default',
            title: starTitle, 'aria-label': starTitle, 'aria-pressed': isDefault ? 'true' : 'false'
          }, ML.icon(isDefault ? 'starFilled' : 'star')),
          el('button', {
            type: 'button', class: 'icon-btn icon-btn-danger chip-delete', 'data-chip-action': 'delete',
            title: ML.t('Удалить профиль'), 'aria-label': ML.t('Удалить профиль')
          }, ML.icon('x'))));
    }));
  };

  function onProfileClick(e) {
    var chip = e.target.closest('[data-profile-id]');
    if (!chip) return;
    var id = chip.getAttribute('data-profile-id');
    var p = (cfg().profiles || []).find(function (x) { return x.id === id; });
    if (!p) return;
    var actionEl = e.target.closest('[data-chip-action]');
    var action = actionEl ? actionEl.getAttribute('data-chip-action') : 'apply';
    if (action === 'default') {
      var isDefault = cfg().defaultProfileId === id;
      ML.withBusy(actionEl, async function () {
        try {
          ML.state.config = await ML.invoke('set_default_profile', { profileId: isDefault ? null : id });
        } catch (err) { fail(err); return; }
        ML.renderAll();
        ML.toast('success', isDefault ? ML.t('Рабочий профиль сброшен')
          : ML.tp('«' + p.name + '» назначен рабочим профилем', '“' + p.name + '” is now the desktop profile'));
      });
    } else if (action === 'delete') {
      ML.confirmAction(ML.t('Удалить профиль?'),
        ML.tp('Профиль «' + p.name + '» будет удалён. Привязки игр и горячие клавиши, использующие его, тоже будут удалены.',
              'Profile “' + p.name + '” will be deleted. Game bindings and hotkeys that use it will also be deleted.'),
        ML.t('Удалить'),
        async function () {
          ML.state.config = await ML.invoke('delete_profile', { profileId: id });
          ML.renderAll();
          ML.toast('success', ML.t('Профиль удалён'));
        }, { danger: true });
    } else {
      var main = chip.querySelector('[data-chip-action="apply"]');
      ML.withBusy(main, async function () {
        var r;
        try {
          r = await ML.invoke('apply_profile', { profileId: id });
        } catch (err) { fail(err); return; }
        ML.handleApplyResult(r, ML.t('Профиль'));
        await ML.refreshDisplays();
        ML.renderAll();
      });
    }
  }

  /* ---------- delegated handlers (attached once) ---------- */

  ML.bindDisplays = function () {
    ML.$('#display-list').addEventListener('click', function (e) {
      var card = e.target.closest('[data-display-id]');
      if (!card) return;
      ML.state.selectedDisplayId = card.getAttribute('data-display-id');
      ML.$$('[data-display-id]', ML.$('#display-list')).forEach(function (c) {
        c.classList.toggle('is-selected', c === card);
        c.setAttribute('aria-pressed', c === card ? 'true' : 'false');
      });
      ML.renderModePanel();
    });

    ML.$('#mode-list').addEventListener('click', function (e) {
      var btn = e.target.closest('[data-mode-apply]');
      if (!btn || btn.disabled) return;
      var d = ML.currentDisplay();
      if (!d) return;
      var args = {
        displayId: d.id,
        width: Number(btn.getAttribute('data-width')),
        height: Number(btn.getAttribute('data-height')),
        refresh: Number(btn.getAttribute('data-refresh'))
      };
      // The exact rate picks this row's timing where others share its whole rate.
      if (btn.hasAttribute('data-refresh-milli')) args.refreshMilli = Number(btn.getAttribute('data-refresh-milli'));
      ML.withBusy(btn, async function () {
        var r;
        try {
          r = await ML.invoke('apply_mode', args);
        } catch (err) { fail(err); return; }
        ML.handleApplyResult(r, ML.t('Ручное переключение'));
        await ML.refreshDisplays();
        ML.renderAll();
      });
    });

    ML.$('#mode-filter').addEventListener('click', function (e) {
      var btn = e.target.closest('[data-filter]');
      if (!btn) return;
      ML.state.modeFilter = btn.getAttribute('data-filter');
      ML.$$('[data-filter]', ML.$('#mode-filter')).forEach(function (b) {
        b.classList.toggle('is-active', b === btn);
        b.setAttribute('aria-pressed', b === btn ? 'true' : 'false');
      });
      ML.renderModes();
    });

    ML.$('#mode-search').addEventListener('input', function (e) {
      ML.state.modeSearch = e.target.value;
      ML.renderModes();
    });

    ML.$('#profile-list').addEventListener('click', onProfileClick);
    ML.$('#btn-new-profile').addEventListener('click', function () { ML.openProfileModal(); });
  };

  // HDR of a display where it can be switched: "HDR on" or "HDR off".
  ML.hdrBadge = function (d) {
    if (!d || !d.hdr || !d.hdr.supported) return null;
    return el('span', {
      class: 'badge badge-hdr' + (d.hdr.enabled ? ' is-on' : ''),
      text: d.hdr.enabled ? ML.tp('HDR вкл.', 'HDR on') : ML.tp('HDR выкл.', 'HDR off')
    });
  };

  /* ---------- new-profile dialog ---------- */

  function field(label, control, extraClass) {
    return el('label', { class: 'field' + (extraClass ? ' ' + extraClass : '') },
      el('span', { class: 'field-label', text: label }), control);
  }
  ML.field = field;

  function findDisplay(id) {
    return (ML.state.displays || []).find(function (d) { return d.id === id; });
  }

  ML.openProfileModal = function (display, mode) {
    var displays = ML.state.displays || [];
    if (!displays.length) {
      ML.toast('error', ML.t('Нет подключённых дисплеев'));
      return null;
    }
    var start = display || ML.currentDisplay() || displays[0];
    var wanted = mode || { width: start.width, height: start.height, refresh: start.refresh, refreshMilli: start.refreshMilli };

    var name = el('input', { type: 'text', id: 'profile-name', class: 'input', autocomplete: 'off', maxlength: '120',
      placeholder: ML.t('Например, CS2 4:3 или Рабочий 144 Гц') });
    var dispSel = el('select', { id: 'profile-display', class: 'select' }, displays.map(function (d) {
      return el('option', { value: d.id, selected: d.id === start.id, text: d.name + ' · ' + ML.modeText(d.width, d.height, d.refresh, d.refreshMilli) });
    }));
    var resSel = el('select', { id: 'profile-resolution', class: 'select' });
    var hzSel = el('select', { id: 'profile-refresh', class: 'select' });
    var preview = el('div', { id: 'profile-preview', class: 'preview-box mono' });
    // HDR with the profile, offered where the display can switch it.
    var hdrSel = el('select', { id: 'profile-hdr', class: 'select' },
      el('option', { value: '', selected: true, text: ML.tp('Не менять', 'Leave as is') }),
      el('option', { value: 'on', text: ML.tp('Включить', 'On') }),
      el('option', { value: 'off', text: ML.tp('Выключить', 'Off') }));
    var hdrField = field('HDR', hdrSel, 'span-2');
    var submit = button({ id: 'profile-submit', class: 'btn btn-primary' }, 'plus', ML.t('Создать профиль'));
    var cancel = button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, ML.t('Отмена'));

    function sizeOf(value) {
      var m = /^(\d+)x(\d+)$/.exec(value || '');
      return m ? { width: Number(m[1]), height: Number(m[2]) } : { width: 0, height: 0 };
    }
    function currentDisplayOfDialog() { return findDisplay(dispSel.value) || start; }

    // A rate of the list: its whole hertz and, where known, its exact millihertz; the
    // option's value is "60" or "59:59940".
    function rateKey(refresh, milli) { return milli ? refresh + ':' + milli : String(refresh); }
    function rateOf(value) {
      var m = /^(\d+)(?::(\d+))?$/.exec(value || '');
      return m ? { refresh: Number(m[1]), refreshMilli: m[2] ? Number(m[2]) : undefined } : { refresh: 0 };
    }

    function fillRefresh(want) {
      var d = currentDisplayOfDialog();
      var size = sizeOf(resSel.value);
      var rates = [];
      var keys = [];
      function add(refresh, milli) {
        var key = rateKey(refresh, milli);
        if (keys.indexOf(key) < 0) { keys.push(key); rates.push({ refresh: refresh, refreshMilli: milli, key: key }); }
      }
      (d.modes || []).forEach(function (m) {
        if (m.width === size.width && m.height === size.height) add(m.refresh, m.refreshMilli);
      });
      rates.sort(function (a, b) { return b.refresh - a.refresh || (b.refreshMilli || 0) - (a.refreshMilli || 0); });
      var wants = want && want.width === size.width && want.height === size.height && want.refresh != null;
      var wantKey = wants ? rateKey(Number(want.refresh), want.refreshMilli ? Number(want.refreshMilli) : undefined) : null;
      if (wants && keys.indexOf(wantKey) < 0) {
        // The current mode may lack its exact rate in the list (or be missing from it).
        var whole = rates.filter(function (r) { return r.refresh === Number(want.refresh); });
        if (whole.length === 1 && !want.refreshMilli) wantKey = whole[0].key;
        else { rates.unshift({ refresh: Number(want.refresh), refreshMilli: want.refreshMilli, key: wantKey }); keys.unshift(wantKey); }
      }
      if (!rates.length) rates.push({ refresh: d.refresh, refreshMilli: d.refreshMilli, key: rateKey(d.refresh, d.refreshMilli) });
      var pick = wants ? wantKey : rates[0].key;
      hzSel.replaceChildren.apply(hzSel, rates.map(function (r) {
        return el('option', { value: r.key, selected: r.key === pick, text: ML.rateText(r.refresh, r.refreshMilli) + ' ' + ML.hz() });
      }));
      updatePreview();
    }

    function fillResolutions(want) {
      var d = currentDisplayOfDialog();
      var sizes = [];
      var seen = new Set();
      (d.modes || []).forEach(function (m) {
        var key = m.width + 'x' + m.height;
        if (!seen.has(key)) { seen.add(key); sizes.push({ width: m.width, height: m.height }); }
      });
      if (want && want.width && !seen.has(want.width + 'x' + want.height)) sizes.push({ width: Number(want.width), height: Number(want.height) });
      sizes.sort(function (a, b) { return b.width - a.width || b.height - a.height; });
      var pickKey = want && want.width ? want.width + 'x' + want.height : (sizes[0] ? sizes[0].width + 'x' + sizes[0].height : '');
      resSel.replaceChildren.apply(resSel, sizes.map(function (s) {
        var key = s.width + 'x' + s.height;
        return el('option', { value: key, selected: key === pickKey, text: s.width + '×' + s.height });
      }));
      fillRefresh(want);
    }

    function updatePreview() {
      var size = sizeOf(resSel.value);
      var r = rateOf(hzSel.value);
      preview.textContent = size.width + '×' + size.height + ' @ ' + ML.rateText(r.refresh, r.refreshMilli) + ' ' + ML.hz() + ' · ' + ML.aspect(size.width, size.height);
    }

    function showHdr() {
      var d = currentDisplayOfDialog();
      var can = !!(d && d.hdr && d.hdr.supported);
      hdrField.hidden = !can;
      if (!can) hdrSel.value = '';
    }
    dispSel.addEventListener('change', function () { fillResolutions(null); showHdr(); });
    resSel.addEventListener('change', function () { fillRefresh(null); });
    hzSel.addEventListener('change', updatePreview);
    name.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); submit.click(); }
    });

    fillResolutions(wanted);
    showHdr();

    var ref = ML.openModal({
      title: ML.t('Новый профиль'),
      desc: ML.t('Профиль запоминает разрешение и частоту. Его можно применять из трея, по горячей клавише и при запуске игры.'),
      size: 'lg',
      kind: 'profile',
      body: el('div', { class: 'form-grid' },
        field(ML.t('Название'), name, 'span-2'),
        field(ML.t('Дисплей'), dispSel, 'span-2'),
        field(ML.t('Разрешение'), resSel),
        field(ML.t('Частота'), hzSel),
        hdrField,
        el('div', { class: 'field span-2' }, el('span', { class: 'field-label', text: ML.t('Предпросмотр') }), preview)),
      footer: [cancel, submit]
    });

    submit.addEventListener('click', function () {
      ML.withBusy(submit, async function () {
        var size = sizeOf(resSel.value);
        var args = {
          name: name.value.trim(),
          displayId: dispSel.value,
          width: size.width,
          height: size.height,
          refresh: rateOf(hzSel.value).refresh
        };
        var exact = rateOf(hzSel.value).refreshMilli;
        if (exact) args.refreshMilli = exact;
        if (!hdrField.hidden && hdrSel.value) args.hdr = hdrSel.value;
        try {
          ML.state.config = await ML.invoke('create_profile', args);
        } catch (err) { fail(err); return; }
        if (ML.state.activeModal === ref) ML.closeModal();
        ML.renderAll();
        ML.toast('success', ML.t('Профиль создан'));
      });
    });
    return ref;
  };

  /* ---------- create-resolution dialog ---------- */

  // The page's quick estimate of the pixel clock in MHz.
  // Sizes are whole pixels and the refresh whole hertz: what the program takes.
  function SIZE_WHOLE() { return ML.tp('Ширина и высота — целые числа пикселей', 'Width and height are whole numbers of pixels'); }
  function REFRESH_WHOLE() {
    return ML.tp('Частота — целое число герц, например 60 вместо 59.94', 'The refresh rate is a whole number of hertz, for example 60 instead of 59.94');
  }
  function wholeNumbersProblem(W, H, R) {
    if ((Number.isFinite(W) && !Number.isInteger(W)) || (Number.isFinite(H) && !Number.isInteger(H))) return SIZE_WHOLE();
    if (Number.isFinite(R) && !Number.isInteger(R)) return REFRESH_WHOLE();
    return '';
  }

  ML.estimateClock = function (width, height, refresh) {
    var blank = refresh > 120 ? 80 : 160;
    return (width + blank) * (height + 41) * refresh / 1000000;
  };

  ML.openCustomModeModal = function () {
    var displays = ML.state.displays || [];
    if (!displays.length) {
      ML.toast('error', ML.t('Нет подключённых дисплеев'));
      return null;
    }
    if (ML.state.customModes === false) {
      // Said before anything is filled in: this desktop makes no custom resolutions.
      return ML.openModal({
        title: ML.t('Создать разрешение'),
        size: 'lg',
        kind: 'custom',
        body: el('div', { class: 'warn-box', id: 'custom-unavailable' }, ML.icon('alert', 'warn-icon'),
          el('div', { class: 'warn-text', text: ML.t('На этом рабочем столе пользовательские разрешения недоступны: его композитор предлагает только режимы, которые сообщает монитор. Выберите один из них в списке режимов.') })),
        footer: [button({ class: 'btn btn-primary', 'data-modal-close': '' }, null, ML.t('Закрыть'))]
      });
    }
    var start = ML.currentDisplay() || displays[0];
    var dispSel = el('select', { id: 'custom-display', class: 'select' }, displays.map(function (d) {
      return el('option', { value: d.id, selected: d.id === start.id, text: d.name + ' · ' + ML.shortMonitor(d.monitorId) });
    }));
    var w = el('input', { type: 'number', id: 'custom-width', class: 'input mono', min: '320', max: '4095', step: '1', inputmode: 'numeric' });
    var h = el('input', { type: 'number', id: 'custom-height', class: 'input mono', min: '200', max: '4095', step: '1', inputmode: 'numeric' });
    var r = el('input', { type: 'number', id: 'custom-refresh', class: 'input mono', min: '24', max: '480', step: '1', inputmode: 'numeric' });
    var name = el('input', { type: 'text', id: 'custom-name', class: 'input', autocomplete: 'off', maxlength: '120', placeholder: ML.t('Необязательно') });
    var estimate = el('div', { id: 'custom-estimate', class: 'preview-box mono' });
    var check = el('input', { type: 'checkbox', id: 'custom-create-profile', checked: true });
    var submit = button({ id: 'custom-submit', class: 'btn btn-primary' }, 'spark', ML.t('Создать разрешение'));
    var cancel = button({ class: 'btn btn-ghost', 'data-modal-close': '' }, null, ML.t('Отмена'));

    function preset() {
      var d = findDisplay(dispSel.value) || start;
      w.value = String(d.width);
      h.value = String(d.height);
      r.value = String(Math.max(Number(d.refresh) || 0, 60));
    }

    function updateEstimate() {
      var W = Number(w.value), H = Number(h.value), R = Number(r.value);
      if (!w.value || !h.value || !r.value || !W || !H || !R) {
        estimate.textContent = ML.t('Введите размер и частоту');
        estimate.classList.add('is-empty');
        return;
      }
      var whole = wholeNumbersProblem(W, H, R);
      if (whole) {
        estimate.textContent = whole;
        estimate.classList.add('is-empty');
        return;
      }
      var clock = ML.estimateClock(W, H, R);
      var text = W + '×' + H + ' @ ' + R + ' ' + ML.hz() + ' · ' + ML.aspect(W, H) + ' · ' +
        ML.t('пиксельклок ≈') + ' ' + clock.toFixed(1) + ' ' + ML.t('МГц');
      var over = clock > 655.35;
      if (over) text += ' · ' + ML.t('превышает лимит EDID 655.35 МГц');
      estimate.textContent = text;
      estimate.classList.toggle('is-empty', over);
    }

    preset();
    updateEstimate();
    [w, h, r].forEach(function (i) { i.addEventListener('input', updateEstimate); });
    dispSel.addEventListener('change', function () { preset(); updateEstimate(); });

    var ref = ML.openModal({
      title: ML.t('Создать разрешение'),
      desc: ML.t('Modeloom добавит CVT-RB тайминг в EDID монитора. После записи видеодрайвер будет перезапущен — экран может моргнуть.'),
      size: 'lg',
      kind: 'custom',
      body: el('div', { class: 'form-stack' },
        el('div', { class: 'warn-box' }, ML.icon('alert', 'warn-icon'),
          el('div', { class: 'warn-text', text: ML.t('Для записи EDID нужны права администратора. Если изображение после применения пропадёт, режим откатится автоматически.') })),
        el('div', { class: 'form-grid form-grid-3' },
          field(ML.t('Дисплей'), dispSel, 'span-3'),
          field(ML.t('Ширина'), w),
          field(ML.t('Высота'), h),
          field(ML.t('Частота, Гц'), r),
          field(ML.t('Имя профиля'), name, 'span-3'),
          el('div', { class: 'field span-3' }, el('span', { class: 'field-label', text: ML.t('Оценка тайминга') }), estimate)),
        el('label', { class: 'check-row' }, check, el('span', { class: 'check-box', 'aria-hidden': 'true' }),
          el('span', { text: ML.t('Создать профиль и применить режим после добавления') }))),
      footer: [cancel, submit]
    });

    submit.addEventListener('click', function () {
      var W = Number(w.value), H = Number(h.value), R = Number(r.value);
      var displayId = dispSel.value;
      // A field the browser cannot read as a number (59,94) is refused like a fraction.
      var unread = [w, h, r].some(function (i) { return i.validity && i.validity.badInput; });
      var whole = unread ? (r.validity && r.validity.badInput ? REFRESH_WHOLE() : SIZE_WHOLE()) : wholeNumbersProblem(W, H, R);
      if (whole) {
        ML.toast('error', whole);
        return;
      }
      if (!w.value || !h.value || !Number.isFinite(W) || !Number.isFinite(H) || W < 320 || W > 4095 || H < 200 || H > 4095) {
        ML.toast('error', ML.t('Размер должен быть в диапазоне 320…4095 × 200…4095'));
        return;
      }
      if (!r.value || !Number.isFinite(R) || R < 24 || R > 480) {
        ML.toast('error', ML.t('Частота должна быть в диапазоне 24…480 Гц'));
        return;
      }
      if (ML.estimateClock(W, H, R) > 655.35) {
        ML.toast('error', ML.t('Пиксельклок превышает лимит EDID. Уменьшите разрешение или частоту.'));
        return;
      }
      var profileName = name.value.trim() || ML.modeText(W, H, R);
      var withProfile = check.checked;
      ML.withBusy(submit, async function () {
        ML.toast('info', ML.t('Записываем EDID и перезапускаем драйвер…'), 3200);
        var res;
        try {
          res = await ML.invoke('create_custom_mode', { displayId: displayId, width: W, height: H, refresh: R });
        } catch (err) { fail(err); return; }
        if (withProfile) {
          try {
            ML.state.config = await ML.invoke('create_profile', { name: profileName, displayId: displayId, width: W, height: H, refresh: R });
          } catch (err) {
            var msg = ML.errorMessage(err);
            ML.toast('warning', ML.tp('Режим создан, но профиль не добавлен: ' + msg, 'The mode was created, but the profile was not added: ' + msg));
          }
        }
        if (res && res.warning) ML.toast('warning', res.warning);
        if (ML.state.activeModal === ref) ML.closeModal();
        // The countdown first, under this page's own label; the state reloaded next
        // finds the same change and leaves the dialog as it is.
        if (res && res.apply && res.apply.needsConfirmation && res.apply.pendingId != null) {
          ML.showPendingModal(ML.pendingFromResult(res.apply, ML.t('Кастомный режим')));
        }
        await ML.reloadState();
        ML.toast('success', ML.tp('Разрешение ' + W + '×' + H + ' @ ' + R + ' Гц добавлено', 'Resolution ' + W + '×' + H + ' @ ' + R + ' Hz added'));
      });
    });
    return ref;
  };
})();
