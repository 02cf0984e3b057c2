'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const saves = (page) => h.calls(page, 'save_settings');
const setting = (key) => `#settings-grid [data-setting="${key}"]`;

test('switches save once after the delay; auto-switch updates the pill and watcher card at once', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    assert.equal(await page.textContent('[data-card="automation"] .pill'), 'Active');
    const t0 = await page.evaluate(() => { document.querySelector('#settings-grid [data-setting="autoSwitchEnabled"]').click(); return Date.now(); });
    assert.equal(await page.textContent('[data-card="automation"] .pill'), 'Off');
    assert.equal(await page.textContent('#watcher-text'), 'Auto-switch is off');
    assert.ok(await page.$('#watcher-status.is-off'));
    assert.ok(!(await page.$eval('#watcher-status .status-dot', (e) => e.classList.contains('is-live'))));
    if (ctx.real) return;
    await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'save_settings'));
    await page.waitForTimeout(300);
    const s = await saves(page);
    assert.equal(s.length, 1);
    assert.ok(s[0].at - t0 >= 375, `saved ${s[0].at - t0} ms after the change`);
    assert.equal(s[0].args.settings.autoSwitchEnabled, false);
    assert.deepEqual(Object.keys(s[0].args.settings), ['autoSwitchEnabled', 'startWithWindows', 'minimizeToTray', 'pollIntervalMs', 'language', 'hotkeys']);

    // "Start with Windows" on and off within 100 ms: one save with the final value.
    await h.clearCalls(page);
    await page.evaluate(() => {
      const box = document.querySelector('#settings-grid [data-setting="startWithWindows"]');
      box.click(); box.click();
    });
    await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'save_settings'));
    await page.waitForTimeout(500);
    const s2 = await saves(page);
    assert.equal(s2.length, 1);
    assert.equal(s2[0].args.settings.startWithWindows, false);
  } finally { await page.close2(); }
});

test('the slider updates its label and the watcher card while moving and saves once, 520 ms after the last move', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    await h.clearCalls(page).catch(() => {});
    const last = await page.evaluate(() => {
      const s = document.querySelector('#settings-grid [data-setting="pollIntervalMs"]');
      for (let v = 1750; v <= 3000; v += 250) { s.value = String(v); s.dispatchEvent(new Event('input', { bubbles: true })); }
      return Date.now();
    });
    assert.equal(await page.textContent('#poll-value'), '3 s');
    assert.equal(await page.textContent('#watcher-text'), 'Checking processes every 3 s');
    if (ctx.real) return;
    await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'save_settings'));
    await page.waitForTimeout(600);
    const s = await saves(page);
    assert.equal(s.length, 1);
    assert.equal(s[0].args.settings.pollIntervalMs, 3000);
    assert.ok(s[0].at - last >= 500, `saved ${s[0].at - last} ms after the last move`);
    // Keyboard steps on the slider.
    await page.focus(setting('pollIntervalMs'));
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.textContent('#poll-value'), '3.3 s');
  } finally { await page.close2(); }
});

test('the language switch re-translates the whole page at once and saves without delay', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    assert.deepEqual(await h.visibleCyrillic(page), [], 'English page has no Russian text');
    await h.tab(page, 'settings');
    await h.clearCalls(page).catch(() => {});
    const t0 = await page.evaluate(() => Date.now());
    await page.selectOption(setting('language'), 'ru');
    if (!ctx.real) {
      const s = await saves(page);
      assert.equal(s.length, 1);
      assert.equal(s[0].args.settings.language, 'ru');
      assert.ok(s[0].at - t0 < 300, `sent ${s[0].at - t0} ms after the change`);
    }
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await page.textContent('.tab-page[data-page="settings"] .page-title'), 'Настройки');
    assert.equal(await page.textContent('.nav-item[data-tab="displays"] .nav-text'), 'Разрешения');
    assert.equal(await page.textContent('[data-card="automation"] .card-title'), 'Автоматизация');
    assert.equal(await page.textContent('#watcher-text'), 'Проверка процессов каждые 1.5 с');
    assert.equal(await page.getAttribute('#mode-search', 'placeholder'), 'Поиск разрешения');
    assert.equal(await page.getAttribute('#btn-close', 'title'), 'Закрыть');
    assert.match(await page.textContent('#display-list'), /2560×1440 @ 144 Гц/);
    assert.match(await page.textContent('#profile-list'), /Рабочий/);
    assert.match(await page.textContent('#mode-list'), /Применить/);
    assert.equal(await page.evaluate(() => localStorage.getItem('ml-language')), 'ru');
    await page.selectOption(setting('language'), 'en');
    assert.equal(await page.textContent('.tab-page[data-page="settings"] .page-title'), 'Settings');
    await h.tab(page, 'displays');
    assert.deepEqual(await h.visibleCyrillic(page), [], 'back in English everywhere');
    for (const name of ['bindings', 'settings']) {
      await h.tab(page, name);
      assert.deepEqual(await h.visibleCyrillic(page), [], `${name} page in English`);
    }
  } finally { await page.close2(); }
});

test('hotkey recorder: modifiers, keys by position, F-keys alone, Escape ends recording and closes', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    assert.equal((await page.textContent('.hotkey-row .keycaps')), 'CtrlAlt1');
    await page.click('#btn-add-hotkey');
    await page.waitForSelector('#hotkey-capture');
    assert.equal(await page.textContent('.modal-title'), 'New shortcut');
    assert.equal((await page.textContent('#hotkey-capture')).trim(), 'Click and press a shortcut');
    await page.click('#hotkey-capture');
    assert.equal((await page.textContent('#hotkey-capture')).trim(), 'Listening to the keyboard…');
    assert.ok(await page.$('#hotkey-capture.is-recording'));
    await page.keyboard.press('Shift+A');
    assert.equal(await page.$$eval('#hotkey-capture kbd', (e) => e.map((k) => k.textContent).join('+')), 'Shift+A');
    assert.ok(!(await page.$('#hotkey-capture.is-recording')));

    await page.click('#hotkey-capture');
    await page.keyboard.press('a');
    await h.waitToast(page, 'Add a Ctrl, Alt or Shift modifier', 'warning');
    assert.ok(await page.$('#hotkey-capture.is-recording'), 'still recording');
    await page.keyboard.press('Shift'); // a modifier alone is ignored
    assert.ok(await page.$('#hotkey-capture.is-recording'));
    await page.keyboard.press('F5');
    assert.equal(await page.$$eval('#hotkey-capture kbd', (e) => e.map((k) => k.textContent).join('+')), 'F5');
    await page.click('#hotkey-capture');
    await page.keyboard.press('Control+Numpad7');
    assert.equal(await page.$$eval('#hotkey-capture kbd', (e) => e.map((k) => k.textContent).join('+')), 'Ctrl+Num7');
    await page.click('#hotkey-capture');
    await page.keyboard.press('Control+Alt+ArrowUp');
    assert.equal(await page.$$eval('#hotkey-capture kbd', (e) => e.map((k) => k.textContent).join('+')), 'Ctrl+Alt+↑');
    await page.click('#hotkey-capture');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    // The key handler is gone with the dialog: keys reach the page again.
    await page.keyboard.press('Shift+B');
    assert.equal(await page.$('.modal'), null);
  } finally { await page.close2(); }
});

test('hotkey save: needs a shortcut, refuses a duplicate in other case, adds and saves; delete removes', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx, { mock: { takenShortcuts: ['Ctrl+Shift+F10'] } });
  try {
    await h.tab(page, 'settings');
    await page.click('#btn-add-hotkey');
    await page.click('#hotkey-save');
    await h.waitToast(page, 'Enter a keyboard shortcut first', 'error');
    await page.click('#hotkey-capture');
    await page.keyboard.press('Control+Alt+Digit1');
    await page.click('#hotkey-save');
    await h.waitToast(page, 'This shortcut is already in use', 'warning');
    assert.ok(await page.$('#hotkey-capture'));

    await page.click('#hotkey-capture');
    await page.keyboard.press('Control+Shift+F10');
    const second = await page.$eval('#hotkey-profile option:nth-child(2)', (o) => o.value);
    await page.selectOption('#hotkey-profile', second);
    await page.click('#hotkey-save');
    await h.waitToast(page, 'Hotkey added', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    const rows = await page.$$eval('.hotkey-row', (e) => e.map((r) => r.textContent));
    assert.deepEqual(rows, ['CtrlAlt1Desktop 144', 'CtrlShiftF10CS2 4:3' + (ctx.real ? '' : 'Not registered')]);
    if (!ctx.real) {
      const s = await saves(page);
      const hk = s[s.length - 1].args.settings.hotkeys[1];
      assert.equal(hk.shortcut, 'Ctrl+Shift+F10');
      assert.equal(hk.profileId, second);
      assert.equal(hk.enabled, true);
      assert.match(hk.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await h.waitToast(page, 'Ctrl+Shift+F10: could not be registered (HotKey already registered)', 'warning');
    }

    await h.clearCalls(page).catch(() => {});
    await page.click('.hotkey-row [data-hotkey-delete]');
    await h.waitToast(page, 'Hotkey removed', 'success');
    assert.deepEqual(await page.$$eval('.hotkey-row', (e) => e.length), 1);
    if (!ctx.real) {
      await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'save_settings'));
      assert.equal((await saves(page))[0].args.settings.hotkeys.length, 1);
    }
  } finally { await page.close2(); }
});

// Texts of the hotkey failures in both languages.
const NOT_REGISTERED = {
  en: { message: ': could not be registered (', mark: 'Not registered' },
  ru: { message: ': не удалось зарегистрировать (', mark: 'Не зарегистрировано' }
};
// Machines where another program holds a shortcut: one the test adds, or the stored one
// (fixtures run in the page for the mock: no closures).
const HELD = {
  en: { added: (s) => { s.hotkeysHeld = ['Ctrl+Shift+F10']; }, stored: (s) => { s.hotkeysHeld = ['Ctrl+Alt+1']; } },
  ru: {
    added: (s) => { s.hotkeysHeld = ['Ctrl+Shift+F10']; s.config.settings.language = 'ru'; },
    stored: (s) => { s.hotkeysHeld = ['Ctrl+Alt+1']; s.config.settings.language = 'ru'; }
  }
};
const hotkeyMarks = (page) => page.$$eval('.hotkey-row', (rows) => rows.map((r) => {
  const mark = r.querySelector('.hotkey-failed');
  return { failed: r.classList.contains('is-failed'), mark: mark ? mark.textContent : null, title: mark ? mark.title : null };
}));
// The page has the program's answer to its latest settings save and nothing more waits to be sent.
const settingsSaved = (page, key, value) => page.waitForFunction(async ([k, v]) => {
  const { state } = await import('/scripts/core/state.js');
  return !state.settingsTimer && !state.savingSettings && state.savedSettings && state.savedSettings[k] === v;
}, [key, value], { timeout: 15000 });

for (const language of ['en', 'ru']) {
  test(`${language}: a shortcut another program holds is told once in the page's language and its row stays marked`, async () => {
    const text = NOT_REGISTERED[language];
    const page = await h.openApp(ctx, { fixture: HELD[language].added });
    try {
      await h.tab(page, 'settings');
      assert.deepEqual(await hotkeyMarks(page), [{ failed: false, mark: null, title: null }]);
      await page.click('#btn-add-hotkey');
      await page.click('#hotkey-capture');
      await page.keyboard.press('Control+Shift+F10');
      await page.click('#hotkey-save');
      await h.waitToast(page, 'Ctrl+Shift+F10' + text.message, 'warning');
      await page.waitForSelector('.modal', { state: 'detached' });
      await page.waitForSelector('.hotkey-row.is-failed');
      const marks = await hotkeyMarks(page);
      assert.equal(marks.length, 2);
      assert.deepEqual(marks[0], { failed: false, mark: null, title: null });
      assert.equal(marks[1].failed, true);
      assert.equal(marks[1].mark, text.mark);
      assert.ok(marks[1].title.startsWith('Ctrl+Shift+F10' + text.message), marks[1].title);
      if (language === 'en') assert.deepEqual(await h.visibleCyrillic(page), [], 'English page has no Russian text');

      // A later save of another setting says nothing new; the row stays marked.
      await h.dismissToasts(page);
      await page.click('#settings-grid [data-setting="autoSwitchEnabled"]');
      await settingsSaved(page, 'autoSwitchEnabled', false);
      assert.deepEqual((await h.toasts(page)).filter((x) => x.kind === 'warning'), []);
      assert.deepEqual(await hotkeyMarks(page), marks);
    } finally { await page.close2(); }
  });

  test(`${language}: a stored shortcut the start could not register is told in the page and its row marked`, async () => {
    const text = NOT_REGISTERED[language];
    const page = await h.openApp(ctx, { fixture: HELD[language].stored });
    try {
      await h.waitToast(page, 'Ctrl+Alt+1' + text.message, 'warning');
      await h.tab(page, 'settings');
      const marks = await hotkeyMarks(page);
      assert.equal(marks.length, 1);
      assert.equal(marks[0].failed, true);
      assert.equal(marks[0].mark, text.mark);
      assert.ok(marks[0].title.startsWith('Ctrl+Alt+1' + text.message), marks[0].title);
    } finally { await page.close2(); }
  });
}

test('a failed save shows the error and returns the page to the stored values', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    await h.failNext(page, 'save_settings', 'Не удалось записать C:\\config.json.tmp: Access is denied. (os error 5)');
    await page.click(setting('minimizeToTray'));
    assert.ok(!(await page.isChecked(setting('minimizeToTray'))));
    await h.waitToast(page, 'Access is denied. (os error 5)', 'error');
    await page.waitForFunction(() => document.querySelector('#settings-grid [data-setting="minimizeToTray"]').checked);
    assert.ok((await h.calls(page, 'get_state')).length >= 2);
  } finally { await page.close2(); }
});

test('settings-changed from the tray re-renders the page; hotkeys need a profile', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const s = await page.evaluate(async () => Object.assign({}, (await import('/scripts/core/state.js')).state.config.settings, { autoSwitchEnabled: false }));
    await h.emit(page, 'settings-changed', s);
    await page.waitForFunction(() => document.querySelector('[data-card="automation"] .pill').textContent === 'Off');
    assert.equal(await page.textContent('#watcher-text'), 'Auto-switch is off');
  } finally { await page.close2(); }
  const p2 = await h.openApp(ctx, { mock: { mutate: (st) => { st.config.profiles = []; st.config.bindings = []; st.config.settings.hotkeys = []; st.config.defaultProfileId = null; } } });
  try {
    await h.tab(p2, 'settings');
    assert.match(await p2.textContent('[data-card="hotkeys"]'), /No hotkeys set/);
    await p2.click('#btn-add-hotkey');
    await h.waitToast(p2, 'Create a profile first', 'warning');
    assert.equal(await p2.$('.modal'), null);
  } finally { await p2.close2(); }
});

test('custom resolutions and EDID resets from the settings page', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await h.tab(page, 'settings');
    const card = '[data-card="custom"]';
    assert.match(await page.textContent(`${card} [data-custom-id]`), /2560×1080 @ 144 Hz\s*Dell S2721DGF\s*·\s*MONITOR\\DEL41B8/);
    const resets = await page.$$eval(`${card} [data-edid-reset]`, (e) => e.map((b) => b.closest('.list-row').textContent));
    assert.match(resets[0], /Custom modes: 1/);
    assert.match(resets[1], /No custom modes/);

    await page.click(`${card} [data-custom-delete]`);
    assert.equal(await page.textContent('.modal-title'), 'Delete custom mode?');
    assert.equal(await page.textContent('.modal .warn-text'), 'Mode 2560×1080 @ 144 Hz will be removed from the monitor EDID. The driver will be restarted.');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'Custom mode deleted', 'success');
    assert.match(await page.textContent(card), /No custom resolutions\. Create them on the “Resolutions” tab\./);

    await page.click(`${card} [data-edid-reset="\\\\\\\\.\\\\DISPLAY2"]`);
    assert.equal(await page.textContent('.modal-title'), 'Reset EDID?');
    assert.equal(await page.textContent('.modal .warn-text'),
      'The EDID of “LG 24MK600” will return to factory defaults. All custom modes of this monitor and related profiles will be removed.');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'EDID reset to factory defaults', 'success');
    assert.deepEqual((await h.calls(page, 'reset_display_edid'))[0].args, { displayId: '\\\\.\\DISPLAY2' });

    await page.click('#btn-custom-from-settings');
    await page.waitForSelector('#custom-width');
  } finally { await page.close2(); }
});

test('about card and limited mode: restart controls, failures as toasts', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const sim = await h.openApp(ctx, { mock: { mutate: (s) => { s.platform = 'Linux — simulated Windows machine (built-in demo)'; } } });
  try {
    await h.tab(sim, 'settings');
    assert.match(await sim.textContent('[data-card="about"]'), /Linux — simulated Windows machine \(built-in demo\)/);
  } finally { await sim.close2(); }
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.admin = false; s.steamAvailable = false; } } });
  try {
    assert.ok(await page.isVisible('#admin-banner'));
    assert.match(await page.textContent('#admin-banner'), /Limited mode\s*Custom resolutions, EDID writing and driver restart are unavailable without administrator rights\./);
    assert.equal((await page.textContent('#admin-status')).replace(/\s+/g, ' ').trim(), 'Limited mode. Restart as administrator.');
    await page.click('#admin-banner-restart');
    await h.waitToast(page, 'Run as administrator was cancelled', 'error');
    await h.tab(page, 'settings');
    const about = await page.textContent('[data-card="about"]');
    assert.match(about, /Limited mode/);
    assert.match(about, /v0\.1\.0/);
    assert.match(about, /Steam not found/);
    assert.match(about, /Limited mode — restart as administrator is required/);
    assert.match(about, /C:\\Users\\demo\\AppData\\Roaming\\app\.modeloom\\config\.json/);
    assert.match(about, /Windows 10\/11 · Modeloom Shell 1 · Win32 API/);
    await page.click('#btn-relaunch-admin');
    await h.waitToast(page, 'Run as administrator was cancelled', 'error');
    await page.click('#btn-open-config');
    await page.waitForFunction(() => window.__MOCK__.calls.some((c) => c.name === 'open_config_folder'));
  } finally { await page.close2(); }
});

test('start at sign-in is named after the system the program runs on, in both languages', async () => {
  const NAMES = { windows: { en: 'Start with Windows', ru: 'Запуск с Windows' }, linux: { en: 'Start at sign-in', ru: 'Запуск при входе в систему' } };
  // The program names its own system (Linux here); the mock's machine is a Windows one unless told.
  const systems = ctx.real ? ['linux'] : ['windows', 'linux'];
  for (const system of systems) {
    for (const lang of ['en', 'ru']) {
      const page = await h.openApp(ctx, { fixture: new Function('s', `s.config.settings.language = '${lang}'; s.system = '${system}';`) });
      try {
        assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.system), system);
        await h.tab(page, 'settings');
        const row = await page.$eval(setting('startWithWindows'), (e) => {
          const r = e.closest('.setting-row');
          return { text: r.textContent, label: e.getAttribute('aria-label') };
        });
        assert.ok(row.text.includes(NAMES[system][lang]), `${system} ${lang}: ${row.text}`);
        assert.equal(row.label, NAMES[system][lang]);
        const other = NAMES[system === 'windows' ? 'linux' : 'windows'][lang];
        assert.ok(!row.text.includes(other), `${system} ${lang}: ${row.text}`);
      } finally { await page.close2(); }
    }
  }
});

test('the shortcut field\'s hint says F-keys need no modifier, as the recorder takes them, in both languages', async () => {
  const HINT = {
    en: 'Press a key together with Ctrl, Alt or Shift; F1–F24 work alone too. For example Ctrl+Alt+1, Ctrl+Shift+F10 or F9.',
    ru: 'Нажмите клавишу вместе с Ctrl, Alt или Shift; F1–F24 можно и без них. Например Ctrl+Alt+1, Ctrl+Shift+F10 или F9.'
  };
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { fixture: new Function('s', `s.config.settings.language = '${lang}';`) });
    try {
      await h.tab(page, 'settings');
      await page.click('#btn-add-hotkey');
      await page.waitForSelector('#hotkey-capture');
      assert.equal(await page.textContent('#hotkey-capture ~ .field-hint'), HINT[lang]);
      // What it says holds: F9 alone is taken.
      await page.click('#hotkey-capture');
      await page.keyboard.press('F9');
      assert.equal(await page.$$eval('#hotkey-capture kbd', (e) => e.map((k) => k.textContent).join('+')), 'F9');
    } finally { await page.close2(); }
  }
});
