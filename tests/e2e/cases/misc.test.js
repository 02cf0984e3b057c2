'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const EVIL = '<img src=x onerror="window.__pwned=1;alert(1)">';
const EVIL2 = '"><svg onload="window.__pwned=2">';

async function assertInert(page) {
  assert.equal(await page.evaluate(() => window.__pwned || 0), 0, 'no injected script ran');
  assert.deepEqual(page.dialogs, [], 'no alert');
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"], svg[onload], [onerror]').length), 0, 'no injected element');
}

test('toasts: at most four, newest at the bottom, a click dismisses, the toast event shows one', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.evaluate(async () => {
      const { toast } = await import('/scripts/core/toasts.js');
      for (let i = 1; i <= 5; i++) toast(i % 2 ? 'info' : 'error', 'toast ' + i, 60000);
    });
    let t = await page.$$eval('#toast-root .toast', (e) => e.map((x) => x.textContent));
    assert.deepEqual(t, ['toast 2', 'toast 3', 'toast 4', 'toast 5']);
    const box = await page.$eval('#toast-root', (e) => { const r = e.getBoundingClientRect(); return { right: innerWidth - r.right, bottom: innerHeight - r.bottom, width: r.width }; });
    assert.deepEqual(box, { right: 20, bottom: 20, width: 360 });
    await page.click('#toast-root .toast:last-child');
    await page.waitForFunction(() => document.querySelectorAll('#toast-root .toast').length === 3);
    if (!ctx.real) {
      await h.emit(page, 'toast', { kind: 'error', message: 'Failed to read the current display mode' });
      await h.waitToast(page, 'Failed to read the current display mode', 'error');
      await h.emit(page, 'toast', {});
      await page.waitForFunction(() => document.querySelector('#toast-root .toast:last-child').dataset.kind === 'info');
      t = await page.$$eval('#toast-root .toast', (e) => e.length);
      assert.equal(t, 4);
    }
  } finally { await page.close2(); }
});

test('Escape and backdrop close ordinary dialogs; close button and Cancel too', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-new-profile');
    await page.waitForSelector('.modal-overlay.is-open');
    assert.equal(await page.getAttribute('.modal', 'role'), 'dialog');
    assert.equal(await page.getAttribute('.modal', 'aria-modal'), 'true');
    const labelled = await page.getAttribute('.modal', 'aria-labelledby');
    assert.equal(await page.textContent('#' + labelled), 'New profile');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('#btn-new-profile');
    await page.mouse.click(8, 400); // backdrop
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('#btn-new-profile');
    await page.click('.modal-close');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('#btn-create-custom');
    await page.click('.modal-footer [data-modal-close]');
    await page.waitForSelector('.modal', { state: 'detached' });
    // Opening one dialog replaces the other.
    await page.click('#btn-new-profile');
    await page.evaluate(async () => (await import('/scripts/custom-mode-dialog.js')).openCustomModeModal());
    assert.equal(await page.$$eval('.modal', (e) => e.length), 1);
    assert.equal(await page.textContent('.modal-title'), 'Create resolution');
  } finally { await page.close2(); }
});

test('displays-changed refreshes the list', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await page.evaluate(() => { window.__MOCK__.state.displays[1].name = 'LG Renamed'; });
    await h.emit(page, 'displays-changed', []);
    await page.waitForFunction(() => /LG Renamed/.test(document.getElementById('display-list').textContent));
  } finally { await page.close2(); }
});

test('hostile names render as text everywhere and run nothing', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const mutate = (s) => {
    const evil = '<img src=x onerror="window.__pwned=1;alert(1)">';
    s.displays[1].name = evil;
    s.displays[1].adapterName = '"><svg onload="window.__pwned=2">';
    s.steamGames[0].name = evil;
    s.steamGames[0].exeName = evil + '.exe';
    s.config.bindings[0].name = evil;
    s.config.bindings[0].exePath = 'C:\\' + evil + '\\cs2.exe';
    s.config.profiles[1].name = evil;
    s.configPath = 'C:\\' + evil + '\\config.json';
  };
  const page = await h.openApp(ctx, { mock: { mutate } });
  try {
    if (ctx.real) {
      // Through the interface only: a profile and a manual binding with hostile names.
      await page.click('#btn-new-profile');
      await page.fill('#profile-name', EVIL);
      await page.click('#profile-submit');
      await h.waitToast(page, 'Profile created');
    }
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]').catch(() => {});
    const text = await page.textContent('body');
    assert.ok(text.includes(EVIL), 'the name is shown literally');
    await assertInert(page);
    if (!ctx.real) {
      assert.ok((await page.textContent('#mode-head-name')) === EVIL);
      assert.match(await page.textContent('#display-list'), /"><svg onload=/);
      await page.click('.profile-chip:nth-child(2) [data-chip-action="delete"]');
      assert.ok((await page.textContent('.modal .warn-text')).includes(`Profile “${EVIL}” will be deleted`));
      await page.keyboard.press('Escape');
      await page.click('.profile-chip:nth-child(2) .chip-name');
      await page.waitForSelector('.modal[data-pending-id]');
      await page.click('#pending-revert');
      await page.waitForSelector('.modal', { state: 'detached' });
      await h.emit(page, 'toast', { kind: 'warning', message: EVIL2 });
      await h.waitToast(page, EVIL2, 'warning');
      await h.emit(page, 'auto-switch', { bindingId: 'x', gameName: EVIL, profileName: EVIL2, displayId: 'd', width: 1, height: 2, refresh: 3 });
      await h.waitToast(page, 'Auto-switch: ' + EVIL);
      await h.tab(page, 'bindings');
      assert.ok((await page.textContent('#active-game-banner')).includes(EVIL));
      assert.equal(await page.textContent('.binding-card .binding-name'), EVIL);
      assert.match(await page.getAttribute('.binding-exe', 'title'), /<img src=x/);
      await page.click('[data-binding-delete]');
      assert.ok((await page.textContent('.modal .warn-text')).includes(EVIL));
      await page.keyboard.press('Escape');
      await page.click('#btn-add-binding');
      await page.waitForSelector('#steam-list [data-app-id="730"]');
      assert.ok((await page.textContent('#steam-list')).includes(EVIL));
      await page.click('[data-app-id="730"]');
      await page.keyboard.press('Escape');
      await h.tab(page, 'settings');
      assert.ok((await page.textContent('[data-card="about"]')).includes(EVIL));
      await page.click('[data-card="custom"] [data-edid-reset="\\\\\\\\.\\\\DISPLAY2"]');
      assert.ok((await page.textContent('.modal .warn-text')).includes(`The EDID of “${EVIL}”`));
      await page.keyboard.press('Escape');
      await h.failNext(page, 'open_config_folder', EVIL);
      await page.click('#btn-open-config');
      await h.waitToast(page, EVIL, 'error');
    }
    // A hostile game name typed into the manual tab.
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    await page.click('[data-btab="manual"]');
    await page.fill('#binding-name', EVIL2);
    if (!ctx.real) {
      await page.evaluate(() => window.__MOCK__.pickQueue.push('D:\\Games\\evil\\evil.exe'));
      await page.click('#binding-pick');
      await page.waitForFunction(() => /evil\.exe/.test(document.getElementById('binding-exe').textContent));
      await page.click('#binding-submit');
      await h.waitToast(page, 'Binding added');
      assert.ok((await page.textContent('#bindings-list')).includes(EVIL2));
    }
    await assertInert(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('narrow window (760 px): top navigation, no counts or cards, single columns, no type column', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  if (ctx.webkit) return t.skip('narrower than the window\'s minimum size');
  const page = await h.openApp(ctx, { viewport: { width: 760, height: 760 } });
  try {
    const layout = await page.evaluate(() => {
      const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
      const shown = (s) => { const e = document.querySelector(s); return !!e && getComputedStyle(e).display !== 'none' && e.getBoundingClientRect().width > 0; };
      return {
        sidebar: box('#sidebar'), content: box('#content'), titlebar: box('#titlebar'),
        counts: shown('#nav-display-count'), watcher: shown('#watcher-status'), admin: shown('#admin-status'),
        type: shown('#mode-list .mode-row .col-type'), typeHead: shown('.mode-row-head .col-type'),
        displaysCol: box('.displays-col'), modesCol: box('.modes-col'),
        scrollW: document.documentElement.scrollWidth
      };
    });
    assert.equal(layout.titlebar.h, 46);
    assert.equal(layout.sidebar.w, 760, 'the sidebar is a top bar');
    assert.ok(layout.sidebar.h < 80, `top bar height ${layout.sidebar.h}`);
    assert.ok(layout.content.y >= layout.sidebar.y + layout.sidebar.h - 1);
    assert.ok(!layout.counts && !layout.watcher && !layout.admin);
    assert.ok(!layout.type && !layout.typeHead);
    assert.ok(layout.modesCol.y > layout.displaysCol.y, 'one column');
    assert.equal(layout.scrollW, 760, 'nothing wider than the window');
    const pageOverflow = await page.evaluate(() => {
      const c = document.getElementById('content');
      return Array.from(c.querySelectorAll('*')).filter((e) => e.getBoundingClientRect().right > c.getBoundingClientRect().right + 1 && !e.closest('.mode-list')).map((e) => e.className).slice(0, 5);
    });
    assert.deepEqual(pageOverflow, []);
    await h.tab(page, 'bindings');
    await h.tab(page, 'settings');
    const cols = await page.$$eval('#settings-grid .settings-card', (e) => new Set(e.map((c) => Math.round(c.getBoundingClientRect().x))).size);
    assert.equal(cols, 1);
  } finally { await page.close2(); }
});

test('window widths: 1120 wide, below 1120 and below 980', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx, { viewport: { width: 1120, height: 760 } });
  try {
    const at = async (w) => {
      await page.setViewportSize({ width: w, height: 760 });
      // The new width and two frames after it, so the layout has followed on a busy machine.
      await page.waitForFunction((width) => window.innerWidth === width, w);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return page.evaluate(() => ({
        sidebar: document.getElementById('sidebar').getBoundingClientRect().width,
        list: document.querySelector('.displays-col').getBoundingClientRect().width,
        modesBelow: document.querySelector('.modes-col').getBoundingClientRect().y > document.querySelector('.displays-col').getBoundingClientRect().y + 10,
        font: getComputedStyle(document.body).fontSize
      }));
    };
    let r = await at(1120);
    assert.equal(r.sidebar, 252);
    assert.equal(r.list, 316);
    assert.equal(r.font, '14px');
    r = await at(1100);
    assert.equal(r.list, 286);
    assert.ok(!r.modesBelow);
    r = await at(960);
    assert.equal(r.sidebar, 218);
    assert.ok(r.modesBelow);
  } finally { await page.close2(); }
});

test('reduced motion cuts animations; a hidden document pauses them', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  if (ctx.webkit) return t.skip('the window has no reduced-motion setting of its own');
  const page = await h.openApp(ctx, { reducedMotion: 'reduce' });
  try {
    assert.equal(await page.$eval('.tab-page.is-active', (e) => getComputedStyle(e).animationDuration), '1e-05s');
  } finally { await page.close2(); }
  const p2 = await h.openApp(ctx, { reducedMotion: 'no-preference' });
  try {
    assert.equal(await p2.$eval('.tab-page.is-active', (e) => getComputedStyle(e).animationDuration), '0.42s');
    await p2.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.ok(await p2.$('html.is-hidden'));
    assert.equal(await p2.$eval('.status-dot', (e) => getComputedStyle(e).animationPlayState), 'paused');
    await p2.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal(await p2.$('html.is-hidden'), null);
  } finally { await p2.close2(); }
});

test('page services: formatting helpers', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    const r = await page.evaluate(async () => {
      // The page's formatting and text modules, as the pages themselves import them.
      const ML = Object.assign({}, await import('/scripts/core/format.js'), await import('/scripts/text.js'));
      const out = {
        aspect: [[2560, 1080], [1280, 1024], [1366, 768], [5120, 1440], [3440, 1440], [1000, 999], [0, 5]].map((x) => ML.aspect(x[0], x[1])),
        interval: [ML.formatInterval(1250), ML.formatInterval(1500), ML.formatInterval(2000)],
        base: [ML.basename('D:\\Games\\Foo\\foo.exe'), ML.basename('/a/b.exe'), ML.basename('plain'), ML.stem('a\\.exe'), ML.stem('x.tar.gz'), ML.stem('')],
        initials: [ML.initials('counter strike two'), ML.initials('  '), ML.initials('élan vital')],
        short: [ML.shortMonitor('MONITOR\\DEL41B8\\{x}\\0001'), ML.shortMonitor(''), ML.shortMonitor('plain')],
        label: [ML.modeLabel(1920, 1080, 0), ML.modeLabel(1920, 1080, 60)],
        kbd: ['ctrl', 'Control', 'meta', 'super', 'Up', 'escape', 'Backspace', 'delete', 'pageup', 'Digit7', 'KeyQ', 'Numpad3', 'F7'].map(ML.kbdLabel),
        esc: ML.esc('<a href="x">\'&'),
        err: [ML.errorMessage('s'), ML.errorMessage({ message: 'm' }), ML.errorMessage(42)],
        key: [ML.desktopKey({ id: 'a', monitorId: 'm' }), ML.desktopKey({ id: 'a', monitorId: null }), ML.desktopKey(null)]
      };
      ML.setLanguage('RU');
      out.ruUpper = ML.lang();
      ML.setLanguage('ru');
      out.ru = [ML.formatInterval(1250), ML.hz(), ML.t('Применить'), ML.t('Нет такого ключа')];
      ML.setLanguage('en');
      out.missing = ML.t('Нет такого ключа');
      out.tableSize = Object.keys(ML.i18n).length;
      return out;
    });
    assert.deepEqual(r.aspect, ['64:27', '5:4', '16:9', '32:9', '43:18', '1.00:1', '']);
    assert.deepEqual(r.interval, ['1.3 s', '1.5 s', '2 s']);
    assert.deepEqual(r.base, ['foo.exe', 'b.exe', 'plain', '.exe', 'x.tar', '']);
    assert.deepEqual(r.initials, ['CS', '?', 'ÉV']);
    assert.deepEqual(r.short, ['MONITOR\\DEL41B8', 'No PnP-ID', 'plain']);
    assert.deepEqual(r.label, ['1920×1080', '1920×1080 @ 60 Hz']);
    assert.deepEqual(r.kbd, ['Ctrl', 'Ctrl', 'Win', 'Win', '↑', 'Esc', 'Back', 'Del', 'PgUp', '7', 'Q', 'Num 3', 'F7']);
    assert.equal(r.esc, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;');
    assert.deepEqual(r.err, ['s', 'm', '42']);
    assert.deepEqual(r.key, ['m', 'a', '']);
    assert.equal(r.ruUpper, 'en');
    assert.deepEqual(r.ru, ['1.3 с', 'Гц', 'Применить', 'Нет такого ключа']);
    assert.equal(r.missing, 'Нет такого ключа');
    assert.equal(r.tableSize, 215);
  } finally { await page.close2(); }
});

test('an executable without an icon is asked for once; later renders keep the initials', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => {
    s.config.bindings.push({ id: 'n1', name: 'No Icon', exeName: 'noicon.exe', exePath: 'D:\\noicon.exe', source: 'manual', steamAppId: null, profileId: s.config.profiles[0].id, enabled: true });
  } } });
  try {
    await h.tab(page, 'bindings');
    await page.waitForSelector('.binding-card[data-binding-id="n1"]');
    const renderBindings = () => page.evaluate(async () => (await import('/scripts/bindings.js')).renderBindings());
    for (let i = 0; i < 3; i++) await renderBindings();
    await page.waitForFunction(async () => window.__MOCK__.iconCalls['D:\\noicon.exe'] >= 1 &&
      (await import('/scripts/core/state.js')).state.iconCache.has('D:\\noicon.exe'));
    await renderBindings();
    await page.waitForTimeout(300);
    const n = await page.evaluate(() => window.__MOCK__.iconCalls['D:\\noicon.exe']);
    assert.equal(n, 1);
    assert.equal(await page.textContent('.binding-card[data-binding-id="n1"] .binding-avatar'), 'NI');
    assert.equal(await page.evaluate(() => window.__MOCK__.iconCalls[window.__MOCK__.state.config.bindings[0].exePath]), 1);
  } finally { await page.close2(); }
});
