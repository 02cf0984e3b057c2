'use strict';
// The countdown of a change waiting for confirmation outlives a reload of the page and ends on
// every page at once, whichever page or client ended it.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const MODE = '1920x1080@144';

// A core that reports the change waiting for confirmation in its state.
const statesPending = (page) => page.evaluate(async () =>
  (await import('/scripts/core/backend.js')).invoke('get_state', {}).then((s) => Object.prototype.hasOwnProperty.call(s, 'pending')));

async function applyRow(page, mode) {
  await page.click(`#mode-list .mode-row[data-mode="${mode}"] [data-mode-apply]`);
  await page.waitForSelector('.modal[data-pending-id]');
  return page.getAttribute('.modal[data-pending-id]', 'data-pending-id');
}

// What the countdown shows, read at one moment: the number, the ring's share and the seconds
// the warning names.
const shown = (page) => page.evaluate(() => ({
  seconds: Number(document.getElementById('pending-seconds').textContent),
  share: Number(document.getElementById('pending-ring').getAttribute('data-share')),
  warned: Number((/(\d+)\s*(?:s|с)\b/.exec(document.getElementById('pending-warning').textContent) || [])[1])
}));

const countToasts = (page, text) => page.$$eval('#toast-root .toast', (els, t) => els.filter((e) => e.textContent.includes(t)).length, text);

async function reload(page) {
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('html[data-booted]', { timeout: 15000 });
}

// Runs with the mock bridge too (E2E_MOCK_ONLY included): its machine carries on across the reload.
test('a reload during the countdown brings it back with the time left, and Keep still confirms', async (t) => {
  const page = await h.openApp(ctx);
  try {
    if (!(await statesPending(page))) return t.skip('the program\'s state does not report a pending change');
    const id = await applyRow(page, MODE);
    await page.waitForFunction(() => Number(document.getElementById('pending-seconds').textContent) <= 8, null, { timeout: 10000 });
    await reload(page);

    await page.waitForSelector(`.modal[data-pending-id="${id}"]`, { timeout: 5000 });
    const now = await shown(page);
    assert.ok(now.seconds >= 1 && now.seconds <= 8, `seconds left: ${now.seconds}`);
    assert.ok(now.share > 0 && now.share <= 80, `the ring shows the share left of the whole: ${now.share}`);
    assert.ok(now.warned <= 8 && now.warned >= now.seconds, `the warning names the time left: ${now.warned}`);
    assert.equal(await page.textContent('#pending-mode'), '1920×1080 @ 144 Hz');
    assert.equal(await page.textContent('#pending-prev'), 'Previous mode: 2560×1440 @ 144 Hz');

    await page.click('#pending-confirm');
    await h.waitToast(page, 'Mode saved', 'success');
    await page.waitForSelector('.modal', { state: 'detached' });
    await page.waitForSelector(`#mode-list .mode-row.is-current[data-mode="${MODE}"]`);
    await page.waitForFunction(() => /1920×1080 @ 144 Hz/.test(document.getElementById('desktop-value').textContent));
    // The page that kept the mode reports it once, though the core announces it to every page.
    await page.waitForTimeout(400);
    assert.equal(await countToasts(page, 'Mode saved'), 1);
    // Kept for good: the change no longer rolls back, and another reload shows no countdown.
    await reload(page);
    await page.waitForTimeout(300);
    assert.equal(await page.$('.modal'), null);
    assert.ok(await page.$(`#mode-list .mode-row.is-current[data-mode="${MODE}"]`));
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

test('a change that started earlier: its dialog opens with the time left; a confirmation elsewhere closes it (Russian)', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx, { mock: {
    // Half its time gone: enough left for the steps below on a busy machine.
    pending: { width: 1280, height: 960, refresh: 144, label: 'CS2 4:3', elapsedMs: 5000 },
    mutate: (s) => { s.config.settings.language = 'ru'; }
  } });
  try {
    const modal = await page.waitForSelector('.modal[data-pending-id]');
    const id = Number(await modal.getAttribute('data-pending-id'));
    assert.equal(await page.textContent('.modal-title'), 'Подтвердите режим');
    assert.equal(await page.textContent('#pending-mode'), '1280×960 @ 144 Гц');
    const now = await shown(page);
    assert.ok(now.seconds <= 5 && now.seconds >= 1, `seconds left: ${now.seconds}`);
    assert.ok(now.share <= 50 && now.share > 0, `share: ${now.share}`);
    assert.match(await page.textContent('#pending-warning'), /через [1-5] с режим откатится сам/);

    // The end of another change is not this one's.
    await h.emit(page, 'display-confirmed', { pendingId: id + 1, displayId: '\\\\.\\DISPLAY1' });
    await page.waitForTimeout(200);
    assert.ok(await page.$(`.modal[data-pending-id="${id}"]`));

    // Another client keeps it.
    await page.evaluate((pid) => window.__MODELOOM_BRIDGE__.invoke('confirm_display_change', { pendingId: pid }), id);
    await page.waitForSelector('.modal', { state: 'detached' });
    await h.waitToast(page, 'Режим сохранён', 'success');
    await page.waitForFunction(() => /1280×960 @ 144 Гц/.test(document.getElementById('desktop-value').textContent));
    await page.waitForTimeout(300);
    assert.equal(await countToasts(page, 'Режим сохранён'), 1);
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.pending), null);
  } finally { await page.close2(); }
});

test('a countdown whose change ended unseen closes once the state says there is none', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  // The change ends without its event reaching the page; the mock never rolls it back itself.
  const page = await h.openApp(ctx, { mock: { rollbackMs: 600000, pending: { width: 1920, height: 1080, refresh: 60, elapsedMs: 8800 } } });
  try {
    await page.waitForSelector('.modal[data-pending-id]');
    await page.evaluate(() => window.__MOCK__.dropPending());
    // The countdown runs out; with no word from the core the page asks it, and closes.
    await page.waitForSelector('.modal', { state: 'detached', timeout: 30000 });
    assert.equal(await page.evaluate(async () => (await import('/scripts/core/state.js')).state.pending), null);
    assert.equal((await h.toasts(page)).length, 0, 'nothing to report: the page does not know how it ended');

    // Asking again while a countdown runs keeps it, re-timed, not restarted.
    await page.evaluate(() => window.__MOCK__.applyProfileFromTray(window.__MOCK__.state.config.profiles[1].id));
    await page.waitForSelector('.modal[data-pending-id]');
    await page.waitForFunction(() => Number(document.getElementById('pending-seconds').textContent) <= 9, null, { timeout: 30000 });
    await page.evaluate(async () => (await import('/scripts/app.js')).reloadState());
    assert.ok((await shown(page)).seconds <= 9);
    assert.ok(await page.$('.modal[data-pending-id]'));
  } finally { await page.close2(); }
});

test('the warning the core sends right after the first state is shown', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const message = 'Modeloom закрылся во время проверки режима; прежний режим восстановлен';
  const page = await h.openApp(ctx, { mock: { startupToast: { kind: 'warning', message } } });
  try {
    await h.waitToast(page, message, 'warning');
  } finally { await page.close2(); }
});

test('two pages on one program: the countdown reaches the page opened during it; Keep in one closes the other', async (t) => {
  if (!ctx.real) return t.skip('with the mock bridge every page has a machine of its own');
  if (ctx.webkit) return t.skip('the program has one window');
  const first = await h.openApp(ctx);
  let second = null;
  try {
    if (!(await statesPending(first))) return t.skip('the program\'s state does not report a pending change');
    const id = await applyRow(first, MODE);
    second = await h.openApp(ctx, { sameAs: first });
    await second.waitForSelector(`.modal[data-pending-id="${id}"]`, { timeout: 5000 });
    assert.ok((await shown(second)).seconds <= 10);

    await first.click('#pending-confirm');
    await h.waitToast(first, 'Mode saved', 'success');
    await second.waitForSelector('.modal', { state: 'detached', timeout: 5000 });
    await h.waitToast(second, 'Mode saved', 'success');
    await second.waitForSelector(`#mode-list .mode-row.is-current[data-mode="${MODE}"]`);
    await first.waitForTimeout(400);
    assert.equal(await countToasts(first, 'Mode saved'), 1);
    assert.equal(await countToasts(second, 'Mode saved'), 1);
  } finally {
    if (second) await second.close2();
    await first.close2();
  }
});
