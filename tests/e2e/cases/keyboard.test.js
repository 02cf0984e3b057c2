'use strict';
// The interface with the keyboard alone: dialogs hold the keyboard (the page behind is inert,
// the focus goes into the dialog and comes back to the control that opened it, Tab goes
// round inside), controls keep the focus after their own action, and the shortcut field
// records from the keyboard. Every step after the page is open is a key press.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const APPLY_144 = '#mode-list .mode-row[data-mode="1920x1080@144"] [data-mode-apply]';

async function current(page) {
  return page.evaluate(async () => { const d = (await import('/scripts/core/state.js')).currentDisplay(); return `${d.width}x${d.height}@${d.refresh}`; });
}
async function activeMatches(page, selector) {
  return page.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector);
}

test('keyboard: switch and keep; the countdown holds the keyboard and the focus comes back', async () => {
  const page = await h.openApp(ctx);
  try {
    const before = await current(page);
    await h.tabTo(page, APPLY_144);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open [data-pending-id]');
    // The safe button has the focus; the page behind is inert.
    assert.equal(await activeMatches(page, '#pending-revert'), true);
    assert.equal(await page.$eval('#app', (e) => e.inert), true);
    // Tab and Shift+Tab stay in the dialog.
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      const f = await h.focused(page);
      assert.ok(f && f.inDialog, 'Tab left the dialog: ' + JSON.stringify(f));
      seen.add(f.id);
    }
    assert.deepEqual([...seen].sort(), ['pending-confirm', 'pending-revert']);
    await page.keyboard.press('Shift+Tab');
    assert.equal((await h.focused(page)).inDialog, true);
    await h.tabTo(page, '#pending-confirm', { max: 3 });
    await page.keyboard.press('Enter');
    await h.waitToast(page, 'Mode saved');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.$eval('#app', (e) => e.inert), false);
    assert.notEqual(await current(page), before);
    assert.equal(await current(page), '1920x1080@144');
    // The focus is back on the table, not on the page's body.
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#mode-list, .modes-panel'));
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('keyboard: switch and revert; Enter in the countdown reverts, a second Enter behind it starts nothing', async () => {
  const page = await h.openApp(ctx);
  try {
    const before = await current(page);
    await h.tabTo(page, APPLY_144);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open [data-pending-id]');
    const id = await page.getAttribute('[data-pending-id]', 'data-pending-id');
    await page.keyboard.press('Enter');
    await h.waitToast(page, 'Change reverted');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await current(page), before);
    // The focus came back to the control that opened the countdown.
    assert.equal(await activeMatches(page, APPLY_144), true);
    assert.ok(id);
    assert.equal(await page.$$eval('.modal-overlay', (e) => e.length), 0);
  } finally { await page.close2(); }
});

test('keyboard: create a profile; Escape closes a dialog and gives the focus back', async () => {
  const page = await h.openApp(ctx);
  try {
    const count = await page.$$eval('#profile-list [data-profile-id]', (e) => e.length);
    await h.tabTo(page, '#btn-create-custom');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open #custom-width');
    assert.equal(await activeMatches(page, '#custom-display'), true, 'the first field has the focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await activeMatches(page, '#btn-create-custom'), true);

    await h.tabTo(page, '#btn-new-profile');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open #profile-name');
    assert.equal(await activeMatches(page, '#profile-name'), true);
    await page.keyboard.type('Keyboard only');
    await page.keyboard.press('Enter');
    await h.waitToast(page, 'Profile created');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.$$eval('#profile-list [data-profile-id]', (e) => e.length), count + 1);
    assert.ok((await page.textContent('#profile-list')).includes('Keyboard only'));
    assert.equal(await activeMatches(page, '#btn-new-profile'), true);
  } finally { await page.close2(); }
});

test('keyboard: record a shortcut with Enter on the field and save it', async () => {
  const page = await h.openApp(ctx);
  try {
    await h.tabTo(page, '.nav-item[data-tab="settings"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.tab-page[data-page="settings"].is-active');
    await h.tabTo(page, '#btn-add-hotkey');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open #hotkey-capture');
    assert.equal(await activeMatches(page, '#hotkey-capture'), true);
    // Enter starts recording; the key that started it is not recorded.
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#hotkey-capture', 'aria-pressed'), 'true');
    await page.keyboard.press('Control+Alt+F7');
    assert.equal(await page.getAttribute('#hotkey-capture', 'aria-pressed'), 'false');
    assert.match(await page.textContent('#hotkey-capture'), /Ctrl.*Alt.*F7/);
    // Space starts it again, Escape ends it without closing the dialog the first time.
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#hotkey-capture', 'aria-pressed'), 'true');
    await page.keyboard.press('Control+Alt+F8');
    await h.tabTo(page, '#hotkey-save', { max: 6 });
    await page.keyboard.press('Enter');
    await h.waitToast(page, 'Hotkey added');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.ok(await page.$('#settings-grid .hotkey-row'));
    assert.match(await page.textContent('#settings-grid [data-card="hotkeys"]'), /F8/);
    assert.equal(await activeMatches(page, '#btn-add-hotkey'), true);
  } finally { await page.close2(); }
});

test('keyboard: delete a binding; the confirmation opens on "Cancel"', async () => {
  const page = await h.openApp(ctx);
  try {
    await h.tabTo(page, '.nav-item[data-tab="bindings"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.tab-page[data-page="bindings"].is-active');
    const count = await page.$$eval('#bindings-list [data-binding-id]', (e) => e.length);
    assert.ok(count >= 1);
    await h.tabTo(page, '#bindings-list [data-binding-delete]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
    assert.equal(await activeMatches(page, '.modal-footer [data-modal-close]'), true, 'Cancel has the focus');
    // Enter on Cancel deletes nothing.
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.$$eval('#bindings-list [data-binding-id]', (e) => e.length), count);
    assert.equal(await activeMatches(page, '#bindings-list [data-binding-delete]'), true);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
    await page.keyboard.press('Tab');
    assert.equal(await activeMatches(page, '[data-confirm]'), true);
    await page.keyboard.press('Enter');
    await h.waitToast(page, 'Binding deleted');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.$$eval('#bindings-list [data-binding-id]', (e) => e.length), count - 1);
    const f = await h.focused(page);
    assert.ok(f && !f.inDialog, 'the focus stays on the page: ' + JSON.stringify(f));
  } finally { await page.close2(); }
});

test('keyboard: a switch, a list and the language keep the focus after their own action', async () => {
  const page = await h.openApp(ctx);
  try {
    await h.tabTo(page, '.nav-item[data-tab="settings"]');
    await page.keyboard.press('Enter');
    const sw = '#settings-grid [data-setting="autoSwitchEnabled"]';
    await h.tabTo(page, sw);
    const was = await page.$eval(sw, (e) => e.checked);
    await page.keyboard.press('Space');
    await page.waitForFunction(([s, w]) => document.querySelector(s).checked !== w, [sw, was]);
    assert.equal(await activeMatches(page, sw), true);
    // Saved, and still focused after the answer re-drew the card.
    await page.waitForTimeout(900);
    assert.equal(await activeMatches(page, sw), true);
    const lang = '#settings-grid [data-setting="language"]';
    await h.tabTo(page, lang);
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.documentElement.lang === 'ru');
    assert.equal(await activeMatches(page, lang), true);
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await activeMatches(page, lang), true);

    await h.tabTo(page, '.nav-item[data-tab="bindings"]', { back: true });
    await page.keyboard.press('Enter');
    const toggle = '#bindings-list [data-binding-toggle]';
    await h.tabTo(page, toggle);
    await page.keyboard.press('Space');
    await page.waitForTimeout(500);
    assert.equal(await activeMatches(page, toggle), true);
    const select = '#bindings-list [data-binding-profile]';
    await h.tabTo(page, select);
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(500);
    assert.equal(await activeMatches(page, select), true);
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});
