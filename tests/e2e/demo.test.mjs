// The run command's demo, in its short mode (scripts/run --ci starts the servers and this file):
// the demo build paints, installs the demo release through the page while the progress bar
// moves, and shows the news page of the local site and the launcher-update banner; installing
// that update restarts the launcher as 0.3.8, which offers no update.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {By} from 'selenium-webdriver';

import {Launcher, OUTPUT_DIR, runningFile, SITE, tree, WINDOW} from './harness.mjs';

const HOME = process.env.KVX_DEMO_HOME;
const REAL_FOLDERS = process.env.KVX_DEMO_REAL === '1';

let launcher;

// The demo home, as scripts/run sets it, unless the real folders were asked for.
const demoEnv = () => REAL_FOLDERS ? {} : {
  HOME,
  XDG_CONFIG_HOME: path.join(HOME, '.config'),
  XDG_DATA_HOME: path.join(HOME, '.local/share'),
  XDG_CACHE_HOME: path.join(HOME, '.cache'),
};

before(async () => {
  assert.ok(HOME, 'KVX_DEMO_HOME is not set: run this through scripts/run --ci');
  launcher = await Launcher.start({env: demoEnv()});
});

after(async () => {
  await launcher?.stop();
});

async function screenshot(name) {
  fs.mkdirSync(OUTPUT_DIR, {recursive: true});
  fs.writeFileSync(path.join(OUTPUT_DIR, name),
                   Buffer.from(await launcher.driver.takeScreenshot(), 'base64'));
}

// What the page shows, read in one go.
const pageState = () => launcher.page(`
  const el = (id) => document.getElementById(id);
  return {primary: el('primary').textContent, primaryDisabled: el('primary').disabled,
          status: el('update-status').textContent, progress: !el('progress').hidden,
          progressText: el('progress-text').textContent, error: el('error').textContent,
          frame: el('news-frame').hidden ? null : el('news-frame').src,
          fallback: !el('news-fallback').hidden,
          banner: el('launcher-update-card').hidden ? null : el('launcher-update-text').textContent};`)
    .then((answer) => answer.value);

test('the demo paints, installs its release with a visible progress bar, shows news and the banner',
     async () => {
  // First paint: the news column leaves the window's background colour for the page's #0f141b
  // (the fallback, or the news page on the same colour with some text on it).
  await launcher.waitFor(async () => launcher.screenColour(WINDOW.x + 40, WINDOW.y + 300, 200, 200),
                         (c) => c.every((v, i) => Math.abs(v - [15, 20, 27][i]) <= 12), 20000);

  const offered = await launcher.waitFor(pageState, (s) => /^Install \(/.test(s.primary), 20000);
  assert.equal(offered.status, 'Version 1.0.0: 6.3 MB to download.');
  await screenshot('demo-start.png');

  await launcher.driver.findElement(By.id('primary')).click();
  const moving = await launcher.waitFor(pageState, (s) => s.progress && /^Downloading/.test(s.progressText),
                                        10000);
  assert.match(moving.progressText, /^Downloading .+ of 6\.3 MB \(\d\/5 files\)$/);
  await screenshot('demo-installing.png');

  const installed = await launcher.waitFor(pageState, (s) => s.primary === 'Play' && !s.primaryDisabled,
                                           30000);
  assert.equal(installed.status, 'Version 1.0.0, up to date.');
  assert.equal(installed.error, '');
  if (!REAL_FOLDERS) {
    const game = path.join(HOME, '.local/share/Dravencol Tesmavorin');
    assert.equal(fs.statSync(path.join(game, 'data/textures.pak')).size, 4194304);
  }

  // The news page of the local site in the frame, and the offer of the newer launcher.
  const shown = await launcher.waitFor(pageState, (s) => s.frame && s.banner, 10000);
  assert.equal(shown.frame, `${SITE}/launcher/`);
  assert.equal(shown.fallback, false);
  assert.equal(shown.banner, 'Launcher 0.3.8 is ready to install.');
  const frame = await launcher.driver.findElement(By.id('news-frame'));
  await launcher.driver.switchTo().frame(frame);
  assert.equal(await launcher.driver.findElement(By.css('h1')).getText(),
               'News from the Ostrel Sector');
  await launcher.driver.switchTo().defaultContent();
  await screenshot('demo-installed.png');
});

// The launcher's requests for the update feed, as the demo's content server logged them.
const feedRequests = () =>
    fs.readFileSync(path.join(OUTPUT_DIR, 'nginx/access.log'), 'utf8').split('\n')
        .filter((line) => line.includes('GET /launcher/latest.json'));

test('the launcher update restarts the launcher as 0.3.8, which offers no update', async () => {
  const [old] = runningFile(process.env.KVX_LAUNCHER);
  assert.ok(old, 'the launcher is not running');
  const asked = feedRequests().length;
  await launcher.driver.executeScript('document.getElementById("launcher-update").click()');
  const [next] = await launcher.waitFor(
      () => runningFile(process.env.KVX_LAUNCHER).filter((pid) => pid !== old),
      (pids) => pids.length === 1, 60000);
  // The restarted program asks for the feed as 0.3.8 (its user agent carries its version).
  const asNew = await launcher.waitFor(() => feedRequests().slice(asked),
                                       (lines) => lines.length > 0, 30000);
  assert.match(asNew[0], /dravencol-tesmavorin-launcher\/0\.3\.8"/);
  for (const pid of tree(next).reverse()) try { process.kill(pid); } catch {}
  await launcher.stop();

  // The updated program file, driven again: no banner, and the service has nothing to offer.
  launcher = await Launcher.start({env: demoEnv()});
  const settled = await launcher.waitFor(pageState, (s) => s.primary === 'Play' && !s.primaryDisabled,
                                         20000);
  assert.equal(settled.status, 'Version 1.0.0, up to date.');
  const offer = await launcher.page(`return await window.kvx.core.invoke('check_launcher_update');`);
  assert.deepEqual(offer, {value: null});
  // The news page too, then a moment for the web view to paint what it has.
  const shown = await launcher.waitFor(pageState, (s) => s.frame, 10000);
  assert.equal(shown.banner, null);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await screenshot('demo-after-update.png');
});
