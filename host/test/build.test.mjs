import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { build } from '../build.mjs';
import { hostDir, tempDir } from './support.mjs';

test('the build writes the page with hashed assets that exist', (t) => {
  const out = path.join(tempDir(t), 'dist');
  const result = build(out);
  const page = fs.readFileSync(path.join(out, 'index.html'), 'utf8');
  const refs = [...page.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  assert.equal(refs.length, 2);
  for (const ref of refs) assert.ok(fs.existsSync(path.join(out, ref)), ref);
  assert.ok(!page.includes('"./'), 'no unbuilt reference is left');
  assert.ok(!/<script(?![^>]*\bsrc=)/.test(page), 'no inline script, so the page needs no script hash');
  assert.equal(result.changed, result.files.length);
});

test('a second build changes nothing, and stale assets are removed', (t) => {
  const out = path.join(tempDir(t), 'dist');
  build(out);
  const stale = path.join(out, 'assets', 'app-0000000000.js');
  fs.writeFileSync(stale, 'old');
  const keep = path.join(out, 'notes.txt');
  fs.writeFileSync(keep, 'not ours');
  const mtime = fs.statSync(path.join(out, 'index.html')).mtimeMs;
  const result = build(out);
  assert.equal(result.changed, 1);
  assert.ok(!fs.existsSync(stale));
  assert.ok(fs.existsSync(keep), 'only stale assets are removed');
  assert.equal(fs.statSync(path.join(out, 'index.html')).mtimeMs, mtime);
});

test('npm run build works as the shell\'s error text tells users', (t) => {
  const out = path.join(tempDir(t), 'dist');
  const run = spawnSync('npm', ['--prefix', hostDir, 'run', 'build', '--', '--out', out], { encoding: 'utf8' });
  if (run.error?.code === 'ENOENT') return t.skip('npm is not installed');
  assert.equal(run.status, 0, run.stderr);
  assert.ok(fs.existsSync(path.join(out, 'index.html')));
});

test('an unknown build argument is refused', () => {
  const run = spawnSync(process.execPath, [path.join(hostDir, 'build.mjs'), '--bogus'], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.match(run.stderr, /unknown argument "--bogus"/);
});
