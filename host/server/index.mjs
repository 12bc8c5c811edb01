// The Tavrel App Host: started by the desktop shell with the private Node
// runtime, or by hand for development (`node server/index.mjs`).

import { createAppHost } from './app.mjs';
import { ConfigError, readConfig } from './config.mjs';
import { watchParent } from './parent.mjs';

function fail(message) {
  process.stderr.write(`Tavrel App Host: ${message}\n`);
  process.exit(1);
}

let config;
try {
  config = readConfig();
} catch (err) {
  if (err instanceof ConfigError) fail(err.message);
  throw err;
}

const log = (line) => process.stdout.write(`${line}\n`);
for (const warning of config.warnings) log(`warning: ${warning}`);

let closing = false;
function stop(reason) {
  if (closing) return;
  closing = true;
  log(`stopping: ${reason}`);
  server.close(() => process.exit(0));
  server.closeAllConnections();
  // Connections that do not close in time do not keep the process alive.
  setTimeout(() => process.exit(0), 2000).unref();
}

const server = createAppHost(config, { log, onShutdown: () => stop('the desktop shell asked for it') });

server.on('error', (err) => {
  if (err.code === 'EADDRINUSE') fail(`port ${config.port} on ${config.bind} is already in use`);
  fail(`could not listen on ${config.bind}:${config.port}: ${err.message}`);
});

server.listen(config.port, config.bind, () => {
  const { port } = server.address();
  const host = config.bind.includes(':') ? `[${config.bind}]` : config.bind;
  log(`Tavrel App Host ${config.appVersion} listening on http://${host}:${port} (pid ${process.pid})`);
  if (config.portNotice) {
    const { preferred, used, terminal } = config.portNotice;
    log(`port ${preferred} was busy${terminal ? ' (a Tavrel model server from the Terminal holds it)' : ''}; using ${used}`);
  }
});

process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
if (config.exitWithParent) watchParent(() => stop('the desktop shell has gone'));
