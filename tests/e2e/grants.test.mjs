// The page's permissions through the page API: what window "main" may call, with the exact texts
// of the refusals, and the opener's two addresses.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {COMMUNITY_URL, Launcher, SITE} from './harness.mjs';

let launcher;
const PRIVACY_URL = SITE + '/privacy/';

before(async () => {
  launcher = await Launcher.start();
});

after(async () => {
  await launcher?.stop();
});

test('granted calls are admitted', async () => {
  const listened = await launcher.page(`
    const received = [];
    const unlisten = await kvx.event.listen('ping', (e) => received.push(e.payload));
    await kvx.event.emit('ping', {n: 1});
    await kvx.event.emit('ping', {n: 2});
    await new Promise((resolve) => setTimeout(resolve, 200));
    await unlisten();
    await kvx.event.emit('ping', {n: 3});
    await new Promise((resolve) => setTimeout(resolve, 200));
    if (JSON.stringify(received) !== '[{"n":1},{"n":2}]') throw 'received ' + JSON.stringify(received);
    await kvx.window.onFocusChanged(() => {});
    return [await kvx.window.isMaximized(), await kvx.core.invoke('plugin:app|version'),
            await kvx.window.title()];`);
  assert.deepEqual(listened, {value: [false, '0.3.7', 'Dravencol Tesmavorin']});
  // Admitted; without a window manager (bare Xvfb) maximising itself has no effect to observe.
  assert.deepEqual(await launcher.page('return await kvx.window.toggleMaximize();'), {value: null});
});

test('ungranted plugin commands are refused with the ACL text', async () => {
  const calls = {
    'plugin:dialog|message': 'kvx.dialog.message("hello")',
    'plugin:dialog|save': 'kvx.dialog.save()',
    'plugin:updater|check': 'kvx.updater.check()',
    'plugin:updater|download_and_install': 'kvx.updater.downloadAndInstall()',
    'plugin:window|close': 'kvx.core.invoke("plugin:window|close")',
    'plugin:window|toggle_maximize': 'kvx.core.invoke("plugin:window|toggle_maximize")',
    'plugin:opener|open_path': 'kvx.opener.openPath("/tmp")',
    'plugin:opener|reveal_item_in_dir': 'kvx.opener.revealItemInDir("/tmp")',
    'plugin:Window|is_maximized': 'kvx.core.invoke("plugin:Window|is_maximized")',
  };
  for (const [name, call] of Object.entries(calls)) {
    assert.equal(await launcher.refusal(call), `Command ${name} not allowed by ACL`, call);
  }
  assert.deepEqual(launcher.opened(), []);
});

test('a granted command the shell does not serve, and an unknown application command', async () => {
  assert.equal(await launcher.refusal('kvx.core.invoke("plugin:path|join", {paths: ["a"]})'),
               'command plugin:path|join is not implemented by this shell');
  assert.equal(await launcher.refusal('kvx.core.invoke("no_such_command")'),
               'command no_such_command not found');
});

test('the opener opens its two addresses and refuses every other one', async () => {
  for (const url of [PRIVACY_URL, COMMUNITY_URL]) {
    assert.equal(await launcher.refusal('kvx.opener.openUrl(args[0])', url), null, url);
  }
  await launcher.waitFor(() => launcher.opened(), (lines) => lines.length === 2);
  assert.deepEqual(launcher.opened(), [PRIVACY_URL, COMMUNITY_URL]);

  for (const url of [SITE + '/privacy', PRIVACY_URL + '?a=1', PRIVACY_URL + '#top',
                     'mailto:someone@example.org', SITE + '/']) {
    assert.equal(await launcher.refusal('kvx.opener.openUrl(args[0])', url),
                 `Not allowed to open url ${url}`);
  }
  assert.equal(await launcher.refusal('kvx.opener.openUrl(args[0], "firefox")', SITE),
               `Not allowed to open url ${SITE} with firefox`);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(launcher.opened(), [PRIVACY_URL, COMMUNITY_URL]);
});

test('the folder picker opens with its title and answers null when cancelled; focus events',
     async () => {
  const title = 'Where should Dravencol Tesmavorin be installed?';
  const main = launcher.xdotool('search', '--name', '^Dravencol Tesmavorin$').split('\n')[0];
  launcher.xdotool('windowfocus', '--sync', main);
  await launcher.page(`
    window.focusEvents = [];
    await kvx.window.onFocusChanged((focused) => window.focusEvents.push(focused));`);
  await launcher.page(`
    window.picked = undefined;
    kvx.dialog.open({directory: true, title: args[0]}).then(
        (value) => { window.picked = value; }, (error) => { window.picked = 'error: ' + error; });`,
                      title);
  const dialog = await launcher.waitFor(() => {
    try {
      return launcher.xdotool('search', '--name', title);
    } catch {
      return '';
    }
  }, (id) => id !== '');
  launcher.xdotool('windowfocus', '--sync', dialog.split('\n')[0]);
  launcher.xdotool('key', 'Escape');
  const picked = await launcher.waitFor(
      () => launcher.driver.executeScript('return window.picked'), (value) => value !== undefined);
  assert.equal(picked, null);

  launcher.xdotool('windowfocus', '--sync', main);
  const focusEvents = await launcher.waitFor(
      () => launcher.driver.executeScript('return window.focusEvents'),
      (events) => events.at(-1) === true);
  // The dialog took the focus and the main window got it back (each change reported once).
  assert.ok(focusEvents.length >= 2 && focusEvents.every((f, i) => f === (i % 2 === 1)),
            JSON.stringify(focusEvents));
});
