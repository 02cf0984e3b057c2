'use strict';
// Screenshots of every page at 1120×760 and 760 px wide in both languages, plus the main
// dialogs, saved under build/e2e-artifacts/ for a person to look at.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const SIZES = { wide: { width: 1120, height: 760 }, narrow: { width: 760, height: 760 } };

for (const lang of ['en', 'ru']) {
  for (const [size, viewport] of Object.entries(SIZES)) {
    test(`screenshots: ${lang}, ${size}`, async (t) => {
      if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
      const page = await h.openApp(ctx, { viewport, mock: { mutate: new Function('s', `s.config.settings.language = '${lang}';`) } });
      try {
        if (ctx.real) {
          await h.tab(page, 'settings');
          await page.selectOption('#settings-grid [data-setting="language"]', lang);
        }
        for (const name of ['displays', 'bindings', 'settings']) {
          await h.tab(page, name);
          await page.waitForTimeout(150);
          const file = await h.screenshot(page, `${name}-${lang}-${size}`);
          assert.ok(fs.statSync(file).size > 10000);
        }
        await h.tab(page, 'displays');
        await page.click('#mode-list .mode-row[data-mode="1920x1080@144"] [data-mode-apply]');
        await page.waitForSelector('.modal-overlay.is-open [data-pending-id]');
        await page.waitForTimeout(400);
        await h.screenshot(page, `countdown-${lang}-${size}`);
        await page.click('#pending-revert');
        await page.waitForSelector('.modal', { state: 'detached' });
        await h.dismissToasts(page);
        await page.click('#btn-create-custom');
        await page.waitForSelector('.modal-overlay.is-open #custom-width');
        await page.waitForTimeout(300);
        await h.screenshot(page, `create-resolution-${lang}-${size}`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal', { state: 'detached' });
        await h.tab(page, 'bindings');
        await page.click('#btn-add-binding');
        await page.waitForSelector('#steam-list [data-app-id]');
        if (!ctx.real) await page.click('#steam-list [data-app-id="1091500"]');
        await page.waitForTimeout(300);
        await h.screenshot(page, `new-binding-${lang}-${size}`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal', { state: 'detached' });
        await h.tab(page, 'displays');
        await page.click('#btn-profile-current');
        await page.waitForSelector('.modal-overlay.is-open #profile-name');
        await page.waitForTimeout(300);
        await h.screenshot(page, `new-profile-${lang}-${size}`);
        await page.keyboard.press('Escape');
        await h.tab(page, 'settings');
        await page.click('#btn-add-hotkey');
        await page.click('#hotkey-capture');
        await page.keyboard.press('Control+Alt+F5');
        await page.waitForTimeout(300);
        await h.screenshot(page, `new-shortcut-${lang}-${size}`);
        await page.keyboard.press('Escape');
        assert.deepEqual(page.errors, []);
      } finally { await page.close2(); }
    });
  }
}

test('screenshots: boot screen, missing shell, limited mode', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const boot = await h.openApp(ctx, { wait: false, mock: { latencyMs: 5000 } });
  try {
    await boot.waitForSelector('#boot-screen .boot-text');
    await h.screenshot(boot, 'boot-en-wide');
  } finally { await boot.close2(); }
  const missing = await h.openApp(ctx, { wait: false, noBridge: true });
  try {
    await missing.waitForSelector('#boot-title');
    await h.screenshot(missing, 'missing-shell-en-wide');
  } finally { await missing.close2(); }
  const limited = await h.openApp(ctx, { mock: { mutate: (s) => { s.admin = false; s.config.bindings = []; } } });
  try {
    await h.screenshot(limited, 'limited-displays-en-wide');
    await h.tab(limited, 'bindings');
    await h.screenshot(limited, 'limited-bindings-empty-en-wide');
  } finally { await limited.close2(); }
});

// The mended layout at 1280×800 and 900×650 in both languages: every page, every dialog
// (with toasts over the create-resolution dialog), and the connection banners.
const MENDED = { '1280x800': { width: 1280, height: 800 }, '900x650': { width: 900, height: 650 } };

for (const lang of ['en', 'ru']) {
  for (const [size, viewport] of Object.entries(MENDED)) {
    test(`screenshots: mended layout, ${lang}, ${size}`, async () => {
      const fixture = new Function('s', `s.config.settings.language = '${lang}';` +
        "s.displays[0].name = 'Ultra Wide Professional Gaming Monitor With Quantum Dot Panel And Factory Calibrated Colour Space Model X27-QHD 2026';");
      const page = await h.openApp(ctx, { viewport, fixture });
      const shot = async (name) => {
        await page.waitForTimeout(350);
        const file = await h.screenshot(page, `${name}-${lang}-${size}`);
        assert.ok(fs.statSync(file).size > 5000);
      };
      const closeDialog = async () => {
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal', { state: 'detached' });
        await h.dismissToasts(page);
      };
      try {
        for (const name of ['displays', 'bindings', 'settings']) {
          await h.tab(page, name);
          await shot(`page-${name}`);
        }
        await h.tab(page, 'displays');
        await page.click('#mode-list .mode-row[data-mode="1920x1080@144"] [data-mode-apply]');
        await page.waitForSelector('.modal-overlay.is-open [data-pending-id]');
        await shot('dialog-countdown');
        await page.click('#pending-revert');
        await page.waitForSelector('.modal', { state: 'detached' });
        await h.dismissToasts(page);

        await page.click('#btn-create-custom');
        await page.waitForSelector('.modal-overlay.is-open #custom-refresh');
        await page.fill('#custom-refresh', '59.94');
        await page.click('#custom-submit');
        await page.evaluate(async () => (await import('/scripts/core/toasts.js')).toast('info', 'Second toast while the dialog is open', 60000));
        await shot('dialog-create-resolution-toasts');
        await closeDialog();

        await page.click('#btn-new-profile');
        await page.waitForSelector('.modal-overlay.is-open #profile-name');
        await shot('dialog-new-profile');
        await closeDialog();

        await page.click('#profile-list [data-chip-action="delete"]');
        await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
        await shot('dialog-delete-profile');
        await closeDialog();

        await h.tab(page, 'bindings');
        await page.click('#btn-add-binding');
        await page.waitForSelector('.modal-overlay.is-open #binding-profile');
        await shot('dialog-new-binding');
        await page.$eval('.modal-body', (b) => { b.scrollTop = b.scrollHeight; });
        await shot('dialog-new-binding-scrolled');
        await closeDialog();

        await page.click('#bindings-list [data-binding-delete]');
        await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
        await shot('dialog-delete-binding');
        await closeDialog();

        await h.tab(page, 'settings');
        await page.click('#btn-add-hotkey');
        await page.waitForSelector('.modal-overlay.is-open #hotkey-capture');
        await page.keyboard.press('Enter');
        await shot('dialog-new-shortcut-recording');
        await page.keyboard.press('Control+Alt+F5');
        await shot('dialog-new-shortcut');
        await closeDialog();

        await page.click('#settings-grid [data-edid-reset]');
        await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
        await shot('dialog-reset-edid');
        await closeDialog();

        if (ctx.real) await page.program.kill('SIGKILL');
        else await page.evaluate(() => window.__MOCK__.disconnect('lost'));
        await page.waitForSelector('#connection-banner[data-state="lost"]');
        await shot('connection-lost');
        if (!ctx.real) {
          await page.evaluate(() => window.__MOCK__.disconnect('ended'));
          await page.waitForSelector('#connection-banner[data-state="ended"]');
          await shot('connection-ended');
        }
        assert.deepEqual(page.errors, []);
      } finally { await page.close2(); }
    });
  }
}
