// Page timings in Debian's Chromium against the real program (browser shell, simulated
// machine made from the page tests' demo fixture with a 400-mode display):
//   boot      navigation start → the boot screen hidden (performance.now() in the page)
//   bridge    round trip of ML.invoke('refresh_displays') through the WebSocket bridge,
//             1000 calls one after another: median and p99
//   search    one keystroke in the mode search of the 400-mode display: the input event's
//             handler re-rendering the table plus the layout it forces: median and p99
// Usage: node bench/pages/pages_bench.js <path of modeloom> [runs]
'use strict';
const path = require('path');
const e2e = path.join(__dirname, '..', '..', 'tests', 'e2e');
const { chromium } = require(path.join(e2e, 'node_modules', 'playwright-core'));
const { startProgram } = require(path.join(e2e, 'lib', 'program.js'));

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

// 400 distinct modes: 40 sizes × 10 refresh rates.
function bigDisplay(fixture) {
  const sizes = [];
  for (let i = 0; sizes.length < 40; i++) sizes.push([640 + 64 * i, 360 + 36 * i]);
  const rates = [24, 30, 50, 60, 75, 100, 120, 144, 165, 240];
  const modes = [];
  for (const [w, h] of sizes) for (const r of rates) modes.push({ width: w, height: h, refresh: r, bitsPerPixel: 32 });
  const d = fixture.displays[0];
  d.modes = modes;
  [d.width, d.height, d.refresh] = [sizes[30][0], sizes[30][1], 144];
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    headless: true
  });
  const boots = [];
  let bridge = [];
  let search = [];
  try {
    for (let run = 0; run < runs; run++) {
      const prog = await startProgram(program, { mutate: bigDisplay });
      const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
      const page = await context.newPage();
      await page.addInitScript(() => {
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
      await page.goto(prog.url);
      await page.waitForFunction(() => window.__bootHiddenAt !== null, null, { timeout: 30000 });
      boots.push(await page.evaluate(() => window.__bootHiddenAt));
      if (run === 0) {
        bridge = await page.evaluate(async () => {
          const times = [];
          for (let i = 0; i < 20; i++) await ML.invoke('refresh_displays');
          for (let i = 0; i < 1000; i++) {
            const t0 = performance.now();
            await ML.invoke('refresh_displays');
            times.push(performance.now() - t0);
          }
          return times;
        });
        search = await page.evaluate(async () => {
          const input = document.getElementById('mode-search');
          const texts = ['1', '19', '192', '1920', '1920x', '1920х1', '2', '25', '256', '2560', '2560x', '2560x14',
            '144', '14', '1', ''];
          const times = [];
          for (let round = 0; round < 20; round++) {
            for (const t of texts) {
              const t0 = performance.now();
              input.value = t;
              input.dispatchEvent(new Event('input', { bubbles: true }));
              void document.body.offsetHeight;
              times.push(performance.now() - t0);
              await new Promise((r) => requestAnimationFrame(() => r()));
            }
          }
          return times;
        });
        const rows = await page.evaluate(() => document.querySelectorAll('#mode-table tbody tr, #mode-list .mode-row').length);
        console.log(`(400-mode display: ${rows} rows shown with an empty search)`);
      }
      await context.close();
      await prog.stop();
    }
  } finally {
    await browser.close();
  }
  console.log(`boot screen hidden after navigation: ${fmt(stats(boots))}`);
  console.log(`refresh_displays round trip:          ${fmt(stats(bridge))}`);
  console.log(`mode search keystroke re-render:      ${fmt(stats(search))}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
