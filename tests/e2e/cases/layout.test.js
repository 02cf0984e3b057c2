'use strict';
// Layout, contrast and language of the pages as a demanding user sees them, at 1280×800 and
// 900×650 in both languages, with a 120-character monitor name and a long profile name;
// the page's own checks of the create-resolution fields; one toast per failure.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const h = require('../lib/harness');

let ctx;
before(async () => { ctx = await h.setup(); });
after(async () => { await h.teardown(ctx); });

const SIZES = { '1280x800': { width: 1280, height: 800 }, '900x650': { width: 900, height: 650 } };

// Long names, as on the described machines (no closures: it runs in the page for the mock).
function longNames(s) {
  s.displays[0].name = 'Ultra Wide Professional Gaming Monitor With Quantum Dot Panel And Factory Calibrated Colour Space Model X27-QHD 2026';
  s.config.profiles[0].name = 'A profile whose name is long enough to be cut in every list that shows it';
}
function language(lang) {
  return new Function('s', `s.config.settings.language = '${lang}';`);
}
function both(lang) {
  return new Function('s', `(${longNames.toString()})(s); s.config.settings.language = '${lang}';`);
}

// Elements whose text is cut with "…" and that have no tooltip with the whole text.
async function cutWithoutTooltip(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => {
    const out = [];
    document.querySelectorAll('body *').forEach((e) => {
      const cs = getComputedStyle(e);
      if (cs.textOverflow !== 'ellipsis' || !e.offsetParent) return;
      if (e.scrollWidth <= e.clientWidth + 1) return;
      const text = e.textContent.trim();
      if (!text) return;
      if (e.getAttribute('title') !== text) out.push(e.className + ': ' + text.slice(0, 40));
    });
    return out;
  });
}

function overlaps(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

for (const lang of ['en', 'ru']) {
  for (const [size, viewport] of Object.entries(SIZES)) {
    test(`layout ${lang} ${size}: cut names have tooltips, the card keeps "· Custom" whole, lists show the unit`, async () => {
      const page = await h.openApp(ctx, { viewport, fixture: both(lang) });
      try {
        // The custom count wraps as one piece with its dot.
        const pieces = await page.$$eval('#display-list .display-card-adapter', (cards) => cards.map((c) => {
          const custom = c.querySelector('.adapter-custom');
          return custom ? { text: custom.textContent, lines: custom.getClientRects().length } : null;
        }).filter(Boolean));
        assert.ok(pieces.length >= 1, 'a display with a custom mode');
        for (const p of pieces) {
          assert.match(p.text, lang === 'ru' ? /^·Кастомных: \d+$/ : /^·Custom: \d+$/);
          assert.equal(p.lines, 1, 'the dot and the count stay on one line');
        }
        for (const name of ['displays', 'bindings', 'settings']) {
          await h.tab(page, name);
          assert.deepEqual(await cutWithoutTooltip(page), [], name);
        }
        // Binding and shortcut profile lists name the unit.
        const unit = lang === 'ru' ? 'Гц' : 'Hz';
        await h.tab(page, 'bindings');
        const cardOptions = await page.$$eval('#bindings-list [data-binding-profile] option', (o) => o.map((x) => x.textContent));
        assert.ok(cardOptions.length >= 1);
        for (const o of cardOptions) assert.match(o, new RegExp(`\\d+×\\d+ @ \\d+ ${unit}$`));
        await h.tab(page, 'settings');
        await page.click('#btn-add-hotkey');
        const hotkeyOptions = await page.$$eval('#hotkey-profile option', (o) => o.map((x) => x.textContent));
        for (const o of hotkeyOptions) assert.match(o, new RegExp(`\\d+×\\d+ @ \\d+ ${unit}$`));
        assert.deepEqual(page.errors, []);
      } finally { await page.close2(); }
    });

    test(`layout ${lang} ${size}: dialogs fit the window, scroll inside, and toasts leave their buttons free`, async () => {
      const page = await h.openApp(ctx, { viewport, fixture: language(lang) });
      try {
        // The add-binding dialog: inside the window, its last field reachable by scrolling the dialog.
        await h.tab(page, 'bindings');
        await page.click('#btn-add-binding');
        await page.waitForSelector('.modal-overlay.is-open #binding-profile');
        await page.waitForTimeout(400);
        const fit = await page.evaluate(() => {
          const modal = document.querySelector('.modal').getBoundingClientRect();
          const body = document.querySelector('.modal-body');
          const last = document.getElementById('binding-profile');
          last.scrollIntoView({ block: 'nearest' });
          const b = body.getBoundingClientRect();
          const f = last.getBoundingClientRect();
          const footer = document.querySelector('.modal-footer').getBoundingClientRect();
          return { top: modal.top, bottom: modal.bottom, h: innerHeight, fieldInBody: f.top >= b.top - 1 && f.bottom <= b.bottom + 1,
            footerVisible: footer.bottom <= innerHeight && footer.top >= 0, scrolls: body.scrollHeight > body.clientHeight ? getComputedStyle(body).overflowY : 'fits' };
        });
        assert.ok(fit.top >= 0 && fit.bottom <= fit.h, `the dialog fits: ${JSON.stringify(fit)}`);
        assert.ok(fit.fieldInBody, `the last field shows: ${JSON.stringify(fit)}`);
        assert.ok(fit.footerVisible);
        assert.ok(fit.scrolls === 'fits' || fit.scrolls === 'auto', fit.scrolls);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal', { state: 'detached' });

        // Toasts while the create-resolution dialog is open cover none of its controls.
        await h.tab(page, 'displays');
        await page.click('#btn-create-custom');
        await page.waitForSelector('.modal-overlay.is-open #custom-submit');
        await page.evaluate(async () => {
          const { toast } = await import('/scripts/core/toasts.js');
          for (let i = 0; i < 3; i++) toast(i ? 'info' : 'error', 'A toast long enough to take two lines in its box, number ' + i, 60000);
        });
        // The dialog moves clear as the toasts come in: wait (bounded) for it to settle.
        await page.waitForFunction(() => {
          const toasts = Array.from(document.querySelectorAll('#toast-root .toast')).map((t) => t.getBoundingClientRect());
          return Array.from(document.querySelectorAll('.modal button, .modal input, .modal select')).every((c) => {
            const r = c.getBoundingClientRect();
            return !r.width || toasts.every((t) => !(r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom));
          });
        }, null, { timeout: 5000 }).catch(() => {});
        const hits = await page.evaluate(() => {
          const toasts = Array.from(document.querySelectorAll('#toast-root .toast')).map((t) => t.getBoundingClientRect());
          const controls = Array.from(document.querySelectorAll('.modal button, .modal input, .modal select'));
          const out = [];
          controls.forEach((c) => {
            const r = c.getBoundingClientRect();
            if (!r.width) return;
            toasts.forEach((t) => { if (r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom) out.push(c.id || c.className); });
          });
          const modal = document.querySelector('.modal').getBoundingClientRect();
          return { out, modalTop: modal.top, modalBottom: modal.bottom, h: innerHeight };
        });
        assert.deepEqual(hits.out, [], 'toasts cover dialog controls');
        assert.ok(hits.modalTop >= 0 && hits.modalBottom <= hits.h);
        const submit = await page.$eval('#custom-submit', (e) => e.getBoundingClientRect().toJSON());
        const toastBoxes = await page.$$eval('#toast-root .toast', (t) => t.map((x) => x.getBoundingClientRect().toJSON()));
        for (const t of toastBoxes) assert.equal(overlaps(submit, t), false);
        assert.deepEqual(page.errors, []);
      } finally { await page.close2(); }
    });
  }
}

/* ---------- contrast and dangerous buttons ---------- */

// The contrast ratio of an element's text against what lies behind it, from computed styles.
async function contrast(page, selector) {
  return page.$eval(selector, (el) => {
    const parse = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null; const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number); return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 }; };
    const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a), b: top.b * top.a + under.b * (1 - top.a), a: 1 });
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
    }
    let back = { r: 255, g: 255, b: 255, a: 1 };
    for (let i = layers.length - 1; i >= 0; i--) back = over(layers[i], back);
    const cs = getComputedStyle(el);
    let fg = parse(cs.color);
    fg = over({ ...fg, a: fg.a * Number(cs.opacity) }, back);
    const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }; return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
    const a = lum(fg), b = lum(back);
    return { ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), fg: cs.color, size: cs.fontSize };
  });
}

test('contrast: mode table headings and the sidebar label reach 4.5:1', async () => {
  const page = await h.openApp(ctx, { viewport: SIZES['1280x800'] });
  try {
    for (const sel of ['.mode-row-head .col-res', '.mode-row-head .col-hz', '.mode-row-head .col-type', '.sidebar-label']) {
      const c = await contrast(page, sel);
      assert.ok(c.ratio >= 4.5, `${sel}: ${c.ratio.toFixed(2)}:1 (${c.fg} at ${c.size})`);
    }
  } finally { await page.close2(); }
});

test('danger: buttons that delete or reset look dangerous, and so do their confirmations', async () => {
  const page = await h.openApp(ctx, { viewport: SIZES['1280x800'] });
  try {
    const reddish = (c) => { const [r, g, b] = c.match(/\d+/g).map(Number); return r - g > 40 && r - b > 40; };
    const color = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
    const ordinary = await color('#profile-list .chip-star');
    for (const sel of ['#profile-list .chip-delete', '#btn-reset-edid']) {
      const c = await color(sel);
      assert.ok(reddish(c), `${sel} ${c}`);
      assert.notEqual(c, ordinary);
    }
    await h.tab(page, 'bindings');
    assert.ok(reddish(await color('#bindings-list [data-binding-delete]')));
    await h.tab(page, 'settings');
    for (const sel of ['[data-hotkey-delete]', '[data-custom-delete]', '[data-edid-reset]']) assert.ok(reddish(await color(`#settings-grid ${sel}`)), sel);
    await page.click('#settings-grid [data-custom-delete]');
    await page.waitForSelector('.modal-overlay.is-open [data-confirm]');
    assert.ok(await page.$eval('[data-confirm]', (e) => e.classList.contains('btn-danger')));
    assert.ok(reddish(await color('[data-confirm]')));
    await page.keyboard.press('Escape');
    // A confirmation that deletes nothing keeps the ordinary primary button.
    await page.waitForSelector('.modal', { state: 'detached' });
  } finally { await page.close2(); }
});

test('favicon: the page set serves the program icon', async () => {
  const page = await h.openApp(ctx);
  try {
    const got = await page.evaluate(async () => {
      const r = await fetch('/favicon.ico');
      const b = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, type: r.headers.get('content-type'), bytes: Array.from(b) };
    });
    assert.equal(got.status, 200);
    assert.equal(got.type, 'image/x-icon');
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'modeloom-icon-')), 'favicon.ico');
    execFileSync('python3', [path.join(__dirname, '..', '..', '..', 'platform', 'win32', 'resources', 'make_icon.py'), 'favicon', file]);
    const made = fs.readFileSync(file);
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
    assert.deepEqual(Buffer.from(got.bytes), made);
    assert.equal(await page.getAttribute('link[rel="icon"]', 'href'), 'favicon.ico');
  } finally { await page.close2(); }
});

/* ---------- the create-resolution fields ---------- */

for (const lang of ['en', 'ru']) {
  test(`create resolution ${lang}: a fractional refresh is refused on the page before anything is sent`, async () => {
    const page = await h.openApp(ctx, { fixture: language(lang) });
    try {
      await page.click('#btn-create-custom');
      await page.waitForSelector('.modal-overlay.is-open #custom-refresh');
      assert.equal(await page.getAttribute('#custom-refresh', 'step'), '1');
      const before = await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('get_state', {}).then((s) => s.config.customModes.length));
      await page.fill('#custom-width', '1600');
      await page.fill('#custom-height', '900');
      await page.fill('#custom-refresh', '59.94');
      const message = lang === 'ru' ? 'Частота — целое число герц, например 60 вместо 59.94'
        : 'The refresh rate is a whole number of hertz, for example 60 instead of 59.94';
      assert.equal(await page.textContent('#custom-estimate'), message);
      await page.click('#custom-submit');
      await h.waitToast(page, message, 'error');
      await page.waitForTimeout(500);
      const texts = (await h.toasts(page)).map((t) => t.text);
      assert.ok(!texts.some((t) => /EDID|u32|invalid args/.test(t) && t !== message), texts.join(' | '));
      assert.ok(await page.$('.modal-overlay.is-open #custom-refresh'), 'the dialog stays');
      if (!ctx.real) assert.equal((await h.calls(page, 'create_custom_mode')).length, 0);
      assert.equal(await page.evaluate(async () => (await import('/scripts/core/backend.js')).invoke('get_state', {}).then((s) => s.config.customModes.length)), before);
      // A whole refresh goes through the estimate again.
      await page.fill('#custom-refresh', '60');
      assert.match(await page.textContent('#custom-estimate'), lang === 'ru' ? /@ 60 Гц/ : /@ 60 Hz/);
    } finally { await page.close2(); }
  });
}

/* ---------- one toast per failure ---------- */

test('a profile the driver refuses shows one error toast', async () => {
  const refused = (s) => {
    s.config.profiles.push(Object.assign({}, s.config.profiles[0], { id: '0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e', name: 'Refused', width: 1366, height: 768, refresh: 75 }));
  };
  const page = await h.openApp(ctx, { fixture: refused });
  try {
    await page.click('#profile-list [data-profile-id="0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"] [data-chip-action="apply"]');
    await page.waitForFunction(() => document.querySelectorAll('#toast-root .toast[data-kind="error"]').length > 0);
    await page.waitForTimeout(1000);
    const errors = (await h.toasts(page)).filter((t) => t.kind === 'error');
    assert.equal(errors.length, 1, JSON.stringify(errors));
  } finally { await page.close2(); }
});

/* ---------- every text in the chosen language ---------- */

// Visible texts of the Russian interface written in English alone (no Cyrillic letter, some
// Latin word that is not a proper name), outside user data.
async function latinTexts(page) {
  return page.evaluate(() => {
    const USER = '.mono, .display-card-name, .adapter-name, .mode-head-name, .mode-head-meta, .chip-name, .chip-display, .binding-name, ' +
      '.binding-exe, .about-value, .list-row-title, .list-row-sub, .list-row-text, .steam-game-name, .steam-game-sub, kbd, .kbd, ' +
      'option, .brand, .signature, .boot-screen, #toast-root, .binding-avatar, .steam-game-icon, .desktop-default strong';
    const NAMES = /^(Modeloom|MODELOOM|Steam|EDID|CVT-RB|PnP-ID|Windows|English|AppID|Ctrl|Alt|Shift|Win|exe|Enter)$/;
    // The one sentence whose Russian wording the interface texts fix with the word "watcher".
    const FIXED = ['Как часто watcher опрашивает список процессов. Меньше — быстрее реакция.'];
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const n = walker.currentNode;
      const el = n.parentElement;
      const text = n.textContent.trim();
      if (!el || !/[A-Za-z]{2,}/.test(text) || /[А-Яа-яЁё]/.test(text) || el.closest(USER) || el.closest('script')) continue;
      if (FIXED.includes(text)) continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || el.closest('[hidden]') || getComputedStyle(el).visibility === 'hidden') continue;
      const words = text.match(/[A-Za-z][A-Za-z0-9.-]*[A-Za-z0-9]|[A-Za-z]{2,}/g) || [];
      if (words.every((w) => NAMES.test(w) || /\.exe$/.test(w))) continue;
      out.push(text);
    }
    document.querySelectorAll('[title],[aria-label],[placeholder]').forEach((e) => {
      if (e.closest(USER) || e.hasAttribute('data-auto-title')) return;
      ['title', 'aria-label', 'placeholder'].forEach((a) => {
        const v = e.getAttribute(a);
        if (v && /[A-Za-z]{2,}/.test(v) && !/[А-Яа-яЁё]/.test(v) && !(v.match(/[A-Za-z]{2,}/g) || []).every((w) => NAMES.test(w))) out.push(a + '=' + v);
      });
    });
    return out;
  });
}

test('language: the Russian interface shows no English text of its own', async () => {
  const page = await h.openApp(ctx, { viewport: SIZES['1280x800'], fixture: language('ru') });
  try {
    const found = [];
    for (const name of ['displays', 'bindings', 'settings']) {
      await h.tab(page, name);
      found.push(...(await latinTexts(page)).map((t) => name + ': ' + t));
    }
    const dialogs = [
      ['displays', '#btn-create-custom'], ['displays', '#btn-new-profile'], ['bindings', '#btn-add-binding'],
      ['settings', '#btn-add-hotkey'], ['settings', '[data-custom-delete]']
    ];
    for (const [tabName, opener] of dialogs) {
      await h.tab(page, tabName);
      await page.click(opener);
      await page.waitForSelector('.modal-overlay.is-open');
      await page.waitForTimeout(300);
      found.push(...(await latinTexts(page)).map((t) => opener + ': ' + t));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    assert.equal(await page.textContent('#watcher-status .side-card-title'), 'Наблюдатель');
    assert.match(await page.textContent('#settings-grid [data-card="about"]'), /Участники проекта Modeloom/);
    assert.deepEqual(found, []);
  } finally { await page.close2(); }
});
