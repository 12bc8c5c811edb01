// The client of the desktop shell's bridge: every request carries the bearer
// token, goes out whole with "Connection: close", and gets one JSON answer.

import http from 'node:http';

export class BridgeError extends Error {}

export function createBridgeClient(bridge) {
  return {
    available: Boolean(bridge),
    request(method, target, { timeoutMs = 15000 } = {}) {
      if (!bridge) return Promise.reject(new BridgeError('the desktop shell bridge is not available'));
      return new Promise((resolve, reject) => {
        const req = http.request({
          host: bridge.url.hostname.replace(/^\[|\]$/g, ''),
          port: Number(bridge.url.port),
          method,
          path: target,
          agent: false,
          headers: {
            Authorization: `Bearer ${bridge.token}`,
            Connection: 'close',
            ...(method === 'POST' ? { 'Content-Length': '0' } : {}),
          },
        });
        req.setTimeout(timeoutMs, () => req.destroy(new BridgeError('the desktop shell did not answer in time')));
        req.on('error', (err) => reject(err instanceof BridgeError ? err
          : new BridgeError(`the desktop shell could not be reached: ${err.message}`)));
        req.on('response', (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('error', (err) => reject(new BridgeError(`the desktop shell's answer broke off: ${err.message}`)));
          res.on('end', () => {
            let body;
            try {
              body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
            } catch {
              reject(new BridgeError('the desktop shell answered with something that is not JSON'));
              return;
            }
            resolve({ status: res.statusCode, body });
          });
        });
        req.end();
      });
    },
  };
}
