// Start-up: the order of the page's calls, what shows while the first check runs, and a start-up
// that stops at a refused subscription or a failed status.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {CDN, eventually, expectLook, HINT, INSTALL_DIR, launcherSession, quiesce, upToDate} from './harness.mjs';

const session = launcherSession();

test('start-up subscribes before it asks, probes before it checks', async () => {
  const launcher = await session.open({
    answers: {release_hint: {hold: true}, check_update: {hold: true}},
  });
  await eventually(async () => assert.deepEqual(await launcher.pendingNames(), ['release_hint']));
  assert.deepEqual(await launcher.names(), [
    'news_page',
    'check_launcher_update',
    'listen kvx:focus',
    'listen launcher-progress',
    'listen progress',
    'get_status',
    'release_hint',
  ]);
  await expectLook(launcher, 'install-dir', {text: INSTALL_DIR});
  await expectLook(launcher, 'footer', {title: `Update store: ${CDN}`});
  // Until the start-up check has ended the page is busy.
  await expectLook(launcher, 'primary', {text: 'Checking…', disabled: true});
  await expectLook(launcher, 'verify', {disabled: true});

  await launcher.settle('release_hint', {value: HINT});
  await expectLook(launcher, 'primary', {text: 'Checking…', disabled: true});
  await expectLook(launcher, 'check-now', {hidden: true});
  assert.deepEqual((await launcher.calls()).at(-1), {name: 'check_update', args: {repair: false}});

  await launcher.settle('check_update', {
    value: {
      published: true,
      version: '1.0.0',
      installed_version: '1.0.0',
      up_to_date: true,
      download_bytes: 0,
      files_to_write: 0,
      files_to_remove: 0,
    }
  });
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
  await expectLook(launcher, 'check-now', {text: 'Check for updates', hidden: false});
  await expectLook(launcher, 'error', {hidden: true});
  await launcher.close();
});

test('a failed probe still runs the check', async () => {
  const launcher = await session.open({
    answers: {release_hint: {error: 'transport error: connection refused'}},
  });
  await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
  assert.deepEqual((await launcher.names()).slice(-2), ['release_hint', 'check_update']);
  await launcher.close();
});

// A slow pointer: every control that could start a second operation stays shut until the
// start-up check has ended, and a click on one (forced past its disabled state) starts nothing.
test('no operation starts before the start-up check has ended', async () => {
  const launcher = await session.open({
    answers: {
      release_hint: {hold: true},
      check_update: {hold: true},
      check_launcher_update: {value: {version: '0.3.8', notes: null}},
      'dialog.open': {value: '/mnt/games'},
    },
  });
  const BUTTONS = ['primary', 'check-now', 'verify', 'change-dir', 'launcher-update'];
  const clickAll = () => launcher.page.evaluate((ids) => {
    for (const id of ids) {
      const button = document.getElementById(id);
      button.disabled = false;
      button.click();
    }
  }, BUTTONS);
  const shut = async () => {
    await expectLook(launcher, 'primary', {text: 'Checking…', disabled: true});
    await expectLook(launcher, 'check-now', {hidden: true});
    for (const id of ['verify', 'change-dir', 'launcher-update']) {
      await expectLook(launcher, id, {disabled: true});
    }
  };
  await eventually(async () => assert.deepEqual(await launcher.pendingNames(), ['release_hint']));
  await expectLook(launcher, 'launcher-update-card', {hidden: false});
  await shut();
  const before = await launcher.names();
  await clickAll();
  await launcher.settle('release_hint', {value: HINT});
  await eventually(async () => assert.deepEqual(await launcher.pendingNames(), ['check_update']));
  await clickAll();
  await quiesce(launcher);
  assert.deepEqual(await launcher.names(), [...before, 'check_update']);

  await launcher.settle('check_update', {value: upToDate()});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  for (const id of ['change-dir', 'launcher-update']) {
    await expectLook(launcher, id, {disabled: false});
  }
  await expectLook(launcher, 'check-now', {hidden: false});
  await launcher.close();
});

const STOPS = [
  {
    name: 'a refused subscription',
    options: {refusedEvents: {progress: 'Command plugin:event|listen not allowed by ACL'}},
    error: 'Command plugin:event|listen not allowed by ACL',
    lastCall: 'listen progress',
  },
  {
    name: 'a failed status',
    options: {answers: {get_status: {error: 'settings error: disk full'}}},
    error: 'settings error: disk full',
    lastCall: 'get_status',
  },
];
for (const {name, options, error, lastCall} of STOPS) {
  test(`start-up stops at ${name}`, async () => {
    const launcher = await session.open(options);
    await expectLook(launcher, 'error', {text: error, hidden: false});
    assert.equal((await launcher.names()).at(-1), lastCall);
    // Nothing after the failed step ran: the primary button still reads as the document left it.
    await expectLook(launcher, 'primary', {text: 'Checking…', disabled: true});
    await expectLook(launcher, 'install-dir', {text: '…'});
    await launcher.close();
  });
}
