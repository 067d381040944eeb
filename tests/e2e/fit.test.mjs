// The window on small and scaled screens: it lies inside the screen, and the primary button and
// the footer links can be scrolled to and clicked.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {Launcher, OUTPUT_DIR, SITE} from './harness.mjs';

const SCREENS = [
  {name: 'scale-2', screen: {width: 1920, height: 1080}, env: {GDK_SCALE: '2'}, scale: 2},
  {name: '800x600', screen: {width: 800, height: 600}, env: {}, scale: 1},
  {name: 'text-1.5', screen: {width: 1600, height: 1000}, env: {GDK_DPI_SCALE: '1.5'}, scale: 1},
];

for (const {name, screen, env, scale} of SCREENS) {
  test(`${name}: the window fits the screen and its controls can be reached`, async () => {
    const launcher = await Launcher.start({screen, env});
    try {
      const {driver} = launcher;
      // Window coordinates are application pixels: the screen divided by the scale factor.
      const area = {width: screen.width / scale, height: screen.height / scale};
      const rect = await driver.manage().window().getRect();
      const view = await driver.executeScript('return [innerWidth, innerHeight]');
      const where = JSON.stringify({rect, view});
      assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= area.width &&
                    rect.y + rect.height <= area.height, `outside the screen: ${where}`);
      // The start-up check has ended (offline: the built-in content server is not reachable).
      await launcher.waitFor(() => driver.executeScript(
                                 'return !document.getElementById("primary").disabled'),
                             (ready) => ready, 30000);
      // The page has painted: the news column's #0f141b on the screen.
      const [nx, ny] = [Math.round((rect.x + 20) * scale), Math.round((rect.y + 100) * scale)];
      await launcher.waitFor(() => launcher.screenColour(nx, ny, 20, 20),
                             (c) => c.every((v, i) => Math.abs(v - [15, 20, 27][i]) <= 6), 20000);
      await new Promise((resolve) => setTimeout(resolve, 1000));  // the repaint after the check
      launcher.screenshot(path.join(OUTPUT_DIR, `fit-${name}.png`));
      fs.writeFileSync(path.join(OUTPUT_DIR, `fit-${name}-page.png`),
                       Buffer.from(await driver.takeScreenshot(), 'base64'));
      await driver.executeScript(`
          window.clicks = [];
          for (const id of ['primary', 'privacy', 'discord'])
            document.getElementById(id).addEventListener('click', () => clicks.push(id));`);
      // As a player: the mouse wheel over the controls column until the element shows, then a
      // click on it (X pixels: application pixels times the scale factor; the page is zoomed by
      // the text scale, so page pixels are rect.width / innerWidth application pixels).
      const zoom = rect.width / view[0];
      const toScreen = (x, y) =>
          [Math.round((rect.x + x * zoom) * scale), Math.round((rect.y + y * zoom) * scale)];
      // The primary last: the check it starts moves the lines below it while it runs.
      for (const id of ['privacy', 'discord', 'primary']) {
        let box;
        for (let i = 0; i < 40; i++) {
          box = await driver.executeScript(`
              const r = document.getElementById(arguments[0]).getBoundingClientRect();
              return {x: r.left + r.width / 2, y: r.top + r.height / 2, top: r.top,
                      bottom: r.bottom, height: innerHeight, width: innerWidth};`, id);
          if (box.top >= 0 && box.bottom <= box.height) break;
          launcher.xdotool('mousemove', ...toScreen(box.width - 40, box.height / 2).map(String),
                           'click', box.bottom > box.height ? '5' : '4');
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
        launcher.xdotool('mousemove', ...toScreen(box.x, box.y).map(String), 'click', '1');
        await launcher.waitFor(() => driver.executeScript('return clicks.includes(arguments[0])', id),
                               (landed) => landed, 10000).catch(() => assert.fail(`#${id} missed`));
      }
      await launcher.waitFor(() => driver.executeScript('return clicks'), (c) => c.length === 3);
      assert.deepEqual(await driver.executeScript('return clicks'), ['privacy', 'discord', 'primary'],
                       where);
      await launcher.waitFor(() => launcher.opened(), (urls) => urls.length === 2);
      assert.equal(launcher.opened()[0], `${SITE}/privacy/`);
    } finally {
      await launcher.stop();
    }
  });
}

// A monitor change: the window was on a 1920x1080 monitor, which gives way to a 1366x768 one
// beside it (a laptop undocked, a display switched), and the window is moved there. A window
// larger than the new monitor shrinks into it; a side the player chose smaller stays.
const BIG = {width: 1920, height: 1080, x: 0, y: 0};
const SMALL = {width: 1366, height: 768, x: 1920, y: 0};
const MONITOR_CHANGES = [
  {name: 'text scale 1.5: the fitted window', env: {GDK_DPI_SCALE: '1.5'}, before: [1590, 990],
   after: [1366, 768]},
  {name: 'the created size, smaller than both monitors', env: {}, before: [1060, 660],
   after: [1060, 660]},
  {name: 'a wide size the player chose', env: {}, chosen: [1800, 700], before: [1800, 700],
   after: [1366, 700]},
];

for (const {name, env, chosen, before, after} of MONITOR_CHANGES) {
  test(`monitor change, ${name}: the window fits the new monitor`, async () => {
    const launcher = await Launcher.start({screen: {width: 3286, height: 1080}, monitor: BIG, env});
    try {
      const {driver} = launcher;
      const size = async () => {
        const {width, height} = await driver.manage().window().getRect();
        return [width, height];
      };
      const [id] = launcher.xdotool('search', '--onlyvisible', '--name', '^Dravencol Tesmavorin$')
                       .split('\n');
      if (chosen) launcher.xdotool('windowsize', id, ...chosen.map(String));
      await launcher.waitFor(size, (s) => s.join() === before.join());

      await launcher.monitor.set(SMALL);
      launcher.xdotool('windowmove', id, String(SMALL.x), String(SMALL.y));
      await launcher.waitFor(async () => (await driver.manage().window().getRect()).x,
                             (x) => x === SMALL.x);
      await launcher.waitFor(size, (s) => s.join() === after.join());
      // It stays so: no later refit grows it back or shrinks it further.
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.deepEqual(await size(), after);
      const rect = await driver.manage().window().getRect();
      assert.ok(rect.y >= 0 && rect.x + rect.width <= SMALL.x + SMALL.width &&
                    rect.y + rect.height <= SMALL.height, JSON.stringify(rect));
    } finally {
      await launcher.stop();
    }
  });
}
