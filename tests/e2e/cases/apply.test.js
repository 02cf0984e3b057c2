'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const D1 = '\\\\.\\DISPLAY1';
// Records what the countdown shows the moment it opens (the machine may be slow to look later).
async function watchCountdown(page, pendingId) {
  await page.evaluate((id) => {
    window.__firstCountdown = null;
    const obs = new MutationObserver(() => {
      const n = document.querySelector(id == null ? '#pending-seconds' : `.modal[data-pending-id="${id}"] #pending-seconds`);
      if (n && !window.__firstCountdown) {
        window.__firstCountdown = { seconds: n.textContent, share: document.getElementById('pending-ring').getAttribute('data-share') };
        obs.disconnect();
      }
    });
    obs.observe(document.getElementById('modal-root'), { childList: true, subtree: true, attributes: true });
  }, pendingId == null ? null : pendingId);
}
async function assertFreshCountdown(page, secs) {
  const first = await firstCountdown(page);
  assert.equal(first.seconds, secs);
  assert.ok(Number(first.share) >= 99, first.share);
}
const firstCountdown = (page) => page.evaluate(() => window.__firstCountdown);

async function applyRow(page, mode) {
  await watchCountdown(page);
  await page.click(`#mode-list .mode-row[data-mode="${mode}"] [data-mode-apply]`);
  await page.waitForSelector('.modal[data-pending-id]');
}
const seconds = (page) => page.textContent('#pending-seconds');

test('apply opens the countdown; keep saves the mode', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await applyRow(page, '1920x1080@144');
    assert.equal(await page.textContent('.modal-title'), 'Confirm the mode');
    assert.equal(await page.textContent('#pending-label'), 'Manual switch');
    assert.equal(await page.textContent('#pending-mode'), '1920×1080 @ 144 Hz');
    assert.equal(await page.textContent('#pending-prev'), 'Previous mode: 2560×1440 @ 144 Hz');
    assert.match(await page.textContent('.modal-body'), /the mode will revert automatically in 10s/);
    assert.equal(await page.$('.modal .modal-close'), null, 'the countdown has no close button');
    await assertFreshCountdown(page, '10');
    // Locked: a press on the backdrop does not close it.
    await page.mouse.click(5, 5);
    assert.ok(await page.$('.modal[data-pending-id]'));
    await page.waitForFunction(() => Number(document.getElementById('pending-seconds').textContent) <= 9, null, { timeout: 10000 });
    if (!ctx.real) {
      const call = (await h.calls(page, 'apply_mode'))[0];
      assert.deepEqual(call.args, { displayId: D1, width: 1920, height: 1080, refresh: 144 });
    }
    await page.click('#pending-confirm');
    await h.waitToast(page, 'Mode saved', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector('#mode-list .mode-row.is-current[data-mode="1920x1080@144"]');
    assert.match(await page.textContent('#display-list'), /1920×1080 @ 144 Hz/);
    // The confirmed mode is the display's desktop mode now.
    await page.waitForFunction(() => /1920×1080 @ 144 Hz/.test(document.getElementById('desktop-value').textContent));
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.pending), null);
  } finally { await page.close2(); }
});

test('revert restores the previous mode; Escape during the countdown reverts', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await applyRow(page, '1280x720@60');
    await page.click('#pending-revert');
    await h.waitToast(page, 'Change reverted', 'info');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector('#mode-list .mode-row.is-current[data-mode="2560x1440@144"]');

    await applyRow(page, '1280x720@60');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector('#mode-list .mode-row.is-current[data-mode="2560x1440@144"]');
    if (!ctx.real) assert.equal((await h.calls(page, 'revert_display_change')).length, 2);
  } finally { await page.close2(); }
});

test('without an answer the change rolls back: ring runs out, then the rollback event closes it', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  // The mock rolls back a little after the page's countdown ends, so the empty ring can be seen.
  const page = await h.openApp(ctx, { mock: { rollbackMs: 12500 } });
  try {
    await applyRow(page, '1600x900@60');
    await assertFreshCountdown(page, '10');
    if (!ctx.real) {
      await page.waitForFunction(() => document.getElementById('pending-seconds')?.textContent === '0', null, { timeout: 15000 });
      assert.equal(await page.getAttribute('#pending-ring', 'data-share'), '0.0');
      assert.ok(await page.$('.modal[data-pending-id]'), 'the dialog waits for the back end');
    }
    await h.waitToast(page, 'Manual switch: no confirmation within 10 s, the mode was reverted', 'warning');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector('#mode-list .mode-row.is-current[data-mode="2560x1440@144"]');
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.pending), null);
  } finally { await page.close2(); }
});

test('an already active mode reports so; a driver refusal shows its message', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await page.evaluate(() => {
      const b = document.querySelector('#mode-list .mode-row.is-current [data-mode-apply]');
      b.disabled = false;
      b.click();
    });
    await h.waitToast(page, 'The mode is already active', 'success');
    assert.equal(await page.$('.modal'), null);
    await h.failNext(page, 'apply_mode', 'Failed to change the display mode: the driver rejected the mode (BADMODE) (-2)');
    await page.click('#mode-list .mode-row[data-mode="800x600@60"] [data-mode-apply]');
    await h.waitToast(page, 'the driver rejected the mode (BADMODE) (-2)', 'error');
    assert.equal(await page.$('.modal'), null);
  } finally { await page.close2(); }
});

test('display-pending events: opened from the tray, same id ignored, a new id replaces, confirm failure keeps it', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    await page.evaluate(() => window.__MOCK__.applyProfileFromTray(window.__MOCK__.state.config.profiles[1].id));
    await page.waitForSelector('.modal[data-pending-id="1"]');
    assert.equal(await page.textContent('#pending-label'), 'CS2 4:3');
    assert.equal(await page.textContent('#pending-mode'), '1280×960 @ 144 Hz');
    const ringBefore = await page.$('.modal[data-pending-id="1"]');
    await h.emit(page, 'display-pending', { pendingId: 1, seconds: 10, displayId: '\\\\.\\DISPLAY1', width: 1280, height: 960, refresh: 144, label: 'again', previous: null });
    await page.waitForTimeout(200);
    assert.equal(await page.textContent('#pending-label'), 'CS2 4:3');
    assert.ok(await ringBefore.isVisible());
    await watchCountdown(page, 7);
    await h.emit(page, 'display-pending', { pendingId: 7, seconds: 5, displayId: '\\\\.\\DISPLAY1', width: 1024, height: 768, refresh: 0, label: 'Hotkey', previous: null });
    await page.waitForSelector('.modal[data-pending-id="7"]');
    assert.equal(await page.$$eval('.modal', (e) => e.length), 1);
    assert.equal(await page.textContent('#pending-mode'), '1024×768');
    assert.equal(await page.textContent('#pending-prev'), 'The previous mode will be restored automatically.');
    assert.equal((await firstCountdown(page)).seconds, '5');
    await page.click('#pending-confirm');
    await h.waitToast(page, 'This change is no longer active', 'error');
    assert.ok(await page.$('.modal[data-pending-id="7"]'));
    await h.emit(page, 'display-reverted', { pendingId: 7, displayId: '\\\\.\\DISPLAY1' });
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal((await h.toasts(page)).filter((t) => t.text === 'Change reverted').length, 0, 'no toast for the event');
  } finally { await page.close2(); }
});

test('a busy button sends its command once', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: { latencyMs: 400 } });
  try {
    await page.evaluate(() => {
      const b = document.querySelector('#mode-list .mode-row[data-mode="1920x1080@60"] [data-mode-apply]');
      b.click(); b.click(); b.click();
    });
    await page.waitForSelector('.modal[data-pending-id]');
    assert.equal((await h.calls(page, 'apply_mode')).length, 1);
  } finally { await page.close2(); }
});

test('applying a profile chip opens the countdown with the profile label', async (t) => {
  if (h.coveredByProgramRun(ctx)) return t.skip('runs against the program');
  const page = await h.openApp(ctx);
  try {
    await page.click('#profile-list .profile-chip:nth-child(2) .chip-name');
    await page.waitForSelector('.modal[data-pending-id]');
    assert.equal(await page.textContent('#pending-label'), 'Profile');
    assert.equal(await page.textContent('#pending-mode'), '1280×960 @ 144 Hz');
    await page.click('#pending-revert');
    await page.waitForSelector('.modal', { state: 'detached' });
  } finally { await page.close2(); }
});
