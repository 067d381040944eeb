// Changing the install folder through the folder picker, and the footer's two links.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {COMMUNITY_URL, eventually, expectLook, INSTALL_DIR, launcherSession, PRIVACY_URL, quiesce, upToDate} from './harness.mjs';

const session = launcherSession();

const PICKER = {
  name: 'dialog.open',
  args: {directory: true, title: 'Where should Dravencol Tesmavorin be installed?'}
};
const callsAfter = async (launcher, count) => (await launcher.calls()).slice(count);

const NEW_DIR = '/mnt/games/Dravencol Tesmavorin';
const statusOf = (install_dir, installed_version) =>
    ({value: {install_dir, installed_version, cdn: 'https://cdn.test'}});
const OFFLINE = {error: 'transport error: timed out'};

// The progress line as an earlier install left it.
const installDone = (launcher) => launcher.emit(
    'progress', {phase: 'done', done_bytes: 0, total_bytes: 6300000, files_done: 3, files_total: 3});

// After a folder change the page knows what is installed in the folder it now shows, also when
// the check of that folder fails (offline) and when saving the choice failed; the last install's
// progress line is gone with the folder it spoke of.
const CHANGES = [
  {
    name: 'an empty folder, offline: nothing to play',
    setDir: {value: NEW_DIR},
    newStatus: statusOf(NEW_DIR, null),
    status: `Couldn't reach the update server. Check your connection and try again.`,
    primary: 'Check for updates',
    error: '',
  },
  {
    name: 'a folder with its own game, offline: that version plays',
    setDir: {value: NEW_DIR},
    newStatus: statusOf(NEW_DIR, '0.9.0'),
    status: `Couldn't check for updates. You can still play version 0.9.0.`,
    primary: 'Play',
    error: '',
  },
  {
    name: 'a folder whose status cannot be read: nothing to play',
    setDir: {value: NEW_DIR},
    newStatus: {error: 'settings error: busy'},
    status: `Couldn't reach the update server. Check your connection and try again.`,
    primary: 'Check for updates',
    error: 'settings error: busy',
  },
  {
    name: 'a choice that could not be saved but is in use',
    setDir: {error: 'No space left on device (os error 28)'},
    newStatus: statusOf(NEW_DIR, null),
    status: `Couldn't reach the update server. Check your connection and try again.`,
    primary: 'Check for updates',
    error: 'No space left on device (os error 28)',
  },
];
for (const {name, setDir, newStatus, status, primary, error} of CHANGES) {
  test(`folder change to ${name}`, async () => {
    const launcher = await session.open({
      answers: {
        'get_status': [statusOf(INSTALL_DIR, '1.0.0'), newStatus],
        'dialog.open': {value: '/mnt/games'},
        'set_install_dir': setDir,
        'check_update': [{value: upToDate()}, OFFLINE],
      },
    });
    await expectLook(launcher, 'primary', {text: 'Play'});
    await installDone(launcher);
    await expectLook(launcher, 'progress-text', {text: 'Done'});
    const before = (await launcher.calls()).length;
    await launcher.click('change-dir');
    await expectLook(launcher, 'install-dir', {text: NEW_DIR});
    await expectLook(launcher, 'progress-text', {text: '\u00a0', hidden: false});
    await expectLook(launcher, 'update-status', {text: status});
    await expectLook(launcher, 'primary', {text: primary, disabled: false});
    await expectLook(launcher, 'error', {text: error});
    assert.deepEqual(await callsAfter(launcher, before), [
      PICKER,
      {name: 'set_install_dir', args: {path: '/mnt/games'}},
      {name: 'get_status', args: {}},
      {name: 'check_update', args: {repair: false}},
    ]);
    await launcher.close();
  });
}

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
    calls: [PICKER, {name: 'set_install_dir', args: {path: '/'}}, {name: 'get_status', args: {}}],
    error: 'Another operation is already running.',
  },
  {
    name: 'the folder in use chosen again is checked again and keeps its progress line',
    answers: {
      'dialog.open': {value: '/home/player/.local/share'},
      'set_install_dir': {value: INSTALL_DIR}
    },
    calls: [
      PICKER, {name: 'set_install_dir', args: {path: '/home/player/.local/share'}},
      {name: 'get_status', args: {}}, {name: 'check_update', args: {repair: false}}
    ],
    error: null,
  },
];
for (const {name, answers, calls, error} of NOT_CHANGED) {
  test(name, async () => {
    const launcher = await session.open({answers});
    await expectLook(launcher, 'primary', {text: 'Play'});
    await installDone(launcher);
    const before = (await launcher.calls()).length;
    await launcher.click('change-dir');
    await eventually(async () => assert.deepEqual(await callsAfter(launcher, before), calls));
    await quiesce(launcher);
    await expectLook(launcher, 'error', {text: error ?? '', hidden: !error});
    await expectLook(launcher, 'install-dir', {text: INSTALL_DIR});
    await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
    await expectLook(launcher, 'progress-text', {text: 'Done'});
    assert.deepEqual(await callsAfter(launcher, before), calls);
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
