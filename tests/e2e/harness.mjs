// The end-to-end harness: a private Xvfb display, WebKitWebDriver, and a session driving the real
// launcher program (started with its automation flag) in a temporary home.
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {Builder, Capabilities} from 'selenium-webdriver';

export const SCREEN = {width: 1600, height: 1000};
// The launcher's window, 1060x660 centred on the screen (no window manager, so no frame).
export const WINDOW = {x: (SCREEN.width - 1060) / 2, y: (SCREEN.height - 660) / 2,
                       width: 1060, height: 660};
export const LAUNCHER = process.env.KVX_LAUNCHER;
export const SITE = process.env.KVX_SITE ?? 'https://tesmavorin.example';
export const COMMUNITY_URL = process.env.KVX_COMMUNITY_URL ?? 'https://discord.gg/tesmavorin';
export const IDENTIFIER = process.env.KVX_IDENTIFIER ?? 'example.tesmavorin.launcher';
export const OUTPUT_DIR = process.env.KVX_E2E_OUTPUT ?? os.tmpdir();
const MONITOR = process.env.KVX_MONITOR;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The program registers itself on the session bus as the one instance of the launcher: a test's
// program is given no bus (a second start then opens a window of its own, as without a desktop
// session) unless the test starts a private bus for it.
export const NO_BUS = {DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/kvx-e2e-no-bus'};

// A private session bus: {address, process}; dbus-daemon prints its address on standard output.
export function startSessionBus() {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
                       {stdio: ['ignore', 'pipe', 'ignore']});
  return new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.setEncoding('utf8').on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({address: text.trim(), process: daemon});
    });
    daemon.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
}

// Xvfb picks a free display itself and writes its number to fd 3.
export function startXvfb(screen = SCREEN) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0',
                              `${screen.width}x${screen.height}x24`, '-nolisten', 'tcp'],
                     {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  return new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({process: xvfb, display: ':' + text.trim()});
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`WebKitWebDriver did not listen on port ${port}`);
}

// A temporary home whose default handler for http, https and mailto addresses appends each
// address it is given to `opened.txt`.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-e2e-'));
  const data = path.join(home, 'data');
  const config = path.join(home, 'config');
  fs.mkdirSync(path.join(data, 'applications'), {recursive: true});
  fs.mkdirSync(config, {recursive: true});
  const opened = path.join(home, 'opened.txt');
  const recorder = path.join(home, 'record-url');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, {mode: 0o755});
  const schemes = ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(path.join(data, 'applications', 'kvx-test-browser.desktop'),
                   ['[Desktop Entry]', 'Type=Application', 'Name=Test browser',
                    `Exec=${recorder} %u`, `MimeType=${schemes.join(';')};`, ''].join('\n'));
  fs.writeFileSync(path.join(config, 'mimeapps.list'),
                   ['[Default Applications]', ...schemes.map((s) => `${s}=kvx-test-browser.desktop`),
                    ''].join('\n'));
  return {home, data, config, opened};
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// Processes, read from /proc.
function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;  // gone
  }
}

// `pid` and every process below it.
export function tree(pid) {
  const all = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const found = [pid];
  for (let i = 0; i < found.length; i++) {
    for (const p of all) if (parentOf(p) === found[i]) found.push(p);
  }
  return found;
}

// The processes running `file` (the program file at that path now, not a replaced one).
export function runningFile(file) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).filter((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === file;
    } catch {
      return false;
    }
  });
}

// The display's one monitor, moved or resized on request (the kvx_monitor helper): the monitor
// lasts while the helper runs.
class Monitor {
  constructor(display) {
    this.process = spawn(MONITOR, [], {env: {...process.env, DISPLAY: display},
                                       stdio: ['pipe', 'pipe', 'inherit']});
    this.replies = [];
    this.waiting = [];
    this.process.stdout.setEncoding('utf8').on('data', (text) => {
      for (const line of text.split('\n').filter(Boolean)) {
        const next = this.waiting.shift();
        if (next) next(line); else this.replies.push(line);
      }
    });
  }

  // {width, height, x, y} in screen pixels; resolves once the server has it.
  async set({width, height, x = 0, y = 0}) {
    const reply = new Promise((resolve) => {
      if (this.replies.length) resolve(this.replies.shift()); else this.waiting.push(resolve);
    });
    this.process.stdin.write(`${width} ${height} ${x} ${y}\n`);
    if (await reply !== 'set') throw new Error('the monitor was not set');
  }

  stop() {
    return stopProcess(this.process);
  }
}

export class Launcher {
  // `binary` and `args` start another build of the program (a start-up probe); `env` adds to the
  // program's environment; `screen` sizes the display; `monitor` ({width, height, x, y}) makes the
  // display show one monitor of that geometry, which `launcher.monitor.set` changes later; `bus`
  // is the address of the session bus the program sees (none by default).
  static async start({binary = LAUNCHER, args = [], env: extra = {}, screen = SCREEN,
                      monitor, bus} = {}) {
    if (!binary) throw new Error('KVX_LAUNCHER is not set');
    const self = new Launcher();
    self.home = makeHome();
    self.xvfb = await startXvfb(screen);
    if (monitor) {
      self.monitor = new Monitor(self.xvfb.display);
      await self.monitor.set(monitor);
    }
    const port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: self.xvfb.display,
      XDG_DATA_HOME: self.home.data,
      XDG_CONFIG_HOME: self.home.config,
      XDG_CACHE_HOME: path.join(self.home.home, 'cache'),
      GSETTINGS_BACKEND: 'memory',
      MESA_SHADER_CACHE_DISABLE: 'true',
      ...(bus ? {DBUS_SESSION_BUS_ADDRESS: bus} : NO_BUS),
      ...extra,
    };
    self.driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {env, stdio: 'ignore'});
    await waitForPort(port);
    const caps = new Capabilities();
    caps.set('browserName', IDENTIFIER);
    caps.set('webkitgtk:browserOptions', {binary, args: [...args, '--automation']});
    // A refused session hangs rather than failing: bound it.
    let timer;
    self.driver = await Promise.race([
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build(),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('no WebDriver session within 30 s')), 30000);
      }),
    ]).finally(() => clearTimeout(timer));
    await self.waitFor(() => self.driver.executeScript('return document.readyState'),
                       (state) => state === 'complete');
    return self;
  }

  // Runs `body` in the page as an async function and returns what it resolves to; a rejection
  // comes back as {error}.
  async page(body, ...args) {
    return this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const args = Array.from(arguments).slice(0, -1);
      (async (...args) => { ${body} })(...args).then(
          (value) => done({value: value === undefined ? null : value}),
          (error) => done({error: typeof error === 'string' ? error : String(error)}));`, ...args);
  }

  // The error text of a page call, or null when it was admitted.
  async refusal(call, ...args) {
    const result = await this.page(`return await ${call};`, ...args);
    return result.error ?? null;
  }

  async waitFor(probe, accept, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await probe();
      if (accept(value)) return value;
      if (Date.now() > end) throw new Error(`timed out; last value ${JSON.stringify(value)}`);
      await sleep(100);
    }
  }

  opened() {
    return fs.existsSync(this.home.opened)
        ? fs.readFileSync(this.home.opened, 'utf8').split('\n').filter(Boolean) : [];
  }

  xdotool(...args) {
    return execFileSync('xdotool', args, {env: {...process.env, DISPLAY: this.xvfb.display},
                                          encoding: 'utf8'}).trim();
  }

  // The pixel colour [r, g, b] averaged over a rectangle of the screen.
  screenColour(x, y, width, height) {
    const text = execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`,
                                         '-format', '%[fx:255*mean.r],%[fx:255*mean.g],%[fx:255*mean.b]',
                                         'info:'],
                              {env: {...process.env, DISPLAY: this.xvfb.display}, encoding: 'utf8'});
    return text.split(',').map((v) => Math.round(Number(v)));
  }

  // A screenshot of the whole display, whether or not the window is driven.
  screenshot(file) {
    fs.mkdirSync(path.dirname(file), {recursive: true});
    execFileSync('import', ['-window', 'root', file], {env: {...process.env, DISPLAY: this.xvfb.display}});
  }

  async stop() {
    try {
      // A session whose program was replaced does not answer: bound the quit.
      await Promise.race([this.driver?.quit(), sleep(5000)]);
    } catch {
      // the session is gone already
    } finally {
      await stopProcess(this.driverProcess);
      await this.monitor?.stop();
      this.xvfb?.process.stdio[3].destroy();
      await stopProcess(this.xvfb?.process);
      // The program's web process may still be writing its caches as it goes.
      fs.rmSync(this.home.home, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
    }
  }
}
