#!/usr/bin/env node
// Differential testing of Modeloom's key/value parser against kvparser, an
// independent tokenizing parser from the npm registry.
//
//   node diff.js fixtures DIR        write DIR/NAME.json beside every DIR/NAME.{vdf,acf}
//   node diff.js check DIR           re-parse every fixture, compare with its .json (exit 1 on a difference)
//   node diff.js random DIR N SEED   write N random documents DIR/doc_I.vdf with kvparser's DIR/doc_I.json
//
// Both parsers agree on the syntax Steam writes (quoted keys and values, \" and \\
// escapes, nested blocks, line comments). They differ elsewhere, so the random
// documents stay inside that common part: kvparser reads one root block only,
// turns \n, \t and \r into letters, drops the backslash of unknown escapes, keeps
// a byte-order mark as text, knows only ASCII white space, ends a bare token only
// at white space, and keeps the last of repeated keys.
'use strict';

const fs = require('fs');
const path = require('path');
const kv = require('kvparser');

function fixtureNames(dir) {
    return fs.readdirSync(dir).filter((n) => /\.(vdf|acf)$/.test(n)).sort();
}

function expectedPath(dir, name) {
    return path.join(dir, name.replace(/\.(vdf|acf)$/, '.json'));
}

function parseFile(file) {
    return kv.parse(fs.readFileSync(file, 'utf8'));
}

function writeFixtures(dir) {
    for (const name of fixtureNames(dir)) {
        const out = expectedPath(dir, name);
        fs.writeFileSync(out, JSON.stringify(parseFile(path.join(dir, name)), null, 2) + '\n');
        console.log('wrote ' + out);
    }
}

// Same JSON value, ignoring key order.
function same(a, b) {
    if (typeof a !== typeof b) return false;
    if (a === null || typeof a !== 'object') return a === b;
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    if (ka.length !== kb.length) return false;
    return ka.every((k, i) => k === kb[i] && same(a[k], b[k]));
}

function check(dir) {
    let failures = 0;
    const names = fixtureNames(dir);
    for (const name of names) {
        const got = parseFile(path.join(dir, name));
        const want = JSON.parse(fs.readFileSync(expectedPath(dir, name), 'utf8'));
        if (!same(got, want)) {
            console.error('differs: ' + name);
            failures++;
        }
    }
    console.log(`${names.length - failures} passed, ${failures} failed`);
    return failures === 0;
}

// ---------------------------------------------------------------- random documents

// A small deterministic generator (mulberry32).
function rng(seed) {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

const BARE = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.';
const QUOTED = [
    ...'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.:;,!?()[]<>=+*&%$#@~^|\'`/',
    'й', 'Ж', 'é', 'ß', 'ç', '中', '文', 'ゲ', 'ー', 'ム', '☆', '€', '😀', '\u00a0', '\t', '\n',
    '{', '}', '//', '\\"', '\\\\',
];

function generate(seed) {
    const r = rng(seed);
    const pick = (list) => list[Math.floor(r() * list.length)];
    const space = () => pick([' ', '\t', '\n', '\r\n', '\t\t', '\n\t', '  \n  ']);
    const bare = () => {
        let s = '';
        const n = 1 + Math.floor(r() * 8);
        for (let i = 0; i < n; i++) s += pick(BARE);
        return s;
    };
    const quoted = () => {
        let s = '"';
        const n = Math.floor(r() * 12);
        for (let i = 0; i < n; i++) s += pick(QUOTED);
        return s + '"';
    };
    // Bare keys never start with "/", so no token starts a comment by accident.
    const token = () => (r() < 0.25 ? bare() : quoted());
    const comment = () => '//' + pick(['', ' note', ' "quoted"', ' {braces}', ' \\ back']) + '\n';

    let out = '';
    const block = (depth) => {
        const n = Math.floor(r() * 6);
        for (let i = 0; i < n; i++) {
            out += space();
            if (r() < 0.1) out += comment();
            out += token() + space();
            if (depth < 4 && r() < 0.3) {
                out += '{';
                block(depth + 1);
                out += space() + '}';
            } else {
                out += token();
            }
        }
    };
    if (r() < 0.2) out += comment();
    out += token() + space() + '{';
    block(1);
    out += space() + '}' + space();
    return out;
}

function random(dir, count, seed) {
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < count; i++) {
        const text = generate(seed + i);
        fs.writeFileSync(path.join(dir, `doc_${i}.vdf`), text);
        fs.writeFileSync(path.join(dir, `doc_${i}.json`), JSON.stringify(kv.parse(text)) + '\n');
    }
    console.log(`wrote ${count} documents to ${dir}`);
}

const [command, dir, ...rest] = process.argv.slice(2);
if (command === 'fixtures' && dir) {
    writeFixtures(dir);
} else if (command === 'check' && dir) {
    process.exit(check(dir) ? 0 : 1);
} else if (command === 'random' && dir) {
    random(dir, Number(rest[0] || 200), Number(rest[1] || 1));
} else {
    console.error('usage: node diff.js fixtures|check DIR | random DIR COUNT SEED');
    process.exit(2);
}
