// Page timings in Debian's Chromium against the real program (browser shell, simulated
// machine made from the page tests' demo fixture with a 400-mode display), each run side
// by side with the best the same page set can do:
//   first state   navigation start → the first state rendered (the program's answer to
//                 get_state applied and every part of the page filled), against the same
//                 page set served as static files with a bridge that answers at once
//                 (the program's own answers, parsed on each call), to that page's load
//                 event; the ratio is taken per run
//   boot screen   navigation start → the boot screen hidden (it waits 320 ms on purpose)
//   bridge        round trip of invoke('refresh_displays') (the page's bridge module) through the WebSocket bridge,
//                 1000 calls one after another (first run): median and p99
//   search        one keystroke in the mode search of the 400-mode display: the input
//                 event's handler plus the layout it forces, and the same with the work of
//                 the frame that follows (style, layout and paint of what came into view)
//   select        selecting the 400-mode display in the display list (another one was
//                 selected): the click's handler plus the forced layout, and with the next frame
//   floor         the same measurement around a change that does nothing: what a frame and
//                 the machine's scheduling cost at that moment, beside the two above
// Runs alternate which page loads first; every figure is the median over the runs with the
// smallest and largest run in brackets.
// Usage: node bench/pages/pages_bench.js <path of modeloom> [runs]
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const e2e = path.join(__dirname, '..', '..', 'tests', 'e2e');
const { chromium } = require(path.join(e2e, 'node_modules', 'playwright-core'));
const { startProgram } = require(path.join(e2e, 'lib', 'program.js'));
const { bigDisplay } = require('./big_display');

const UI = path.join(__dirname, '..', '..', 'ui');
const program = process.argv[2];
const runs = Number(process.argv[3] || 5);
if (!program) {
  console.error('usage: node bench/pages/pages_bench.js <path of modeloom> [runs]');
  process.exit(2);
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (p) => v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
  return { n: v.length, median: at(0.5), p99: at(0.99), min: v[0], max: v[v.length - 1] };
}
const fmt = (s) => `median ${s.median.toFixed(2)} ms, p99 ${s.p99.toFixed(2)} ms (min ${s.min.toFixed(2)}, max ${s.max.toFixed(2)}, n ${s.n})`;
// The median of per-run figures with the spread of the runs.
const acrossRuns = (values, digits = 1, unit = ' ms') => {
  const s = stats(values);
  return `${s.median.toFixed(digits)}${unit} [${s.min.toFixed(digits)}–${s.max.toFixed(digits)}]`;
};

/* ---------- the static baseline ---------- */

// A bridge that answers every call at once with the answer recorded from the program.
function instantBridge(answers) {
  return `(function () {
  var answers = ${JSON.stringify(answers)};
  function answer(name) {
    var text = Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : 'null';
    return Promise.resolve(JSON.parse(text));
  }
  function none() { return Promise.resolve(null); }
  window.__MODELOOM_BRIDGE__ = {
    invoke: function (name) { return answer(String(name)); },
    listen: function () { return Promise.resolve(function () {}); },
    window: { minimize: none, toggleMaximize: none, close: none, startDragging: none },
    shell: 'static'
  };
})();
`;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// The page set from memory, as plain files over loopback HTTP.
function startStatic(bridgeSource) {
  const files = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else files.set('/' + path.relative(UI, full).split(path.sep).join('/'), fs.readFileSync(full));
    }
  };
  walk(UI);
  files.set('/bridge.js', Buffer.from(bridgeSource));
  const server = http.createServer((req, res) => {
    const rel = new URL(req.url, 'http://127.0.0.1').pathname;
    const body = files.get(rel === '/' ? '/index.html' : rel);
    if (!body) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(rel)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((r) => server.close(r))
  })));
}

/* ---------- measurements in the page ---------- */

async function openPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => {
    // The rows the mode table shows: its row count (the list draws only the rows near its
    // view), or the rows in the list for a table that draws them all.
    window.shownRows = () => {
      const table = document.querySelector('.mode-table[aria-rowcount]');
      return table ? Number(table.getAttribute('aria-rowcount')) - 1 : document.querySelectorAll('#mode-list .mode-row').length;
    };
    window.__bootHiddenAt = null;
    document.addEventListener('DOMContentLoaded', () => {
      const screen = document.getElementById('boot-screen');
      const seen = () => {
        if (window.__bootHiddenAt === null && screen.classList.contains('is-hidden')) window.__bootHiddenAt = performance.now();
      };
      new MutationObserver(seen).observe(screen, { attributes: true, attributeFilter: ['class'] });
      seen();
    });
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__bootHiddenAt !== null, null, { timeout: 30000 });
  const t = await page.evaluate(async () => ({
    firstState: (await import('/scripts/app.js')).timings.bootstrapped,
    bootHidden: window.__bootHiddenAt,
    load: performance.getEntriesByType('navigation')[0].loadEventStart,
    rows: shownRows()
  }));
  if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  if (t.rows !== 400) throw new Error(`the 400-mode display shows ${t.rows} rows`);
  return { context, page, t };
}

// Runs one change in the page: [handler + forced layout, the same plus the next frame's work].
const measureInPage = `
  window.__measure = async function (change) {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const afterFrame = () => new Promise((r) => requestAnimationFrame(() => {
      const t = performance.now();
      const ch = new MessageChannel();
      ch.port1.onmessage = () => r(performance.now() - t);
      ch.port2.postMessage(0);
    }));
    await frame();
    const t0 = performance.now();
    change();
    void document.body.offsetHeight;
    const sync = performance.now() - t0;
    const next = await afterFrame();
    return [sync, sync + next];
  };`;

async function searchTimes(page) {
  return page.evaluate(async (src) => {
    (0, eval)(src);
    const input = document.getElementById('mode-search');
    const texts = ['1', '19', '192', '1920', '1920x', '1920х1', '2', '25', '256', '2560', '2560x', '2560x14',
      '144', '14', '1', ''];
    const out = [];
    for (let round = 0; round < 20; round++) {
      for (const t of texts) {
        out.push(await window.__measure(() => {
          input.value = t;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }));
      }
    }
    return out;
  }, measureInPage);
}

// The floor of the two above on this machine at this moment: the same measurement around
// a change that does nothing (a frame's own cost and the machine's scheduling).
async function floorTimes(page) {
  return page.evaluate(async (src) => {
    (0, eval)(src);
    const out = [];
    for (let i = 0; i < 320; i++) out.push(await window.__measure(() => {}));
    return out;
  }, measureInPage);
}

async function selectTimes(page) {
  return page.evaluate(async (src) => {
    (0, eval)(src);
    const card = (i) => document.querySelectorAll('#display-list [data-display-id]')[i];
    const out = [];
    for (let i = 0; i < 100; i++) {
      await window.__measure(() => card(1).click());
      out.push(await window.__measure(() => card(0).click()));
    }
    if (shownRows() !== 400) throw new Error('the display was not shown');
    return out;
  }, measureInPage);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    headless: true
  });
  const perRun = [];
  let bridge = [];
  try {
    for (let run = 0; run < runs; run++) {
      const prog = await startProgram(program, { mutate: bigDisplay });
      let staticSite = null;
      try {
        // The baseline's answers are the program's own, recorded through its bridge.
        const probe = await openPage(browser, prog.url);
        const answers = await probe.page.evaluate(async () => {
          const { invoke } = await import('/scripts/core/backend.js');
          return {
            get_state: JSON.stringify(await invoke('get_state')),
            refresh_displays: JSON.stringify(await invoke('refresh_displays'))
          };
        });
        await probe.context.close();
        staticSite = await startStatic(instantBridge(answers));

        const r = {};
        const order = run % 2 === 0 ? ['program', 'static'] : ['static', 'program'];
        for (const which of order) {
          const opened = await openPage(browser, which === 'program' ? prog.url : staticSite.url);
          r[which] = opened.t;
          if (which === 'program') {
            if (run === 0) {
              bridge = await opened.page.evaluate(async () => {
                const { invoke } = await import('/scripts/core/backend.js');
                const times = [];
                for (let i = 0; i < 20; i++) await invoke('refresh_displays');
                for (let i = 0; i < 1000; i++) {
                  const t0 = performance.now();
                  await invoke('refresh_displays');
                  times.push(performance.now() - t0);
                }
                return times;
              });
            }
            r.search = await searchTimes(opened.page);
            r.select = await selectTimes(opened.page);
            r.floor = await floorTimes(opened.page);
          }
          await opened.context.close();
        }
        perRun.push(r);
        const s1 = stats(r.search.map((x) => x[1]));
        const s2 = stats(r.select.map((x) => x[1]));
        const s3 = stats(r.floor.map((x) => x[1]));
        console.log(`run ${run + 1}: first state ${r.program.firstState.toFixed(0)} ms, static load ${r.static.load.toFixed(0)} ms ` +
          `(×${(r.program.firstState / r.static.load).toFixed(2)}), boot screen hidden ${r.program.bootHidden.toFixed(0)} ms; ` +
          `search p99 ${s1.p99.toFixed(1)} ms, select p99 ${s2.p99.toFixed(1)} ms, no change p99 ${s3.p99.toFixed(1)} ms (with the next frame)`);
      } finally {
        if (staticSite) await staticSite.close();
        await prog.stop();
      }
    }
  } finally {
    await browser.close();
  }
  const col = (f) => perRun.map(f);
  const p = (list, i, q) => stats(list.map((x) => x[i]))[q];
  console.log(`\n${runs} runs; median over the runs [smallest–largest run]`);
  console.log(`first state rendered (program):       ${acrossRuns(col((r) => r.program.firstState))}`);
  console.log(`static page set, load event:          ${acrossRuns(col((r) => r.static.load))}` +
    ` (its first state ${acrossRuns(col((r) => r.static.firstState))})`);
  console.log(`ratio first state / static load:      ${acrossRuns(col((r) => r.program.firstState / r.static.load), 2, '×')}`);
  console.log(`boot screen hidden (program):         ${acrossRuns(col((r) => r.program.bootHidden))}` +
    ` (static: ${acrossRuns(col((r) => r.static.bootHidden))})`);
  console.log(`search keystroke, handler + layout:   p50 ${acrossRuns(col((r) => p(r.search, 0, 'median')), 2)}, p99 ${acrossRuns(col((r) => p(r.search, 0, 'p99')), 2)}`);
  console.log(`search keystroke, with next frame:    p50 ${acrossRuns(col((r) => p(r.search, 1, 'median')), 2)}, p99 ${acrossRuns(col((r) => p(r.search, 1, 'p99')), 2)}`);
  console.log(`select display, handler + layout:     p50 ${acrossRuns(col((r) => p(r.select, 0, 'median')), 2)}, p99 ${acrossRuns(col((r) => p(r.select, 0, 'p99')), 2)}`);
  console.log(`select display, with next frame:      p50 ${acrossRuns(col((r) => p(r.select, 1, 'median')), 2)}, p99 ${acrossRuns(col((r) => p(r.select, 1, 'p99')), 2)}`);
  console.log(`no change (the floor), with frame:    p50 ${acrossRuns(col((r) => p(r.floor, 1, 'median')), 2)}, p99 ${acrossRuns(col((r) => p(r.floor, 1, 'p99')), 2)}`);
  console.log(`refresh_displays round trip (run 1):  ${fmt(stats(bridge))}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
