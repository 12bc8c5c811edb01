// The Tavrel start page. It talks only to the App Host on its own origin;
// the App Host relays update and notification requests to the desktop shell.

const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  let data = null;
  try {
    data = await res.json();
  } catch {
    // An answer without JSON is reported by its status alone.
  }
  if (!res.ok) throw new Error(data?.error ?? `the App Host answered ${res.status}`);
  return data;
}

function say(element, text, kind = '') {
  element.textContent = text;
  element.className = `status ${kind}`.trim();
}

function megabytes(bytes) {
  return `${(bytes / 1e6).toFixed(1)} MB`;
}

// Routing: "#/" and "#/updates"; anything else is a missing page.
function showRoute() {
  const route = location.hash.startsWith('#/') ? location.hash.slice(1) : '/';
  let found = false;
  for (const view of document.querySelectorAll('[data-view]')) {
    view.hidden = view.dataset.view !== route;
    found ||= !view.hidden;
  }
  $('view-missing').hidden = found;
  if (!found) $('missing-route').textContent = `#${route}`;
  for (const link of document.querySelectorAll('nav a')) {
    link.classList.toggle('current', link.dataset.route === route);
  }
}

let bridgeAvailable = false;

async function refreshStatus() {
  try {
    const status = await api('GET', '/api/status');
    bridgeAvailable = status.shellBridge;
    say($('host-status'), `Running: version ${status.version}, up for ${status.uptimeSec} s.`, 'ok');
    const notice = status.portNotice;
    if (notice) {
      const holder = notice.terminal ? ' by a Tavrel model server started from the Terminal' : '';
      $('port-notice').textContent = `Port ${notice.preferred} was in use${holder}, so Tavrel runs on port ${notice.used} this time.`;
      $('port-notice').hidden = false;
    }
    if (!bridgeAvailable) {
      for (const id of ['notify-send', 'update-check', 'update-install']) $(id).disabled = true;
      say($('update-summary'), 'Updates and notifications need the Tavrel desktop app.');
    }
  } catch (err) {
    say($('host-status'), `The App Host does not answer: ${err.message}`, 'error');
  }
}

$('notify-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('notify-send').disabled = true;
  try {
    const result = await api('POST', '/api/notify', { title: $('notify-title').value, body: $('notify-body').value });
    if (result.shown) say($('notify-result'), 'The notification was shown.', 'ok');
    else say($('notify-result'), 'The notification was not shown (a title is needed, and the desktop must allow notifications).', 'error');
  } catch (err) {
    say($('notify-result'), err.message, 'error');
  } finally {
    $('notify-send').disabled = !bridgeAvailable;
  }
});

$('update-check').addEventListener('click', async () => {
  $('update-check').disabled = true;
  say($('update-summary'), 'Checking for updates…');
  $('update-notes').hidden = true;
  try {
    const check = await api('GET', '/api/app-update/check');
    if (check.available) {
      say($('update-summary'), `Version ${check.version} is available (you have ${check.current}).`, 'ok');
      if (check.notes) {
        $('update-notes').textContent = check.notes;
        $('update-notes').hidden = false;
      }
      $('update-install').hidden = false;
    } else {
      say($('update-summary'), `Tavrel is up to date (version ${check.current}).`, 'ok');
      $('update-install').hidden = true;
    }
  } catch (err) {
    say($('update-summary'), `The update check failed: ${err.message}`, 'error');
  } finally {
    $('update-check').disabled = false;
  }
});

function showProgress(status) {
  const bar = $('update-progress');
  bar.hidden = status.state === 'idle';
  if (status.total > 0) {
    bar.max = status.total;
    bar.value = Math.min(status.downloaded, status.total);
  } else {
    bar.removeAttribute('value');  // indeterminate while the size is unknown
  }
  const version = status.version ? ` ${status.version}` : '';
  switch (status.state) {
    case 'downloading':
      say($('update-state'), status.total > 0
        ? `Downloading${version}: ${megabytes(status.downloaded)} of ${megabytes(status.total)}`
        : `Downloading${version}: ${megabytes(status.downloaded)}`);
      return true;
    case 'installing':
      bar.removeAttribute('value');
      say($('update-state'), `Installing${version}…`);
      return true;
    case 'done':
      bar.max = 1;
      bar.value = 1;
      say($('update-state'), 'The installer is starting; Tavrel closes and restarts with the new version.', 'ok');
      return false;
    case 'error':
      bar.hidden = true;
      say($('update-state'), `The update failed: ${status.error}`, 'error');
      return false;
    default:
      return false;
  }
}

async function followInstall() {
  for (;;) {
    let status;
    try {
      status = await api('GET', '/api/app-update/status');
    } catch (err) {
      // The shell ends itself once the installer runs; the App Host goes with it.
      say($('update-state'), `Waiting for the update: ${err.message}`);
      return;
    }
    if (!showProgress(status)) break;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  $('update-install').disabled = false;
}

$('update-install').addEventListener('click', async () => {
  $('update-install').disabled = true;
  try {
    showProgress(await api('POST', '/api/app-update/install'));
    await followInstall();
  } catch (err) {
    say($('update-state'), err.message, 'error');
    $('update-install').disabled = false;
  }
});

window.addEventListener('hashchange', showRoute);
showRoute();
refreshStatus();
setInterval(refreshStatus, 10000);
