// The page harness: the launcher page (index.html, style.css and the generated app.js) served by a
// small local server to Debian's chromium, with a scripted stand-in for the shell's page API.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before} from 'node:test';
import {chromium} from 'playwright-core';

export const SITE = (process.env.KVX_SITE ?? 'https://tesmavorin.example').replace(/\/+$/, '');
export const PRIVACY_URL = `${SITE}/privacy/`;
export const COMMUNITY_URL = process.env.KVX_COMMUNITY_URL ?? 'https://discord.gg/tesmavorin';

// "/index.html:/abs/path,/app.js:/abs/path,..." as tests/page/CMakeLists.txt writes it.
const PAGE_FILES =
    new Map((process.env.KVX_PAGE_FILES ?? '').split(',').filter(Boolean).map((entry) => {
      const at = entry.indexOf(':');
      return [entry.slice(0, at), entry.slice(at + 1)];
    }));
const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript'
};

// The program's content security policy, with the test server as the site that frames come from.
const csp = (origin) => `default-src 'self'; script-src 'self'; style-src 'self'; ` +
    `img-src 'self' data:; frame-src ${origin}`;

// Serves the page files under the program's policy and a news page under /news/; counts the news
// requests per path.
export async function startServer() {
  let origin;
  const newsRequests = new Map();
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    if (url.pathname.startsWith('/news/')) {
      newsRequests.set(url.pathname, (newsRequests.get(url.pathname) ?? 0) + 1);
      response.writeHead(200, {'Content-Type': 'text/html'});
      response.end('<!DOCTYPE html><p>News</p>');
      return;
    }
    const file = PAGE_FILES.get(url.pathname);
    if (!file) {
      response.writeHead(404);
      response.end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': `${TYPES[path.extname(file)]}; charset=utf-8`,
      'Content-Security-Policy': csp(origin),
      'X-Content-Type-Options': 'nosniff',
    });
    response.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    newsUrl: (name) => `${origin}/news/${name}`,
    newsRequests: (name) => newsRequests.get(`/news/${name}`) ?? 0,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright gives every launch a fresh temporary --user-data-dir of its own.
export function launchBrowser() {
  assert.ok(PAGE_FILES.has('/app.js'), 'KVX_PAGE_FILES must name the generated app.js');
  return chromium.launch({
    executablePath: process.env.KVX_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'
    ],
  });
}

// A healthy service: game 1.0.0 installed and up to date, no news, no launcher update.
export const INSTALL_DIR = '/home/player/.local/share/Dravencol Tesmavorin';
export const CDN = 'https://cdn.test';
export const HINT = 'a'.repeat(64);
export const upToDate = (version = '1.0.0') => ({
  published: true,
  version,
  installed_version: version,
  up_to_date: true,
  download_bytes: 0,
  files_to_write: 0,
  files_to_remove: 0,
});
const DEFAULT_ANSWERS = {
  get_status: {value: {install_dir: INSTALL_DIR, installed_version: '1.0.0', cdn: CDN}},
  release_hint: {value: HINT},
  check_update: {value: upToDate()},
  news_page: {value: null},
  check_launcher_update: {value: null},
  launch_game: {value: null},
};

// Runs in the page before its scripts: window.kvx as the shell defines it, with every call
// recorded in __fake.calls and answered from __fake.answers: {value}, {error} or {hold: true}
// (kept pending until the test settles it). An array of answers is used in turn, the last repeats.
function fakePageApi({answers, refusedEvents}) {
  const calls = [];
  const pending = [];
  const listeners = [];
  const violations = [];
  document.addEventListener(
      'securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const next = (name) => {
    const entry = answers[name];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry ?? {hold: true};
  };
  const reply = (answer) =>
      answer.error !== undefined ? Promise.reject(answer.error) : Promise.resolve(answer.value);
  const call = (name, args) => {
    calls.push({name, args});
    const answer = next(name);
    if (!answer.hold) return reply(answer);
    return new Promise((resolve) => pending.push({name, resolve})).then(reply);
  };
  const listen = (event, handler) => {
    calls.push({name: `listen ${event}`, args: {}});
    if (refusedEvents[event]) return Promise.reject(refusedEvents[event]);
    listeners.push({event, handler});
    return Promise.resolve(() => {});
  };
  window.__fake = {
    calls,
    violations,
    answers,
    settle(name, answer) {
      const index = pending.findIndex((p) => p.name === name);
      if (index < 0) throw new Error(`no pending ${name}`);
      pending.splice(index, 1)[0].resolve(answer);
    },
    pendingNames: () => pending.map((p) => p.name),
    emit(event, payload) {
      for (const l of listeners)
        if (l.event === event) l.handler({event, id: 0, payload});
    },
  };
  window.kvx = {
    core: {invoke: (cmd, args = {}) => call(cmd, args)},
    event: {listen},
    window: {onFocusChanged: (handler) => listen('kvx:focus', (e) => handler(e.payload))},
    dialog: {open: (options = {}) => call('dialog.open', options)},
    opener: {openUrl: (url) => call('opener.openUrl', {url})},
  };
}

// Opens the page with the given answers (merged over the defaults). With `clock`, the page's
// timers and Date are Playwright's fake clock, paused at `clock.time` until the test moves it.
export async function openLauncher(
    browser, server, {answers = {}, refusedEvents = {}, clock} = {}) {
  const context = await browser.newContext({viewport: {width: 1100, height: 700}});
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (clock) {
    // The installed clock runs until paused, so it starts early enough to be paused ahead.
    await page.clock.install({time: clock.time - 60 * 1000});
    await page.clock.pauseAt(clock.time);
  }
  await page.addInitScript(fakePageApi, {answers: {...DEFAULT_ANSWERS, ...answers}, refusedEvents});
  await page.goto(`${server.origin}/index.html`);
  const launcher = {
    page,
    errors,
    calls: () => page.evaluate(() => window.__fake.calls.map((c) => ({...c}))),
    names: async () => (await launcher.calls()).map((c) => c.name),
    pendingNames: () => page.evaluate(() => window.__fake.pendingNames()),
    settle: (name, answer) => page.evaluate(([n, a]) => window.__fake.settle(n, a), [name, answer]),
    answer: (name, answer) => page.evaluate(
        ([n, a]) => {
          window.__fake.answers[n] = a;
        },
        [name, answer]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    click: (id) => page.click(`#${id}`),
    // What the user sees of one element: text, hidden, disabled, tooltip.
    look: (id) => page.$eval(`#${id}`, (e) => ({
                                         text: e.textContent,
                                         hidden: e.hidden,
                                         disabled: e.disabled === true,
                                         title: e.title,
                                       })),
    close: async () => {
      const violations = await page.evaluate(() => window.__fake.violations);
      await context.close();
      assert.deepEqual(errors, [], 'the page threw');
      assert.deepEqual(violations, [], 'the page broke its content security policy');
    },
  };
  return launcher;
}

// One browser and one page server shared by the tests of a file; `open` is openLauncher on them.
export function launcherSession() {
  const session = {
    browser: undefined,
    server: undefined,
    open: (options) => openLauncher(session.browser, session.server, options),
  };
  before(async () => {
    session.browser = await launchBrowser();
    session.server = await startServer();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

// Retries an assertion until it holds (the page reacts asynchronously to answers and events).
export async function eventually(check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

// The element's look once it matches `expected` (a subset of look()).
export function expectLook(launcher, id, expected) {
  return eventually(async () => {
    const look = await launcher.look(id);
    const seen = Object.fromEntries(Object.keys(expected).map((k) => [k, look[k]]));
    assert.deepEqual(seen, expected, `#${id}`);
  });
}

// Lets the page finish what it can do without a new answer, event or clock step.
export async function quiesce(launcher) {
  for (let i = 0; i < 5; i++) {
    await launcher.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }
}
