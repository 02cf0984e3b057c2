// The page's side of the bridge: a call that is never answered gives up with a clear
// message (the long-running commands and the file picker are never cut), and the
// program's way into the browser: a private forward file for the opener, the secret
// taken from the address at once and left in none of the browser's files.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const h = require('../lib/harness');
const { startProgram } = require('../lib/program');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

// Calls of the named commands never reach the shell (their promises would never
// settle); the call times of the page are shortened.
function silence(names, timeouts) {
  return `(() => {
    window.__MODELOOM_CALL_TIMEOUTS__ = ${JSON.stringify(timeouts)};
    const silent = new Set(${JSON.stringify(names)});
    let wrapped;
    Object.defineProperty(window, '__MODELOOM_BRIDGE__', {
      configurable: true,
      get() { return wrapped; },
      set(bridge) {
        wrapped = Object.assign({}, bridge, {
          invoke(name, args) { return silent.has(name) ? new Promise(() => {}) : bridge.invoke(name, args); }
        });
      }
    });
  })();`;
}

test('a call never answered gives up with a clear message in both languages; EDID commands and the picker wait', async () => {
  const page = await h.openApp(ctx, { init: silence(['open_config_folder', 'create_custom_mode', 'reset_display_edid', 'pick_exe'], { default: 1000 }) });
  try {
    await h.tab(page, 'settings');
    for (const [lang, text] of [['en', 'Modeloom did not answer the request. Please try again.'],
      ['ru', 'Modeloom не ответил на запрос. Попробуйте ещё раз.']]) {
      await page.evaluate(async (l) => (await import('/scripts/text.js')).setLanguage(l), lang);
      await h.dismissToasts(page);
      await page.click('#btn-open-config');
      await h.waitToast(page, text, 'error');
    }
    const states = await page.evaluate(async () => {
      const { invoke } = await import('/scripts/core/backend.js');
      return Promise.all(['create_custom_mode', 'reset_display_edid', 'pick_exe'].map((n) =>
        Promise.race([invoke(n, {}).then(() => 'answered', () => 'gave up'),
          new Promise((r) => setTimeout(() => r('waiting'), 2500))])));
    });
    assert.deepEqual(states, ['waiting', 'waiting', 'waiting']);
    // Calls that are answered are not touched by the limit.
    assert.ok(Array.isArray((await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('get_state'))).displays));
    assert.deepEqual(page.errors, []);
  } finally { await page.close2(); }
});

// An opener that records its arguments; the forward file it is given is kept aside.
function fakeOpener(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const opener = path.join(dir, 'xdg-open');
  fs.writeFileSync(opener, '#!/bin/sh\nhere="$(dirname "$0")"\nprintf \'%s\\n\' "$@" > "$here/args.tmp"\n' +
    'stat -c %a "$1" > "$here/mode"\nmv "$here/args.tmp" "$here/args"\n', { mode: 0o700 });
  return dir;
}

function filesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(p));
    else if (entry.isFile()) out.push(p);
  }
  return out;
}

test('the browser opens a private forward file; the secret leaves the address and the browser keeps it nowhere', async (t) => {
  if (!ctx.program) return t.skip('needs the program (E2E_PROGRAM)');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'modeloom-e2e-forward-'));
  const bin = fakeOpener(path.join(work, 'bin'));
  const runtime = path.join(work, 'run');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const program = await startProgram(ctx.program, {
    env: { MODELOOM_OPEN_BROWSER: '1', MODELOOM_SHELL: 'browser', DISPLAY: ':0', XDG_RUNTIME_DIR: runtime, PATH: bin + ':' + process.env.PATH }
  });
  let context = null;
  try {
    const secret = /#secret=([0-9a-f]+)/.exec(program.url)[1];
    for (let i = 0; i < 300 && !fs.existsSync(path.join(bin, 'args')); i++) await new Promise((r) => setTimeout(r, 50));
    const args = fs.readFileSync(path.join(bin, 'args'), 'utf8').trim().split('\n');
    assert.equal(args.length, 1);
    assert.ok(!args[0].includes(secret), 'the opener\'s arguments hold no secret');
    assert.equal(path.dirname(args[0]), runtime);
    assert.equal(fs.readFileSync(path.join(bin, 'mode'), 'utf8').trim(), '600');

    // A browser with a profile on disk follows the file to the page.
    const profile = path.join(work, 'profile');
    context = await chromium.launchPersistentContext(profile, { executablePath: h.CHROMIUM, args: h.ARGS, headless: true });
    const page = context.pages()[0] || await context.newPage();
    await page.goto('file://' + args[0]);
    await page.waitForSelector('html[data-booted]', { timeout: 15000 });
    const address = await page.evaluate(() => window.location.href);
    assert.equal(address, program.url.replace(/#.*/, ''));
    assert.equal(await page.evaluate(() => window.location.hash), '');
    assert.ok(Array.isArray((await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('get_state'))).displays), 'the bridge works');
    // A reload of the tab still reaches the program, and still shows no secret.
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('html[data-booted]', { timeout: 15000 });
    assert.ok(Array.isArray((await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('get_state'))).displays), 'the bridge works after a reload');
    assert.equal(await page.evaluate(() => window.location.href), program.url.replace(/#.*/, ''));
    await context.close();
    context = null;
    const files = filesUnder(profile);
    const holding = files.filter((f) => fs.readFileSync(f).includes(secret));
    assert.deepEqual(holding, [], 'no file of the browser\'s profile holds the secret');
    console.log(`[ figures ] opener arguments: ${args.join(' ')}; ${files.length} files of the browser's profile, none with the secret`);
  } finally {
    if (context) await context.close().catch(() => {});
    await program.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
