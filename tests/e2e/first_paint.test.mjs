// The first paint: the window shows the page's dark base colour from the moment it appears, before
// the page's stylesheet and scripts have done anything, and never the toolkit's light colours.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {LAUNCHER, WINDOW, startXvfb} from './harness.mjs';

const PROBE = process.env.KVX_STARTUP_PROBE;
const WATCH = process.env.KVX_PAINT_WATCH;

// What the window's area shows while `program` starts: [{ms, what}] in order, and the colour at
// its centre at the end.
async function watchStart(program, args, timeoutMs) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-paint-'));
  const xvfb = await startXvfb();
  const env = {...process.env, DISPLAY: xvfb.display, GSETTINGS_BACKEND: 'memory',
               XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
               XDG_CACHE_HOME: path.join(home, 'cache')};
  let pid;
  try {
    const watch = spawn(WATCH, [WINDOW.x, WINDOW.y, WINDOW.width, WINDOW.height, timeoutMs,
                                program, ...args].map(String), {env, stdio: ['ignore', 'pipe', 'ignore']});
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
    return {shown, centre};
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
    const {shown, centre} = await watchStart(program, args, page ? 30000 : 6000);
    const seen = shown.map(({what}) => what).filter((what) => what !== 'other');
    assert.equal(seen[0], 'dark', JSON.stringify(shown));
    assert.ok(!seen.includes('light'), JSON.stringify(shown));
    if (page) assert.ok(seen.includes('page'), JSON.stringify(shown));
    // The bottom right corner, below every text: the page's base colour.
    assert.equal(centre, 'srgb(5,7,13)');
  });
}
