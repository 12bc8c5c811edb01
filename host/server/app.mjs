// The App Host's HTTP server: the built user interface, its /api, and the
// relay of the page's update and notification requests to the desktop shell.

import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { createBridgeClient } from './bridge.mjs';
import { serveStatic } from './static.mjs';

const MAX_JSON_BODY = 16 * 1024;
// The shell bridge reads at most 8,192 bytes of request head; the forwarded
// notification's target stays well below that, leaving room for the request
// line's method and version and for the headers (the bearer token among them).
export const MAX_NOTIFY_TARGET = 7 * 1024;

function sendJson(res, status, value, extra = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...extra,
  });
  res.end(body);
}

// Compares in time that depends on neither text: both are hashed first, so
// the comparison sees equal lengths and even the token's length stays hidden.
export function tokensMatch(presented, expected) {
  if (typeof presented !== 'string' || typeof expected !== 'string' || expected === '') return false;
  const a = crypto.createHash('sha256').update(presented).digest();
  const b = crypto.createHash('sha256').update(expected).digest();
  return crypto.timingSafeEqual(a, b);
}

// A body past the limit is still read to its end, up to a bound, before the
// 413 goes out: closing a socket that holds unread data resets the connection,
// and the client would lose the answer with it.
const MAX_DISCARDED_BODY = 1024 * 1024;
const DISCARD_TIME_MS = 5000;

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let discardTimer = null;
    const tooLarge = () => Object.assign(new Error(`the request body is larger than ${MAX_JSON_BODY} bytes`),
      { status: 413 });
    req.on('data', (chunk) => {
      size += chunk.length;
      if (discardTimer) {
        if (size > MAX_JSON_BODY + MAX_DISCARDED_BODY) {
          clearTimeout(discardTimer);
          req.destroy();
        }
        return;
      }
      if (size > MAX_JSON_BODY) {
        chunks.length = 0;
        // A sender that never finishes gets no answer, only the end of the connection.
        discardTimer = setTimeout(() => req.destroy(), DISCARD_TIME_MS);
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (discardTimer) {
        clearTimeout(discardTimer);
        reject(tooLarge());
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.trim() === '') return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(Object.assign(new Error('the request body is not valid JSON'), { status: 400 }));
      }
    });
    req.on('error', reject);
  });
}

function pythonOf(controlDir) {
  if (!controlDir) return null;
  const candidates = process.platform === 'win32'
    ? [path.join(controlDir, 'python', 'python.exe')]
    : [path.join(controlDir, 'python', 'bin', 'python3')];
  return candidates.find((p) => fs.existsSync(p)) ?? null;
}

export function createAppHost(config, { log = console.log, onShutdown = () => {} } = {}) {
  const started = process.hrtime.bigint();
  const bridge = createBridgeClient(config.bridge);
  const uptimeSec = () => Math.floor(Number(process.hrtime.bigint() - started) / 1e9);

  // Pages of other sites can reach a loopback port too (a rebound DNS name,
  // a form post): only our own host names are served, and a request that
  // changes something must come from our own origin when it names one.
  const allowedHosts = (port) => new Set([
    `127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`, `${config.bind}:${port}`,
  ]);

  async function relay(res, method, target, timeoutMs) {
    try {
      const answer = await bridge.request(method, target, { timeoutMs });
      if (answer.status === 401 || answer.status === 404) {
        sendJson(res, 502, { error: `the desktop shell refused the request (${answer.status})` });
        return;
      }
      sendJson(res, answer.status, answer.body);
    } catch (err) {
      sendJson(res, bridge.available ? 502 : 503, { error: err.message });
    }
  }

  const routes = {
    'GET /api/health': (req, res) => sendJson(res, 200, { ok: true, uptimeSec: uptimeSec(), version: config.appVersion }),
    'GET /api/status': (req, res) => sendJson(res, 200, {
      product: 'Tavrel',
      version: config.appVersion,
      uptimeSec: uptimeSec(),
      uiMode: config.uiMode,
      portNotice: config.portNotice,
      shellBridge: bridge.available,
    }),
    'GET /api/control/status': (req, res) => sendJson(res, 200, {
      acquisition: { forbidden: config.noAcquire },
      control: { dir: config.controlDir, python: pythonOf(config.controlDir) },
    }),
    'POST /api/control/shutdown': (req, res) => {
      if (!tokensMatch(req.headers['x-tavrel-shutdown'], config.shutdownToken)) {
        sendJson(res, 403, { error: 'not allowed' });
        return;
      }
      log('shutting down on the desktop shell\'s request');
      res.on('finish', onShutdown);
      sendJson(res, 202, { ok: true });
    },
    'GET /api/app-update/check': (req, res) => relay(res, 'GET', '/app-update/check', 120000),
    'POST /api/app-update/install': (req, res) => relay(res, 'POST', '/app-update/install', 15000),
    'GET /api/app-update/status': (req, res) => relay(res, 'GET', '/app-update/status', 15000),
    'POST /api/notify': async (req, res) => {
      const body = await readJsonBody(req);
      const title = body.title ?? '';
      const text = body.body ?? '';
      if (typeof title !== 'string' || typeof text !== 'string') {
        sendJson(res, 400, { error: 'title and body must be text' });
        return;
      }
      const query = new URLSearchParams({ title, body: text }).toString().replace(/\+/g, '%20');
      const target = `/shell/notify?${query}`;
      if (target.length > MAX_NOTIFY_TARGET) {
        sendJson(res, 413, { error: `the notification is too long (${target.length} bytes encoded, at most ${MAX_NOTIFY_TARGET})` });
        return;
      }
      await relay(res, 'POST', target, 15000);
    },
  };
  const knownPaths = new Set(Object.keys(routes).map((k) => k.split(' ')[1]));

  async function handle(req, res, port) {
    // The host name first: nothing of a request from a foreign name is looked at.
    if (!allowedHosts(port).has(req.headers.host ?? '')) {
      sendJson(res, 403, { error: 'unknown host name' });
      return;
    }
    // A page of another site that the user's browser loads may still send
    // requests here; the browser marks them, and none of ours is cross-site.
    if (String(req.headers['sec-fetch-site'] ?? '').toLowerCase() === 'cross-site') {
      sendJson(res, 403, { error: 'cross-site request refused' });
      return;
    }
    let url;
    try {
      url = new URL(req.url, 'http://host.invalid');
    } catch {
      sendJson(res, 400, { error: 'malformed request target' });
      return;
    }
    const origin = req.headers.origin;
    if (req.method !== 'GET' && req.method !== 'HEAD' && origin !== undefined
        && origin !== `http://${req.headers.host}`) {
      sendJson(res, 403, { error: 'cross-origin request refused' });
      return;
    }
    const route = routes[`${req.method} ${url.pathname}`];
    if (route) return route(req, res);
    if (knownPaths.has(url.pathname)) return sendJson(res, 405, { error: 'method not allowed' });
    if (url.pathname.startsWith('/api/') || url.pathname === '/api') {
      return sendJson(res, 404, { error: 'unknown route' });
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') return sendJson(res, 405, { error: 'method not allowed' });
    return serveStatic(config.dist, url.pathname, req, res);
  }

  const server = http.createServer((req, res) => {
    const port = server.address()?.port;
    Promise.resolve(handle(req, res, port)).catch((err) => {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      sendJson(res, err.status ?? 500, { error: err.status ? err.message : 'internal error' },
        err.status === 413 ? { Connection: 'close' } : {});
      if (!err.status) log(`request ${req.method} ${String(req.url).slice(0, 200)} failed: ${err.stack ?? err}`);
    });
  });
  return server;
}
