import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';

import { builtDist, fetchJson, startHost } from './support.mjs';

const TOKEN = '0123456789abcdef'.repeat(4);

// A stand-in for the desktop shell's bridge: it records each request and
// answers like the real one, 401 without the right token.
async function fakeBridge(t, answers) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders });
    const send = (status, body) => {
      const text = JSON.stringify(body);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), Connection: 'close' });
      res.end(text);
    };
    if (req.headers.authorization !== `Bearer ${TOKEN}`) return send(401, { error: 'not allowed' });
    const answer = answers[`${req.method} ${req.url.split('?')[0]}`];
    if (!answer) return send(404, { error: 'unknown route' });
    return send(answer.status, answer.body);
  });
  // A head larger than Node's default is still seen, so the test can measure it.
  server.maxHeaderSize = 64 * 1024;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

const ANSWERS = {
  'GET /app-update/check': { status: 200, body: { available: true, current: '0.2.19', notes: null, version: '0.3.0' } },
  'POST /app-update/install': { status: 202, body: { downloaded: 0, error: null, state: 'downloading', total: 0, version: null } },
  'GET /app-update/status': { status: 200, body: { downloaded: 10, error: null, state: 'downloading', total: 20, version: '0.3.0' } },
  'POST /shell/notify': { status: 200, body: { shown: true } },
};

test('update requests of the page go to the shell bridge with the bearer token', async (t) => {
  const bridge = await fakeBridge(t, ANSWERS);
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: TOKEN });
  const cases = [
    ['GET', '/api/app-update/check', 'GET', '/app-update/check'],
    ['POST', '/api/app-update/install', 'POST', '/app-update/install'],
    ['GET', '/api/app-update/status', 'GET', '/app-update/status'],
  ];
  for (const [method, target, bridgeMethod, bridgeTarget] of cases) {
    const answer = await fetchJson(host.port, method, target);
    const expected = ANSWERS[`${bridgeMethod} ${bridgeTarget}`];
    assert.equal(answer.status, expected.status, target);
    assert.deepEqual(answer.body, expected.body, target);
    const request = bridge.seen.at(-1);
    assert.equal(request.method, bridgeMethod);
    assert.equal(request.url, bridgeTarget);
    assert.equal(request.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(request.headers.connection, 'close');
  }
  assert.equal(bridge.seen.find((r) => r.method === 'POST').headers['content-length'], '0');
});

test('a notification is passed on with its title and body encoded in the query', async (t) => {
  const bridge = await fakeBridge(t, ANSWERS);
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: TOKEN });
  const title = 'A+b & c=d ü %41';
  const body = 'line\nnext #1?';
  const answer = await fetchJson(host.port, 'POST', '/api/notify', { body: { title, body } });
  assert.equal(answer.status, 200);
  assert.deepEqual(answer.body, { shown: true });
  const url = new URL(bridge.seen.at(-1).url, 'http://x');
  assert.equal(url.pathname, '/shell/notify');
  assert.ok(!url.search.includes('+'), 'blanks are %20, so a + in the text stays a +');
  assert.equal(url.searchParams.get('title'), title);
  assert.equal(url.searchParams.get('body'), body);
});

test('bad notification input is refused before it reaches the shell', async (t) => {
  const bridge = await fakeBridge(t, ANSWERS);
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: TOKEN });
  for (const [name, body, status] of [
    ['not json', '{', 400],
    ['title not text', { title: 5 }, 400],
    ['too large', { title: 'x'.repeat(20000) }, 413],
    ['far too large', { title: 'x'.repeat(200000) }, 413],
  ]) {
    const answer = await fetchJson(host.port, 'POST', '/api/notify', { body });
    assert.equal(answer.status, status, name);
    assert.equal(typeof answer.body.error, 'string', name);
  }
  assert.equal(bridge.seen.length, 0);
  assert.equal((await fetchJson(host.port, 'GET', '/api/health')).status, 200, 'still serving');
});

// The bridge reads at most 8,192 bytes of request head; a longer one would be
// refused there as if the token were wrong.
test('a notification whose forwarded request would not fit the bridge\'s head is refused with 413', async (t) => {
  const bridge = await fakeBridge(t, ANSWERS);
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: TOKEN });
  const headSize = (r) => `${r.method} ${r.url} HTTP/1.1\r\n`.length
    + r.rawHeaders.reduce((n, v, i) => n + v.length + (i % 2 === 0 ? 2 : 2), 0) + 2;
  for (const [name, title, body, status] of [
    ['plain text that fits', 'T', 'x'.repeat(6000), 200],
    ['plain text that does not', 'T', 'x'.repeat(9000), 413],
    ['text that grows when encoded', 'ü'.repeat(1000), '€'.repeat(1500), 413],
  ]) {
    const before = bridge.seen.length;
    const answer = await fetchJson(host.port, 'POST', '/api/notify', { body: { title, body } });
    assert.equal(answer.status, status, name);
    if (status === 413) {
      assert.equal(bridge.seen.length, before, `${name}: nothing was forwarded`);
      assert.match(answer.body.error, /too long/, name);
    } else {
      assert.ok(headSize(bridge.seen.at(-1)) <= 8192, `${name}: head of ${headSize(bridge.seen.at(-1))} bytes`);
      assert.equal(new URL(bridge.seen.at(-1).url, 'http://x').searchParams.get('body'), body, name);
    }
  }
});

test('errors of the bridge reach the page as JSON errors', async (t) => {
  const bridge = await fakeBridge(t, {
    ...ANSWERS,
    'GET /app-update/check': { status: 502, body: { error: 'There is no feed.' } },
    'POST /app-update/install': { status: 409, body: { error: 'An app update is already running.' } },
  });
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: TOKEN });
  assert.deepEqual(await fetchJson(host.port, 'GET', '/api/app-update/check'),
    { status: 502, body: { error: 'There is no feed.' } });
  assert.deepEqual(await fetchJson(host.port, 'POST', '/api/app-update/install'),
    { status: 409, body: { error: 'An app update is already running.' } });

  const wrongToken = await startHost(t, {
    TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: bridge.url, TAVREL_SHELL_TOKEN: 'f'.repeat(64),
  });
  const refused = await fetchJson(wrongToken.port, 'GET', '/api/app-update/status');
  assert.equal(refused.status, 502);
  assert.match(refused.body.error, /refused/);
});

test('without a bridge, or with one off the loopback interface, nothing is sent', async (t) => {
  for (const env of [{}, { TAVREL_SHELL_BRIDGE: 'http://192.0.2.1:80', TAVREL_SHELL_TOKEN: TOKEN },
    { TAVREL_SHELL_BRIDGE: 'http://127.0.0.1:9' }]) {
    const host = await startHost(t, { TAVREL_DIST: builtDist(t), ...env });
    const answer = await fetchJson(host.port, 'GET', '/api/app-update/status');
    assert.equal(answer.status, 503, JSON.stringify(env));
    assert.match(answer.body.error, /bridge is not available/);
    const status = await fetchJson(host.port, 'GET', '/api/status');
    assert.equal(status.body.shellBridge, false);
    host.child.kill();
  }
});

test('a bridge that does not listen gives a 502', async (t) => {
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${closed.address().port}`;
  await new Promise((resolve) => closed.close(resolve));
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHELL_BRIDGE: url, TAVREL_SHELL_TOKEN: TOKEN });
  const answer = await fetchJson(host.port, 'GET', '/api/app-update/check');
  assert.equal(answer.status, 502);
  assert.match(answer.body.error, /could not be reached/);
});
