// Starts the real program (E2E_PROGRAM = path of `modeloom`) on a simulated machine made
// from the same demo fixture the mock bridge uses: a machine description with the fixture's
// displays, modes and monitors (with EDIDs), a Steam library on disk, executable icons, and
// the fixture's configuration as config.json. Each start gets a fresh folder, so every page
// sees the same state; the program is stopped by its process id when the page closes.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const FIXTURE = path.join(__dirname, '..', 'fixtures', 'demo.json');

/* ---------- EDID of a fixture monitor ---------- */

function dtd(w, h, refresh, widthMm, heightMm) {
  // Reduced blanking, as the sizes of the fixture's monitors.
  const hFront = 48, hSync = 32, hBack = 80, vFront = 3, vSync = 5, vBack = h > 1200 ? 33 : 23;
  const hBlank = hFront + hSync + hBack, vBlank = vFront + vSync + vBack;
  const clock = Math.round(((w + hBlank) * (h + vBlank) * refresh) / 10000);
  const d = new Array(18).fill(0);
  d[0] = clock & 0xff; d[1] = (clock >> 8) & 0xff;
  d[2] = w & 0xff; d[3] = hBlank & 0xff; d[4] = ((w >> 8) << 4) | (hBlank >> 8);
  d[5] = h & 0xff; d[6] = vBlank & 0xff; d[7] = ((h >> 8) << 4) | (vBlank >> 8);
  d[8] = hFront; d[9] = hSync; d[10] = ((vFront & 0xf) << 4) | (vSync & 0xf); d[11] = 0;
  d[12] = widthMm & 0xff; d[13] = heightMm & 0xff; d[14] = ((widthMm >> 8) << 4) | (heightMm >> 8);
  d[17] = 0x1a;
  return d;
}

function textDescriptor(tag, text) {
  const d = new Array(18).fill(0);
  d[3] = tag;
  let i = 5;
  for (const c of text.slice(0, 13)) d[i++] = c.charCodeAt(0);
  if (i < 18) d[i++] = 0x0a;
  while (i < 18) d[i++] = 0x20;
  return d;
}

function rangeLimits(minV, maxV, minH, maxH, maxClock10) {
  const d = new Array(18).fill(0);
  d[3] = 0xfd; d[5] = minV; d[6] = maxV; d[7] = minH; d[8] = maxH; d[9] = maxClock10; d[10] = 0x01; d[11] = 0x0a;
  for (let i = 12; i < 18; i++) d[i] = 0x20;
  return d;
}

function edidFor(display, product) {
  const b = new Array(128).fill(0);
  [0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00].forEach((v, i) => { b[i] = v; });
  const maker = ((('M'.charCodeAt(0) - 64) << 10) | (('L'.charCodeAt(0) - 64) << 5) | ('E'.charCodeAt(0) - 64));
  b[8] = maker >> 8; b[9] = maker & 0xff; b[10] = product & 0xff; b[11] = product >> 8;
  b[12] = product & 0xff; b[16] = 10; b[17] = 2024 - 1990; b[18] = 1; b[19] = 4;
  b[20] = 0xb5; b[21] = 60; b[22] = 34; b[23] = 120; b[24] = 0x3a;
  [0xa0, 0x59, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54].forEach((v, i) => { b[25 + i] = v; });
  b[35] = 0x21; b[36] = 0x08;
  for (let i = 38; i < 54; i++) b[i] = 0x01;
  const maxRefresh = Math.max(...display.modes.map((m) => m.refresh));
  const descriptors = [
    dtd(display.width, display.height, display.refresh, 597, 336),
    rangeLimits(24, Math.max(maxRefresh, 240), 30, 255, 70),
    textDescriptor(0xfc, display.name.replace(/[^\x20-\x7e]/g, '?')),
    textDescriptor(0x10, '')
  ];
  descriptors[3].fill(0); descriptors[3][3] = 0x10;
  descriptors.forEach((d, i) => d.forEach((v, j) => { b[54 + 18 * i + j] = v; }));
  b[126] = 0;
  let sum = 0;
  for (let i = 0; i < 127; i++) sum += b[i];
  b[127] = (256 - (sum & 0xff)) & 0xff;
  return b.map((v) => v.toString(16).padStart(2, '0')).join('');
}

/* ---------- machine and files ---------- */

function steamLibrary(root, games) {
  const apps = path.join(root, 'steamapps');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${root.replace(/\\/g, '\\\\')}"\n\t}\n}\n`);
  for (const g of games) {
    const dir = g.installDir.split('\\').pop();
    fs.writeFileSync(path.join(apps, `appmanifest_${g.appId}.acf`),
      `"AppState"\n{\n\t"appid"\t\t"${g.appId}"\n\t"name"\t\t"${g.name}"\n\t"installdir"\t\t"${dir}"\n}\n`);
    const gameDir = path.join(apps, 'common', dir);
    fs.mkdirSync(gameDir, { recursive: true });
    if (g.exePath) {
      const rel = g.exePath.slice(g.installDir.length + 1).split('\\');
      fs.mkdirSync(path.join(gameDir, ...rel.slice(0, -1)), { recursive: true });
      fs.writeFileSync(path.join(gameDir, ...rel), Buffer.alloc(70000, 1));
    } else {
      fs.writeFileSync(path.join(gameDir, 'readme.txt'), 'no executable here\n');
    }
  }
}

function machineFor(fixture, dir) {
  const displays = fixture.displays;
  const steamRoot = path.join(dir, 'Steam');
  if (fixture.steamAvailable) steamLibrary(steamRoot, fixture.steamGames || []);
  return {
    _comment: 'The page tests\' demo machine (tests/e2e/fixtures/demo.json).',
    admin: !!fixture.admin,
    adapters: [{
      deviceString: displays[0].adapterName,
      deviceId: displays[0].adapterDeviceId,
      outputs: displays.map((d, i) => ({
        deviceName: d.id,
        stateFlags: d.isPrimary ? ['attached', 'primary'] : ['attached'],
        monitor: { deviceString: d.name, deviceId: d.monitorId, edid: edidFor(d, 0x2700 + i) },
        current: `${d.width}x${d.height}@${d.refresh}/32`,
        // An exact rate with its decimals ("59.940"): the driver names it by its whole rate.
        modes: d.modes.map((m) => `${m.width}x${m.height}@${m.refreshMilli ? (m.refreshMilli / 1000).toFixed(3) : m.refresh}/${m.bitsPerPixel}`)
      }))
    }],
    processes: fixture.processes || ['explorer.exe'],
    // What the driver refuses (see docs/machine-description.md), when the fixture says.
    ...(fixture.driverAnswers ? { driverAnswers: fixture.driverAnswers } : {}),
    // Shortcuts another program holds (the mock reads the same key).
    hotkeysHeld: fixture.hotkeysHeld || [],
    steam: fixture.steamAvailable ? { roots: [steamRoot], linuxRoots: false } : { linuxRoots: false },
    fileDialog: null
  };
}

// Prepares a fresh folder for one program: the fixture's configuration and machine.
// Resolves { dir, env }: the environment the program runs with.
function prepareProgram(options = {}) {
  const fixture = JSON.parse(fs.readFileSync(FIXTURE, 'utf8'));
  if (typeof options.mutate === 'function') options.mutate(fixture);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'modeloom-e2e-program-'));
  const configDir = path.join(dir, 'config', 'dev.modeloom.app');
  fs.mkdirSync(configDir, { recursive: true });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify(fixture.config, null, 2));
  const machineFile = path.join(dir, 'machine.json');
  fs.writeFileSync(machineFile, JSON.stringify(machineFor(fixture, dir), null, 2));
  const env = { XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data'), MODELOOM_MACHINE: machineFile,
    MODELOOM_OPEN_BROWSER: '0' };
  return { dir, env };
}

// Starts the program; resolves { url, stop }. options.mutate(fixture) changes the machine first;
// options.env adds to (or overrides) the program's environment.
async function startProgram(program, options = {}) {
  const { dir, env: programEnv } = prepareProgram(options);
  const child = spawn(program, [], {
    env: { ...process.env, ...programEnv, MODELOOM_SHELL: 'browser', ...(options.env || {}) },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the program printed no address within 30 s: ' + stderr)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Modeloom: open (\S+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the program ended (${code}): ${stderr}`)); });
  });
  child.removeAllListeners('exit');
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((r) => { const t = setTimeout(() => { child.kill('SIGKILL'); r(); }, 5000); child.once('exit', () => { clearTimeout(t); r(); }); });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const ended = new Promise((r) => { if (child.exitCode !== null) r(child.exitCode); else child.once('exit', (code, signal) => r(code === null ? signal : code)); });
  // kill(signal): ends the program without its orderly stop (SIGKILL), as a crash would.
  const kill = (signal) => { if (child.exitCode === null) child.kill(signal || 'SIGKILL'); return ended; };
  return { url, stop, dir, stderr: () => stderr, pid: child.pid, ended, kill };
}

module.exports = { startProgram, prepareProgram, edidFor, machineFor };
