'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const chips = (page) => page.$$eval('#profile-list .profile-chip', (e) => e.map((c) => ({
  name: c.querySelector('.chip-name').textContent, def: c.classList.contains('is-default'), text: c.textContent })));
const options = (page, sel) => page.$$eval(`${sel} option`, (e) => e.map((o) => ({ v: o.value, t: o.textContent, s: o.selected })));

test('profile chips: default mark, display names, star and unstar', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    let c = await chips(page);
    assert.deepEqual(c.map((x) => [x.name, x.def]), [['Desktop 144', true], ['CS2 4:3', false]]);
    assert.match(c[0].text, /Desktop/);
    assert.match(c[0].text, /2560×1440 @ 144 Hz/);
    assert.match(c[0].text, /Dell S2721DGF/);
    assert.equal(await page.getAttribute('.profile-chip.is-default [data-chip-action="default"]', 'title'), 'Unset as the desktop profile');
    assert.equal(await page.getAttribute('.profile-chip:not(.is-default) [data-chip-action="default"]', 'title'), 'Use as the desktop profile');

    await page.click('.profile-chip:nth-child(2) [data-chip-action="default"]');
    await h.waitToast(page, '“CS2 4:3” is now the desktop profile', 'success');
    c = await chips(page);
    assert.deepEqual(c.map((x) => x.def), [false, true]);
    await page.click('.profile-chip:nth-child(2) [data-chip-action="default"]');
    await h.waitToast(page, 'Desktop profile unset', 'success');
    c = await chips(page);
    assert.deepEqual(c.map((x) => x.def), [false, false]);
    if (!ctx.real) {
      const calls = await h.calls(page, 'set_default_profile');
      assert.equal(calls[1].args.profileId, null);
    }
  } finally { await page.close2(); }
});

test('delete a profile: confirmation, refusal while a binding uses it, success', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    // CS2 4:3 is used by the Counter-Strike binding.
    await page.click('.profile-chip:nth-child(2) [data-chip-action="delete"]');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-title'), 'Delete profile?');
    assert.equal(await page.textContent('.modal .warn-text'),
      'Profile “CS2 4:3” will be deleted. Game bindings and hotkeys that use it will also be deleted.');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'This profile is used by a game binding. Remove the binding first.', 'error');
    assert.ok(await page.$('.modal'), 'the dialog stays after a failure');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });

    await page.click('.profile-chip:nth-child(1) [data-chip-action="delete"]');
    await page.click('.modal [data-confirm]');
    await h.waitToast(page, 'Profile deleted', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.deepEqual((await chips(page)).map((x) => x.name), ['CS2 4:3']);
    assert.doesNotMatch(await page.textContent('#desktop-value'), /default:/);
    await h.tab(page, 'settings');
    assert.match(await page.textContent('[data-card="hotkeys"]'), /No hotkeys set/);
  } finally { await page.close2(); }
});

test('new-profile dialog: preset from current, lists, preview, Enter submits', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-profile-current');
    await page.waitForSelector('#profile-name');
    assert.equal(await page.textContent('.modal-title'), 'New profile');
    // The dialog moves the focus to its first field a moment after it opens.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'profile-name',
      null, { timeout: 2000 });
    const res = await options(page, '#profile-resolution');
    assert.equal(res[0].v, '2560x1440');
    assert.equal(res.find((o) => o.s).v, '2560x1440');
    assert.equal(res.find((o) => o.v === '1920x1080').t, '1920×1080');
    assert.deepEqual((await options(page, '#profile-refresh')).map((o) => o.t), ['144 Hz', '120 Hz', '100 Hz', '60 Hz']);
    assert.equal(await page.textContent('#profile-preview'), '2560×1440 @ 144 Hz · 16:9');
    assert.deepEqual((await options(page, '#profile-display')).map((o) => o.t),
      ['Dell S2721DGF · 2560×1440 @ 144 Hz', 'LG 24MK600 · 1920×1080 @ 60 Hz']);

    await page.selectOption('#profile-resolution', '1280x1024');
    assert.deepEqual((await options(page, '#profile-refresh')).map((o) => o.v), ['144', '75', '60']);
    await page.selectOption('#profile-refresh', '75');
    assert.equal(await page.textContent('#profile-preview'), '1280×1024 @ 75 Hz · 5:4');
    await page.selectOption('#profile-display', '\\\\.\\DISPLAY2');
    assert.equal((await options(page, '#profile-resolution'))[0].s, true);
    assert.equal(await page.textContent('#profile-preview'), '1920×1080 @ 75 Hz · 16:9');

    await page.fill('#profile-name', '  Office 60  ');
    await page.selectOption('#profile-refresh', '60');
    await page.press('#profile-name', 'Enter');
    await h.waitToast(page, 'Profile created', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    const c = await chips(page);
    assert.equal(c[c.length - 1].name, 'Office 60');
    assert.match(c[c.length - 1].text, /1920×1080 @ 60 Hz/);
    assert.match(c[c.length - 1].text, /LG 24MK600/);
    if (!ctx.real) {
      assert.deepEqual((await h.calls(page, 'create_profile'))[0].args,
        { name: 'Office 60', displayId: '\\\\.\\DISPLAY2', width: 1920, height: 1080, refresh: 60 });
    }
  } finally { await page.close2(); }
});

test('new-profile dialog keeps a current size that is missing from the mode list; blank name is named by the back end', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { mutate: (s) => { s.displays[0].width = 2048; s.displays[0].height = 1152; s.displays[0].refresh = 75;
    s.displays[0].modes.push({ width: 2048, height: 1152, refresh: 75, bitsPerPixel: 32, isCurrent: true, isCustom: false });
  } } });
  try {
    await page.evaluate(async () => {
      const { state } = await import('/scripts/core/state.js');
      const { openProfileModal } = await import('/scripts/profile-dialog.js');
      openProfileModal(state.displays[0], { width: 3000, height: 1200, refresh: 77 });
    });
    const res = await options(page, '#profile-resolution');
    assert.equal(res.find((o) => o.s).v, '3000x1200');
    assert.deepEqual((await options(page, '#profile-refresh')).map((o) => [o.v, o.s]), [['77', true]]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.click('#btn-new-profile');
    await page.click('#profile-submit');
    await h.waitToast(page, 'Profile created', 'success');
    const c = await chips(page);
    assert.equal(c[c.length - 1].name, '2048×1152 @ 75 Гц');
  } finally { await page.close2(); }
});

test('create-resolution dialog: presets, estimate, page-side checks, success with countdown', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-create-custom');
    await page.waitForSelector('#custom-width');
    assert.equal(await page.textContent('.modal-title'), 'Create resolution');
    assert.match(await page.textContent('.modal'), /Writing the EDID requires administrator rights/);
    assert.equal(await page.inputValue('#custom-width'), '2560');
    assert.equal(await page.inputValue('#custom-height'), '1440');
    assert.equal(await page.inputValue('#custom-refresh'), '144');
    assert.ok(await page.isChecked('#custom-create-profile'));
    assert.deepEqual((await options(page, '#custom-display')).map((o) => o.t), ['Dell S2721DGF · MONITOR\\DEL41B8', 'LG 24MK600 · MONITOR\\GSM5B7F']);
    assert.equal(await page.textContent('#custom-estimate'), '2560×1440 @ 144 Hz · 16:9 · pixel clock ≈ 563.0 MHz');

    await page.selectOption('#custom-display', '\\\\.\\DISPLAY2');
    assert.equal(await page.inputValue('#custom-width'), '1920');
    assert.equal(await page.inputValue('#custom-refresh'), '60');

    await page.fill('#custom-width', '');
    assert.equal(await page.textContent('#custom-estimate'), 'Enter a size and refresh rate');
    await page.fill('#custom-width', '3840');
    await page.fill('#custom-height', '2160');
    await page.fill('#custom-refresh', '240');
    assert.equal(await page.textContent('#custom-estimate'),
      '3840×2160 @ 240 Hz · 16:9 · pixel clock ≈ 2070.7 MHz · exceeds the EDID limit of 655.35 MHz');
    assert.ok(await page.$eval('#custom-estimate', (e) => e.classList.contains('is-empty')));

    await h.clearCalls(page).catch(() => {});
    await page.click('#custom-submit');
    await h.waitToast(page, 'Pixel clock exceeds the EDID limit. Reduce the resolution or the refresh rate.', 'error');
    await page.fill('#custom-width', '4096');
    await page.click('#custom-submit');
    await h.waitToast(page, 'Size must be within 320…4095 × 200…4095', 'error');
    await page.fill('#custom-width', '1920');
    await page.fill('#custom-height', '1080');
    await page.fill('#custom-refresh', '500');
    await page.click('#custom-submit');
    await h.waitToast(page, 'Refresh rate must be within 24…480 Hz', 'error');
    if (!ctx.real) assert.equal((await h.calls(page, 'create_custom_mode')).length, 0, 'refused on the page');

    await h.dismissToasts(page);
    await page.fill('#custom-refresh', '72');
    await page.click('#custom-submit');
    await h.waitToast(page, 'Writing the EDID and restarting the driver…', 'info');
    await h.waitToast(page, 'Resolution 1920×1080 @ 72 Hz added', 'success');
    await page.waitForSelector('.modal[data-pending-id]');
    assert.equal(await page.textContent('#pending-label'), 'Custom mode');
    assert.equal(await page.textContent('#pending-mode'), '1920×1080 @ 72 Hz');
    await page.click('#pending-confirm');
    await page.waitForSelector('.modal', { state: 'detached' });
    const c = await chips(page);
    assert.equal(c[c.length - 1].name, '1920×1080 @ 72 Hz');
    await page.click('[data-display-id="\\\\\\\\.\\\\DISPLAY2"]');
    await page.click('[data-filter="custom"]');
    assert.deepEqual(await page.$$eval('#mode-list .mode-row', (e) => e.map((r) => r.dataset.mode)), ['1920x1080@72']);
  } finally { await page.close2(); }
});

test('create-resolution: without the checkbox no profile; a refused profile is a warning', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await page.click('#btn-create-custom');
    await page.fill('#custom-width', '2560');
    await page.fill('#custom-height', '1440');
    await page.fill('#custom-refresh', '165');
    await page.uncheck('#custom-create-profile');
    await page.click('#custom-submit');
    await h.waitToast(page, 'Resolution 2560×1440 @ 165 Hz added', 'success');
    await page.waitForSelector('.modal[data-pending-id]');
    await page.click('#pending-revert');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal((await h.calls(page, 'create_profile')).length, 0);
    assert.equal((await chips(page)).length, 2);

    await page.click('#btn-create-custom');
    await page.fill('#custom-refresh', '75');
    await page.fill('#custom-name', 'Cinema');
    await h.failNext(page, 'create_profile', 'This mode is not in the list of available modes. Refresh the list or create a custom resolution.');
    await page.click('#custom-submit');
    await h.waitToast(page, 'The mode was created, but the profile was not added: This mode is not in the list', 'warning');
    await h.waitToast(page, 'Resolution 2560×1440 @ 75 Hz added', 'success');
    assert.equal((await chips(page)).length, 2);

    // A back-end refusal keeps the dialog open.
    await page.keyboard.press('Escape');
    await page.click('#btn-create-custom');
    await page.fill('#custom-refresh', '75');
    await page.click('#custom-submit');
    await h.waitToast(page, 'This custom resolution already exists', 'error');
    assert.ok(await page.$('#custom-submit'));
  } finally { await page.close2(); }
});

test('create-resolution: the checkbox names only the profile; the mode is applied under the countdown either way', async () => {
  const LABEL = { en: 'Also create a profile for the new mode', ru: 'Также создать профиль для нового режима' };
  const ADDED = { en: 'Resolution 2560×1440 @ 165 Hz added', ru: 'Разрешение 2560×1440 @ 165 Гц добавлено' };
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { fixture: new Function('s', `s.config.settings.language = '${lang}';`) });
    try {
      await page.click('#btn-create-custom');
      await page.waitForSelector('#custom-width');
      const label = await page.$eval('#custom-create-profile', (e) => e.closest('label').textContent.trim());
      assert.equal(label, LABEL[lang]);
      assert.doesNotMatch(label, /apply|примен/i);
      const before = (await chips(page)).length;
      await page.fill('#custom-width', '2560');
      await page.fill('#custom-height', '1440');
      await page.fill('#custom-refresh', '165');
      await page.uncheck('#custom-create-profile');
      await page.click('#custom-submit');
      await h.waitToast(page, ADDED[lang], 'success');
      // Unchecked, the new mode is still applied, under the countdown.
      await page.waitForSelector('.modal[data-pending-id]');
      assert.equal(await page.textContent('#pending-mode'), `2560×1440 @ 165 ${lang === 'ru' ? 'Гц' : 'Hz'}`);
      await page.click('#pending-revert');
      await page.waitForSelector('.modal', { state: 'detached' });
      assert.equal((await chips(page)).length, before, 'no profile');
    } finally { await page.close2(); }
  }
});

test('HDR: the display card says it, the profile dialog offers it only where the display has it, chips mark it', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  // Mutations travel to the page as text: one per language.
  const machines = {
    en: (s) => { s.displays[0].hdr = { supported: true, enabled: false }; s.displays[1].hdr = { supported: false, enabled: false }; s.config.settings.language = 'en'; },
    ru: (s) => { s.displays[0].hdr = { supported: true, enabled: false }; s.displays[1].hdr = { supported: false, enabled: false }; s.config.settings.language = 'ru'; }
  };
  for (const lang of ['en', 'ru']) {
    const page = await h.openApp(ctx, { mock: { mutate: machines[lang] } });
    try {
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      const badges = await page.$$eval('.display-card', (e) => e.map((c) => (c.querySelector('.badge-hdr') || {}).textContent || ''));
      assert.deepEqual(badges, [lang === 'en' ? 'HDR off' : 'HDR выкл.', '']);
      await page.click('#btn-new-profile');
      await page.waitForSelector('#profile-hdr');
      assert.equal(await page.isVisible('#profile-hdr'), true);
      assert.deepEqual((await options(page, '#profile-hdr')).map((o) => o.t),
        lang === 'en' ? ['Leave as is', 'On', 'Off'] : ['Не менять', 'Включить', 'Выключить']);
      await page.selectOption('#profile-display', '\\\\.\\DISPLAY2');
      assert.equal(await page.isVisible('#profile-hdr'), false);
      await page.selectOption('#profile-display', '\\\\.\\DISPLAY1');
      await page.selectOption('#profile-hdr', 'on');
      await page.fill('#profile-name', 'HDR game');
      await page.click('#profile-submit');
      await page.waitForSelector('.modal', { state: 'detached' });
      assert.equal((await h.calls(page, 'create_profile'))[0].args.hdr, 'on');
      const c = await chips(page);
      assert.match(c[c.length - 1].text, /HDR/);
      // A profile that leaves HDR alone sends no key for it.
      await page.click('#btn-new-profile');
      await page.waitForSelector('#profile-hdr');
      await page.click('#profile-submit');
      await page.waitForSelector('.modal', { state: 'detached' });
      assert.equal('hdr' in (await h.calls(page, 'create_profile'))[1].args, false);
    } finally { await page.close2(); }
  }
});
