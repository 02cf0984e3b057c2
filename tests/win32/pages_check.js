// Loads the displays page from modeloom.exe running under Wine (its browser shell)
// in Debian's Chromium and checks that it shows Wine's display with the modes the
// RandR helper holds.
//   node pages_check.js <address with the secret fragment> [text of a start-up toast]
// With the second argument, the page must show exactly one toast holding that text
// (what the program had to say at start, e.g. that its own window could not be shown).
// playwright-core comes from the page tests' folder (tests/e2e/node_modules).
'use strict';
const path = require('path');

const { chromium } = require(path.resolve(__dirname, '..', 'e2e', 'node_modules', 'playwright-core'));

async function main() {
  const url = process.argv[2];
  if (!url) throw new Error('usage: node pages_check.js <address>');
  const browser = await chromium.launch({
    executablePath: process.env.E2E_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync']
  });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url, { waitUntil: 'load' });
    // Toasts leave after a few seconds: the start-up one is counted as soon as it shows.
    const toast = process.argv[3];
    const toastSeen = toast ? page.waitForFunction((t) => {
      const root = document.getElementById('toast-root');
      const n = root ? Array.from(root.children).filter((e) => e.textContent.includes(t)).length : 0;
      return n > 0 ? n : false;
    }, toast, { timeout: 60000 }) : null;
    if (toastSeen) toastSeen.catch(() => {});
    await page.waitForSelector('html[data-booted]', { timeout: 60000 });
    await page.waitForSelector('#display-list .display-card', { timeout: 60000 });
    const cards = await page.$$eval('#display-list .display-card', (e) => e.map((c) => c.dataset.displayId));
    if (!cards.includes('\\\\.\\DISPLAY1')) throw new Error('no card for \\\\.\\DISPLAY1: ' + JSON.stringify(cards));
    await page.waitForSelector('#mode-list .mode-row', { timeout: 60000 });
    const modes = await page.$$eval('#mode-list .mode-row', (e) => e.map((r) => r.dataset.mode));
    for (const m of ['2560x1440@144', '2560x1440@60', '1920x1080@144', '1920x1080@60']) {
      if (!modes.includes(m)) throw new Error('mode ' + m + ' is not listed: ' + JSON.stringify(modes));
    }
    if (toastSeen) {
      const shown = await (await toastSeen).jsonValue();
      if (shown !== 1) throw new Error('the start-up toast was shown ' + shown + ' times');
    }
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
    console.log('displays page: ' + cards.length + ' display(s), ' + modes.length + ' mode rows');
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error('pages check: ' + e.message);
  process.exit(1);
});
