// The run command's demo, in its short mode (scripts/run --ci starts the servers and this file):
// the demo build paints, installs the demo release through the page while the progress bar
// moves, and shows the news page of the local site and the launcher-update banner.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {By} from 'selenium-webdriver';

import {Launcher, OUTPUT_DIR, SITE, WINDOW} from './harness.mjs';

const HOME = process.env.KVX_DEMO_HOME;
const REAL_FOLDERS = process.env.KVX_DEMO_REAL === '1';

let launcher;

before(async () => {
  assert.ok(HOME, 'KVX_DEMO_HOME is not set: run this through scripts/run --ci');
  // The demo home, as scripts/run sets it, unless the real folders were asked for.
  const env = REAL_FOLDERS ? {} : {
    HOME,
    XDG_CONFIG_HOME: path.join(HOME, '.config'),
    XDG_DATA_HOME: path.join(HOME, '.local/share'),
    XDG_CACHE_HOME: path.join(HOME, '.cache'),
  };
  launcher = await Launcher.start({env});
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
  // First paint: the news column leaves the window's background colour for the page's.
  await launcher.waitFor(async () => launcher.screenColour(WINDOW.x + 40, WINDOW.y + 300, 200, 200),
                         (c) => c.every((v, i) => Math.abs(v - [15, 20, 27][i]) <= 6), 20000);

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
