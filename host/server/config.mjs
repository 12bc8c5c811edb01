// The App Host's settings, all from its environment.

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEFAULT_PORT = 47831;

export class ConfigError extends Error {}

function parsePort(text, name) {
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
    throw new ConfigError(`${name} must be a port number from 0 to 65535, not ${JSON.stringify(text)}`);
  }
  return Number(text);
}

// "busy:{preferred}:{used}" with ":terminal" when a model server started from
// the Terminal holds the preferred port.
export function parsePortNotice(text) {
  const m = /^busy:([0-9]{1,5}):([0-9]{1,5})(:terminal)?$/.exec(text ?? '');
  if (!m || Number(m[1]) > 65535 || Number(m[2]) > 65535) return null;
  return { preferred: Number(m[1]), used: Number(m[2]), terminal: Boolean(m[3]) };
}

// The bridge token goes only to a plain-HTTP address on the loopback interface.
export function parseBridgeUrl(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const loopback = url.hostname === '127.0.0.1' || url.hostname === '[::1]';
  if (url.protocol !== 'http:' || !loopback || !url.port || url.username || url.password) return null;
  return url;
}

export function readConfig(env = process.env) {
  const warnings = [];
  const port = env.TAVREL_PORT === undefined ? DEFAULT_PORT : parsePort(env.TAVREL_PORT, 'TAVREL_PORT');
  let portNotice = null;
  if (env.TAVREL_PORT_NOTICE) {
    portNotice = parsePortNotice(env.TAVREL_PORT_NOTICE);
    if (!portNotice) warnings.push(`ignoring the unreadable port notice ${JSON.stringify(env.TAVREL_PORT_NOTICE)}`);
  }
  let bridge = null;
  if (env.TAVREL_SHELL_BRIDGE) {
    const url = parseBridgeUrl(env.TAVREL_SHELL_BRIDGE);
    if (!url) {
      warnings.push('ignoring TAVREL_SHELL_BRIDGE: it is not an http:// address on 127.0.0.1 or [::1]');
    } else if (!env.TAVREL_SHELL_TOKEN) {
      warnings.push('ignoring TAVREL_SHELL_BRIDGE: TAVREL_SHELL_TOKEN is missing');
    } else {
      bridge = { url, token: env.TAVREL_SHELL_TOKEN };
    }
  }
  return {
    port,
    bind: env.TAVREL_BIND || '127.0.0.1',
    dist: env.TAVREL_DIST ? path.resolve(env.TAVREL_DIST) : path.resolve(here, '..', 'dist'),
    shutdownToken: env.TAVREL_SHUTDOWN_TOKEN || null,
    portNotice,
    bridge,
    controlDir: env.TAVREL_CONTROL_DIR || null,
    noAcquire: env.TAVREL_NO_ACQUIRE === '1',
    exitWithParent: env.TAVREL_EXIT_WITH_PARENT === '1',
    appVersion: env.TAVREL_APP_VERSION || '0.2.19',
    uiMode: env.TAVREL_UI_MODE || 'browser',
    packaged: env.TAVREL_PACKAGED === '1',
    warnings,
  };
}
