// Shared set-up for the page tests: the target (the mock server started here, or the
// program given by E2E_URL), Debian's Chromium through playwright-core, and helpers.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execSync } = require('child_process');
const { chromium } = require('playwright-core');
const { openWindow } = require('./webkit.js');
const { start } = require('../server.js');
const { startProgram } = require('./program.js');

const CHROMIUM = process.env.E2E_CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const ARTIFACTS = process.env.E2E_ARTIFACTS || path.resolve(__dirname, '..', '..', '..', 'build', 'e2e-artifacts');

// E2E_PROGRAM: the program (`modeloom`), started afresh for every page on the fixture's machine.
// E2E_URL: the address of a program already running (with its secret fragment).
// Neither: the mock server.
// E2E_WEBKIT=1 with E2E_PROGRAM: the program's own window, driven by WebKitGTK's WebDriver.
const PROGRAM = process.env.E2E_PROGRAM || '';
const REAL = !!(process.env.E2E_URL || PROGRAM);
const WEBKIT = REAL && process.env.E2E_WEBKIT === '1';

async function setup() {
  const ctx = { real: REAL, webkit: WEBKIT, program: PROGRAM, server: null, url: process.env.E2E_URL || null, browser: null };
  if (WEBKIT) return ctx;
  if (!REAL) {
    ctx.server = await start(0);
    ctx.url = ctx.server.url;
  }
  ctx.userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'modeloom-e2e-'));
  ctx.browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true });
  return ctx;
}

async function teardown(ctx) {
  if (!ctx) return;
  if (ctx.browser) await ctx.browser.close().catch(() => {});
  if (ctx.server) await ctx.server.close().catch(() => {});
  if (ctx.userDataDir) fs.rmSync(ctx.userDataDir, { recursive: true, force: true });
}

function mockOptionsScript(mock) {
  const { mutate, ...plain } = mock || {};
  return `window.__MOCK_OPTIONS__ = Object.assign(${JSON.stringify(plain)}, { mutate: ${mutate ? mutate.toString() : 'null'} });`;
}

// opts.fixture(machine): a change of the demo machine that both the mock and the program get
// (its displays, config, ...); it runs in the page for the mock, so it must not use closures.
function withFixture(mock, fixture) {
  if (!fixture) return mock;
  const mutate = mock && mock.mutate;
  const both = new Function('s', `(${fixture.toString()})(s);` + (mutate ? ` (${mutate.toString()})(s);` : ''));
  return { ...(mock || {}), mutate: both };
}

// Opens the interface in a fresh browser context and waits for the boot screen to go.
//   opts.viewport, opts.mock (mock machine options, see mock-bridge.js), opts.storedLanguage,
//   opts.wait (false: do not wait for the boot), opts.noBridge, opts.reducedMotion, opts.init (a script
//   run before the page's own), opts.fixture (see withFixture),
//   opts.sameAs (a page already open: the new one talks to the same program; with the mock
//   bridge every page still has a machine of its own).
async function openApp(ctx, opts = {}) {
  if (ctx.webkit) {
    // A window of the program: the viewport is the window's size; it has no hooks of a browser context.
    const missing = ['noBridge', 'init', 'sameAs'].filter((k) => opts[k]);
    if (missing.length) throw new Error(`not available in the program's window: ${missing.join(', ')}`);
    return openWindow(ctx.program, opts);
  }
  if (ctx.real && !opts.sameAs && process.env.E2E_RESET_CMD) execSync(process.env.E2E_RESET_CMD, { stdio: 'inherit' });
  let program = null;
  let url = ctx.url;
  if (opts.sameAs) {
    url = opts.sameAs.appUrl; // the address it was opened with: the page drops the secret from its own
  } else if (ctx.program) {
    program = await startProgram(ctx.program, { mutate: opts.fixture });
    url = program.url;
  }
  const context = await ctx.browser.newContext({
    viewport: opts.viewport || { width: 1120, height: 760 },
    reducedMotion: opts.reducedMotion || 'reduce'
  });
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.program = program;
  if (!ctx.real) await page.addInitScript({ content: mockOptionsScript(withFixture(opts.mock, opts.fixture)) });
  if (opts.storedLanguage) {
    await page.addInitScript((lang) => { try { localStorage.setItem('ml-language', lang); } catch (e) { /* ignored */ } }, opts.storedLanguage);
  }
  if (opts.init) await page.addInitScript({ content: opts.init });
  if (opts.noBridge) await page.route('**/bridge.js', (route) => route.fulfill({ status: 404, body: 'not found' }));
  const started = Date.now();
  await page.goto(url, { waitUntil: opts.wait === false ? 'domcontentloaded' : 'load' });
  if (opts.wait !== false) await page.waitForSelector('html[data-booted]', { timeout: 15000 });
  page.bootMs = Date.now() - started;
  page.appUrl = url;
  page.close2 = async () => {
    await context.close();
    if (program) await program.stop();
  };
  return page;
}

// Mock-side call log entries of one command.
async function calls(page, name) {
  return page.evaluate((n) => window.__MOCK__.calls.filter((c) => c.name === n), name);
}
async function clearCalls(page) {
  await page.evaluate(() => { window.__MOCK__.calls.length = 0; });
}
async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__MOCK__.emit(e, p), [event, payload]);
}
async function failNext(page, name, message) {
  await page.evaluate(([n, m]) => window.__MOCK__.failNext(n, m), [name, message]);
}

async function toasts(page) {
  return page.$$eval('#toast-root .toast:not(.is-leaving)', (els) => els.map((e) => ({ kind: e.dataset.kind, text: e.textContent.trim() })));
}
async function waitToast(page, text, kind) {
  await page.waitForFunction(([t, k]) => Array.from(document.querySelectorAll('#toast-root .toast')).some(
    (e) => e.textContent.includes(t) && (!k || e.dataset.kind === k)), [text, kind || null], { timeout: 15000 });
}
async function dismissToasts(page) {
  await page.evaluate(() => document.querySelectorAll('#toast-root .toast').forEach((t) => t.remove()));
}

async function tab(page, name) {
  await page.click(`.nav-item[data-tab="${name}"]`);
  await page.waitForSelector(`.tab-page[data-page="${name}"].is-active`);
}

// Presses Tab (or Shift+Tab) until the focused element matches the selector: the way a
// keyboard user gets to a control. Fails after max presses.
async function tabTo(page, selector, { max = 250, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector)) return i;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`the keyboard did not reach ${selector} within ${max} presses`);
}
async function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    return { id: e.id, tag: e.tagName.toLowerCase(), cls: e.className, inDialog: !!e.closest('#modal-root'), outer: e.outerHTML.slice(0, 200) };
  });
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// Texts of visible elements that contain Cyrillic letters (user data excluded by the caller).
async function visibleCyrillic(page, rootSelector = 'body') {
  return page.evaluate((sel) => {
    const out = [];
    const root = document.querySelector(sel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const n = walker.currentNode;
      const el = n.parentElement;
      if (!el || !/[А-Яа-яЁё]/.test(n.textContent)) continue;
      if (el.closest('option') || el.closest('script')) continue;
      const r = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      if (!r.width || !r.height || cs.visibility === 'hidden' || el.closest('[hidden]') || el.closest('.boot-screen.is-hidden')) continue;
      out.push(n.textContent.trim());
    }
    document.querySelectorAll('[placeholder],[title],[aria-label]').forEach((el) => {
      ['placeholder', 'title', 'aria-label'].forEach((a) => {
        const v = el.getAttribute(a);
        if (v && /[А-Яа-яЁё]/.test(v)) out.push(a + '=' + v);
      });
    });
    return out;
  }, rootSelector);
}

// E2E_MOCK_ONLY=1 (with the mock bridge): only the tests that need the mock run; the
// rest run in the pass against the real program.
function coveredByProgramRun(ctx) {
  return !ctx.real && process.env.E2E_MOCK_ONLY === '1';
}

module.exports = { coveredByProgramRun, setup, teardown, openApp, calls, clearCalls, emit, failNext, toasts, waitToast, dismissToasts, tab, tabTo, focused,
  screenshot, visibleCyrillic, REAL, ARTIFACTS, CHROMIUM, ARGS };
