// What a finished update check shows, and what the primary button then does.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {eventually, expectLook, launcherSession, upToDate} from './harness.mjs';

const session = launcherSession();

const status = (installed_version) => ({
  value: {install_dir: '/games/Dravencol Tesmavorin', installed_version, cdn: 'https://cdn.test'},
});
const unpublished = (installed_version) => ({
  value: {
    published: false,
    version: '',
    installed_version,
    up_to_date: false,
    download_bytes: 0,
    files_to_write: 0,
    files_to_remove: 0,
  }
});
const published = (fields) => ({value: {...upToDate('2.0.0'), ...fields}});
const CHECK_ERROR = 'transport error: https://cdn.test/channels/stable.json: connection refused';

const CASES = [
  {
    name: 'failed check with a game installed',
    installed: '1.2.0',
    check: {error: CHECK_ERROR},
    status: `Couldn't check for updates. You can still play version 1.2.0.`,
    primary: 'Play',
    verifyDisabled: true,
    checkNow: 'Try again',
    details: CHECK_ERROR,
    click: {name: 'launch_game', args: {}},
  },
  {
    name: 'failed check without a game',
    installed: null,
    check: {error: CHECK_ERROR},
    status: `Couldn't reach the update server. Check your connection and try again.`,
    primary: 'Check for updates',
    verifyDisabled: true,
    checkNow: 'Try again',
    details: CHECK_ERROR,
    click: {name: 'check_update', args: {repair: false}},
  },
  {
    name: 'nothing published, game installed',
    installed: '1.2.0',
    check: unpublished('1.2.0'),
    status: 'Version 1.2.0 installed. No newer release for this computer yet.',
    primary: 'Play',
    verifyDisabled: true,
    click: {name: 'launch_game', args: {}},
  },
  {
    name: 'nothing published, no game',
    installed: null,
    check: unpublished(null),
    status: `There's no release for this computer yet. Check back soon.`,
    primary: 'Not available yet',
    primaryDisabled: true,
    verifyDisabled: true,
  },
  {
    name: 'first install',
    installed: null,
    check: published({
      installed_version: null,
      up_to_date: false,
      download_bytes: 1234567890,
      files_to_write: 40
    }),
    status: 'Version 2.0.0: 1.23 GB to download.',
    primary: 'Install (1.23 GB)',
    verifyDisabled: true,
    click: {name: 'install', args: {repair: false}},
  },
  {
    name: 'update available',
    installed: '1.2.0',
    check: published(
        {installed_version: '1.2.0', up_to_date: false, download_bytes: 999999, files_to_write: 3}),
    status:
        'Version 2.0.0 is available (installed: 1.2.0). 3 file(s) to update, 1000 KB to download.',
    primary: 'Update (1000 KB)',
    verifyDisabled: false,
    click: {name: 'install', args: {repair: false}},
  },
  {
    name: 'up to date',
    installed: '2.0.0',
    check: published({}),
    status: 'Version 2.0.0, up to date.',
    primary: 'Play',
    verifyDisabled: false,
    click: {name: 'launch_game', args: {}},
  },
];

for (const c of CASES) {
  test(c.name, async () => {
    const launcher = await session.open({
      answers: {
        get_status: status(c.installed),
        check_update: [c.check, {hold: true}],
        install: {hold: true}
      },
    });
    await expectLook(launcher, 'update-status', {text: c.status});
    await expectLook(launcher, 'primary', {text: c.primary, disabled: c.primaryDisabled ?? false});
    await expectLook(launcher, 'verify', {disabled: c.verifyDisabled});
    await expectLook(
        launcher, 'check-now', {text: c.checkNow ?? 'Check for updates', hidden: false});
    await expectLook(launcher, 'check-details', {hidden: !c.details});
    if (c.details) await expectLook(launcher, 'check-detail', {text: c.details});
    await expectLook(launcher, 'error', {hidden: true});

    const before = (await launcher.calls()).length;
    if (c.click) {
      await launcher.click('primary');
      await eventually(
          async () => assert.deepEqual((await launcher.calls()).slice(before), [c.click]));
    } else {
      // A disabled button does nothing.
      await launcher.page.click('#primary', {force: true});
      assert.equal((await launcher.calls()).length, before);
    }
    await launcher.close();
  });
}

test('a check after a failure clears the details and the "Try again" link', async () => {
  const launcher = await session.open({
    answers: {check_update: [{error: CHECK_ERROR}, published({})]},
  });
  await expectLook(launcher, 'check-now', {text: 'Try again'});
  await launcher.click('check-now');
  await expectLook(launcher, 'update-status', {text: 'Version 2.0.0, up to date.'});
  await expectLook(launcher, 'check-details', {hidden: true});
  await expectLook(launcher, 'check-now', {text: 'Check for updates', hidden: false});
  // "Check for updates" probes news, launcher and pointer, then checks, whatever the timers say.
  const names = await launcher.names();
  assert.deepEqual(names.slice(names.lastIndexOf('get_status') + 1), [
    'release_hint',
    'check_update',
    'news_page',
    'check_launcher_update',
    'release_hint',
    'check_update',
  ]);
  await launcher.close();
});

test('a failed game start shows its text and leaves the controls', async () => {
  const launcher = await session.open({
    answers: {launch_game: {error: 'bad release data: the game is not installed'}},
  });
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  await launcher.click('primary');
  await expectLook(
      launcher, 'error', {text: 'bad release data: the game is not installed', hidden: false});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  await expectLook(launcher, 'update-status', {text: 'Version 1.0.0, up to date.'});
  await launcher.close();
});
