// What the admin page tests share: a velmorad process of their own on free
// loopback ports, accounts made through the client API, and pages that
// record every fetch, console error and blocked resource.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export const binary = process.env.VELMORAD_BINARY || '';
export const journalBinary =
  process.env.VELMORA_JOURNAL_BINARY || (binary ? join(dirname(binary), 'velmora-journal') : '');
export const artifacts = process.env.VELMORA_BROWSER_ARTIFACTS || join(tmpdir(), 'velmora-browser-artifacts');

// Generous, for a loaded two-core machine; every wait polls until then.
export const kDeadlineMs = 30000;

export async function waitUntil(what, check, deadlineMs = kDeadlineMs) {
  const end = Date.now() + deadlineMs;
  let last;
  for (;;) {
    try {
      if (await check()) {
        return;
      }
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) {
      throw new Error('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Sanitizer settings of the build reach the service too.
function inheritedEnv() {
  const env = { PATH: process.env.PATH || '/usr/bin:/bin' };
  for (const [key, value] of Object.entries(process.env)) {
    if (/^(ASAN|UBSAN|LSAN)_OPTIONS$/.test(key)) {
      env[key] = value;
    }
  }
  return env;
}

// velmorad in local mode with the simulated engine, a temporary SQLite file
// and the admin console. With privacy, a fresh deletion journal is made for
// it by velmora-journal; with cleanup, the retention cleanup is switched on.
export async function startVelmorad({ privacy = false, cleanup = false } = {}) {
  assert.ok(binary, 'VELMORAD_BINARY names the velmorad binary');
  const dir = mkdtempSync(join(tmpdir(), 'velmora-page-'));
  const clientPort = await freePort();
  const adminPort = await freePort();
  const token = 'page-bootstrap-' + randomBytes(24).toString('hex');
  const db = join(dir, 'backend.sqlite');
  const env = {
    ...inheritedEnv(),
    HOME: dir,
    VELMORA_BACKEND_DB: db,
    VELMORA_BACKEND_LISTEN: '127.0.0.1:' + clientPort,
    VELMORA_TRANSLATOR: 'mock',
    VELMORA_ADMIN_TOKEN: token,
    VELMORA_ADMIN_LISTEN: '127.0.0.1:' + adminPort,
  };
  if (privacy) {
    const pepper = randomBytes(32).toString('base64');
    const folder = join(dir, 'privacy');
    mkdirSync(folder, { mode: 0o700 });
    const journal = join(folder, 'deletions.json');
    execFileSync(journalBinary, ['init', journal], {
      env: { ...inheritedEnv(), HOME: dir, VELMORA_AUTH_PEPPER_B64: pepper },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    env.VELMORA_AUTH_PEPPER_B64 = pepper;
    env.VELMORA_PRIVACY_JOURNAL = journal;
    if (cleanup) {
      env.VELMORA_PRIVACY_CLEANUP = '1';
    }
  }
  const logPath = join(dir, 'velmorad.log');
  const log = openSync(logPath, 'a');
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', log] });
  closeSync(log);
  let exited = null;
  const exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });
  const adminUrl = 'http://127.0.0.1:' + adminPort;
  const clientUrl = 'http://127.0.0.1:' + clientPort;
  const server = {
    dir,
    db,
    token,
    adminUrl,
    clientUrl,
    log: () => readFileSync(logPath, 'utf8'),
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
        await exit;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitUntil('velmorad to serve', async () => {
      if (exited) {
        throw new Error('velmorad ended: ' + JSON.stringify(exited) + '\n' + server.log());
      }
      const [admin, client] = await Promise.all([
        fetch(adminUrl + '/api/setup-state'),
        fetch(clientUrl + '/healthz'),
      ]);
      return admin.ok && client.ok;
    });
  } catch (e) {
    await server.stop();
    throw e;
  }
  return server;
}

async function postJson(url, body, bearer) {
  const headers = { 'Content-Type': 'application/json' };
  if (bearer) {
    headers.Authorization = 'Bearer ' + bearer;
  }
  const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await res.text();
  assert.ok(res.ok, url + ' answered ' + res.status + ' ' + text);
  return JSON.parse(text);
}

// Signs an address in through the client API, which hands out the code in
// local mode; the account exists afterwards.
export async function createUser(server, email) {
  const code = await postJson(server.clientUrl + '/v1/auth/request-code', { email });
  return postJson(server.clientUrl + '/v1/auth/verify-code', { email, code: code.dev_code });
}

// A call of the admin API, as the operator's other tools would make it.
export function adminPost(server, path, body, bearer = server.token) {
  return postJson(server.adminUrl + path, body, bearer);
}

// Rows the client API cannot make (an address no sign-in accepts, usage on
// past days) go straight into the service's database, beside the running service.
export function sql(server, statements) {
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', server.db, statements], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

export function quote(text) {
  return "'" + text.replaceAll("'", "''") + "'";
}

// Records, inside the page and before its own script runs, every fetch the
// page makes (with its credential and body) and every blocked resource.
function recorder() {
  window.__fetches = [];
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const original = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    const headers = new Headers(init.headers || {});
    const entry = {
      path: url.pathname,
      search: url.search,
      method: init.method || 'GET',
      auth: headers.get('Authorization'),
      body: typeof init.body === 'string' ? init.body : null,
      status: 0,
    };
    window.__fetches.push(entry);
    const pending = original(input, init);
    pending.then(
      (res) => {
        entry.status = res.status;
      },
      () => {
        entry.status = -1;
      },
    );
    return pending;
  };
}

// A page of a fresh browser context (its own storage). Console errors,
// uncaught exceptions and policy violations are collected for clean().
export async function openPage(browser, server, options = {}) {
  const { width = 1280, height = 900, colorScheme = 'light', storage, clock } = options;
  const context = await browser.newContext({
    viewport: { width, height },
    colorScheme,
    // Scrolling jumps at once, so screenshots and positions do not depend on timing.
    reducedMotion: 'reduce',
    acceptDownloads: true,
    baseURL: server.adminUrl,
    locale: 'zh-CN',
  });
  context.setDefaultTimeout(kDeadlineMs);
  await context.addInitScript(recorder);
  if (storage) {
    await context.addInitScript(storage);
  }
  const page = await context.newPage();
  if (clock) {
    await page.clock.install({ time: clock });
  }
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') {
      problems.push('console: ' + m.text() + ' (' + m.location().url + ')');
    }
  });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.problems = problems;
  page.closeAll = () => context.close();
  return page;
}

export async function fetches(page, path) {
  const all = await page.evaluate(() => window.__fetches);
  return path ? all.filter((f) => f.path === path) : all;
}

// No console error, uncaught exception or policy violation so far, except
// refusals of the server the test asked for (a status the page shows).
export async function clean(page, allowed = []) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'policy violations');
  const unexpected = page.problems.filter((p) => !allowed.some((re) => re.test(p)));
  assert.deepEqual(unexpected, [], 'console errors');
}

// What Chromium logs for a fetch the server refused with that status.
export function refused(...statuses) {
  return new RegExp(
    'Failed to load resource: the server responded with a status of (' + statuses.join('|') + ')',
  );
}

// Loads the page and checks that loading it logged nothing.
export async function load(page, path = '/') {
  await page.goto(path);
  await page.waitForLoadState('networkidle');
  await clean(page);
}

export async function signInWithToken(page, server) {
  await page.locator('#signin-secret').fill(server.token);
  await page.locator('#signin-secret').press('Enter');
  await page.locator('#dashboard').waitFor({ state: 'visible' });
}
