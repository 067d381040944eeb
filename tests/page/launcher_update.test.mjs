// The launcher-update banner: the offer, its download progress, and a failed update.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {expectLook, launcherSession, quiesce} from './harness.mjs';

const session = launcherSession();

const OFFERS = [
  {name: 'no offer', offer: {value: null}, bannerHidden: true, text: ''},
  {
    name: 'failed check',
    offer: {error: 'updater error: feed unreachable'},
    bannerHidden: true,
    text: ''
  },
  {
    name: 'offer with notes',
    offer: {value: {version: '1.4.0', notes: 'Faster downloads.'}},
    bannerHidden: false,
    text: 'Launcher 1.4.0 is ready to install.',
    notes: 'Faster downloads.'
  },
  {
    name: 'offer without notes',
    offer: {value: {version: '1.4.0', notes: null}},
    bannerHidden: false,
    text: 'Launcher 1.4.0 is ready to install.',
    notes: null
  },
];
for (const {name, offer, bannerHidden, text, notes} of OFFERS) {
  test(`start-up launcher check: ${name}`, async () => {
    const launcher = await session.open({answers: {check_launcher_update: offer}});
    await expectLook(launcher, 'primary', {text: 'Play'});
    await expectLook(launcher, 'launcher-update-card', {hidden: bannerHidden});
    await expectLook(launcher, 'launcher-update-text', {text});
    await expectLook(launcher, 'launcher-update-notes', {text: notes ?? '', hidden: !notes});
    // The background check never speaks on the error line.
    await expectLook(launcher, 'error', {hidden: true});
    await launcher.close();
  });
}

async function startUpdate(answer) {
  const launcher = await session.open({
    answers: {
      check_launcher_update: {value: {version: '1.4.0', notes: null}},
      install_launcher_update: answer
    },
  });
  await expectLook(launcher, 'launcher-update-card', {hidden: false});
  await expectLook(launcher, 'primary', {text: 'Play'});
  await launcher.click('launcher-update');
  return launcher;
}

test('a running launcher update shows its download and holds the page', async () => {
  const launcher = await startUpdate({hold: true});
  await expectLook(launcher, 'launcher-update', {text: 'Updating…', disabled: true});
  await expectLook(launcher, 'launcher-update-progress', {hidden: false});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: true});
  await expectLook(launcher, 'change-dir', {disabled: true});
  for (const [payload, text] of [
           [{done: 1500, total: 3000000}, 'Downloading 2 KB of 3.0 MB'],
           [{done: 2000000, total: null}, 'Downloading 2.0 MB'],
           [{done: 999, total: 0}, 'Downloading 999 B'],
  ]) {
    await launcher.emit('launcher-progress', payload);
    await expectLook(launcher, 'launcher-update-progress', {text});
  }
  // Success ends the program: the page never gives the busy state back.
  await launcher.settle('install_launcher_update', {value: null});
  await quiesce(launcher);
  await expectLook(launcher, 'launcher-update', {text: 'Updating…', disabled: true});
  await expectLook(launcher, 'primary', {disabled: true});
  await launcher.close();
});

test('a failed launcher update says so and offers the update again', async () => {
  const launcher = await startUpdate({error: 'Download request failed with status: 404 Not Found'});
  await expectLook(launcher, 'error', {
    text: 'The launcher update failed: Download request failed with status: 404 Not Found',
    hidden: false,
  });
  await expectLook(launcher, 'launcher-update', {text: 'Update', disabled: false});
  await expectLook(launcher, 'launcher-update-progress', {hidden: true});
  await expectLook(launcher, 'launcher-update-card', {hidden: false});
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  assert.equal((await launcher.names()).filter((n) => n === 'install_launcher_update').length, 1);
  await launcher.close();
});

test('a later launcher check that finds nothing leaves the banner up', async () => {
  const launcher = await session.open({
    answers: {check_launcher_update: [{value: {version: '1.4.0', notes: null}}, {value: null}]},
  });
  await expectLook(launcher, 'launcher-update-card', {hidden: false});
  await launcher.click('check-now');
  await expectLook(launcher, 'check-now', {hidden: false});
  assert.equal((await launcher.names()).filter((n) => n === 'check_launcher_update').length, 2);
  await expectLook(launcher, 'launcher-update-card', {hidden: false});
  await expectLook(launcher, 'launcher-update-text', {text: 'Launcher 1.4.0 is ready to install.'});
  await launcher.close();
});
