// Offline: with a content server that never answers a connection request, an installed game is
// offered to play within seconds of the start, and the check's detail is the connect time-out.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {Launcher} from './harness.mjs';

const UNANSWERED_SERVER = process.env.KVX_UNANSWERED_SERVER;
const PLAYABLE_WITHIN_MS = 25000;

const INSTALLED = JSON.stringify({
  format: 1, product: 'Dravencol Tesmavorin', version: '1.4.2', channel: 'stable',
  created_utc: '2026-01-01T00:00:00Z', launch: {linux: 'game', windows: 'game.exe'},
  total_size: 0, files: [],
});

// The port of a server whose connections are never made; the process holds it while it runs.
function unansweredServer() {
  const child = spawn(UNANSWERED_SERVER, [], {stdio: ['pipe', 'pipe', 'inherit']});
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({child, port: Number(text.trim())});
    });
    child.on('exit', (code) => reject(new Error(`unanswered server exited with ${code}`)));
  });
}

test('an installed game is playable offline within seconds of the start', async () => {
  assert.ok(UNANSWERED_SERVER, 'KVX_UNANSWERED_SERVER is not set');
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'kvx-offline-'));
  const state = path.join(data, 'Dravencol Tesmavorin', '.kvx');
  fs.mkdirSync(state, {recursive: true});
  fs.writeFileSync(path.join(state, 'installed.json'), INSTALLED);
  const server = await unansweredServer();
  let launcher;
  try {
    const started = Date.now();
    launcher = await Launcher.start(
        {env: {KVX_CDN: `http://127.0.0.1:${server.port}`, XDG_DATA_HOME: data}});
    const primary = await launcher.waitFor(() => launcher.driver.executeScript(`
        const b = document.getElementById("primary");
        return {text: b.textContent, disabled: b.disabled};`),
        (b) => b.text === 'Play' && !b.disabled, PLAYABLE_WITHIN_MS);
    const took = Date.now() - started;
    console.log(`Play offered ${took} ms after the start`);
    assert.ok(took <= PLAYABLE_WITHIN_MS, `Play after ${took} ms`);
    assert.deepEqual(primary, {text: 'Play', disabled: false});
    const status = await launcher.driver.executeScript(
        'return document.getElementById("update-status").textContent');
    assert.equal(status, "Couldn't check for updates. You can still play version 1.4.2.");
    const detail = await launcher.driver.executeScript(
        'return document.getElementById("check-detail").textContent');
    assert.match(detail, /^network or storage error: channels\/stable\.json: .*(Timeout was reached|timed out)/);
    assert.doesNotMatch(detail, /too slow/);
  } finally {
    await launcher?.stop();
    server.child.stdin.end();
    fs.rmSync(data, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
  }
});
