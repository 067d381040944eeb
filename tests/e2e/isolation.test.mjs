// What the player meets outside the plain window: a frame from another origin that runs scripts
// is refused by the bridge, and a relative XDG_CONFIG_HOME is ignored.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {IDENTIFIER, Launcher} from './harness.mjs';

const PROBE = process.env.KVX_STARTUP_PROBE;

// The frame calls the bridge directly, as a script of any frame can, and reports to its parent.
const FRAME = `<!DOCTYPE html><script>
const post = (m) => window.webkit.messageHandlers.kvx.postMessage(JSON.stringify(m));
(async () => {
  const out = {api: typeof window.kvx};
  const calls = [['get_status', {}], ['set_install_dir', {path: '/tmp/moved-by-frame'}],
                 ['plugin:opener|open_url', {url: 'https://tesmavorin.example/privacy/'}]];
  for (const [cmd, args] of calls) out[cmd] = JSON.parse(await post({cmd, args, secret: ''}));
  parent.postMessage(JSON.stringify(out), '*');
})();
</script>`;

test('a frame from a loopback origin with scripts is refused and changes nothing', async () => {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(FRAME);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const launcher = await Launcher.start({binary: PROBE, args: ['frame-origin', origin]});
  try {
    const before = await launcher.page('return await kvx.core.invoke("get_status");');
    const result = await launcher.page(`
      const frame = document.createElement('iframe');
      frame.src = args[0] + '/frame.html';
      const report = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data)));
      document.body.append(frame);
      return await report;`, origin);
    assert.deepEqual(JSON.parse(result.value), {
      api: 'undefined',
      get_status: [false, 'Command get_status not allowed by ACL'],
      set_install_dir: [false, 'Command set_install_dir not allowed by ACL'],
      'plugin:opener|open_url': [false, 'Command plugin:opener|open_url not allowed by ACL'],
    });
    const after = await launcher.page('return await kvx.core.invoke("get_status");');
    assert.deepEqual(after, before);
    assert.deepEqual(launcher.opened(), []);
  } finally {
    await launcher.stop();
    server.close();
  }
});

test('a relative XDG_CONFIG_HOME is ignored: settings go below $HOME/.config', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-home-'));
  const launcher = await Launcher.start({env: {HOME: home, XDG_CONFIG_HOME: 'relative/config'}});
  try {
    const chosen = path.join(home, 'games');
    // The page's own update check at start holds the single-operation flag for a moment.
    const answer = await launcher.waitFor(
        () => launcher.page('return await kvx.core.invoke("set_install_dir", {path: args[0]});',
                            chosen),
        (a) => a.error !== 'Another operation is already running.');
    assert.equal(answer.value, path.join(chosen, 'Dravencol Tesmavorin'), JSON.stringify(answer));
    assert.ok(fs.existsSync(path.join(home, '.config', IDENTIFIER, 'launcher.json')));
  } finally {
    await launcher.stop();
    fs.rmSync(home, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
  }
});
