'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

test('boots: bootstrap applied, boot screen hidden, badges and cards filled', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    assert.ok(page.bootMs < 20000, `boot took ${page.bootMs} ms`);
    const timing = await page.evaluate(async () => {
      const { timings } = await import('/scripts/app.js');
      return { nav: performance.getEntriesByType('navigation')[0].startTime, bootstrapped: timings.bootstrapped, hidden: timings.bootHidden };
    });
    t.diagnostic(`boot: bootstrap applied at ${timing.bootstrapped.toFixed(0)} ms, boot screen hidden at ${timing.hidden.toFixed(0)} ms after navigation start (wall ${page.bootMs} ms)`);
    assert.ok(await page.$eval('#boot-screen', (e) => e.classList.contains('is-hidden')));
    assert.equal(await page.textContent('#brand-version'), 'v0.1.0');
    assert.equal(await page.textContent('#nav-display-count'), '2');
    assert.equal(await page.textContent('#nav-binding-count'), '1');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.match(await page.textContent('#watcher-text'), /^Checking processes every 1\.5 s$/);
    assert.ok(await page.$eval('#watcher-status .status-dot', (e) => e.classList.contains('is-live')));
    assert.match(await page.textContent('#admin-status'), /Administrator — EDID and drivers are available/);
    assert.ok(await page.$eval('#admin-banner', (e) => e.hidden));
    assert.ok(await page.$eval('.tab-page[data-page="displays"]', (e) => e.classList.contains('is-active')));
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('the remembered language is used before the bootstrap; the configuration language wins after it', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  // Nothing stored, configuration in Russian, a slow bootstrap: the boot screen shows in English first.
  const page = await h.openApp(ctx, { wait: false, mock: { latencyMs: 4000, mutate: (s) => { s.config.settings.language = 'ru'; } } });
  try {
    await page.waitForSelector('#boot-screen .boot-text');
    assert.equal((await page.textContent('#boot-screen .boot-text')).trim(), 'Connecting to displays…');
    await page.waitForSelector('html[data-booted]');
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal((await page.textContent('.nav-item[data-tab="settings"] .nav-text')).trim(), 'Настройки');
    assert.equal(await page.evaluate(() => localStorage.getItem('ml-language')), 'ru');
  } finally { await page.close2(); }
  // Stored Russian, configuration English: Russian boot screen, English afterwards.
  const p2 = await h.openApp(ctx, { wait: false, storedLanguage: 'ru', mock: { latencyMs: 4000 } });
  try {
    await p2.waitForSelector('#boot-screen .boot-text');
    assert.equal((await p2.textContent('#boot-screen .boot-text')).trim(), 'Подключение к дисплеям…');
    await p2.waitForSelector('html[data-booted]');
    assert.equal((await p2.textContent('.nav-item[data-tab="settings"] .nav-text')).trim(), 'Settings');
  } finally { await p2.close2(); }
});

test('without the shell bridge only the boot screen with its two lines is shown', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  if (ctx.webkit) return t.skip('the window always serves its bridge');
  const page = await h.openApp(ctx, { wait: false, noBridge: true });
  try {
    await page.waitForSelector('#boot-title');
    assert.equal(await page.textContent('#boot-title'), 'The application shell’s script interface is unavailable');
    assert.match(await page.textContent('#boot-message'), /through the application/);
    assert.ok(!(await page.$eval('#boot-screen', (e) => e.classList.contains('is-hidden'))));
    // Nothing of the interface started: no bridge, no first state asked for.
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/backend.js')).bridgeOk), false);
    assert.equal(await page.evaluate(async () => (await import('/scripts/app.js')).timings.bootstrapped === undefined), true);
    assert.equal(await page.$$eval('#display-list > *', (e) => e.length), 0);
  } finally { await page.close2(); }
  const ru = await h.openApp(ctx, { wait: false, noBridge: true, storedLanguage: 'ru' });
  try {
    await ru.waitForSelector('#boot-title');
    assert.equal(await ru.textContent('#boot-title'), 'Интерфейс оболочки приложения недоступен');
  } finally { await ru.close2(); }
});

test('a failed first bootstrap leaves its message on the boot screen and shows it as a toast', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { wait: false, mock: { mutate: (s) => { window.__MOCK__.failNext('get_state', 'Backend exploded <b>x</b>'); } } });
  try {
    await page.waitForSelector('#boot-title');
    assert.equal(await page.textContent('#boot-title'), 'Failed to start');
    assert.equal(await page.textContent('#boot-message'), 'Backend exploded <b>x</b>');
    await h.waitToast(page, 'Backend exploded <b>x</b>', 'error');
    assert.equal(await page.$$eval('#boot-message b', (e) => e.length), 0);
  } finally { await page.close2(); }
});

test('a bootstrap without displays gives an empty list, no selection and zero counts', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.displays = []; } } });
  try {
    assert.equal(await page.textContent('#nav-display-count'), '0');
    assert.equal(await page.textContent('#display-count-label'), '0');
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.selectedDisplayId), null);
    assert.match(await page.textContent('#display-list'), /No displays found/);
    assert.match(await page.textContent('#mode-head'), /No displays connected/);
    assert.match(await page.textContent('#mode-list'), /No modes available/);
    await page.click('#btn-create-custom');
    await h.waitToast(page, 'No displays connected', 'error');
    assert.equal(await page.$('.modal'), null);
  } finally { await page.close2(); }
});

test('navigation, window buttons, title-bar double click and drag regions', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'bindings');
    assert.equal(await page.$$eval('.tab-page.is-active', (e) => e.map((x) => x.dataset.page).join()), 'bindings');
    assert.equal(await page.$$eval('.nav-item.is-active', (e) => e.map((x) => x.dataset.tab).join()), 'bindings');
    await h.tab(page, 'settings');
    await h.tab(page, 'displays');
    assert.deepEqual(await page.$$eval('[data-drag-region]', (e) => e.map((x) => x.id || x.className)),
      ['titlebar', 'brand', 'titlebar-spacer']);
    if (ctx.real) return;
    await h.clearCalls(page);
    await page.click('#btn-minimize');
    await page.click('#btn-maximize');
    await page.dblclick('#btn-maximize'); // two clicks, but no title-bar toggle from a button
    await page.dblclick('.titlebar-spacer');
    await page.click('#btn-close');
    const names = await page.evaluate(() => window.__MOCK__.calls.map((c) => c.name).filter((n) => n.startsWith('window.')));
    assert.deepEqual(names.filter((n) => n !== 'window.startDragging'),
      ['window.minimize', 'window.toggleMaximize', 'window.toggleMaximize', 'window.toggleMaximize', 'window.toggleMaximize', 'window.close']);
    assert.ok(names.includes('window.startDragging'));
  } finally { await page.close2(); }
});

test('Escape with no dialog open does nothing', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.modal'), null);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('a browser tab shows only the close button of the window buttons; the window shows all three', async (t) => {
  if (!ctx.real) return t.skip('the program serves the browser bridge');
  const page = await h.openApp(ctx);
  try {
    assert.equal(await page.getAttribute('html', 'data-shell'), ctx.webkit ? 'window' : 'browser');
    assert.deepEqual(await page.$$eval('.win-btn', (e) => e.map((x) => x.id + ':' + (x.offsetParent !== null))),
      ctx.webkit ? ['btn-minimize:true', 'btn-maximize:true', 'btn-close:true']
        : ['btn-minimize:false', 'btn-maximize:false', 'btn-close:true']);
  } finally { await page.close2(); }
});

// The pages are modules of the page set and nothing else runs: a script put into the page
// (inline, or from another address) is refused by the page's policy.
test('only the page set\'s own scripts run', async (t) => {
  const page = await h.openApp(ctx);
  try {
    const ran = await page.evaluate(async () => {
      const refused = [];
      document.addEventListener('securitypolicyviolation', (e) => refused.push(e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      const foreign = document.createElement('script');
      foreign.src = 'http://127.0.0.2:9/elsewhere.js';
      const ended = new Promise((r) => { foreign.onerror = r; foreign.onload = r; });
      document.body.appendChild(foreign);
      await ended;
      await new Promise((r) => setTimeout(r, 100));
      return { inline: window.__inlineRan === true, refused, modules: document.querySelectorAll('script[type="module"]').length };
    });
    assert.equal(ran.inline, false);
    assert.deepEqual(ran.refused.sort(), ['http://127.0.0.2:9/elsewhere.js', 'inline']);
    assert.ok(ran.modules > 10, `${ran.modules} module scripts`);
    assert.equal(await page.$$eval('script:not([type="module"])', (e) => e.length), 2, 'only the two put in by this test');
  } finally { await page.close2(); }
});
