import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { builtDist, shellGet, shellRequest, startHost, tempDir, rawExchange, fetchJson } from './support.mjs';

const TOKEN = 'a'.repeat(64);

test('health answers as the App Host and closes the connection', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  const answer = await shellGet(host.port, '/api/health');
  assert.match(answer.statusLine, /^HTTP\/1\.1 200 /);
  const body = JSON.parse(answer.body);
  assert.equal(typeof body.uptimeSec, 'number');
  assert.ok(!answer.body.includes('"service"'), 'never the model server mark');
  assert.match(answer.head, /\r\nConnection: close/i);
});

test('the page is served for /, the recovery address and its assets', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  for (const target of ['/', '/?recovery=1', '/?recovery=2']) {
    const answer = await shellGet(host.port, target);
    assert.match(answer.statusLine, / 200 /, target);
    assert.match(answer.head, /Content-Type: text\/html/);
    assert.match(answer.head, /Content-Security-Policy: default-src 'self'/);
    assert.match(answer.body, /<h1>Tavrel<\/h1>/);
  }
  const page = (await shellGet(host.port, '/')).body;
  const script = /src="(\/assets\/app-[0-9a-f]+\.js)"/.exec(page)[1];
  const asset = await shellGet(host.port, script);
  assert.match(asset.statusLine, / 200 /);
  assert.match(asset.head, /Content-Type: text\/javascript/);
});

test('nothing outside the built interface is served', async (t) => {
  const root = tempDir(t);
  const dist = path.join(root, 'dist');
  fs.mkdirSync(dist);
  fs.writeFileSync(path.join(dist, 'index.html'), '<h1>Tavrel</h1>');
  fs.writeFileSync(path.join(root, 'secret.txt'), 'secret');
  fs.symlinkSync(path.join(root, 'secret.txt'), path.join(dist, 'link.txt'));
  const host = await startHost(t, { TAVREL_DIST: dist });
  for (const target of ['/../secret.txt', '/%2e%2e/secret.txt', '/..%2fsecret.txt', '/link.txt',
    '/%5c..%5csecret.txt', '/index.html%00', '/%E0%A4%A']) {
    const answer = await shellGet(host.port, target);
    assert.match(answer.statusLine, / 404 /, target);
    assert.ok(!answer.body.includes('secret'), target);
  }
});

test('unknown host names and cross-origin changes are refused', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHUTDOWN_TOKEN: TOKEN });
  const rebound = await rawExchange(host.port,
    'GET /api/health HTTP/1.1\r\nHost: attacker.example:80\r\nConnection: close\r\n\r\n');
  assert.match(rebound.statusLine, / 403 /);
  const crossSite = await fetchJson(host.port, 'POST', '/api/control/shutdown', {
    headers: { Origin: 'http://attacker.example', 'x-tavrel-shutdown': TOKEN },
  });
  assert.equal(crossSite.status, 403);
  assert.equal((await shellGet(host.port, '/api/health')).statusLine.split(' ')[1], '200', 'still running');
});

test('a malformed request target is a 400 without a trace, checked after the host name', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  for (const target of ['//[', 'http://[::1', '//%zz:1/']) {
    const answer = await rawExchange(host.port,
      `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${host.port}\r\nConnection: close\r\n\r\n`);
    assert.match(answer.statusLine, / 400 /, target);
    const foreign = await rawExchange(host.port,
      `GET ${target} HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n`);
    assert.match(foreign.statusLine, / 403 /, target);
  }
  assert.equal((await shellGet(host.port, '/api/health')).statusLine.split(' ')[1], '200');
  assert.doesNotMatch(host.output(), /failed|Error|\n\s+at /);
});

test('requests a browser marks as cross-site are refused, also reads', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  for (const [site, status] of [['cross-site', '403'], ['CROSS-SITE', '403'], ['same-origin', '200'], ['none', '200'],
    ['same-site', '200']]) {
    for (const target of ['/api/status', '/']) {
      const answer = await shellRequest(host.port, 'GET', target, { 'Sec-Fetch-Site': site });
      assert.equal(answer.statusLine.split(' ')[1], status, `${site} ${target}`);
    }
  }
});

test('control status tells whether acquiring is forbidden and names the control Python', async (t) => {
  const control = path.join(tempDir(t), 'control');
  const python = path.join(control, 'python', 'bin', 'python3');
  fs.mkdirSync(path.dirname(python), { recursive: true });
  fs.writeFileSync(python, '');
  const cases = [
    { env: { TAVREL_NO_ACQUIRE: '1', TAVREL_CONTROL_DIR: control }, forbidden: true, python },
    { env: { TAVREL_NO_ACQUIRE: '0' }, forbidden: false, python: null },
    { env: {}, forbidden: false, python: null },
  ];
  for (const c of cases) {
    const host = await startHost(t, { TAVREL_DIST: builtDist(t), ...c.env });
    const answer = await shellRequest(host.port, 'GET', '/api/control/status');
    assert.match(answer.statusLine, / 200 /);
    const body = JSON.parse(answer.body);
    assert.strictEqual(body.acquisition.forbidden, c.forbidden, JSON.stringify(c.env));
    assert.strictEqual(body.control.python, c.python, JSON.stringify(c.env));
    host.child.kill();
  }
});

test('shutdown needs the exact token', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t), TAVREL_SHUTDOWN_TOKEN: TOKEN });
  for (const [name, headers] of [
    ['no header', {}],
    ['wrong token', { 'x-tavrel-shutdown': 'b'.repeat(64) }],
    ['last digit differs', { 'x-tavrel-shutdown': `${'a'.repeat(63)}b` }],
    ['prefix', { 'x-tavrel-shutdown': 'a'.repeat(63) }],
    ['longer', { 'x-tavrel-shutdown': 'a'.repeat(65) }],
  ]) {
    const answer = await shellRequest(host.port, 'POST', '/api/control/shutdown', headers);
    assert.match(answer.statusLine, / 403 /, name);
  }
  const wrongMethod = await shellRequest(host.port, 'GET', '/api/control/shutdown', { 'x-tavrel-shutdown': TOKEN });
  assert.match(wrongMethod.statusLine, / 405 /);

  const answer = await shellRequest(host.port, 'POST', '/api/control/shutdown', { 'x-tavrel-shutdown': TOKEN });
  assert.match(answer.statusLine, / 202 /);
  const { code } = await host.exited;
  assert.equal(code, 0);
});

test('without a configured token nothing shuts the App Host down', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  for (const value of ['', 'undefined', 'null']) {
    const answer = await shellRequest(host.port, 'POST', '/api/control/shutdown', { 'x-tavrel-shutdown': value });
    assert.match(answer.statusLine, / 403 /);
  }
});

test('status carries the port notice and the version', async (t) => {
  const host = await startHost(t, {
    TAVREL_DIST: builtDist(t), TAVREL_PORT_NOTICE: 'busy:47831:50123:terminal', TAVREL_APP_VERSION: '1.2.3',
  });
  const status = await fetchJson(host.port, 'GET', '/api/status');
  assert.deepEqual(status.body.portNotice, { preferred: 47831, used: 50123, terminal: true });
  assert.equal(status.body.version, '1.2.3');
  assert.equal(status.body.shellBridge, false);
  assert.match(host.output(), /port 47831 was busy .*using 50123/);
});

test('unknown api routes answer 404 in JSON', async (t) => {
  const host = await startHost(t, { TAVREL_DIST: builtDist(t) });
  const answer = await fetchJson(host.port, 'GET', '/api/nowhere');
  assert.equal(answer.status, 404);
  assert.equal(answer.body.error, 'unknown route');
});

test('a bad port setting is a clear start error', async (t) => {
  for (const port of ['abc', '65536', '-1', '']) {
    await assert.rejects(startHost(t, { TAVREL_PORT: port }), (err) => {
      assert.equal(err.code, 1);
      assert.match(err.output, /TAVREL_PORT must be a port number from 0 to 65535/);
      return true;
    });
  }
});

test('a port in use is a clear start error', async (t) => {
  const first = await startHost(t, { TAVREL_DIST: builtDist(t) });
  await assert.rejects(startHost(t, { TAVREL_PORT: String(first.port) }), (err) => {
    assert.equal(err.code, 1);
    assert.match(err.output, new RegExp(`port ${first.port} on 127.0.0.1 is already in use`));
    return true;
  });
});
