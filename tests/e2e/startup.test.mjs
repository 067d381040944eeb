// Start-up of the real program: what the setup hook registers and creates, and its fatal stop.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {IDENTIFIER, Launcher, NO_BUS} from './harness.mjs';

const PROBE = process.env.KVX_STARTUP_PROBE;

// Every file below `dir`, as paths relative to it.
function filesBelow(dir) {
  return fs.readdirSync(dir, {recursive: true, withFileTypes: true})
      .filter((entry) => entry.isFile())
      .map((entry) => path.relative(dir, path.join(entry.path ?? entry.parentPath, entry.name)));
}

test('without a window "main" start-up stops with the setup error and exit code 101', () => {
  assert.ok(PROBE, 'KVX_STARTUP_PROBE is not set');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-startup-'));
  try {
    const result = spawnSync('xvfb-run', ['-a', PROBE, 'no-main-window'], {
      env: {...process.env, ...NO_BUS, XDG_CONFIG_HOME: path.join(home, 'config'),
            XDG_DATA_HOME: path.join(home, 'data'), GSETTINGS_BACKEND: 'memory'},
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.equal(result.status, 101, result.stderr);
    assert.match(result.stderr, /no window labelled "main"/);
    assert.deepEqual(filesBelow(home), []);
  } finally {
    fs.rmSync(home, {recursive: true, force: true});
  }
});

let launcher;
// A command's answer as {value} or {error}; the value crosses as JSON text to keep its key order.
async function invoke(command, args = {}) {
  const answer = await launcher.page(
      'return JSON.stringify(await window.kvx.core.invoke(args[0], args[1]));', command, args);
  return 'value' in answer ? {value: JSON.parse(answer.value)} : answer;
}

before(async () => {
  launcher = await Launcher.start();
});

after(async () => {
  await launcher?.stop();
});

test('a normal start answers the commands and writes no settings file', async () => {
  const {data, config, home} = launcher.home;
  const status = await invoke('get_status');
  assert.equal(status.value.install_dir, path.join(data, 'Dravencol Tesmavorin'));
  assert.equal(status.value.installed_version, null);
  assert.deepEqual(Object.keys(status.value), ['install_dir', 'installed_version', 'cdn']);
  assert.equal((await invoke('Get_status')).error, 'command Get_status not found');
  assert.deepEqual(filesBelow(home).filter((f) => f.endsWith('launcher.json')), []);

  const chosen = path.join(home, 'games');
  assert.deepEqual(await invoke('set_install_dir', {path: chosen}),
                   {value: path.join(chosen, 'Dravencol Tesmavorin')});
  assert.equal(fs.readFileSync(path.join(config, IDENTIFIER, 'launcher.json'), 'utf8'),
               `{\n  "install_dir": ${JSON.stringify(path.join(chosen, 'Dravencol Tesmavorin'))}\n}`);
  assert.match((await invoke('set_install_dir', {path: 3})).error,
               /^invalid args `path` for command `set_install_dir`: /);
});
