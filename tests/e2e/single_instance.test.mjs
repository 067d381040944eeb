// One launcher per player: under a session bus a second start of the program brings the running
// window forward and returns; without a bus every start opens its own window, as before.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {LAUNCHER, NO_BUS, WINDOW, startSessionBus, startXvfb} from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(probe, accept, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (accept(value)) return value;
    if (Date.now() > end) throw new Error(`${what}: timed out; last ${JSON.stringify(value)}`);
    await sleep(100);
  }
}

// A point of the news column: #0f141b once the launcher's page shows there.
const NEWS = {x: WINDOW.x + 40, y: WINDOW.y + 120};
const near = (colour, expected) => colour.every((v, i) => Math.abs(v - expected[i]) <= 6);

for (const {name, bus, windows, secondReturns} of [
  {name: 'under a session bus a second start presents the running window and returns', bus: true,
   windows: 1, secondReturns: true},
  {name: 'without a session bus a second start opens a window of its own', bus: false, windows: 2,
   secondReturns: false},
]) {
  test(name, async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-instance-'));
    const xvfb = await startXvfb();
    const session = bus ? await startSessionBus() : null;
    const env = {...process.env, DISPLAY: xvfb.display, GSETTINGS_BACKEND: 'memory',
                 XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
                 XDG_CACHE_HOME: path.join(home, 'cache'), NO_AT_BRIDGE: '1',
                 ...(session ? {DBUS_SESSION_BUS_ADDRESS: session.address} : NO_BUS)};
    const x = (...args) => spawnSync(args[0], args.slice(1), {env, encoding: 'utf8'}).stdout.trim();
    const launcherWindows = () =>
        x('xdotool', 'search', '--onlyvisible', '--name', '^Dravencol Tesmavorin$')
            .split('\n').filter(Boolean);
    const colourAt = ({x: px, y: py}) =>
        x('import', '-window', 'root', '-crop', `4x4+${px}+${py}`, '-format',
          '%[fx:255*mean.r],%[fx:255*mean.g],%[fx:255*mean.b]', 'info:')
            .split(',').map((v) => Math.round(Number(v)));
    const children = [];
    const start = (program, args = []) => {
      const child = spawn(program, args, {env, stdio: 'ignore'});
      children.push(child);
      return child;
    };
    try {
      const first = start(LAUNCHER);
      const [window] = await until(launcherWindows, (w) => w.length === 1, 'the first window');
      await until(() => colourAt(NEWS), (c) => near(c, [15, 20, 27]), 'the first page');

      // Another window over it, as a player's other applications are.
      start('display', ['-geometry', `+${WINDOW.x}+${WINDOW.y}`, '-size',
                        `${WINDOW.width}x${WINDOW.height}`, 'xc:white']);
      await until(() => colourAt(NEWS), (c) => near(c, [255, 255, 255]), 'the covering window');

      const second = start(LAUNCHER);
      const exited = new Promise((resolve) => second.once('exit', (code) => resolve(code)));
      if (secondReturns) {
        // It returns once the running launcher has been told, long before a window would paint.
        const code = await Promise.race([exited, sleep(20000).then(() => 'still running')]);
        assert.equal(code, 0);
        await until(() => colourAt(NEWS), (c) => near(c, [15, 20, 27]), 'the raised window', 10000);
        assert.equal(x('xdotool', 'getwindowfocus'), window);
        assert.deepEqual(launcherWindows(), [window]);
      } else {
        await until(launcherWindows, (w) => w.length === windows, 'the second window');
        await until(() => colourAt(NEWS), (c) => near(c, [15, 20, 27]), 'the second page');
        assert.equal(second.exitCode, null);
      }
      assert.equal(first.exitCode, null, 'the first launcher ended');
    } finally {
      for (const child of children.reverse()) {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
      session?.process.kill();
      xvfb.process.stdio[3].destroy();
      xvfb.process.kill();
      fs.rmSync(home, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
    }
  });
}
