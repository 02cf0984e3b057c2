'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const rows = (page) => page.$$eval('#mode-list .mode-row', (e) => e.map((r) => r.dataset.mode));

test('display list: cards, primary first and selected, selecting another display', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    assert.equal(await page.textContent('#display-count-label'), '2');
    const cards = await page.$$eval('#display-list .display-card', (e) => e.map((c) => ({
      id: c.dataset.displayId, sel: c.classList.contains('is-selected'), text: c.textContent })));
    assert.equal(cards.length, 2);
    assert.equal(cards[0].id, '\\\\.\\DISPLAY1');
    assert.ok(cards[0].sel && !cards[1].sel);
    assert.match(cards[0].text, /Primary/);
    assert.match(cards[0].text, /2560×1440 @ 144 Hz/);
    assert.match(cards[0].text, /Custom: 1/);
    assert.doesNotMatch(cards[1].text, /Primary|Custom:/);
    assert.equal(await page.textContent('#mode-head-name'), 'Dell S2721DGF');
    assert.match(await page.textContent('#mode-head'), /MONITOR\\DEL41B8/);

    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]');
    assert.equal(await page.textContent('#mode-head-name'), 'LG 24MK600');
    assert.ok(await page.$eval('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]', (e) => e.classList.contains('is-selected')));
    assert.equal((await rows(page))[0], '1920x1080@75');
    assert.match(await page.textContent('#desktop-strip'), /1920×1080 @ 60 Hz/);
    assert.doesNotMatch(await page.textContent('#desktop-strip'), /default:/);
  } finally { await page.close2(); }
});

test('mode table: one row per size and refresh, current row highlighted and disabled, types', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    const r = await rows(page);
    assert.equal(r.length, 36, 'the four modes listed at 16 and 32 bits collapse into one row each');
    assert.equal(new Set(r).size, r.length);
    assert.deepEqual(r.slice(0, 5), ['2560x1440@144', '2560x1440@120', '2560x1440@100', '2560x1440@60', '2560x1080@144']);
    const current = await page.$$eval('#mode-list .mode-row.is-current', (e) => e.map((x) => x.dataset.mode));
    assert.deepEqual(current, ['2560x1440@144']);
    const disabled = await page.$$eval('#mode-list [data-mode-apply]:disabled', (e) => e.map((b) => b.closest('.mode-row').dataset.mode + '|' + b.textContent));
    assert.deepEqual(disabled, ['2560x1440@144|Current']);
    const cur = await page.textContent('#mode-list .mode-row.is-current');
    assert.match(cur, /2560×1440\s*16:9/);
    assert.match(cur, /Active/);
    const custom = await page.textContent('#mode-list .mode-row[data-mode="2560x1080@144"]');
    assert.match(custom, /64:27/);
    assert.match(custom, /Custom/);
    assert.match(await page.textContent('#mode-list .mode-row[data-mode="1920x1080@60"]'), /Standard/);
    assert.match(await page.textContent('#mode-list .mode-row[data-mode="1280x1024@60"]'), /5:4/);
    assert.match(await page.textContent('#mode-list .mode-row[data-mode="1366x768@60"]'), /16:9/);
  } finally { await page.close2(); }
});

test('filter and search: custom, popular, Latin and Cyrillic separators, refresh digits, messages', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('[data-filter="custom"]');
    assert.deepEqual(await rows(page), ['2560x1080@144']);
    assert.ok(await page.$eval('[data-filter="custom"]', (e) => e.classList.contains('is-active')));
    assert.equal(await page.$$eval('#mode-filter .is-active', (e) => e.length), 1);

    await page.click('[data-filter="common"]');
    const popular = await rows(page);
    assert.ok(popular.every((m) => /^(1280x720|1366x768|1440x900|1600x900|1680x1050|1920x1080|1920x1200|2560x1080|2560x1440)@/.test(m)), popular.join());
    assert.ok(!popular.some((m) => m.startsWith('1280x1024') || m.startsWith('800x600')));

    await page.click('[data-filter="all"]');
    await page.fill('#mode-search', '1920 × 1080');
    const latin = await rows(page);
    assert.deepEqual(latin, ['1920x1080@144', '1920x1080@120', '1920x1080@100', '1920x1080@60']);
    await page.fill('#mode-search', '1920х1080'); // Cyrillic х
    assert.deepEqual(await rows(page), latin);
    await page.fill('#mode-search', '1920Х1080'); // capital Cyrillic Х
    assert.deepEqual(await rows(page), latin);
    await page.fill('#mode-search', '1920x1080');
    assert.deepEqual(await rows(page), latin);

    await page.fill('#mode-search', '144');
    const r144 = await rows(page);
    assert.ok(r144.length >= 8 && r144.every((m) => m.includes('144')), r144.join());
    await page.fill('#mode-search', 'x1080@1');
    assert.deepEqual(await rows(page), ['2560x1080@144', '2560x1080@100', '1920x1080@144', '1920x1080@120', '1920x1080@100']);

    // The filter and the search survive a change of display.
    await page.fill('#mode-search', '1080');
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]');
    assert.equal(await page.inputValue('#mode-search'), '1080');
    assert.deepEqual(await rows(page), ['1920x1080@75', '1920x1080@60', '1920x1080@50']);

    await page.fill('#mode-search', '9999');
    assert.equal((await page.textContent('#mode-list')).trim(), 'No modes match this filter. Try “All” or clear the search.');
    await page.fill('#mode-search', '');
    await page.click('[data-filter="custom"]');
    assert.equal((await page.textContent('#mode-list')).trim(), 'No modes match this filter. Try “All” or clear the search.');
  } finally { await page.close2(); }
});

test('a display without modes says the driver reported none; popular filter on odd sizes says the filter', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => {
    s.displays[1].modes = [];
    s.displays[0].modes = s.displays[0].modes.filter((m) => m.width === 1152 || m.width === 2560 && m.height === 1440);
    s.displays[0].modes.forEach((m) => { m.width = m.width === 2560 ? 2000 : m.width; });
  } } });
  try {
    await page.click('[data-filter="common"]');
    assert.equal((await page.textContent('#mode-list')).trim(), 'No modes match this filter. Try “All” or clear the search.');
    await page.click('[data-filter="all"]');
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]');
    assert.equal((await page.textContent('#mode-list')).trim(), 'The driver reported no available modes.');
  } finally { await page.close2(); }
});

test('desktop strip: value, default profile, remember current', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    const strip = await page.textContent('#desktop-value');
    assert.match(strip, /2560×1440 @ 144 Hz/);
    assert.match(strip, /default: Desktop 144/);
    await page.click('#btn-remember-desktop');
    await h.waitToast(page, 'Current mode saved as the desktop mode', 'success');
    if (!ctx.real) {
      const c = await h.calls(page, 'capture_desktop_default');
      assert.deepEqual(c.map((x) => x.args), [{ displayId: '\\\\.\\DISPLAY1' }]);
      // The default profile targets this display, so capturing clears it.
      assert.doesNotMatch(await page.textContent('#desktop-value'), /default:/);
    }
  } finally { await page.close2(); }
});

test('desktop strip: a default profile of another monitor is not shown', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => {
    s.config.profiles[0].monitorId = 'MONITOR\\OTHER\\x';
    delete s.config.desktopModes[s.displays[0].monitorId];
    s.displays[0].monitorId = 'MONITOR\\NEW\\y';
  } } });
  try {
    const v = await page.textContent('#desktop-value');
    assert.doesNotMatch(v, /default:/);
    assert.match(v, /2560×1440 @ 144 Hz/); // seeded by the refresh for the new monitor key
  } finally { await page.close2(); }
});

test('reset EDID from the displays page asks first and reloads after', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-reset-edid');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-title'), 'Reset the monitor EDID?');
    assert.match(await page.textContent('.modal-body'), /All custom resolutions of this monitor will be removed/);
    await page.click('.modal-footer [data-modal-close]');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal((await h.calls(page, 'reset_display_edid')).length, 0);
    await page.click('#btn-reset-edid');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'EDID reset to factory defaults', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal((await h.calls(page, 'reset_display_edid')).length, 1);
    assert.ok((await h.calls(page, 'get_state')).length >= 2);
    assert.doesNotMatch(await page.textContent('#display-list'), /Custom: 1/);
  } finally { await page.close2(); }
});

test('refresh button reloads the whole state with a toast', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-refresh');
    await h.waitToast(page, 'Display list refreshed', 'success');
  } finally { await page.close2(); }
});

test('a desktop without custom resolutions says so before the dialog, in both languages', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  // The state is made in the page: each case's changes are written out.
  const cases = [
    { mutate: (s) => { s.customModes = false; s.platform = 'Linux — Wayland (GNOME)'; },
      text: /Custom resolutions are not available on this desktop: its compositor offers only the modes the monitor reports\./ },
    { mutate: (s) => { s.customModes = false; s.platform = 'Linux — Wayland (GNOME)'; s.config.settings.language = 'ru'; },
      text: /На этом рабочем столе пользовательские разрешения недоступны: его композитор предлагает только режимы, которые сообщает монитор\./ }
  ];
  for (const c of cases) {
    const page = await h.openApp(ctx, { mock: { mutate: c.mutate } });
    try {
      await page.click('#btn-create-custom');
      await page.waitForSelector('.modal-overlay.is-open #custom-unavailable');
      assert.match(await page.textContent('#custom-unavailable'), c.text);
      assert.equal(await page.$('#custom-width'), null);  // nothing to fill in
      assert.equal(await page.evaluate(() => window.__MOCK__.calls.some((x) => x.name === 'create_custom_mode')), false);
      await page.click('.modal-overlay.is-open [data-modal-close]');
      await page.waitForSelector('.modal-overlay.is-open', { state: 'detached' });
    } finally { await page.close2(); }
  }
});

// A machine that fell back to the simulated displays, and why (the mock's state; the
// program the tests start runs on the simulated machine they ask for). No closures.
const SIMULATED = {
  en: (s) => { s.simulated = true; s.simulatedReason = 'there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)'; },
  ru: (s) => {
    s.simulated = true; s.simulatedReason = 'there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)';
    s.config.settings.language = 'ru';
  }
};
const SIMULATED_TEXT = {
  en: { lead: 'The displays are simulated. Mode changes do not reach a real monitor.',
    fellBack: 'Reason: there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)',
    asked: 'MODELOOM_MACHINE chose the simulated machine.' },
  ru: { lead: 'Дисплеи смоделированы. Изменения режимов не доходят до настоящих мониторов.',
    fellBack: 'Причина: there is no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)',
    asked: 'Смоделированную машину выбрала переменная MODELOOM_MACHINE.' }
};

for (const language of ['en', 'ru']) {
  test(`${language}: simulated displays are named under the display list, with the reason`, async () => {
    const text = SIMULATED_TEXT[language];
    const page = await h.openApp(ctx, { fixture: SIMULATED[language] });
    try {
      await page.waitForSelector('#simulated-note:not([hidden])');
      const shown = (await page.textContent('#simulated-note')).replace(/\s+/g, ' ').trim();
      assert.equal(shown, text.lead + ' ' + (ctx.real ? text.asked : text.fellBack));
      if (language === 'en') assert.deepEqual(await h.visibleCyrillic(page), [], 'English page has no Russian text');
    } finally { await page.close2(); }
  });
}

test('real displays have no simulation notice', async (t) => {
  if (ctx.real) return t.skip('the program the tests start always runs on a simulated machine');
  const page = await h.openApp(ctx);
  try {
    assert.ok(await page.$('#simulated-note[hidden]'));
    assert.equal(await page.textContent('#simulated-note'), '');
  } finally { await page.close2(); }
});
