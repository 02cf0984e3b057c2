'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const cards = (page) => page.$$eval('#bindings-list .binding-card', (e) => e.map((c) => ({
  id: c.dataset.bindingId, name: c.querySelector('.binding-name').textContent, text: c.textContent,
  on: c.querySelector('[data-binding-toggle]').checked, profile: c.querySelector('[data-binding-profile]').value })));
const steamRows = (page) => page.$$eval('#steam-list [data-app-id]', (e) => e.map((b) => b.dataset.appId));

test('binding cards: content, icon, toggle, profile change, delete', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'bindings');
    let c = await cards(page);
    assert.equal(c.length, 1);
    assert.equal(c[0].name, 'Counter-Strike 2');
    assert.match(c[0].text, /Steam/);
    assert.match(c[0].text, /cs2\.exe · AppID 730/);
    assert.ok(c[0].on);
    assert.match(await page.getAttribute('.binding-exe', 'title'), /cs2\.exe$/);
    assert.equal(await page.getAttribute('[data-binding-profile]', 'aria-label'), 'Profile for Counter-Strike 2');
    assert.equal(await page.getAttribute('.binding-card .switch', 'title'), 'Binding enabled');
    assert.ok(await page.$('#bindings-empty[hidden]'));
    if (!ctx.real) {
      await page.waitForSelector('.binding-avatar img');
      assert.equal(await page.getAttribute('.binding-avatar img', 'alt'), '');
    }

    await page.click('.binding-card .switch');
    await page.waitForFunction(() => document.querySelector('.binding-card .switch').title === 'Binding disabled');
    c = await cards(page);
    assert.ok(!c[0].on);
    const profiles = await page.$$eval('.binding-card [data-binding-profile] option', (e) => e.map((o) => [o.value, o.textContent]));
    assert.deepEqual(profiles.map((p) => p[1]), ['Desktop 144 · 2560×1440 @ 144 Hz', 'CS2 4:3 · 1280×960 @ 144 Hz']);
    await page.selectOption('.binding-card [data-binding-profile]', profiles[0][0]);
    await page.waitForFunction((id) => document.querySelector('.binding-card [data-binding-profile]').value === id, profiles[0][0]);
    if (!ctx.real) {
      assert.deepEqual((await h.calls(page, 'set_binding_enabled'))[0].args.enabled, false);
      assert.equal((await h.calls(page, 'set_binding_profile'))[0].args.profileId, profiles[0][0]);
    }

    await page.click('[data-binding-delete]');
    assert.equal(await page.textContent('.modal-title'), 'Delete binding?');
    assert.equal(await page.textContent('.modal .warn-text'),
      'The binding for “Counter-Strike 2” will be deleted. The game mode will no longer switch automatically.');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'Binding deleted', 'success');
    assert.equal((await cards(page)).length, 0);
    assert.ok(await page.$('#bindings-empty:not([hidden])'));
    assert.ok(await page.$('#bindings-list[hidden]'));
    assert.equal(await page.textContent('#nav-binding-count'), '0');
  } finally { await page.close2(); }
});

test('a failed switch puts the toggle back; a binding without profile warns', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => {
    s.config.bindings.push({ id: 'orphan', name: 'Old Game', exeName: 'old.exe', exePath: null, source: 'manual', steamAppId: null, profileId: 'gone', enabled: true });
  } } });
  try {
    await h.tab(page, 'bindings');
    // The mock's bootstrap does not repair, so the orphan is shown as the page would after a failed repair.
    const c = await cards(page);
    assert.equal(c.length, 2);
    const orphan = '.binding-card[data-binding-id="orphan"]';
    assert.match(await page.textContent(orphan), /This binding’s profile was deleted — pick a new one\./);
    assert.match(await page.textContent(orphan), /Manual/);
    assert.equal(await page.textContent(`${orphan} .avatar-initials`), 'OG');
    await h.failNext(page, 'set_binding_enabled', 'Не удалось записать config.json.tmp: отказано');
    await page.click(`${orphan} .switch`);
    await h.waitToast(page, 'Не удалось записать config.json.tmp: отказано', 'error');
    assert.ok(await page.isChecked(`${orphan} [data-binding-toggle]`), 'back on after the failure');
    const pid = await page.$eval(`${orphan} [data-binding-profile] option:nth-child(2)`, (o) => o.value);
    await page.selectOption(`${orphan} [data-binding-profile]`, pid);
    await page.waitForFunction((sel) => !/profile was deleted/.test(document.querySelector(sel).textContent), orphan);
    assert.equal(await page.evaluate(() => Object.keys(window.__MOCK__.iconCalls).length), 1, 'only the card with a path asks for an icon');
  } finally { await page.close2(); }
});

test('new binding from the Steam tab: list, search by name and id, chosen game, submit', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx, { mock: { steamDelayMs: 4000 } });
  try {
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    await page.waitForSelector('#binding-steam-panel:not([hidden])');
    assert.equal(await page.textContent('.modal-title'), 'New binding');
    assert.ok(await page.$('#binding-manual-panel[hidden]'));
    if (!ctx.real) assert.match(await page.textContent('#steam-list'), /Reading the Steam library…/);
    await page.waitForSelector('#steam-list [data-app-id]');
    assert.equal((await steamRows(page)).length, 7);
    assert.ok(await page.$('#steam-partial[hidden]'), 'a whole list carries no note');
    assert.match(await page.textContent('[data-app-id="1173000"]'), /exe not found — specify manually · AppID 1173000/);
    await page.fill('#steam-search', '730');
    assert.deepEqual(await steamRows(page), ['730', '1173000']);
    await page.fill('#steam-search', 'cyber');
    assert.deepEqual(await steamRows(page), ['1091500']);
    await page.fill('#steam-search', 'zzz');
    assert.equal((await page.textContent('#steam-list')).trim(), 'No games found. Change the query.');
    await page.fill('#steam-search', '');

    await page.click('#binding-submit');
    await h.waitToast(page, 'Pick a game from the Steam list', 'error');
    await page.click('[data-app-id="1091500"]');
    assert.ok(await page.$('[data-app-id="1091500"].is-selected'));
    assert.match(await page.textContent('#steam-selected'), /Cyberpunk2077\.exe/);
    assert.equal((await page.textContent('#steam-pick')).trim(), 'Another .exe');
    if (!ctx.real) await page.waitForSelector('[data-app-id="1091500"] img');
    const second = await page.$eval('#binding-profile option:nth-child(2)', (o) => o.value);
    await page.selectOption('#binding-profile', second);
    await page.click('#binding-submit');
    await h.waitToast(page, 'Binding added', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    const c = await cards(page);
    assert.equal(c[1].name, 'Cyberpunk 2077');
    assert.match(c[1].text, /Cyberpunk2077\.exe · AppID 1091500/);
    assert.equal(c[1].profile, second);
    if (!ctx.real) {
      const args = (await h.calls(page, 'add_binding'))[0].args;
      assert.equal(args.source, 'steam');
      assert.equal(args.steamAppId, 1091500);
      assert.equal(args.exeName, 'Cyberpunk2077.exe');
      // The list is asked for once per page life, with its status.
      await page.click('#btn-add-binding');
      await page.waitForSelector('#steam-list [data-app-id]');
      assert.deepEqual((await h.calls(page, 'list_steam_games')).map((c) => c.args), [{ withStatus: true }]);
      // Adding the same executable again is refused by the back end; the dialog stays.
      await page.click('[data-app-id="1091500"]');
      await page.click('#binding-submit');
      await h.waitToast(page, 'A binding for Cyberpunk2077.exe already exists', 'error');
      assert.ok(await page.$('#binding-submit'));
    }
  } finally { await page.close2(); }
});

test('a Steam game without an executable needs a picked file', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    await page.click('[data-app-id="1173000"]');
    assert.match(await page.textContent('#steam-selected'), /Steam could not find the \.exe automatically\. Specify it manually\./);
    assert.equal((await page.textContent('#steam-pick')).trim(), 'Specify .exe');
    await page.click('#binding-submit');
    await h.waitToast(page, 'Could not determine the game .exe. Specify the file manually.', 'error');
    await page.evaluate(() => window.__MOCK__.pickQueue.push('E:\\SteamLibrary\\steamapps\\common\\SpaceFreighter\\freighter.exe'));
    await page.click('#steam-pick');
    await page.waitForFunction(() => /freighter\.exe/.test(document.getElementById('steam-selected').textContent));
    await page.click('#binding-submit');
    await h.waitToast(page, 'Binding added', 'success');
    const args = (await h.calls(page, 'add_binding'))[0].args;
    assert.equal(args.exeName, 'freighter.exe');
    assert.equal(args.name, 'Space Freighter 7300');
  } finally { await page.close2(); }
});

test('a Steam list cut short by the scan\'s budget says so, in both languages', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.steamPartialReason = 'entries'; } } });
  try {
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    await page.waitForSelector('#steam-list [data-app-id]');
    assert.equal(await page.textContent('#steam-partial'),
      'The Steam library is too large to search in full: the .exe of some games may not have been found.');
    assert.equal((await steamRows(page)).length, 7);
  } finally { await page.close2(); }
  const stopped = await h.openApp(ctx, { mock: { mutate: (s) => { s.steamPartialReason = 'stopped'; } } });
  try {
    await h.tab(stopped, 'bindings');
    await stopped.click('#btn-add-binding');
    await stopped.waitForSelector('#steam-list [data-app-id]');
    assert.equal(await stopped.textContent('#steam-partial'), 'Reading the Steam library was interrupted: the list may be incomplete.');
  } finally { await stopped.close2(); }
  const ru = await h.openApp(ctx, { mock: { mutate: (s) => {
    s.steamPartialReason = 'time'; s.steamGames = []; s.config.settings.language = 'ru';
  } } });
  try {
    await h.tab(ru, 'bindings');
    await ru.click('#btn-add-binding');
    await ru.waitForFunction(() => !document.getElementById('steam-partial').hidden);
    assert.equal(await ru.textContent('#steam-partial'),
      'Библиотека Steam читалась слишком долго, и чтение прервано: список может быть неполным, а у части игр не найден .exe.');
    assert.equal((await ru.innerText('#steam-list')).trim(), 'Игры Steam не прочитаны.\nДобавьте игру вручную через вкладку «Вручную».');
  } finally { await ru.close2(); }
});

test('manual tab: pick fills the name from the file stem; a typed name is kept; cancel changes nothing', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    await page.click('[data-btab="manual"]');
    assert.ok(await page.$('#binding-steam-panel[hidden]'));
    assert.equal(await page.textContent('#binding-exe'), 'No file selected');
    await page.click('#binding-pick'); // cancelled: pick_exe answers null
    await page.waitForTimeout(150);
    assert.equal(await page.textContent('#binding-exe'), 'No file selected');
    await page.evaluate(() => window.__MOCK__.pickQueue.push('D:\\Games\\Foo\\foo.game.exe'));
    await page.click('#binding-pick');
    await page.waitForFunction(() => document.getElementById('binding-exe').textContent === 'D:\\Games\\Foo\\foo.game.exe');
    assert.ok(!(await page.$eval('#binding-exe', (e) => e.classList.contains('is-empty'))));
    assert.equal(await page.inputValue('#binding-name'), 'foo.game');
    await page.fill('#binding-name', 'My Foo');
    await page.evaluate(() => window.__MOCK__.pickQueue.push('D:\\Games\\Bar\\bar.exe'));
    await page.click('#binding-pick');
    await page.waitForFunction(() => document.getElementById('binding-exe').textContent.endsWith('bar.exe'));
    assert.equal(await page.inputValue('#binding-name'), 'My Foo');
    await page.click('#binding-submit');
    await h.waitToast(page, 'Binding added', 'success');
    const args = (await h.calls(page, 'add_binding'))[0].args;
    assert.deepEqual(args, { name: 'My Foo', exePath: 'D:\\Games\\Bar\\bar.exe', exeName: 'bar.exe', source: 'manual', steamAppId: null,
      profileId: args.profileId });
    const c = await cards(page);
    assert.match(c[1].text, /Manual/);
  } finally { await page.close2(); }
});

test('no Steam: the dialog opens on the manual tab, the Steam tab says it was not found', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.steamAvailable = false; } } });
  try {
    await h.tab(page, 'bindings');
    await page.click('#btn-add-binding');
    assert.ok(await page.$('#binding-manual-panel:not([hidden])'));
    assert.equal((await h.calls(page, 'list_steam_games')).length, 0);
    await page.click('[data-btab="steam"]');
    await page.waitForFunction(() => /Steam was not found/.test(document.getElementById('steam-list').textContent));
    assert.equal(await page.$$eval('#steam-list br', (e) => e.length), 1);
    assert.equal((await page.innerText('#steam-list')).trim(), 'Steam was not found or the library is empty.\nAdd a game manually via the “Manual” tab.');
    await page.click('[data-btab="manual"]');
    await page.click('[data-btab="steam"]');
    assert.equal((await h.calls(page, 'list_steam_games')).length, 1);
  } finally { await page.close2(); }
});

test('without profiles both add buttons warn and open the new-profile dialog', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.config.profiles = []; s.config.bindings = []; s.config.settings.hotkeys = []; s.config.defaultProfileId = null; } } });
  try {
    await h.tab(page, 'bindings');
    assert.ok(await page.$('#bindings-empty:not([hidden])'));
    for (const btn of ['#btn-add-binding', '#btn-add-binding-empty']) {
      await page.click(btn);
      await h.waitToast(page, 'Create a profile first — the game will be bound to it', 'warning');
      await page.waitForSelector('#profile-name');
      assert.equal(await page.textContent('.modal-title'), 'New profile');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
  } finally { await page.close2(); }
});

test('auto-switch and auto-restore events: banner, watcher line, toasts, refreshed list', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'bindings');
    await h.emit(page, 'auto-switch', { bindingId: 'x', gameName: 'Counter-Strike 2', profileName: 'CS2 4:3', displayId: '\\\\.\\DISPLAY1', width: 1280, height: 960, refresh: 144 });
    await h.waitToast(page, 'Auto-switch: Counter-Strike 2 → CS2 4:3 (1280×960 @ 144 Hz)', 'success');
    assert.equal((await page.textContent('#active-game-banner')).trim(), 'Counter-Strike 2 · CS2 4:3 · 1280×960 @ 144 Hz');
    assert.equal(await page.textContent('#watcher-game'), 'Counter-Strike 2 · 1280×960 @ 144 Hz');
    assert.ok(await page.isVisible('#watcher-game'));
    await h.emit(page, 'auto-restore', { gameName: 'Counter-Strike 2' });
    await h.waitToast(page, 'Desktop mode restored after Counter-Strike 2', 'info');
    assert.ok(await page.$('#active-game-banner[hidden]'));
    assert.ok(await page.$('#watcher-game[hidden]'));
    assert.ok((await h.calls(page, 'refresh_displays')).length >= 2);
  } finally { await page.close2(); }
});

// The fixture's game runs and the driver refuses its profile's mode; auto-switch starts off
// (fixtures run in the page for the mock: no closures).
const REFUSED_GAME = {
  en: (s) => {
    s.config.settings.autoSwitchEnabled = false;
    s.processes = ['explorer.exe', 'cs2.exe'];
    s.driverAnswers = [{ device: '\\\\.\\DISPLAY1', width: 1280, height: 960, result: -1 }];
  },
  ru: (s) => {
    s.config.settings.autoSwitchEnabled = false;
    s.config.settings.language = 'ru';
    s.processes = ['explorer.exe', 'cs2.exe'];
    s.driverAnswers = [{ device: '\\\\.\\DISPLAY1', width: 1280, height: 960, result: -1 }];
  }
};
const REFUSED_TEXT = {
  en: 'Auto-switch for Counter-Strike 2 failed (profile “CS2 4:3”): ',
  ru: 'Автопереключение для Counter-Strike 2 не удалось (профиль «CS2 4:3»): '
};

for (const language of ['en', 'ru']) {
  test(`${language}: a game whose profile the driver refuses is told in every open page`, async (t) => {
    if (!ctx.program) return t.skip('needs the program (E2E_PROGRAM): its watcher and driver');
    if (ctx.webkit) return t.skip('two pages on one program need the browser shell');
    const page = await h.openApp(ctx, { fixture: REFUSED_GAME[language] });
    const second = await h.openApp(ctx, { sameAs: page });
    try {
      await h.tab(page, 'settings');
      await page.click('#settings-grid [data-setting="autoSwitchEnabled"]');
      for (const p of [page, second]) await h.waitToast(p, REFUSED_TEXT[language], 'error');
      assert.ok(!(await page.isVisible('#active-game-banner')));
    } finally {
      await second.close2();
      await page.close2();
    }
  });
}
