'use strict';
// The program's own window (run with E2E_WEBKIT=1, see tests/window/webdriver.sh): its
// bridge, the pages it refuses to leave for, and the page's local storage on disk.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('../lib/harness');

let ctx;
let server;
let requests = [];
before(async () => {
  ctx = await h.setup();
  // A page of another address: the window must never load it.
  server = http.createServer((req, res) => { requests.push(req.url); res.end('<script>window.foreign = 1</script>'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
});
after(async () => {
  await h.teardown(ctx);
  if (server) await new Promise((r) => server.close(r));
});

function foreign(p) { return `http://127.0.0.1:${server.address().port}${p}`; }

test('the window answers calls from its own page and says it is a window', async (t) => {
  if (!ctx.webkit) return t.skip('runs in the program\'s window');
  const page = await h.openApp(ctx);
  try {
    assert.match(await page.url(), /^modeloom:\/\/app\/index\.html/);
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.shell), 'window');
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.invoke('get_state', {}).then((s) => s.appVersion)), '0.1.0');
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.invoke('no_such_command', {}).then(() => 'answered', (e) => typeof e)), 'string');
    // Window operations answer (the window really minimises in the window tests).
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.window.toggleMaximize().then(() => 'done', (e) => String(e))), 'done');
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.window.toggleMaximize().then(() => 'done', (e) => String(e))), 'done');
  } finally { await page.close2(); }
});

test('the window refuses to leave its pages: other addresses, new windows and frames of other addresses', async (t) => {
  if (!ctx.webkit) return t.skip('runs in the program\'s window');
  const page = await h.openApp(ctx);
  try {
    requests = [];
    await page.evaluate((u) => { window.location.href = u; }, foreign('/navigate'));
    await page.waitForTimeout(800);
    assert.match(await page.url(), /^modeloom:\/\/app\//);
    assert.equal(await page.evaluate((u) => { const w = window.open(u); return w === null; }, foreign('/open')), true);
    await page.evaluate((u) => {
      const f = document.createElement('iframe'); f.src = u; f.id = 'foreign-frame'; document.body.appendChild(f);
    }, foreign('/frame'));
    await page.waitForTimeout(800);
    assert.deepEqual(requests, [], 'no request reached the other address');
    // The page is still the program's and still answered.
    assert.equal(await page.evaluate(() => window.__MODELOOM_BRIDGE__.invoke('get_state', {}).then((s) => typeof s.config)), 'object');
    assert.equal(await page.evaluate(() => typeof window.foreign), 'undefined');
  } finally { await page.close2(); }
});

test('the page\'s local storage is kept in the per-user data folder', async (t) => {
  if (!ctx.webkit) return t.skip('runs in the program\'s window');
  const page = await h.openApp(ctx);
  const data = path.join(page.program.dir, 'data', 'dev.modeloom.app');
  try {
    await page.evaluate(() => localStorage.setItem('modeloom-window-test', 'kept'));
    assert.equal(await page.evaluate(() => localStorage.getItem('modeloom-window-test')), 'kept');
    await page.reload();
    await page.waitForSelector('html[data-booted]', { state: 'attached', timeout: 20000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('modeloom-window-test')), 'kept');
    // WebKit writes its storage a moment later.
    const until = Date.now() + 10000;
    const found = () => { try { return fs.readdirSync(data, { recursive: true }).some((f) => /localstorage/i.test(String(f))); } catch (e) { return false; } };
    while (!found() && Date.now() < until) await page.waitForTimeout(200);
    assert.ok(found(), `local storage under ${data}: ${fs.existsSync(data) ? fs.readdirSync(data, { recursive: true }).join(', ') : 'missing'}`);
  } finally { await page.close2(); }
});
