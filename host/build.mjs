// Builds the user interface from ui/ into dist/ (or the folder after --out):
// scripts and styles get a content hash in their names, and files are only
// rewritten when their content changed, so unchanged builds leave dist alone.

import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, 'ui');

function parseArgs(argv) {
  let out = path.join(here, 'dist');
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out' && argv[i + 1]) out = path.resolve(argv[++i]);
    else throw new Error(`unknown argument ${JSON.stringify(argv[i])} (usage: node build.mjs [--out DIR])`);
  }
  return out;
}

function hashed(name, content) {
  const digest = crypto.createHash('sha256').update(content).digest('hex').slice(0, 10);
  const ext = path.extname(name);
  return `assets/${path.basename(name, ext)}-${digest}${ext}`;
}

function writeIfChanged(file, content) {
  if (fs.existsSync(file) && fs.readFileSync(file).equals(content)) return false;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temp = `${file}.tmp-${process.pid}`;
  fs.writeFileSync(temp, content);
  fs.renameSync(temp, file);
  return true;
}

function listFiles(dir, prefix = '') {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    return entry.isDirectory() ? listFiles(path.join(dir, entry.name), rel) : [rel];
  });
}

export function build(out) {
  const files = new Map();
  let html = fs.readFileSync(path.join(source, 'index.html'), 'utf8');
  for (const name of ['app.js', 'app.css']) {
    const content = fs.readFileSync(path.join(source, name));
    const target = hashed(name, content);
    files.set(target, content);
    html = html.replace(`"./${name}"`, `"/${target}"`);
  }
  if (html.includes('"./')) throw new Error('index.html refers to a file the build does not know');
  files.set('index.html', Buffer.from(html));
  files.set('icon.svg', fs.readFileSync(path.join(source, 'icon.svg')));

  let changed = 0;
  for (const [rel, content] of files) if (writeIfChanged(path.join(out, rel), content)) changed++;
  // Only stale hashed assets are removed: the output folder may be one that
  // holds other files too.
  for (const rel of listFiles(path.join(out, 'assets'), 'assets')) {
    if (!files.has(rel)) {
      fs.rmSync(path.join(out, rel));
      changed++;
    }
  }
  return { files: [...files.keys()], changed };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const out = parseArgs(process.argv.slice(2));
    const result = build(out);
    console.log(`built ${result.files.length} files into ${out} (${result.changed} changed)`);
  } catch (err) {
    console.error(`build failed: ${err.message}`);
    process.exit(1);
  }
}
