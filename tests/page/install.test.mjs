// Install, update and repair: the working states, the progress display and the follow-up check.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {eventually, expectLook, launcherSession, upToDate} from './harness.mjs';

const session = launcherSession();

const outdated = {
  value: {
    ...upToDate('2.0.0'),
    installed_version: '1.0.0',
    up_to_date: false,
    download_bytes: 5000000,
    files_to_write: 2
  }
};
const callsAfter = async (launcher, count) => (await launcher.calls()).slice(count);
const barWidth = (launcher) => launcher.page.$eval('#progress-bar', (bar) => bar.style.width);

test('an update shows its progress, then checks again', async () => {
  const launcher = await session.open({
    answers: {check_update: [outdated, {hold: true}], install: {hold: true}},
  });
  await expectLook(launcher, 'primary', {text: 'Update (5.0 MB)', disabled: false});
  const before = (await launcher.calls()).length;
  await launcher.click('primary');
  await expectLook(launcher, 'primary', {text: 'Installing…', disabled: true});
  await expectLook(launcher, 'progress', {hidden: false});
  for (const id of ['verify', 'change-dir', 'launcher-update']) {
    await expectLook(launcher, id, {disabled: true});
  }
  await expectLook(launcher, 'check-now', {hidden: true});

  const PROGRESS = [
    [
      {phase: 'download', done_bytes: 0, total_bytes: 0, files_done: 0, files_total: 0}, '100%',
      'Downloading 0 B of 0 B (0/0 files)'
    ],
    [
      {phase: 'download', done_bytes: 1500, total_bytes: 5000000, files_done: 0, files_total: 2},
      '0%', 'Downloading 2 KB of 5.0 MB (0/2 files)'
    ],
    [
      {
        phase: 'download',
        done_bytes: 1150000,
        total_bytes: 1005000000,
        files_done: 0,
        files_total: 2
      },
      '0%', 'Downloading 1.2 MB of 1.01 GB (0/2 files)'
    ],
    [
      {
        phase: 'download',
        done_bytes: 1234567890,
        total_bytes: 2469135780,
        files_done: 1,
        files_total: 2
      },
      '50%', 'Downloading 1.23 GB of 2.47 GB (1/2 files)'
    ],
    [
      {phase: 'download', done_bytes: 999999, total_bytes: 1000000, files_done: 1, files_total: 2},
      '100%', 'Downloading 1000 KB of 1.0 MB (1/2 files)'
    ],
    [
      {phase: 'install', done_bytes: 10, total_bytes: 5000000, files_done: 1, files_total: 2},
      '100%', 'Installing 1/2 files'
    ],
    [
      {phase: 'done', done_bytes: 0, total_bytes: 5000000, files_done: 2, files_total: 2}, '100%',
      'Done'
    ],
  ];
  for (const [payload, width, text] of PROGRESS) {
    await launcher.emit('progress', payload);
    await expectLook(launcher, 'progress-text', {text});
    assert.equal(await barWidth(launcher), width, text);
  }

  await launcher.settle('install', {value: '2.0.0'});
  await expectLook(launcher, 'update-status', {text: 'Version 2.0.0 installed.'});
  // The follow-up check keeps the page busy and the progress bar up until it ends.
  await expectLook(launcher, 'primary', {text: 'Checking…', disabled: true});
  await expectLook(launcher, 'progress', {hidden: false});
  await launcher.settle('check_update', {value: upToDate('2.0.0')});
  await expectLook(launcher, 'progress', {hidden: true});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  await expectLook(launcher, 'progress-text', {text: 'Done', hidden: false});
  assert.deepEqual(await callsAfter(launcher, before), [
    {name: 'install', args: {repair: false}},
    {name: 'check_update', args: {repair: false}},
  ]);
  await launcher.close();
});

test('a failed install shows its text until the next check clears it', async () => {
  const failure =
      'file error at /games/Dravencol Tesmavorin/data.pak: No space left on device (os error 28)';
  const launcher = await session.open({
    answers: {check_update: outdated, install: {error: failure}},
  });
  await expectLook(launcher, 'primary', {text: 'Update (5.0 MB)'});
  const before = (await launcher.calls()).length;
  await launcher.click('primary');
  await expectLook(launcher, 'error', {text: failure, hidden: false});
  await expectLook(launcher, 'progress', {hidden: true});
  await expectLook(launcher, 'primary', {text: 'Update (5.0 MB)', disabled: false});
  // No follow-up check after a failure.
  assert.deepEqual(await callsAfter(launcher, before), [{name: 'install', args: {repair: false}}]);
  await launcher.click('check-now');
  await expectLook(launcher, 'error', {text: '', hidden: true});
  await launcher.close();
});

const VERIFY = [
  {
    name: 'verifying an intact folder runs only the repair check',
    checks: [{value: upToDate()}, {value: upToDate()}],
    calls: [{name: 'check_update', args: {repair: true}}],
  },
  {
    name: 'verifying a damaged folder repairs it and checks again',
    checks: [
      {value: upToDate()},
      {value: {...upToDate(), up_to_date: false, download_bytes: 800, files_to_write: 1}},
      {value: upToDate()}
    ],
    calls: [
      {name: 'check_update', args: {repair: true}},
      {name: 'install', args: {repair: true}},
      {name: 'check_update', args: {repair: false}},
    ],
  },
];
for (const {name, checks, calls} of VERIFY) {
  test(name, async () => {
    const launcher = await session.open({
      answers: {check_update: [...checks.slice(0, 1), {hold: true}], install: {hold: true}},
    });
    await expectLook(launcher, 'verify', {disabled: false});
    const before = (await launcher.calls()).length;
    await launcher.click('verify');
    await expectLook(launcher, 'primary', {text: 'Verifying files…', disabled: true});
    await launcher.settle('check_update', checks[1]);
    if (calls.length > 1) {
      await expectLook(launcher, 'primary', {text: 'Repairing…', disabled: true});
      await launcher.settle('install', {value: '1.0.0'});
      await eventually(async () => assert.equal((await callsAfter(launcher, before)).length, 3));
      await launcher.settle('check_update', checks[2]);
    }
    await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
    await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
    assert.deepEqual(await callsAfter(launcher, before), calls);
    await launcher.close();
  });
}
