// Starts the real App Host as a child process on a port the system picks.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { build } from '../build.mjs';

export const hostDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const entry = path.join(hostDir, 'server', 'index.mjs');

export function tempDir(t, prefix = 'tavrel-host-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function builtDist(t) {
  const dir = path.join(tempDir(t), 'dist');
  build(dir);
  return dir;
}

// Resolves once the App Host has printed its address; the child is ended
// when the test ends.
export function startHost(t, env = {}, { spawnArgs = [entry] } = {}) {
  const child = spawn(process.execPath, spawnArgs, {
    cwd: hostDir,
    env: { PATH: process.env.PATH, TAVREL_PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => child.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the App Host did not start:\n${output}`)), 10000);
    const onData = (chunk) => {
      output += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]), exited, output: () => output });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`the App Host exited with ${code}:\n${output}`), { code, output }));
    });
  });
}

// One exchange as the desktop shell makes it: the request text whole, then
// everything until the App Host closes the connection.
export function rawExchange(port, request, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(timeoutMs, () => socket.destroy(new Error('the App Host kept the connection open')));
    socket.on('connect', () => socket.write(request));
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', reject);
    socket.on('close', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const headEnd = text.indexOf('\r\n\r\n');
      resolve({
        text,
        statusLine: text.slice(0, text.indexOf('\r\n')),
        head: headEnd < 0 ? text : text.slice(0, headEnd),
        body: headEnd < 0 ? '' : text.slice(headEnd + 4),
      });
    });
  });
}

export function shellGet(port, target) {
  return rawExchange(port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
}

export function shellRequest(port, method, target, headers = {}) {
  const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  return rawExchange(port, `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${extra}`
    + 'Content-Length: 0\r\nConnection: close\r\n\r\n');
}

export async function fetchJson(port, method, target, { body, headers = {} } = {}) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`, {
    method,
    headers: { ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...headers },
    body: body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)),
  });
  return { status: res.status, body: await res.json() };
}
