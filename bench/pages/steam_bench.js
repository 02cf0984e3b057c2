// Steam scans as the page meets them: the real program (browser shell, the page tests'
// demo machine) whose Steam library gets 600 more game folders, each a link to /usr.
// In one page, four calls of list_steam_games (as the bindings dialog makes it) start
// together; while they run, get_exe_icon is called again and again (a pause of 25 ms
// between calls, the first at once). Prints each scan
// call's wall time, its games and whether it was partial, and how long each icon call
// waited. Each run starts the program afresh.
// Usage: node bench/pages/steam_bench.js <path of modeloom> [runs] [linked folders]
// (playwright-core from tests/e2e/run.sh's install)
'use strict';
const fs = require('fs');
const path = require('path');
const e2e = path.join(__dirname, '..', '..', 'tests', 'e2e');
const { chromium } = require(path.join(e2e, 'node_modules', 'playwright-core'));
const { startProgram } = require(path.join(e2e, 'lib', 'program.js'));

const program = process.argv[2];
const runs = Number(process.argv[3] || 1);
const linked = Number(process.argv[4] || 600);
if (!program) {
  console.error('usage: node bench/pages/steam_bench.js <path of modeloom> [runs] [linked folders]');
  process.exit(2);
}

// `count` games whose folders are links to /usr, beside the fixture's library.
function linkToUsr(dir, count) {
  const apps = path.join(dir, 'Steam', 'steamapps');
  for (let i = 0; i < count; i++) {
    const id = 500000 + i;
    const name = `Linked Game ${i}`;
    fs.writeFileSync(path.join(apps, `appmanifest_${id}.acf`),
      `"AppState"\n{\n\t"appid"\t\t"${id}"\n\t"name"\t\t"${name}"\n\t"installdir"\t\t"${name}"\n}\n`);
    fs.symlinkSync('/usr', path.join(apps, 'common', name));
  }
}

async function oneRun(browser) {
  const prog = await startProgram(program);
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    linkToUsr(prog.dir, linked);
    await page.goto(prog.url);
    await page.waitForSelector('html[data-booted]', { timeout: 30000 });
    return await page.evaluate(async () => {
      const { invoke } = await import('/scripts/core/backend.js');
      const t0 = performance.now();
      let done = 0;
      const scans = [0, 1, 2, 3].map(async () => {
        const r = await invoke('list_steam_games', { withStatus: true });
        done++;
        const games = Array.isArray(r) ? r : r.games;
        return { ms: Math.round(performance.now() - t0), games: games.length,
          partial: Array.isArray(r) ? '(no status)' : (r.partial ? r.partialReason : 'no') };
      });
      // get_exe_icon while the scans run (once at least).
      const icons = [];
      do {
        await new Promise((r) => setTimeout(r, 25));
        const i0 = performance.now();
        // A call the page gives up on (after its 60 s) counts with the time it waited.
        await invoke('get_exe_icon', { exePath: 'C:\\Games\\CS2\\cs2.exe' }).catch(() => {});
        icons.push(Math.round(performance.now() - i0));
      } while (done < 4);
      return { scans: await Promise.all(scans), icons };
    });
  } finally {
    await context.close();
    await prog.stop();
  }
}

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'] });
  try {
    for (let run = 1; run <= runs; run++) {
      const r = await oneRun(browser);
      console.log(`run ${run}: list_steam_games ×4 (ms, games, partial): ` +
        r.scans.map((s) => `${s.ms} ${s.games} ${s.partial}`).join(' | '));
      const sorted = [...r.icons].sort((a, b) => a - b);
      console.log(`run ${run}: get_exe_icon during the scans: ${r.icons.length} calls, ` +
        `median ${sorted[Math.floor(sorted.length / 2)]} ms, max ${sorted[sorted.length - 1]} ms`);
    }
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
