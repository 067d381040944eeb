// Changing the install folder through the folder picker, and the footer's two links.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {COMMUNITY_URL, eventually, expectLook, INSTALL_DIR, launcherSession, PRIVACY_URL} from './harness.mjs';

const session = launcherSession();

const PICKER = {
  name: 'dialog.open',
  args: {directory: true, title: 'Where should Dravencol Tesmavorin be installed?'}
};
const callsAfter = async (launcher, count) => (await launcher.calls()).slice(count);

test('a chosen folder becomes the install folder and is checked at once', async () => {
  const launcher = await session.open({
    answers: {
      'dialog.open': {value: '/mnt/games'},
      'set_install_dir': {value: '/mnt/games/Dravencol Tesmavorin'},
      'check_update': [
        {
          value: {
            published: true,
            version: '1.0.0',
            installed_version: '1.0.0',
            up_to_date: true,
            download_bytes: 0,
            files_to_write: 0,
            files_to_remove: 0
          }
        },
        {error: 'transport error: timed out'}
      ],
    },
  });
  await expectLook(launcher, 'primary', {text: 'Play'});
  const before = (await launcher.calls()).length;
  await launcher.click('change-dir');
  await expectLook(launcher, 'install-dir', {text: '/mnt/games/Dravencol Tesmavorin'});
  // The new folder's check failed: the version read at start-up is still the one to play.
  await expectLook(
      launcher, 'update-status',
      {text: `Couldn't check for updates. You can still play version 1.0.0.`});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  assert.deepEqual(await callsAfter(launcher, before), [
    PICKER,
    {name: 'set_install_dir', args: {path: '/mnt/games'}},
    {name: 'check_update', args: {repair: false}},
  ]);
  await launcher.close();
});

const NOT_CHANGED = [
  {
    name: 'a cancelled picker changes nothing',
    answers: {'dialog.open': {value: null}},
    calls: [PICKER],
    error: null
  },
  {
    name: 'a refused folder shows its text',
    answers: {
      'dialog.open': {value: '/'},
      'set_install_dir': {error: 'Another operation is already running.'}
    },
    calls: [PICKER, {name: 'set_install_dir', args: {path: '/'}}],
    error: 'Another operation is already running.',
  },
];
for (const {name, answers, calls, error} of NOT_CHANGED) {
  test(name, async () => {
    const launcher = await session.open({answers});
    await expectLook(launcher, 'primary', {text: 'Play'});
    const before = (await launcher.calls()).length;
    await launcher.click('change-dir');
    await eventually(async () => assert.deepEqual(await callsAfter(launcher, before), calls));
    await expectLook(launcher, 'error', {text: error ?? '', hidden: !error});
    await expectLook(launcher, 'install-dir', {text: INSTALL_DIR});
    await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
    await launcher.close();
  });
}

test('the footer links open the two fixed addresses in the system browser', async () => {
  const launcher = await session.open({
    answers: {'opener.openUrl': {error: 'Operation not supported'}},
  });
  await expectLook(launcher, 'primary', {text: 'Play'});
  const before = (await launcher.calls()).length;
  await launcher.click('privacy');
  await launcher.click('discord');
  await eventually(async () => assert.deepEqual(await callsAfter(launcher, before), [
    {name: 'opener.openUrl', args: {url: PRIVACY_URL}},
    {name: 'opener.openUrl', args: {url: COMMUNITY_URL}},
  ]));
  // A browser that cannot be started is no error of the launcher's.
  await expectLook(launcher, 'error', {hidden: true});
  await launcher.close();
});
