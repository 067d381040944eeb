// The first paint: the window shows the page's dark base colour from the moment it appears, before
// the page's stylesheet and scripts have done anything, and never the toolkit's light colours; the
// page's first frame holds its controls.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {LAUNCHER, NO_BUS, WINDOW, startXvfb} from './harness.mjs';

const PROBE = process.env.KVX_STARTUP_PROBE;
const WATCH = process.env.KVX_PAINT_WATCH;

// The bands of rows of the controls column (right of the news column) that show the accent's warm
// colours, top to bottom: {top, bottom, run}, run being the longest warm stretch of one row.
function warmBands(ppm) {
  const text = ppm.subarray(0, 20).toString('latin1');
  const [, width, height] = text.match(/^P6\s+(\d+)\s+(\d+)\s+255\s/).map(Number);
  const pixels = ppm.subarray(text.match(/^P6\s+\d+\s+\d+\s+255\s/)[0].length);
  const bands = [];
  for (let y = 0; y < height; y++) {
    let warm = 0;
    let run = 0;
    let longest = 0;
    for (let x = width - 460; x < width; x++) {
      const i = (y * width + x) * 3;
      const [r, b] = [pixels[i], pixels[i + 2]];
      run = r > 90 && r > b + 40 ? run + 1 : 0;
      if (run) warm++;
      longest = Math.max(longest, run);
    }
    const last = bands.at(-1);
    if (warm < 3) continue;
    if (last && last.bottom === y - 1) {
      last.bottom = y;
      last.run = Math.max(last.run, longest);
    } else {
      bands.push({top: y, bottom: y, run: longest});
    }
  }
  return bands;
}

// What the window's area shows while `program` starts: [{ms, what}] in order, the colour at its
// centre at the end, and the area as the page first showed (a PPM image).
async function watchStart(program, args, timeoutMs) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-paint-'));
  const xvfb = await startXvfb();
  const env = {...process.env, ...NO_BUS, DISPLAY: xvfb.display, GSETTINGS_BACKEND: 'memory',
               XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
               XDG_CACHE_HOME: path.join(home, 'cache')};
  let pid;
  try {
    const first = path.join(home, 'first-page.ppm');
    const watch = spawn(WATCH, ['--save', first, WINDOW.x, WINDOW.y, WINDOW.width, WINDOW.height,
                                timeoutMs, program, ...args].map(String),
                        {env, stdio: ['ignore', 'pipe', 'ignore']});
    let out = '';
    watch.stdout.on('data', (chunk) => { out += chunk; });
    await new Promise((resolve) => watch.on('exit', resolve));
    const lines = out.trim().split('\n').map((line) => line.split(' '));
    pid = Number(lines.find(([word]) => word === 'pid')?.[1]);
    const shown = lines.filter(([word]) => word === 'shows').map(([, ms, what]) => ({ms: +ms, what}));
    const centre = execFileSync('import', ['-window', 'root', '-crop',
                                           `1x1+${WINDOW.x + WINDOW.width - 20}+${WINDOW.y + WINDOW.height - 20}`,
                                           '-format', '%[pixel:p{0,0}]', 'info:'],
                                {env, encoding: 'utf8'});
    return {shown, centre, firstPage: fs.existsSync(first) ? fs.readFileSync(first) : null};
  } finally {
    if (pid) try { process.kill(pid); } catch {}
    xvfb.process.stdio[3].destroy();
    xvfb.process.kill();
    fs.rmSync(home, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
  }
}

for (const {name, program, args, page} of [
  {name: 'the real program', program: LAUNCHER, args: [], page: true},
  // No stylesheet and no script: whatever is dark comes from the window itself.
  {name: 'the page without its stylesheet and script', program: PROBE, args: ['bare'], page: false},
]) {
  test(`${name}: the window is dark from its first paint, never light`, async () => {
    const {shown, centre, firstPage} = await watchStart(program, args, page ? 30000 : 6000);
    const seen = shown.map(({what}) => what).filter((what) => what !== 'other');
    assert.equal(seen[0], 'dark', JSON.stringify(shown));
    assert.ok(!seen.includes('light'), JSON.stringify(shown));
    if (page) assert.ok(seen.includes('page'), JSON.stringify(shown));
    // The bottom right corner, below every text: the page's base colour.
    assert.equal(centre, 'srgb(5,7,13)');
    if (!page) return;
    // The controls are drawn with the first frame: above the primary button's gradient (the one
    // warm band as wide and high as a button) the title's "Tesmavorin", the card's heading and the
    // "Change" link; the footer's two links below it.
    const bands = warmBands(firstPage);
    const primary = bands.findIndex(({top, bottom, run}) => run >= 150 && bottom - top >= 30);
    assert.ok(primary >= 3, `the first frame's warm bands: ${JSON.stringify(bands)}`);
    assert.ok(bands.length - primary - 1 >= 2, `the first frame's warm bands: ${JSON.stringify(bands)}`);
  });
}
