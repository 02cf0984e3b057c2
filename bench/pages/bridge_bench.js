// The bridge round trip of invoke('refresh_displays') (the page's bridge module) from Chromium against a bare
// WebSocket echo of the same payload, side by side in one page: the real program
// (browser shell, simulated machine made from the page tests' demo fixture with a
// 400-mode display) and a WebSocket server (the `ws` package) that answers each
// message with the bytes of the program's answer frame, captured first. The page
// takes turns: one bridge call, one echo round trip (the message sent, the answer
// received and parsed as JSON, as the bridge script parses its answers).
// Each run starts the program afresh; every run prints its medians, p99s and ratio,
// then the median ratio of the runs with their spread.
// Usage: node bench/pages/bridge_bench.js <path of modeloom> [runs] [calls]
// (playwright-core from tests/e2e/run.sh's install; `npm ci` in bench/node for ws)
'use strict';
const path = require('path');
const e2e = path.join(__dirname, '..', '..', 'tests', 'e2e');
const { chromium } = require(path.join(e2e, 'node_modules', 'playwright-core'));
const { startProgram } = require(path.join(e2e, 'lib', 'program.js'));
const { bigDisplay } = require('./big_display');
const { WebSocketServer } = require(path.join(__dirname, '..', 'node', 'node_modules', 'ws'));

const program = process.argv[2];
const runs = Number(process.argv[3] || 5);
const calls = Number(process.argv[4] || 1000);
if (!program) {
  console.error('usage: node bench/pages/bridge_bench.js <path of modeloom> [runs] [calls]');
  process.exit(2);
}

function quantile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
}

// A server answering every message with `payload()`.
async function echoServer(payload) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  server.on('connection', (socket) => {
    socket.on('message', () => socket.send(payload()));
  });
  await new Promise((r) => server.once('listening', r));
  return { url: `ws://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

async function oneRun(browser) {
  const prog = await startProgram(program, { mutate: bigDisplay });
  const context = await browser.newContext({ viewport: { width: 1120, height: 760 } });
  const page = await context.newPage();
  let answerFrame = null;
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      if (typeof payload === 'string' && payload.startsWith('{"id":') && payload.includes('"modes"')) answerFrame = payload;
    });
  });
  const echo = await echoServer(() => answerFrame);
  try {
    await page.goto(prog.url);
    await page.waitForSelector('html[data-booted]', { timeout: 30000 });
    await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('refresh_displays'));
    for (let i = 0; i < 100 && !answerFrame; i++) await new Promise((r) => setTimeout(r, 50));
    if (!answerFrame) throw new Error('no answer frame of refresh_displays was seen');
    return await page.evaluate(async ({ url, calls }) => {
      const { invoke } = await import('/scripts/core/backend.js');
      const socket = new WebSocket(url);
      await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
      let nextId = 1;
      const echoCall = () => new Promise((resolve) => {
        socket.onmessage = (e) => { JSON.parse(e.data); resolve(); };
        socket.send(JSON.stringify({ cmd: 'refresh_displays', args: {}, id: nextId++ }));
      });
      const bridge = [];
      const bare = [];
      const timed = async (fn, into) => {
        const t0 = performance.now();
        await fn();
        into.push(performance.now() - t0);
      };
      for (let i = 0; i < 20; i++) {
        await invoke('refresh_displays');
        await echoCall();
      }
      for (let i = 0; i < calls; i++) {
        if (i % 2 === 0) {
          await timed(() => invoke('refresh_displays'), bridge);
          await timed(echoCall, bare);
        } else {
          await timed(echoCall, bare);
          await timed(() => invoke('refresh_displays'), bridge);
        }
      }
      socket.close();
      return { bridge, bare };
    }, { url: echo.url, calls });
  } finally {
    await echo.close();
    await context.close();
    await prog.stop();
  }
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    headless: true
  });
  const ratios = [];
  try {
    for (let run = 0; run < runs; run++) {
      const { bridge, bare } = await oneRun(browser);
      const b50 = quantile(bridge, 0.5);
      const e50 = quantile(bare, 0.5);
      ratios.push(b50 / e50);
      console.log(`run ${run + 1}: refresh_displays p50 ${b50.toFixed(3)} ms, p99 ${quantile(bridge, 0.99).toFixed(3)} ms; ` +
        `echo p50 ${e50.toFixed(3)} ms, p99 ${quantile(bare, 0.99).toFixed(3)} ms; p50 ratio ${(b50 / e50).toFixed(3)}`);
    }
  } finally {
    await browser.close();
  }
  console.log(`bridge p50 over echo p50: median ${quantile(ratios, 0.5).toFixed(3)} ` +
    `(min ${Math.min(...ratios).toFixed(3)}, max ${Math.max(...ratios).toFixed(3)}, runs ${ratios.length})`);
}

main().catch((e) => { console.error(e); process.exit(1); });
