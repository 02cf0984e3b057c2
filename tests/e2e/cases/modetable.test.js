'use strict';
// The mode table of a display with many modes: the list draws only the rows near its
// view, yet scrolling through it shows every row in order, each the same as a row built
// on its own; searches and filters in any order give the same rows in the same order as
// from scratch, and rows far down can be reached by scrolling and by the keyboard.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

// Every row of the table as a user meets it, scrolling the list from top to bottom a
// view at a time: the rows inside the list's view at each step, by their row number.
// Fails when a number is missing or shows two modes, or the count disagrees with the
// table's aria-rowcount. The list's scroll position is put back.
const table = (page) => page.evaluate(async () => {
  const list = document.getElementById('mode-list');
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const { currentDisplay } = await import('/scripts/core/state.js');
  const { modeRow } = await import('/scripts/mode-table.js');
  const d = currentDisplay();
  const seen = new Map();
  const problems = [];
  const kept = list.scrollTop;
  list.scrollTop = 0;
  await frame();
  for (let step = 0; step < 1000; step++) {
    const view = list.getBoundingClientRect();
    list.querySelectorAll('.mode-row').forEach((r) => {
      const box = r.getBoundingClientRect();
      if (box.bottom <= view.top + 1 || box.top >= view.bottom - 1) return;
      const at = Number(r.getAttribute('aria-rowindex'));
      const row = { mode: r.dataset.mode, current: r.classList.contains('is-current'), text: r.textContent,
        disabled: r.querySelector('[data-mode-apply]').disabled };
      const m = d.modes.find((x) => `${x.width}x${x.height}@${x.refresh}` === row.mode);
      row.same = !!m && modeRow(m, at - 2).outerHTML === r.outerHTML;
      if (seen.has(at) && seen.get(at).mode !== row.mode) problems.push(`row ${at}: ${seen.get(at).mode} and ${row.mode}`);
      seen.set(at, row);
    });
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
    list.scrollTop += list.clientHeight;
    await frame();
  }
  list.scrollTop = kept;
  await frame();
  const numbers = [...seen.keys()].sort((a, b) => a - b);
  numbers.forEach((n, i) => { if (n !== i + 2) problems.push(`row ${i + 2} was not shown`); });
  const count = Number(list.closest('[role="table"]').getAttribute('aria-rowcount')) - 1;
  if (count !== numbers.length) problems.push(`aria-rowcount says ${count} rows, ${numbers.length} were shown`);
  return { rows: numbers.map((n) => seen.get(n)), problems };
});
const rows = async (page) => {
  const t = await table(page);
  assert.deepEqual(t.problems, []);
  return t.rows.map((r) => r.mode);
};
// Scrolls the list until the row of the mode is in its view (as a user scrolls to it).
const scrollTo = (page, mode) => page.evaluate(async (want) => {
  const list = document.getElementById('mode-list');
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  list.scrollTop = 0;
  await frame();
  for (let step = 0; step < 1000; step++) {
    const r = list.querySelector(`.mode-row[data-mode="${want}"]`);
    if (r) {
      const box = r.getBoundingClientRect();
      const view = list.getBoundingClientRect();
      if (box.top >= view.top - 1 && box.bottom <= view.bottom + 1) return true;
    }
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) return false;
    list.scrollTop += Math.floor(list.clientHeight / 2);
    await frame();
  }
  return false;
}, mode);

// 400 modes on the first display: 40 sizes × 10 refresh rates, the largest first; one
// custom mode and the current one among them.
function manyModes(s) {
  const rates = [240, 165, 144, 120, 100, 75, 60, 50, 30, 24];
  const modes = [];
  for (let i = 39; i >= 0; i--) {
    for (const r of rates) modes.push({ width: 640 + 64 * i, height: 360 + 36 * i, refresh: r, bitsPerPixel: 32 });
  }
  const d = s.displays[0];
  d.modes = modes;
  d.width = 1920; d.height = 1080; d.refresh = 144;
  s.config.customModes = s.config.customModes.filter((c) => c.monitorId !== d.monitorId)
    .concat([{ monitorId: d.monitorId, displayId: d.id, width: 2560, height: 1440, refresh: 165 }]);
}
const ALL = [];
for (let i = 39; i >= 0; i--) {
  for (const r of [240, 165, 144, 120, 100, 75, 60, 50, 30, 24]) ALL.push(`${640 + 64 * i}x${360 + 36 * i}@${r}`);
}
const POPULAR = /^(1280x720|1366x768|1440x900|1600x900|1680x1050|1920x1080|1920x1200|2560x1080|2560x1440|2560x1600|2880x1800|3440x1440|3840x1600|3840x2160)@/;
const expected = (filter, q) => ALL.filter((k) => {
  const [size, r] = k.split('@');
  if (filter === 'custom' && k !== '2560x1440@165') return false;
  if (filter === 'common' && !POPULAR.test(k)) return false;
  return !q || k.includes(q) || size.includes(q) || r.includes(q);
});

// The demo display's rows, scrolled through from top to bottom: each row has the height it
// had before it came into view, so the rows below it and the list's scroll height stay put
// (a row laid out afresh as it comes into view would move the one a click is aimed at).
test('rows coming into view keep their height: the rows below and the scroll height stay put', async () => {
  const page = await h.openApp(ctx);
  try {
    const seen = await page.evaluate(async () => {
      const list = document.getElementById('mode-list');
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const now = () => ({ scrollHeight: list.scrollHeight,
        rows: Array.from(list.querySelectorAll('.mode-row'), (r) => `${r.dataset.mode} ${r.getBoundingClientRect().height}`) });
      list.scrollTop = 0;
      await frame();
      const before = now();
      for (let step = 0; step < 100 && list.scrollTop + list.clientHeight < list.scrollHeight - 1; step++) {
        list.scrollTop += Math.floor(list.clientHeight / 2);
        await frame();
      }
      const after = now();
      list.scrollTop = 0;
      return { before, after, beyondView: before.scrollHeight > list.clientHeight };
    });
    assert.ok(seen.beyondView, 'the list is longer than its view');
    assert.deepEqual(seen.after, seen.before);
  } finally { await page.close2(); }
});

test('400 modes: every row in the list in order; searches and filters in any order match a fresh table', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: manyModes } });
  try {
    const all = await table(page);
    assert.deepEqual(all.problems, []);
    assert.deepEqual(all.rows.map((r) => r.mode), ALL);
    // Each row is the same as one built on its own from its mode at its place.
    assert.deepEqual(all.rows.filter((r) => !r.same).map((r) => r.mode), []);
    // Only the rows near the view are in the list.
    const drawn = await page.$$eval('#mode-list .mode-row', (e) => e.length);
    assert.ok(drawn > 0 && drawn <= 40, `${drawn} rows drawn`);
    // Narrowing, widening, emptying and refilling, across filters: each step against the rule.
    const steps = [['all', '1'], ['all', '19'], ['all', '1920x'], ['all', '1'], ['all', ''], ['common', ''], ['common', '144'],
      ['all', '144'], ['custom', '144'], ['custom', ''], ['all', '9999'], ['all', '2560x1440'], ['common', '2560x1440'], ['all', '']];
    for (const [filter, q] of steps) {
      await page.click(`[data-filter="${filter}"]`);
      await page.fill('#mode-search', q);
      const want = expected(filter, q);
      if (want.length) assert.deepEqual(await rows(page), want, `${filter} / ${q}`);
      else assert.equal((await page.textContent('#mode-list')).trim(), 'No modes match this filter. Try “All” or clear the search.');
    }
    // Another display and back: the same rows, the search kept.
    await page.fill('#mode-search', '75');
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]');
    assert.deepEqual(await rows(page), ['1920x1080@75', '1280x1024@75']);
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY1"]');
    assert.deepEqual(await rows(page), expected('all', '75'));
    assert.equal(await page.$$eval('#display-list .display-card.is-selected', (e) => e.map((c) => c.getAttribute('aria-pressed')).join()), 'true');
    await page.fill('#mode-search', '');
    assert.deepEqual(await rows(page), ALL);
    // The current and the custom row keep their marks through all of it.
    const after = await table(page);
    assert.deepEqual(after.problems, []);
    assert.deepEqual(after.rows.filter((r) => r.current).map((r) => r.mode), ['1920x1080@144']);
    assert.deepEqual(after.rows.filter((r) => !r.same).map((r) => r.mode), []);
    const text = (mode) => after.rows.find((r) => r.mode === mode).text;
    assert.match(text('2560x1440@165'), /Custom/);
    assert.match(text('640x360@24'), /640×360\s*16:9.*24\s*Hz.*Standard.*Apply/);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('400 modes: the last row, scrolled to, is shown and applies its mode; the table follows the new mode', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: manyModes } });
  try {
    const last = '#mode-list .mode-row[data-mode="640x360@24"]';
    await page.$eval('#mode-list', (l) => { l.scrollTop = l.scrollHeight; });
    await page.waitForSelector(last);
    const seen = await page.$eval(last, (r) => {
      const box = r.getBoundingClientRect();
      const list = r.closest('#mode-list').getBoundingClientRect();
      return { inside: box.top >= list.top - 1 && box.bottom <= list.bottom + 1, height: box.height,
        text: r.querySelector('.mode-size').getBoundingClientRect().width };
    });
    assert.ok(seen.inside, 'the last row is in the list\'s view');
    assert.ok(seen.height > 20 && seen.text > 0, 'the last row is drawn');
    await h.clearCalls(page);
    await page.click(`${last} [data-mode-apply]`);
    await page.waitForSelector('.modal[data-pending-id]');
    assert.deepEqual((await h.calls(page, 'apply_mode')).map((c) => c.args),
      [{ displayId: '\\\\.\\DISPLAY1', width: 640, height: 360, refresh: 24 }]);
    await page.click('#pending-confirm');
    await page.waitForSelector('.modal[data-pending-id]', { state: 'detached' });
    assert.ok(await scrollTo(page, '640x360@24'));
    await page.waitForSelector(`${last}.is-current`);
    assert.equal(await page.$eval(`${last} [data-mode-apply]`, (b) => b.disabled), true);
    const now = await table(page);
    assert.deepEqual(now.problems, []);
    assert.deepEqual(now.rows.filter((r) => r.current).map((r) => r.mode), ['640x360@24']);
    assert.deepEqual(now.rows.filter((r) => r.disabled).map((r) => r.mode), ['640x360@24']);
    assert.deepEqual(now.rows.filter((r) => !r.same).map((r) => r.mode), []);
    assert.equal(now.rows.length, 400);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('400 modes: the keyboard reaches the rows from the search field and applies one', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: manyModes } });
  try {
    await page.fill('#mode-search', '704');
    assert.deepEqual(await rows(page), expected('all', '704'));
    await page.focus('#mode-search');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '704x396@240');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '704x396@144');
    // Back to everything: the focused row stays focused, in its place among 400.
    await page.fill('#mode-search', '');
    assert.ok(await scrollTo(page, '704x396@144'));
    await page.focus('#mode-list .mode-row[data-mode="704x396@144"] [data-mode-apply]');
    // Scrolled far away and back, the focused row keeps the focus.
    await page.$eval('#mode-list', (l) => { l.scrollTop = 0; });
    await page.waitForSelector('#mode-list .mode-row[data-mode="3136x1764@240"]');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '704x396@144');
    assert.ok(await scrollTo(page, '704x396@144'));
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '704x396@165');
    // Tab down to the very last row, then apply it with the keyboard.
    assert.ok(await scrollTo(page, '640x360@50'));
    await page.focus('#mode-list .mode-row[data-mode="640x360@50"] [data-mode-apply]');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '640x360@24');
    const visible = await page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect();
      const l = document.getElementById('mode-list').getBoundingClientRect();
      return r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
    });
    assert.ok(visible, 'the focused row is scrolled into the list\'s view');
    await h.clearCalls(page);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal[data-pending-id]');
    assert.deepEqual((await h.calls(page, 'apply_mode')).map((c) => c.args),
      [{ displayId: '\\\\.\\DISPLAY1', width: 640, height: 360, refresh: 24 }]);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('exact rates: 59.94 Hz and 60 Hz are two rows, shown and found by their exact rate, in both languages', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const machines = {
    en: (s) => {
      s.config.settings.language = 'en';
      s.displays[0].modes.push({ width: 1920, height: 1080, refresh: 59, refreshMilli: 59940, bitsPerPixel: 32, isCurrent: false, isCustom: false },
        { width: 1920, height: 1080, refresh: 60, refreshMilli: 60000, bitsPerPixel: 32, isCurrent: false, isCustom: false });
    },
    ru: (s) => {
      s.config.settings.language = 'ru';
      s.displays[0].modes.push({ width: 1920, height: 1080, refresh: 59, refreshMilli: 59940, bitsPerPixel: 32, isCurrent: false, isCustom: false },
        { width: 1920, height: 1080, refresh: 60, refreshMilli: 60000, bitsPerPixel: 32, isCurrent: false, isCustom: false });
    }
  };
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { mock: { mutate: machines[lang] } });
    try {
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.fill('#mode-search', '59.94');
      await page.waitForFunction(() => document.querySelectorAll('#mode-list .mode-row').length === 1);
      const row = await page.$eval('#mode-list .mode-row', (r) => ({ mode: r.dataset.mode, hz: r.querySelector('.col-hz').textContent }));
      assert.deepEqual(row, { mode: '1920x1080@59.94', hz: lang === 'en' ? '59.94 Hz' : '59.94 Гц' });
      await page.fill('#mode-search', '1920x1080@60');
      await page.waitForFunction(() => document.querySelectorAll('#mode-list .mode-row').length === 1);
      assert.equal(await page.$eval('#mode-list .mode-row .col-hz', (e) => e.textContent), lang === 'en' ? '60 Hz' : '60 Гц');
    } finally { await page.close2(); }
  }
});

test('exact rates: the 59.94 Hz row switches to 59.94 Hz, and a profile made for it keeps it', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const fixture = (s) => {
    // Beside the fixture's 1920×1080 rates (60 Hz among them).
    s.displays[0].modes.push({ width: 1920, height: 1080, refresh: 59, refreshMilli: 59940, bitsPerPixel: 32, isCurrent: false, isCustom: false });
  };
  const page = await h.openApp(ctx, { fixture });
  try {
    await page.fill('#mode-search', '1920x1080@59.94');
    await page.waitForFunction(() => document.querySelectorAll('#mode-list .mode-row').length === 1);
    await page.click('#mode-list .mode-row [data-mode-apply]');
    await page.waitForSelector('.modal[data-pending-id]');
    assert.equal(await page.textContent('#pending-mode'), '1920×1080 @ 59.94 Hz');
    await page.click('#pending-confirm');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForFunction(() => /1920×1080 @ 59\.94 Hz/.test(document.querySelector('.display-card.is-selected').textContent));

    // The new-profile dialog starts from the current mode and offers both rates of that size.
    await page.click('#btn-new-profile');
    await page.waitForSelector('#profile-refresh');
    const rates = await page.$$eval('#profile-refresh option', (e) => e.map((o) => [o.textContent, o.selected]));
    assert.deepEqual(rates.filter(([text]) => /^(60|59\.94) Hz$/.test(text)), [['60 Hz', false], ['59.94 Hz', true]]);
    assert.equal(rates.filter(([, selected]) => selected).length, 1);
    assert.match(await page.textContent('#profile-preview'), /^1920×1080 @ 59\.94 Hz/);
    await page.click('#profile-submit');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForFunction(() => [...document.querySelectorAll('#profile-list .profile-chip')].some((c) => /1920×1080 @ 59\.94 Hz/.test(c.textContent)));
    if (!ctx.real) {
      const created = (await h.calls(page, 'create_profile')).map((c) => c.args);
      assert.deepEqual(created, [{ name: '', displayId: '\\\\.\\DISPLAY1', width: 1920, height: 1080, refresh: 59, refreshMilli: 59940 }]);
    }
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});
