import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { test } from 'node:test';

import { builtDist, entry, hostDir } from './support.mjs';

function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(true));
  });
}

// An intermediate parent starts the App Host, prints its port and then ends;
// the App Host, orphaned, must notice and stop listening.
async function orphanedHost(t, exitWithParent) {
  const script = `
    const { spawn } = require('node:child_process');
    const child = spawn(process.execPath, [${JSON.stringify(entry)}], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
    child.stdout.on('data', (d) => {
      const m = /:(\\d+) \\(pid (\\d+)\\)/.exec(String(d));
      if (m) { console.log(m[1] + ' ' + m[2]); process.exit(0); }
    });`;
  const parent = spawn(process.execPath, ['-e', script], {
    cwd: hostDir,
    env: {
      PATH: process.env.PATH, TAVREL_PORT: '0', TAVREL_DIST: builtDist(t),
      ...(exitWithParent ? { TAVREL_EXIT_WITH_PARENT: '1' } : {}),
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  parent.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve) => parent.on('exit', resolve));
  const [port, pid] = out.trim().split(' ').map(Number);
  t.after(() => { try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ } });
  return { port, pid };
}

test('the App Host ends when its parent has gone', async (t) => {
  const { port } = await orphanedHost(t, true);
  const deadline = Date.now() + 8000;
  while (!(await refused(port))) {
    assert.ok(Date.now() < deadline, 'still listening 8 s after its parent ended');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
});

test('without TAVREL_EXIT_WITH_PARENT an orphaned App Host keeps running', async (t) => {
  const { port } = await orphanedHost(t, false);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(await refused(port), false);
});
