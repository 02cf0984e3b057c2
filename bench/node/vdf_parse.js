// Times the npm `vdf` parser on one file: a few parses to warm up, then RUNS parses.
// Prints one JSON line: the median and fastest parse in milliseconds and the number
// of texts (leaves) in the parsed tree.
//   node bench/node/vdf_parse.js FILE [RUNS]
'use strict';
const fs = require('fs');
const vdf = require('vdf');

const file = process.argv[2];
const runs = Number(process.argv[3] || 10);
const text = fs.readFileSync(file, 'utf8');

function leaves(value) {
  if (typeof value !== 'object' || value === null) return 1;
  let n = 0;
  for (const k of Object.keys(value)) n += leaves(value[k]);
  return n;
}

let tree = null;
for (let i = 0; i < 3; i++) tree = vdf.parse(text);
const times = [];
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  tree = vdf.parse(text);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)], min_ms: times[0], leaves: leaves(tree) }));
