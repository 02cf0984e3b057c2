// Start-up time and memory of the program's own window beside the browser shell, in
// the same run, on the page tests' demo machine:
//   window    WebKitWebDriver starts the program with "--automation" (the driver is
//             already up); start-up = the session asked for → the page booted (the
//             first state applied: html[data-booted]); memory = the proportional set
//             size (PSS) of the program and every process it started (WebKit's web and
//             network processes)
//   browser   the program with MODELOOM_SHELL=browser, then Debian's Chromium (headless,
//             the page tests' flags) opening its address; start-up = the program started
//             → the page booted; memory = PSS of the program plus Chromium's processes
// Runs alternate which shell goes first; each figure is the median over the runs with the
// smallest and largest in brackets. Needs a display (DISPLAY) and a session bus: run it
// through bench/window/run.sh.
// Usage: node bench/window/shells_bench.js <path of modeloom> [runs]
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const e2e = path.join(__dirname, '..', '..', 'tests', 'e2e');
const { chromium } = require(path.join(e2e, 'node_modules', 'playwright-core'));
const { startProgram, prepareProgram } = require(path.join(e2e, 'lib', 'program.js'));
const { Driver, WindowPage, freePort } = require(path.join(e2e, 'lib', 'webkit.js'));

const program = process.argv[2];
const runs = Number(process.argv[3] || 5);
if (!program) {
  console.error('usage: node bench/window/shells_bench.js <path of modeloom> [runs]');
  process.exit(2);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The process and all its descendants.
function tree(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    let kids = [];
    try { kids = execFileSync('ps', ['-o', 'pid=', '--ppid', String(out[i])]).toString().trim().split(/\s+/).filter(Boolean).map(Number); } catch (e) { /* none */ }
    out.push(...kids);
  }
  return out;
}
function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch (e) { /* ended */ }
  }
  return total;
}

async function windowRun() {
  const prepared = prepareProgram({});
  const port = await freePort();
  const env = { ...process.env, ...prepared.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1', NO_AT_BRIDGE: '1' };
  delete env.MODELOOM_SHELL;
  const driverProc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=local'], { env, stdio: 'ignore' });
  const driver = new Driver(`http://127.0.0.1:${port}`);
  for (let i = 0; ; i++) {
    try { await driver.send('GET', '/status'); break; } catch (e) { if (i > 200) throw e; await sleep(25); }
  }
  const started = process.hrtime.bigint();
  const created = await driver.send('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } }
  });
  driver.session = created.sessionId;
  const page = new WindowPage(driver);
  await page.waitForSelector('html[data-booted]', { state: 'attached', timeout: 30000 });
  const startMs = Number(process.hrtime.bigint() - started) / 1e6;
  await sleep(2000);  // the boot screen's fade and the first idle moment
  const pids = tree(driverProc.pid).filter((p) => p !== driverProc.pid);
  const memory = pssKiB(pids);
  await driver.send('DELETE', `/session/${driver.session}`).catch(() => {});
  for (const pid of pids) { try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ } }
  driverProc.kill('SIGTERM');
  await sleep(500);
  fs.rmSync(prepared.dir, { recursive: true, force: true });
  return { startMs, memoryMiB: memory / 1024 };
}

async function browserRun() {
  const started = process.hrtime.bigint();
  const prog = await startProgram(program, {});
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  const page = await (await browser.newContext({ viewport: { width: 1120, height: 760 } })).newPage();
  await page.goto(prog.url);
  await page.waitForSelector('html[data-booted]', { state: 'attached', timeout: 30000 });
  const startMs = Number(process.hrtime.bigint() - started) / 1e6;
  await sleep(2000);
  // The program and Chromium are this script's children.
  const memory = pssKiB(tree(process.pid).filter((p) => p !== process.pid));
  await browser.close();
  await prog.stop();
  return { startMs, memoryMiB: memory / 1024 };
}

function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  return { median: v[Math.floor(v.length / 2)], min: v[0], max: v[v.length - 1] };
}
const fmt = (s, unit, digits = 0) => `${s.median.toFixed(digits)} ${unit} [${s.min.toFixed(digits)}–${s.max.toFixed(digits)}]`;

(async () => {
  const results = { window: [], browser: [] };
  for (let i = 0; i < runs; i++) {
    const order = i % 2 === 0 ? ['window', 'browser'] : ['browser', 'window'];
    for (const shell of order) results[shell].push(shell === 'window' ? await windowRun() : await browserRun());
  }
  console.log(`Shells on the demo machine, ${runs} runs each (median [min–max]):`);
  console.log('| shell | start-up to the booted page | memory (PSS, all processes) |');
  console.log('|---|---|---|');
  for (const shell of ['window', 'browser']) {
    const start = summary(results[shell].map((r) => r.startMs));
    const mem = summary(results[shell].map((r) => r.memoryMiB));
    console.log(`| ${shell === 'window' ? 'own window (GTK, WebKitGTK)' : 'browser shell + Chromium'} | ${fmt(start, 'ms')} | ${fmt(mem, 'MiB')} |`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
