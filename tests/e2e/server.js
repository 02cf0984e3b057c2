// A small static server for the page tests: serves ui/ and, as bridge.js, the mock bridge
// with the demo fixture and the program's command names in front of it. Loopback only.
//   node server.js [port]        (prints the address)
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const UI = path.resolve(__dirname, '..', '..', 'ui');
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml', '.ico': 'image/x-icon' };

// The program's command names (kept equal to its command table by a core test).
function programCommands() {
  return fs.readFileSync(path.join(__dirname, 'fixtures', 'commands.txt'), 'utf8').split('\n').filter(Boolean);
}

function bridgeScript(fixtureFile) {
  const fixture = fs.readFileSync(fixtureFile || path.join(__dirname, 'fixtures', 'demo.json'), 'utf8');
  const mock = fs.readFileSync(path.join(__dirname, 'mock-bridge.js'), 'utf8');
  return 'window.__MOCK_FIXTURE__ = ' + fixture.trim() + ';\nwindow.__MOCK_COMMANDS__ = ' +
    JSON.stringify(programCommands()) + ';\n' + mock;
}

function start(port = 0, opts = {}) {
  const server = http.createServer((req, res) => {
    let url;
    try { url = new URL(req.url, 'http://127.0.0.1'); } catch { res.writeHead(400).end(); return; }
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const headers = { 'Cache-Control': 'no-store' };
    if (rel === '/bridge.js') {
      if (opts.noBridge) { res.writeHead(404, headers).end('not found'); return; }
      res.writeHead(200, { ...headers, 'Content-Type': TYPES['.js'] }).end(bridgeScript(opts.fixture));
      return;
    }
    const file = path.resolve(UI, '.' + rel);
    if (!file.startsWith(UI + path.sep)) { res.writeHead(403, headers).end('forbidden'); return; }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404, headers).end('not found'); return; }
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const { port: p } = server.address();
      resolve({ server, url: `http://127.0.0.1:${p}/index.html`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

module.exports = { start };

if (require.main === module) {
  start(Number(process.argv[2] || 0)).then(({ url }) => console.log(url));
}
