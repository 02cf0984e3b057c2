// The mock bridge against the program: it answers the program's own commands (no more,
// no fewer), and the same calls on the same machine get the same answers and messages
// from both, so that the tests that need the mock's hooks test what the program does.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../lib/harness');
const { start } = require('../server.js');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const D1 = '\\\\.\\DISPLAY1';
const D2 = '\\\\.\\DISPLAY2';
const MODE = { displayId: D1, width: 1920, height: 1080, refresh: 144 };
// The fixture's profiles and binding.
const DESKTOP = '6f1c2a3e-8b4d-4c1e-9a7f-2d5e6b7c8d90';
const CS2 = 'a2b3c4d5-e6f7-4a8b-9c0d-1e2f3a4b5c6d';
const BINDING = 'b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e';
const SETTINGS = { autoSwitchEnabled: false, startWithWindows: false, minimizeToTray: true, pollIntervalMs: 9000, language: 'EN ',
  hotkeys: [{ id: 'hk-1', shortcut: 'Ctrl+Alt+1', profileId: DESKTOP, enabled: true }, { id: 'hk-2', shortcut: 'Ctrl+Alt+2', profileId: 'gone', enabled: true }] };

// Calls in order, each on the state the ones before left. Values that differ by nature
// (ids made at random, times) are compared by their shape only, see `normal`.
const CALLS = [
  ['get_state', {}],
  ['refresh_displays', {}],
  // The program's Steam library is on the disk of the test (its paths are the test's own).
  ['list_steam_games', {}, ['exePath', 'installDir', 'library']],
  ['list_steam_games', { withStatus: true }, ['exePath', 'installDir', 'library']],
  ['list_steam_games', { withStatus: false }, ['exePath', 'installDir', 'library']],
  ['no_such_command', {}],
  // The argument reader: missing keys, wrong types and values, in the order the command reads them.
  ['apply_mode', {}],
  ['apply_mode', { displayId: 5 }],
  ['apply_mode', { displayId: D1, width: -1, height: 1080, refresh: 60 }],
  ['apply_mode', { displayId: D1, width: 1920.5, height: 1080, refresh: 60 }],
  ['apply_mode', { displayId: D1, width: 1920, height: '1080', refresh: 60 }],
  ['apply_mode', { displayId: D1, width: 1920, height: 1080, refresh: 60, refreshMilli: 'x' }],
  ['confirm_display_change', { pendingId: -3 }],
  ['set_binding_enabled', { bindingId: 'b', enabled: 1 }],
  ['set_default_profile', { profileId: 7 }],
  ['add_binding', { name: 'x', exePath: 3, source: 'manual', profileId: 'p' }],
  ['add_binding', { name: 'x', source: 'manual', steamAppId: 'a', profileId: 'p' }],
  ['save_settings', {}],
  ['get_exe_icon', { exePath: null }],
  ['list_steam_games', { withStatus: 'yes' }],
  // What the machine and the configuration refuse.
  ['apply_mode', { displayId: 'nope', width: 1920, height: 1080, refresh: 60 }],
  ['apply_mode', { displayId: D1, width: 1234, height: 567, refresh: 60 }],
  ['confirm_display_change', { pendingId: 999 }],
  ['revert_display_change', { pendingId: 999 }],
  ['create_profile', Object.assign({ name: 'Odd' }, MODE, { width: 1234, height: 567 })],
  ['create_profile', Object.assign({ name: 'Odd' }, MODE, { displayId: 'nope' })],
  ['create_profile', Object.assign({ name: 'HDR' }, MODE, { hdr: 'maybe' })],
  ['set_default_profile', { profileId: 'nope' }],
  ['apply_profile', { profileId: 'nope' }],
  ['capture_desktop_default', { displayId: 'nope' }],
  ['add_binding', { name: 'x', exePath: null, exeName: null, source: 'manual', steamAppId: null, profileId: 'nope' }],
  ['set_binding_profile', { bindingId: 'nope', profileId: 'nope' }],
  ['create_custom_mode', { displayId: D1, width: 100, height: 1080, refresh: 60 }],
  ['create_custom_mode', { displayId: D1, width: 1920, height: 1080, refresh: 500 }],
  ['create_custom_mode', { displayId: 'nope', width: 1920, height: 1080, refresh: 60 }],
  ['delete_custom_mode', { modeId: 'nope' }],
  ['reset_display_edid', { displayId: 'nope' }],
  // Changes, and the state they leave.
  ['create_profile', Object.assign({ name: '  ' }, MODE)],
  ['create_profile', Object.assign({ name: 'Exact' }, MODE, { displayId: D2, width: 1920, height: 1080, refresh: 60 })],
  ['set_default_profile', { profileId: null }],
  ['set_default_profile', { profileId: CS2 }],
  ['set_binding_enabled', { bindingId: 'nope', enabled: false }],
  ['set_binding_enabled', { bindingId: BINDING, enabled: false }],
  ['set_binding_profile', { bindingId: BINDING, profileId: DESKTOP }],
  ['add_binding', { name: '', exePath: 'D:\\Games\\Hades\\Hades.exe', exeName: null, source: 'manual', steamAppId: null, profileId: CS2 }],
  ['add_binding', { name: 'Again', exePath: null, exeName: 'HADES.EXE', source: 'manual', steamAppId: null, profileId: CS2 }],
  ['add_binding', { name: 'None', exePath: null, exeName: null, source: 'manual', steamAppId: null, profileId: CS2 }],
  ['delete_binding', { bindingId: 'nope' }],
  ['delete_binding', { bindingId: BINDING }],
  ['delete_profile', { profileId: 'nope' }],
  ['delete_profile', { profileId: DESKTOP }],
  ['save_settings', { settings: SETTINGS }],
  ['capture_desktop_default', { displayId: D2 }],
  ['apply_mode', Object.assign({}, MODE, { width: 2560, height: 1440 })],
  ['apply_mode', MODE],
  ['revert_display_change', { pendingId: 1 }],
  ['confirm_display_change', { pendingId: 1 }],
  ['create_custom_mode', { displayId: D1, width: 2560, height: 1080, refresh: 144 }],
  ['create_custom_mode', { displayId: D1, width: 1600, height: 900, refresh: 75 }],
  ['revert_display_change', { pendingId: 2 }],
  ['get_state', {}],
  ['reset_display_edid', { displayId: D1 }],
  ['get_state', {}],
  // The same refusals in Russian.
  ['save_settings', { settings: Object.assign({}, SETTINGS, { language: 'ru' }) }],
  ['apply_mode', { displayId: 'nope', width: 1920, height: 1080, refresh: 60 }],
  ['apply_mode', { displayId: D1, width: 1234, height: 567, refresh: 60 }],
  ['confirm_display_change', { pendingId: 999 }],
  ['create_profile', Object.assign({ name: 'Odd' }, MODE, { width: 1234, height: 567 })],
  ['set_default_profile', { profileId: 'nope' }],
  ['add_binding', { name: 'x', exePath: null, exeName: null, source: 'manual', steamAppId: null, profileId: 'nope' }],
  ['create_custom_mode', { displayId: D1, width: 100, height: 1080, refresh: 60 }],
  ['create_custom_mode', { displayId: D1, width: 1920, height: 1080, refresh: 500 }],
  ['delete_custom_mode', { modeId: 'nope' }]
];

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
// What the test machine decides for itself: where its configuration lives, how it names itself,
// why its displays are simulated and the system it runs on (the mock's machine is a Windows one
// wherever the page runs).
const OWN = new Set(['configPath', 'platform', 'simulated', 'simulatedReason', 'system']);

// The answer with random ids and times replaced by their kind, the test machine's own
// values (`own`: more keys of that call) left out, and keys in a fixed order.
function normal(value, own = []) {
  if (Array.isArray(value)) return value.map((v) => normal(v, own));
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value).sort()) {
      if (OWN.has(k) || own.includes(k)) continue;
      out[k] = k === 'createdAt' ? '<time>' : normal(value[k], own);
    }
    return out;
  }
  if (typeof value === 'string' && UUID.test(value)) return '<id>';
  return value;
}

// Where two answers first differ: the path and both values; null when they are the same.
function difference(program, mock, at) {
  const shown = (v) => (v === undefined ? 'nothing' : JSON.stringify(v).slice(0, 300));
  if (program && mock && typeof program === 'object' && typeof mock === 'object' && Array.isArray(program) === Array.isArray(mock)) {
    const keys = [...new Set([...Object.keys(program), ...Object.keys(mock)])];
    for (const k of keys) {
      const d = difference(program[k], mock[k], at + '/' + k);
      if (d) return d;
    }
    return null;
  }
  return program === mock ? null : `at ${at || '/'} the program has ${shown(program)}, the mock ${shown(mock)}`;
}

const EVENTS = ['toast', 'displays-changed', 'display-pending', 'display-confirmed', 'display-rollback', 'display-reverted',
  'settings-changed'];

// Each call through the page's bridge object as the shell (or the mock) offers it, and the
// events that came meanwhile (with the call they came during).
function callAll(page, calls) {
  return page.evaluate(async ([list, names]) => {
    const bridge = window.__MODELOOM_BRIDGE__;
    const events = [];
    let current = -1;
    const stops = await Promise.all(names.map((n) => bridge.listen(n, (e) => events.push({ during: current, event: n, payload: e.payload }))));
    const answers = [];
    for (const [name, args] of list) {
      current++;
      try {
        answers.push({ ok: true, value: await bridge.invoke(name, args) });
      } catch (e) {
        answers.push({ ok: false, error: typeof e === 'string' ? e : String(e && e.message || e) });
      }
    }
    await new Promise((r) => setTimeout(r, 500));
    stops.forEach((stop) => stop());
    return { answers, events };
  }, [calls, EVENTS]);
}

test('the mock knows every command of the program and no other', async (t) => {
  if (ctx.real) return t.skip('needs the mock bridge');
  const page = await h.openApp(ctx);
  try {
    assert.deepEqual(await page.evaluate(() => window.__MOCK__.drift()), []);
    const refused = await page.evaluate(() => window.__MODELOOM_BRIDGE__.invoke('no_such_command', {}).then(() => 'answered', (e) => e));
    assert.equal(refused, 'command no_such_command not found');
  } finally { await page.close2(); }
});

test('the mock and the program answer the same calls on the same machine alike', async (t) => {
  if (!ctx.program) return t.skip('needs the program (E2E_PROGRAM)');
  if (ctx.webkit) return t.skip('compares the mock in Chromium with the program\'s browser shell');
  const program = await h.openApp(ctx);
  const server = await start(0);
  const context = await ctx.browser.newContext({ viewport: { width: 1120, height: 760 } });
  try {
    const mock = await context.newPage();
    await mock.addInitScript(() => { window.__MOCK_OPTIONS__ = {}; });
    await mock.goto(server.url, { waitUntil: 'load' });
    await mock.waitForSelector('html[data-booted]', { timeout: 15000 });
    const calls = CALLS.map(([name, args]) => [name, args]);
    const fromProgram = await callAll(program, calls);
    const fromMock = await callAll(mock, calls);
    const differences = [];
    CALLS.forEach(([name, args, own], i) => {
      const d = difference(normal(fromProgram.answers[i], own), normal(fromMock.answers[i], own), '');
      if (d) differences.push(`${i}: ${name} ${JSON.stringify(args)}: ${d}`);
    });
    const events = difference(normal(fromProgram.events), normal(fromMock.events), '');
    if (events) differences.push(`events: ${events}`);
    assert.deepEqual(differences, [], differences.join('\n'));
    t.diagnostic(`${CALLS.length} calls answered alike by the mock and the program, with ${fromProgram.events.length} events`);
  } finally {
    await context.close();
    await server.close();
    await program.close2();
  }
});
