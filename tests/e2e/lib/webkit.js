// The page tests against the program's own window: WebKitGTK's WebDriver
// (WebKitWebDriver from webkit2gtk-driver) starts the program with "--automation" and
// drives its web view over plain W3C WebDriver. `openWindow` gives a page object with
// the part of Playwright's page interface the cases use, so the same cases run here.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { prepareProgram } = require('./program.js');

const DRIVER = process.env.E2E_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEYS = {
  Escape: '\uE00C', Enter: '\uE007', Tab: '\uE004', Backspace: '\uE003', Delete: '\uE017', Space: ' ',
  ArrowUp: '\uE013', ArrowDown: '\uE015', ArrowLeft: '\uE012', ArrowRight: '\uE014', Home: '\uE011', End: '\uE010',
  Shift: '\uE008', Control: '\uE009', Alt: '\uE00A', Meta: '\uE03D', PageUp: '\uE00E', PageDown: '\uE00F',
  Insert: '\uE016', NumpadAdd: '\uE025', NumpadEnter: '\uE007'
};
// A key as Playwright names it, as WebDriver sends it.
function keyValue(name) {
  if (KEYS[name]) return KEYS[name];
  let m = /^F(\d{1,2})$/.exec(name);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 12) return String.fromCharCode(0xE031 + Number(m[1]) - 1);
  if ((m = /^Key([A-Z])$/.exec(name))) return m[1].toLowerCase();
  if ((m = /^Digit(\d)$/.exec(name))) return m[1];
  if ((m = /^Numpad(\d)$/.exec(name))) return String.fromCharCode(0xE01A + Number(m[1]));
  return name;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Driver {
  constructor(base) { this.base = base; this.session = null; }
  async send(method, url, body) {
    // A driver that stops answering (its browser gone) fails the call instead of holding the run.
    const res = await fetch(this.base + url, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(120000)
    });
    const json = await res.json().catch(() => ({}));
    if (!res.ok) {
      const v = json.value || {};
      const err = new Error(`WebDriver ${method} ${url}: ${v.error || res.status}: ${v.message || ''}`);
      err.code = v.error;
      throw err;
    }
    return json.value;
  }
  s(url) { return `/session/${this.session}${url}`; }
}

// The Playwright-like page over one WebDriver session.
class WindowPage {
  constructor(driver) {
    this.d = driver;
    this.errors = [];
    this.dialogs = [];
    this.keyboard = { press: (key) => this.pressKeys(key), type: (text) => this.typeText(text) };
    this.mouse = { click: (x, y) => this.clickPoint(x, y) };
  }

  async run(fn, args) {
    const script = `var done = arguments[arguments.length - 1];
      try { Promise.resolve((${fn}).apply(null, ${JSON.stringify(args)})).then(
        function (v) { done({ ok: true, v: v === undefined ? null : v }); },
        function (e) { done({ ok: false, e: String(e && e.message || e) }); });
      } catch (e) { done({ ok: false, e: String(e && e.message || e) }); }`;
    const r = await this.d.send('POST', this.d.s('/execute/async'), { script, args: [] });
    if (!r || !r.ok) throw new Error(r ? r.e : 'no answer from the page');
    return r.v;
  }
  evaluate(fn, arg) { return this.run(typeof fn === 'string' ? `function () { return (${fn}); }` : fn.toString(), arg === undefined ? [] : [arg]); }
  async waitFor(fn, args, timeout = 10000, what = 'condition') {
    const until = Date.now() + timeout;
    for (;;) {
      let v = null;
      try { v = await this.run(fn, args); } catch (e) { if (Date.now() >= until) throw e; }
      if (v) return v;
      if (Date.now() >= until) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  }
  waitForFunction(fn, arg, opts = {}) {
    return this.waitFor(fn.toString(), arg === undefined ? [] : [arg], opts.timeout || 10000, 'a function');
  }
  waitForTimeout(ms) { return sleep(ms); }
  waitForSelector(sel, opts = {}) {
    const state = opts.state || 'visible';
    const fn = `function (sel, state) {
      var e = document.querySelector(sel);
      var visible = !!e && !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length) && getComputedStyle(e).visibility !== 'hidden';
      if (state === 'detached') return !e;
      if (state === 'attached') return !!e;
      if (state === 'hidden') return !e || !visible;
      return visible;
    }`;
    return this.waitFor(fn, [sel, state], opts.timeout || 10000, `${sel} (${state})`);
  }
  async $(sel) { return (await this.run('function (s) { return !!document.querySelector(s); }', [sel])) ? { selector: sel } : null; }
  async $eval(sel, fn, arg) {
    await this.waitForSelector(sel, { state: 'attached' });
    return this.run(`function (s, a) { return (${fn}).call(null, document.querySelector(s), a); }`, [sel, arg === undefined ? null : arg]);
  }
  $$eval(sel, fn, arg) {
    return this.run(`function (s, a) { return (${fn}).call(null, Array.from(document.querySelectorAll(s)), a); }`, [sel, arg === undefined ? null : arg]);
  }
  async textContent(sel) { return this.$eval(sel, (e) => e.textContent); }
  async innerText(sel) { return this.$eval(sel, (e) => e.innerText); }
  async getAttribute(sel, name) { return this.$eval(sel, (e, n) => e.getAttribute(n), name); }
  async inputValue(sel) { return this.$eval(sel, (e) => e.value); }
  async isChecked(sel) { return this.$eval(sel, (e) => !!e.checked); }
  async isVisible(sel) {
    return this.run(`function (s) { var e = document.querySelector(s); return !!e && !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length); }`, [sel]);
  }
  async focus(sel) { await this.$eval(sel, (e) => e.focus()); }
  async element(sel) {
    await this.waitForSelector(sel);
    const found = await this.d.send('POST', this.d.s('/element'), { using: 'css selector', value: sel });
    return found[ELEMENT];
  }
  // As Playwright does: the element scrolled into view, then a real click at its centre,
  // once its box has held still for two frames and that point hits the element (or its label).
  // A position read right after the scroll may be stale: what comes into view can still
  // be laid out afresh and move the element (the click would land on its neighbour).
  async click(sel) {
    await this.waitForSelector(sel);
    const at = await this.waitFor(`async function (sel) {
      var e = document.querySelector(sel);
      if (!e) return null;
      var frame = function () { return new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); }); };
      var box = function () { var r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(); };
      e.scrollIntoView({ block: 'center', inline: 'center' });
      var was = box();
      await frame();
      if (box() !== was) return null;
      var r = e.getBoundingClientRect();
      var x = r.left + r.width / 2, y = r.top + r.height / 2;
      var hit = document.elementFromPoint(x, y);
      var label = hit && e.labels && Array.prototype.some.call(e.labels, function (l) { return l.contains(hit); });
      if (!hit || !(e.contains(hit) || label)) return null;
      return { x: x, y: y };
    }`, [sel], 10000, `${sel} to hold still under the pointer`);
    await this.clickPoint(at.x, at.y);
  }
  async dblclick(sel) {
    const id = await this.element(sel);
    const origin = { [ELEMENT]: id };
    await this.d.send('POST', this.d.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }]
    });
  }
  async clickPoint(x, y) {
    await this.d.send('POST', this.d.s('/actions'), {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }]
    });
  }
  // As Playwright does: the field emptied and the text typed, with an input event even
  // when it ends empty (WebDriver's clear alone sends only the change event of a blur).
  async fill(sel, value) {
    const id = await this.element(sel);
    await this.d.send('POST', this.d.s(`/element/${id}/clear`), {});
    if (value !== '') {
      await this.d.send('POST', this.d.s(`/element/${id}/value`), { text: String(value) });
    } else {
      await this.$eval(sel, (e) => { e.dispatchEvent(new Event('input', { bubbles: true })); });
    }
  }
  async press(sel, key) { await this.focus(sel); await this.pressKeys(key); }
  async pressKeys(combo) {
    const parts = combo.split('+');
    const keys = parts.map(keyValue);
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = keys.slice().reverse().map((value) => ({ type: 'keyUp', value }));
    await this.d.send('POST', this.d.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
  }
  async typeText(text) {
    const actions = [];
    for (const ch of String(text)) actions.push({ type: 'keyDown', value: ch }, { type: 'keyUp', value: ch });
    await this.d.send('POST', this.d.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }
  // The window's size stands for the page's viewport (the window has no frame); the
  // window cannot be made smaller than its minimum size.
  async setViewportSize(size) {
    await this.d.send('POST', this.d.s('/window/rect'), { width: size.width, height: size.height });
    await sleep(300);
  }
  async selectOption(sel, value) {
    await this.$eval(sel, (e, v) => { e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); e.dispatchEvent(new Event('change', { bubbles: true })); }, value);
  }
  async uncheck(sel) { if (await this.isChecked(sel)) await this.click(sel); }
  async reload() {
    await this.d.send('POST', this.d.s('/refresh'), {});
  }
  async screenshot(opts = {}) {
    const png = Buffer.from(await this.d.send('GET', this.d.s('/screenshot')), 'base64');
    if (opts.path) fs.writeFileSync(opts.path, png);
    return png;
  }
  async url() { return this.d.send('GET', this.d.s('/url')); }
}

// Starts the program through WebKitWebDriver in its automation mode, on the demo
// machine of program.js; resolves a page once the interface has booted.
async function openWindow(programPath, opts = {}) {
  const prepared = prepareProgram({ mutate: opts.fixture });
  const port = await freePort();
  const env = { ...process.env, ...prepared.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
  delete env.MODELOOM_SHELL;
  const driverProc = spawn(DRIVER, [`--port=${port}`, '--host=local'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverErr = '';
  driverProc.stderr.on('data', (d) => { driverErr += d; });
  const driver = new Driver(`http://127.0.0.1:${port}`);
  const started = Date.now();
  for (;;) {
    try { await driver.send('GET', '/status'); break; } catch (e) {
      if (Date.now() - started > 10000) throw new Error('WebKitWebDriver did not start: ' + driverErr);
      await sleep(50);
    }
  }
  const created = await driver.send('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: programPath, args: ['--automation'] } } }
  });
  driver.session = created.sessionId;
  const page = new WindowPage(driver);
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  if (opts.storedLanguage) {
    await page.waitForSelector('html[data-booted]', { state: 'attached', timeout: 20000 });
    await page.evaluate((l) => localStorage.setItem('ml-language', l), opts.storedLanguage);
    await page.reload();
  }
  if (opts.wait !== false) await page.waitForSelector('html[data-booted]', { state: 'attached', timeout: 20000 });
  page.bootMs = Date.now() - started;
  page.program = { dir: prepared.dir };
  // The program is the driver's child: it ends with the session, by its process id.
  const programPids = () => {
    try { return execFileSync('ps', ['-o', 'pid=', '--ppid', String(driverProc.pid)]).toString().trim().split(/\s+/).filter(Boolean).map(Number); } catch (e) { return []; }
  };
  page.close2 = async () => {
    const pids = programPids();
    await driver.send('DELETE', `/session/${driver.session}`).catch(() => {});
    for (const pid of pids) { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* already gone */ } }
    await sleep(300);
    for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
    driverProc.kill('SIGTERM');
    await new Promise((r) => { if (driverProc.exitCode !== null) r(); else driverProc.once('exit', r); });
    fs.rmSync(prepared.dir, { recursive: true, force: true });
  };
  return page;
}

module.exports = { openWindow, WindowPage, Driver, freePort };
