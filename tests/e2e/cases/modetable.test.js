'use strict';
// The mode table of a display with many modes: every row stays in the list (rows out of
// view are only left unrendered by the browser), searches and filters in any order give
// the same rows in the same order as from scratch, and rows far down can be reached by
// scrolling and by the keyboard.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const rows = (page) => page.$$eval('#mode-list .mode-row', (e) => e.map((r) => r.dataset.mode));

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

test('400 modes: every row in the list in order; searches and filters in any order match a fresh table', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: manyModes } });
  try {
    assert.deepEqual(await rows(page), ALL);
    // Each row is the same as one built on its own from its mode.
    const differ = await page.evaluate(() => {
      const d = ML.currentDisplay();
      return Array.from(document.querySelectorAll('#mode-list .mode-row')).filter((r) => {
        const m = d.modes.find((x) => `${x.width}x${x.height}@${x.refresh}` === r.dataset.mode);
        return ML.modeRow(m).outerHTML !== r.outerHTML;
      }).map((r) => r.dataset.mode);
    });
    assert.deepEqual(differ, []);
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
    assert.deepEqual(await page.$$eval('#mode-list .mode-row.is-current', (e) => e.map((r) => r.dataset.mode)), ['1920x1080@144']);
    assert.match(await page.textContent('#mode-list .mode-row[data-mode="2560x1440@165"]'), /Custom/);
    assert.match(await page.textContent('#mode-list .mode-row[data-mode="640x360@24"]'), /640×360\s*16:9.*24\s*Hz.*Standard.*Apply/);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('400 modes: the last row, scrolled to, is shown and applies its mode; the table follows the new mode', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: manyModes } });
  try {
    const last = '#mode-list .mode-row[data-mode="640x360@24"]';
    await page.$eval('#mode-list', (l) => { l.scrollTop = l.scrollHeight; });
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
    await page.waitForSelector(`${last}.is-current`);
    assert.deepEqual(await page.$$eval('#mode-list .mode-row.is-current', (e) => e.map((r) => r.dataset.mode)), ['640x360@24']);
    assert.equal(await page.$eval(`${last} [data-mode-apply]`, (b) => b.disabled), true);
    assert.equal(await page.$eval('#mode-list .mode-row[data-mode="1920x1080@144"] [data-mode-apply]', (b) => b.disabled), false);
    assert.equal((await rows(page)).length, 400);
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
    await page.focus('#mode-list .mode-row[data-mode="704x396@144"] [data-mode-apply]');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.mode-row').dataset.mode), '704x396@165');
    // Tab down to the very last row, then apply it with the keyboard.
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
