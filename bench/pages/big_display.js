// The page benchmarks' machine: the page tests' demo fixture with 400 distinct modes on
// its first display (40 sizes × 10 refresh rates), the current one among them.
'use strict';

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

module.exports = { bigDisplay };
