// The self-update restart: a copy of the program replaces itself with a signed package from a
// loopback feed and starts again. Afterwards no process of the old program remains (no zombie,
// no web process) and the new window paints. A session bus is there, so the new program is a start
// of the one launcher while the old one still runs.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {Launcher, runningFile, startSessionBus, tree, WINDOW} from './harness.mjs';

const PROBE = process.env.KVX_STARTUP_PROBE;

function stateOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2)[0];
}

test('after a self-update no old process remains and the new window paints', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-restart-'));
  const program = path.join(dir, 'bin', 'launcher');
  fs.mkdirSync(path.dirname(program));
  fs.copyFileSync(PROBE, program);
  fs.chmodSync(program, 0o755);
  const minisign = (...args) => execFileSync('minisign', args, {cwd: dir, stdio: 'ignore'});
  minisign('-G', '-W', '-p', 'key.pub', '-s', 'key.sec');
  fs.copyFileSync(PROBE, path.join(dir, 'package'));
  minisign('-S', '-s', 'key.sec', '-m', 'package', '-x', 'package.minisig');
  const pubkey = fs.readFileSync(path.join(dir, 'key.pub')).toString('base64');

  const server = http.createServer((req, res) => {
    if (req.url === '/launcher/latest.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({version: '9.9.9', notes: null, url: `${origin}/launcher/package`,
                              signature: fs.readFileSync(path.join(dir, 'package.minisig'), 'utf8')}));
    } else {
      fs.createReadStream(path.join(dir, 'package')).pipe(res);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const bus = await startSessionBus();
  const launcher = await Launcher.start(
      {binary: program, args: ['update-feed', `${origin}/launcher/latest.json`, pubkey],
       bus: bus.address, env: {NO_AT_BRIDGE: '1'}});
  let fresh = [];
  try {
    // The offer shown, and the page's own update check at start over (it disables the button).
    await launcher.waitFor(() => launcher.driver.executeScript(`
        return !document.getElementById("launcher-update-card").hidden &&
               !document.getElementById("launcher-update").disabled`), (ready) => ready, 30000);
    const [old] = runningFile(program);
    assert.ok(old, 'the program is not running');
    const before = tree(old);
    assert.ok(before.length >= 3, `the program and its web processes: ${before}`);

    await launcher.driver.executeScript('document.getElementById("launcher-update").click()');
    const [next] = await launcher.waitFor(() => runningFile(program).filter((p) => p !== old),
                                          (pids) => pids.length === 1, 60000);
    await launcher.waitFor(() => before.filter((pid) => fs.existsSync(`/proc/${pid}`)),
                           (left) => left.length === 0, 20000);
    // The new window paints the page (its bottom right corner in the page's base colour).
    await launcher.waitFor(
        () => launcher.screenColour(WINDOW.x + WINDOW.width - 30, WINDOW.y + WINDOW.height - 30, 10, 10),
        (colour) => colour.join() === '5,7,13', 30000);
    fresh = tree(next);
    assert.ok(fresh.length >= 3, `the new program and its web processes: ${fresh}`);
    assert.deepEqual(fresh.filter((pid) => stateOf(pid) === 'Z'), []);
  } finally {
    for (const pid of fresh.reverse()) try { process.kill(pid); } catch {}
    await launcher.stop();
    bus.process.kill();
    server.close();
    fs.rmSync(dir, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
  }
});
