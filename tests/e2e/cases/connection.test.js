'use strict';
// The page without its program: a lost connection shows a banner and takes no input, keeps no
// change the program did not take, and reconnects by itself with the whole state read anew; a
// program that was closed leaves a page that says so.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');
const { startProgram } = require('../lib/program');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const SWITCH = '#settings-grid [data-setting="autoSwitchEnabled"]';

async function banner(page, state) {
  await page.waitForSelector(`#connection-banner[data-state="${state}"]`, { timeout: 15000 });
  return page.evaluate(() => ({
    title: document.getElementById('connection-title').textContent,
    text: document.getElementById('connection-text').textContent,
    appInert: document.getElementById('app').inert,
    offline: document.documentElement.classList.contains('is-offline')
  }));
}

// What a click at the switch's place does while the page takes no input.
async function clickSwitchTrack(page) {
  const box = await page.$eval(SWITCH, (e) => { const r = e.closest('.switch').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  await page.mouse.click(box.x, box.y);
}

test('connection: a program that stops answering leaves a banner and a page that takes no input', async () => {
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const was = await page.$eval(SWITCH, (e) => e.checked);
    if (ctx.real) await page.program.kill('SIGKILL');
    else await page.evaluate(() => window.__MOCK__.disconnect('lost'));
    const b = await banner(page, 'lost');
    assert.equal(b.title, 'No connection to Modeloom');
    assert.match(b.text, /reconnects on its own/);
    assert.equal(b.appInert, true);
    assert.equal(b.offline, true);
    // Neither the mouse nor the keyboard changes anything.
    await clickSwitchTrack(page);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.waitForTimeout(600);
    assert.equal(await page.$eval(SWITCH, (e) => e.checked), was);
    assert.equal(await page.$$eval('.modal-overlay', (e) => e.length), 0);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('connection: a change not yet saved when the connection drops is put back', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge: the drop comes between the click and the save');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const was = await page.$eval(SWITCH, (e) => e.checked);
    const card = await page.getAttribute('#watcher-status', 'class');
    await page.click(SWITCH);
    assert.equal(await page.$eval(SWITCH, (e) => e.checked), !was);
    await page.evaluate(() => window.__MOCK__.disconnect('lost'));
    await banner(page, 'lost');
    assert.equal(await page.$eval(SWITCH, (e) => e.checked), was, 'the switch flips back');
    assert.equal(await page.getAttribute('#watcher-status', 'class'), card, 'the sidebar follows it');
    await page.waitForTimeout(800);
    assert.equal((await h.calls(page, 'save_settings')).length, 0);
    assert.equal(await page.evaluate(() => window.__MOCK__.state.config.settings.autoSwitchEnabled), was);
  } finally { await page.close2(); }
});

test('connection: a save that fails on a lost connection keeps nothing either', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const was = await page.$eval(SWITCH, (e) => e.checked);
    await h.failNext(page, 'save_settings', 'The connection to Modeloom was lost');
    await page.click(SWITCH);
    await h.waitToast(page, 'The connection to Modeloom was lost', 'error');
    await page.waitForFunction(([s, w]) => document.querySelector(s).checked === w, [SWITCH, was]);
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.config.settings.autoSwitchEnabled), was);
  } finally { await page.close2(); }
});

test('connection: the page reconnects by itself and reads the whole state anew', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge: a program started again has a new secret');
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { mock: { mutate: new Function('s', `s.config.settings.language = '${lang}';`) } });
    try {
      await page.evaluate(() => window.__MOCK__.disconnect('lost'));
      const b = await banner(page, 'lost');
      assert.equal(b.title, lang === 'ru' ? 'Нет связи с Modeloom' : 'No connection to Modeloom');
      await h.clearCalls(page);
      // Meanwhile the machine changed: a display was renamed, a profile added elsewhere.
      await page.evaluate(() => {
        const s = window.__MOCK__.state;
        s.displays[0].name = 'Renamed while away';
        s.config.profiles.push(Object.assign({}, s.config.profiles[0], { id: 'p-away', name: 'Made while away' }));
      });
      await page.evaluate(() => window.__MOCK__.reconnect());
      await page.waitForSelector('#connection-banner', { state: 'detached' });
      await h.waitToast(page, lang === 'ru' ? 'Связь с Modeloom восстановлена' : 'The connection to Modeloom is back', 'success');
      assert.equal(await page.$eval('#app', (e) => e.inert), false);
      assert.ok((await h.calls(page, 'get_state')).length >= 1);
      assert.ok((await page.textContent('#display-list')).includes('Renamed while away'));
      assert.ok((await page.textContent('#profile-list')).includes('Made while away'));
      // And the page takes input again.
      await h.tab(page, 'settings');
      await page.click(SWITCH);
      await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'save_settings'));
    } finally { await page.close2(); }
  }
});

test('connection: closing the window without minimising to the tray leaves a page that says the program ended', async () => {
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const tray = '#settings-grid [data-setting="minimizeToTray"]';
    if (await page.$eval(tray, (e) => e.checked)) {
      await page.click(tray);
      if (ctx.real) await page.waitForTimeout(1200);
      else await page.waitForFunction(() => window.__MOCK__.state.config.settings.minimizeToTray === false);
    }
    await page.click('#btn-close');
    const b = await banner(page, 'ended');
    assert.equal(b.title, 'Modeloom has been closed');
    assert.match(b.text, /Start Modeloom again/);
    assert.equal(b.appInert, true);
    if (ctx.real) assert.equal(await page.program.ended, 0);
    // It stays so: the bridge's later attempts do not turn it into a lost connection.
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute('#connection-banner', 'data-state'), 'ended');
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('connection: the program ended by its stop request (SIGTERM) also says it was closed', async (t) => {
  if (!ctx.real || !ctx.program) return t.skip('needs the program');
  const page = await h.openApp(ctx);
  try {
    await page.program.kill('SIGTERM');
    const b = await banner(page, 'ended');
    assert.equal(b.title, 'Modeloom has been closed');
  } finally { await page.close2(); }
});

test('connection: the banner holds only its icon and texts, in both languages', async () => {
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { fixture: new Function('s', `s.config.settings.language = '${lang}';`) });
    try {
      if (ctx.real) await page.program.kill('SIGTERM');
      else await page.evaluate(() => window.__MOCK__.disconnect('ended'));
      await banner(page, 'ended');
      const bare = await page.$eval('#connection-banner', (b) => Array.from(b.childNodes)
        .filter((n) => n.nodeType !== Node.ELEMENT_NODE).map((n) => n.textContent));
      assert.deepEqual(bare, [], 'no loose text beside the icon and the texts');
      const text = await page.textContent('#connection-banner');
      assert.doesNotMatch(text, /null|undefined/);
      assert.equal(await page.textContent('#connection-title'), lang === 'ru' ? 'Modeloom закрыт' : 'Modeloom has been closed');
    } finally { await page.close2(); }
  }
});

// What a page that a program started again does not know says, in the page's language.
const REFUSED = {
  en: { title: 'This page is disconnected from Modeloom', why: /earlier start of Modeloom.*does not know it/,
    how: [/"Open Modeloom" in the tray/, /start Modeloom again/, /address the program printed/] },
  ru: { title: 'Страница отключена от Modeloom', why: /прежним запуском Modeloom.*не знает/,
    how: [/«Открыть Modeloom» в меню значка в трее/, /запустите Modeloom снова/, /адрес, который программа напечатала/] }
};

function assertRefusedTexts(lang, title, text) {
  const want = REFUSED[lang];
  assert.equal(title, want.title);
  assert.match(text, want.why);
  for (const how of want.how) assert.match(text, how);
}

test('connection: a tab that a program started again does not know says why and how to get back', async () => {
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { storedLanguage: lang, fixture: new Function('s', `s.config.settings.language = '${lang}';`) });
    let again = null;
    try {
      if (ctx.real) {
        // The program ends as a crash would and is started again on the same port.
        await page.program.kill('SIGKILL');
        await banner(page, 'lost');
        const port = new URL(page.program.url).port;
        again = await startProgram(ctx.program, { env: { MODELOOM_PORT: port } });
      } else {
        await page.evaluate(() => window.__MOCK__.disconnect('lost'));
        await banner(page, 'lost');
        await page.evaluate(() => window.__MOCK__.disconnect('refused'));
      }
      const b = await banner(page, 'refused');
      assertRefusedTexts(lang, b.title, b.text);
      assert.equal(b.appInert, true);
      if (ctx.real) {
        // A reload of the tab cannot get back either, and its start screen says the same.
        await page.reload({ waitUntil: 'load' });
        await page.waitForSelector('#boot-screen.is-failed', { timeout: 15000 });
        assertRefusedTexts(lang, await page.textContent('#boot-title'), await page.textContent('#boot-message'));
      }
    } finally {
      await page.close2();
      if (again) await again.stop();
    }
  }
});

test('connection: a page the program does not take starts on a screen that says why and how to get back', async (t) => {
  if (ctx.real) return t.skip('against the program the reload of a known tab shows it (the case above)');
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { storedLanguage: lang, wait: false, mock: { refused: true } });
    try {
      await page.waitForSelector('#boot-screen.is-failed', { timeout: 15000 });
      assertRefusedTexts(lang, await page.textContent('#boot-title'), await page.textContent('#boot-message'));
      // The start screen's failure and its toast come together: the screen says it all.
      assert.deepEqual((await h.toasts(page)).filter((x) => x.kind === 'error'), []);
    } finally { await page.close2(); }
  }
});
