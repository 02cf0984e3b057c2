/* Modeloom mode table: the modes of the selected display that pass the filter and the
 * search, as a list of positions; only the rows near the list's view are drawn (gaps
 * stand for the rest), and row nodes are reused where they stand. */

import { $, el } from './core/dom.js';
import { aspect, rateText } from './core/format.js';
import { currentDisplay, state } from './core/state.js';
import { hz, lang, t } from './text.js';

const POPULAR = [
  '1280x720', '1366x768', '1440x900', '1600x900', '1680x1050', '1920x1080', '1920x1200',
  '2560x1080', '2560x1440', '2560x1600', '2880x1800', '3440x1440', '3840x1600', '3840x2160'
];
export { POPULAR as popularSizes };

/* ---------- visible modes ---------- */

export function normalizeModeSearch(text) {
  return String(text || '').trim().toLowerCase().replace(/[×х]/g, 'x').replace(/\s+/g, '');
}

// "WxH@R" with the rate as shown ("59.94" where the exact rate says so).
function modeKey(m) { return m.width + 'x' + m.height + '@' + rateText(m.refresh, m.refreshMilli); }

// One entry per size and refresh (the first of those listed at several depths).
function distinctModes(display) {
  const seen = new Set();
  const list = [];
  (display.modes || []).forEach(function (m) {
    const key = modeKey(m);
    if (seen.has(key)) return;
    seen.add(key);
    list.push(m);
  });
  return list;
}

// The modes of each display with what the filter and the search look at, made once
// and kept while its modes stay the same.
const tables = new Map();

function tableFor(d) {
  let table = tables.get(d.id);
  if (table && table.display === d) return table;
  const sig = JSON.stringify(d.modes || []);
  if (table && table.sig === sig) {
    table.display = d;
    return table;
  }
  const modes = distinctModes(d);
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
  const ids = new Set((state.displays || []).map(function (d) { return d.id; }));
  tables.forEach(function (kept, id) { if (!ids.has(id)) tables.delete(id); });
}

// The positions in the table of the modes that pass the filter and the normalised
// search text, in the table's order.
function matching(table, filter, q) {
  const sig = filter + '|' + q;
  if (table.matchedFor === sig) return table.matched;
  const out = [];
  for (let i = 0; i < table.modes.length; i++) {
    if (filter === 'custom' && !table.modes[i].isCustom) continue;
    if (filter === 'common' && !table.popular[i]) continue;
    if (q && table.keys[i].indexOf(q) < 0) continue;
    out.push(i);
  }
  table.matchedFor = sig;
  table.matched = out;
  return out;
}

export function visibleModes(display) {
  if (!display) return [];
  const table = tableFor(display);
  return matching(table, state.modeFilter, normalizeModeSearch(state.modeSearch))
    .map(function (i) { return table.modes[i]; });
}

/* ---------- mode table ---------- */

// A row's nodes; bindRow gives them their mode. The attributes are made here in the
// order a bound row keeps, so a reused row is the same as a fresh one.
function newRow() {
  const act = el('button', { type: 'button', class: '', 'data-mode-apply': '', 'data-width': '', 'data-height': '', 'data-refresh': '' },
    el('span', { class: 'btn-label' }));
  return el('div', { class: '', 'data-mode': '', role: 'row', 'aria-rowindex': '' },
    el('span', { class: 'col-res', role: 'cell' }, el('span', { class: 'mode-size mono' }), el('span', { class: 'mode-aspect' })),
    el('span', { class: 'col-hz', role: 'cell' }, el('span', { class: 'mono' }), ' ', el('span', { class: 'unit' })),
    el('span', { class: 'col-type', role: 'cell' }),
    el('span', { class: 'col-act', role: 'cell' }, act));
}

// Writes a node's text, in its own text node when it has just one.
function setText(node, text) {
  const only = node.firstChild;
  if (only && only.nodeType === 3 && !only.nextSibling) {
    if (only.data !== text) only.data = text;
  } else if (node.textContent !== text) {
    node.textContent = text;
  }
}

// Gives a row its mode and its place (0 = the first row under the head), writing only
// what differs from what it showed.
function marksOf(m) { return (m.isCurrent ? 'c' : '') + (m.isCustom ? 'u' : '') + '|' + lang() + '|' + hz(); }

function bindRow(row, m, position) {
  const was = row.bound || {};
  const key = modeKey(m);
  const marks = marksOf(m);
  const res = row.firstChild;
  const rate = res.nextSibling;
  const type = rate.nextSibling;
  const act = type.nextSibling.firstChild;
  if (was.key !== key) {
    row.setAttribute('data-mode', key);
    setText(res.firstChild, m.width + '×' + m.height);
    setText(res.lastChild, aspect(m.width, m.height));
    setText(rate.firstChild, rateText(m.refresh, m.refreshMilli));
    act.setAttribute('data-width', String(m.width));
    act.setAttribute('data-height', String(m.height));
    act.setAttribute('data-refresh', String(m.refresh));
    if (m.refreshMilli) act.setAttribute('data-refresh-milli', String(m.refreshMilli));
    else act.removeAttribute('data-refresh-milli');
  }
  if (was.marks !== marks) {
    row.className = 'mode-row' + (m.isCurrent ? ' is-current' : '');
    setText(rate.lastChild, hz());
    const tags = [];
    if (m.isCurrent) tags.push(el('span', { class: 'badge badge-solid', text: t('Активен') }));
    if (m.isCustom) tags.push(el('span', { class: 'badge badge-outline', text: t('Кастомный') }));
    if (!tags.length) tags.push(el('span', { class: 'muted', text: t('Стандартный') }));
    type.replaceChildren.apply(type, tags);
    act.className = 'btn btn-sm ' + (m.isCurrent ? 'btn-ghost' : 'btn-outline');
    act.removeAttribute('disabled');
    if (m.isCurrent) act.setAttribute('disabled', '');
    setText(act.firstChild, m.isCurrent ? t('Текущий') : t('Применить'));
  }
  if (was.position !== position) row.setAttribute('aria-rowindex', String(position + 2));
  row.bound = { key: key, marks: marks, position: position };
  return row;
}

// A row of the table on its own: the same nodes as the table shows for the mode at that place.
export function modeRow(m, position) { return bindRow(newRow(), m, position || 0); }

// The list shows the rows in and near its view only: the matching modes are a list of
// positions, a gap element stands for the rows above and below those shown, and the
// row nodes are reused as the view moves, the search changes or another display is
// shown. A short list is shown whole. The row holding the focus stays while it matches.
const WHOLE = 40;     // a list of up to this many rows is shown whole
const AROUND = 4;     // rows drawn beyond each edge of the view
const ROW_GUESS = 51; // a row's height until one is measured
const VIEW_GUESS = 420;

const view = {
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
  const n = view.matched.length;
  const h = rowHeight();
  const height = view.viewHeight || VIEW_GUESS;
  const top = Math.max(0, Math.min(view.scrollTop, n * h - height));
  return [Math.floor(top / h), Math.min(n, Math.ceil((top + height) / h))];
}

// The positions to draw: the rows in view and a few beyond, or all of a short list.
function wantedRange() {
  const n = view.matched.length;
  if (n <= WHOLE) return [0, n];
  const seen = inView();
  return [Math.max(0, seen[0] - AROUND), Math.min(n, seen[1] + AROUND)];
}

function busy(row) { return row.lastChild.firstChild.hasAttribute('data-busy'); }

// A row leaves the list: to the pool, unless its button is still busy.
function release(row) { if (!busy(row)) view.pool.push(row); }

function gap(rows) {
  const g = document.createElement('div');
  g.className = 'mode-gap';
  g.setAttribute('aria-hidden', 'true');
  g.style.height = rows * rowHeight() + 'px';
  return g;
}

// The position in `matched` of the row holding the focus, or -1.
function focusedPosition() {
  const active = document.activeElement;
  if (!active || active === view.list || !view.list.contains(active)) return -1;
  const row = active.closest('.mode-row');
  if (!row || !row.bound) return -1;
  const keys = view.table.keys;
  for (let i = 0; i < view.matched.length; i++) {
    if (keys[view.matched[i]] === row.bound.key) return i;
  }
  return -1;
}

// Draws the rows of `wantedRange` (and the focused one) with gaps for the rest.
function draw() {
  const list = view.list;
  const table = view.table;
  const range = wantedRange();
  view.first = range[0];
  view.last = range[1];
  const positions = [];
  const focused = focusedPosition();
  if (focused >= 0 && focused < range[0]) positions.push(focused);
  for (let p = range[0]; p < range[1]; p++) positions.push(p);
  if (focused >= range[1]) positions.push(focused);

  // Rows already drawn for a mode keep their node; the others come from the pool. A
  // row whose button is busy with its call is left to it: it is neither given another
  // mode nor other marks, and a fresh node takes its place when it needs them.
  const kept = new Map();
  positions.forEach(function (pos) {
    const key = table.keys[view.matched[pos]];
    const row = view.rows.get(key);
    if (row && (!busy(row) || row.bound.marks === marksOf(table.modes[view.matched[pos]]))) {
      kept.set(key, row);
      view.rows.delete(key);
    }
  });
  const anchors = new Set(kept.values());
  // The rows the list holds that are free to take another mode, in the list's order:
  // reused where they stand, they are neither taken out nor put in again, so the
  // browser only lays out their new text.
  const freeRows = [];
  for (let node = list.firstChild; node; node = node.nextSibling) {
    if (node.bound && view.rows.get(node.bound.key) === node && !busy(node)) freeRows.push(node);
  }
  const taken = new Set(freeRows);
  view.rows.forEach(function (row) { if (!taken.has(row)) release(row); });
  view.rows = kept;

  // What the list holds, in order: rows and the gaps between them.
  const wanted = [];
  let prev = -1;
  positions.forEach(function (pos) {
    if (pos > prev + 1) wanted.push(gap(pos - prev - 1));
    const key = table.keys[view.matched[pos]];
    let row = kept.get(key);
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
  const stay = new Set(wanted);
  for (let child = list.firstChild; child;) {
    const next = child.nextSibling;
    if (!stay.has(child)) list.removeChild(child);
    child = next;
  }
  let at = list.firstChild;
  wanted.forEach(function (item) {
    if (item === at) {
      at = at.nextSibling;
    } else if (anchors.has(item) && item.parentNode === list) {
      // What stands before a kept row and is wanted later steps aside, to come back in its place.
      while (at && at !== item) {
        const aside = at;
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
  const box = view.list && view.list.closest('[role="table"]');
  if (box) box.setAttribute('aria-rowcount', String(rows + 1));
}

// The view moved: draw again when it comes near the edge of the rows drawn.
function onScroll() {
  view.scrollTop = view.list.scrollTop;
  if (!view.table || view.matched.length <= WHOLE) return;
  if (!view.rowHeight) measure();
  const seen = inView();
  const margin = AROUND / 2;
  if ((view.first > 0 && seen[0] - view.first < margin) ||
      (view.last < view.matched.length && view.last - seen[1] < margin)) draw();
}

// The height of a drawn row and of the list's view (read when the page is laid out anyway).
function measure() {
  const row = view.list.querySelector('.mode-row');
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
      const h = list.clientHeight;
      const row = list.querySelector('.mode-row');
      const rh = row ? row.offsetHeight : 0;
      const changed = (h && h !== view.viewHeight) || (rh && rh !== view.rowHeight);
      if (h) view.viewHeight = h;
      if (rh) view.rowHeight = rh;
      if (changed && view.table && view.matched.length > WHOLE) draw();
    }).observe(list);
  }
}

export function renderModes() {
  const list = $('#mode-list');
  if (!list) return;
  watch(list);
  const d = currentDisplay();
  forgetTables();
  if (!d) {
    showLine(list, t('Нет доступных режимов'));
    return;
  }
  const table = tableFor(d);
  const filter = state.modeFilter;
  const matched = matching(table, filter, normalizeModeSearch(state.modeSearch));
  if (!matched.length) {
    const filtered = filter !== 'all' || String(state.modeSearch || '').trim() !== '';
    showLine(list, filtered
      ? t('По этому фильтру режимов нет. Попробуйте «Все» или очистите поиск.')
      : t('Драйвер не сообщил доступные режимы.'));
    return;
  }
  view.table = table;
  view.matched = matched;
  setRowCount(matched.length);
  draw();
}

