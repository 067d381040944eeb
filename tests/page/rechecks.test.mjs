// A launcher left open: re-check passes on focus and on the one-minute timer (the page's clock is
// Playwright's fake clock), and the news frame, which reloads only when its digest changes.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {eventually, expectLook, launcherSession, quiesce, upToDate} from './harness.mjs';

const session = launcherSession();

const MINUTE = 60 * 1000;
const START = Date.UTC(2026, 11, 16, 4, 0, 0);
const NEW_HINT = 'b'.repeat(64);

// Opens the page on the fake clock and returns it with a reader of the calls made since `mark`.
async function openOnClock(answers) {
  const launcher = await session.open({answers, clock: {time: START}});
  await expectLook(launcher, 'check-now', {hidden: false});
  let seen = (await launcher.calls()).length;
  launcher.newNames = async () => {
    await quiesce(launcher);
    const names = await launcher.names();
    const fresh = names.slice(seen);
    seen = names.length;
    return fresh;
  };
  launcher.minutes = async (n) => {
    await launcher.page.clock.runFor(n * MINUTE);
    await quiesce(launcher);
  };
  launcher.focus = async (focused = true) => {
    await launcher.emit('kvx:focus', focused);
    await quiesce(launcher);
  };
  return launcher;
}

test('passes run at most every ten minutes and check only when the pointer moved', async () => {
  const launcher = await openOnClock({});
  await expectLook(launcher, 'primary', {text: 'Play'});
  await launcher.newNames();

  await launcher.minutes(1);
  await launcher.focus();
  assert.deepEqual(await launcher.newNames(), [], 'a tick and a focus within ten minutes');

  await launcher.minutes(9);
  assert.deepEqual(await launcher.newNames(), ['news_page', 'release_hint'], 'same pointer');

  await launcher.minutes(5);
  await launcher.focus(false);
  await launcher.focus();
  assert.deepEqual(await launcher.newNames(), [], 'five minutes after the last pass');

  await launcher.answer('release_hint', {value: NEW_HINT});
  await launcher.answer('check_update', {value: upToDate('1.1.0')});
  await launcher.minutes(5);
  assert.deepEqual(await launcher.newNames(), ['news_page', 'release_hint', 'check_update']);
  await expectLook(launcher, 'update-status', {text: 'Version 1.1.0, up to date.'});

  // The hour since the start-up check ends at the tick of minute 60.
  await launcher.minutes(39);
  const names = await launcher.newNames();
  assert.ok(!names.includes('check_update') && !names.includes('check_launcher_update'), names);
  await launcher.minutes(1);
  assert.deepEqual(
      await launcher.newNames(), ['check_launcher_update', 'news_page', 'release_hint']);
  await launcher.close();
});

test('"Check for updates" restarts the ten minutes; a focus after them runs a pass', async () => {
  const launcher = await openOnClock({});
  await launcher.page.clock.runFor(MINUTE / 2);
  await launcher.click('check-now');
  await eventually(async () => assert.deepEqual(await launcher.newNames(), [
    'news_page', 'check_launcher_update', 'release_hint', 'check_update'
  ]));
  await expectLook(launcher, 'check-now', {hidden: false});
  await launcher.minutes(10);
  assert.deepEqual(await launcher.newNames(), [], 'the ticks until 10:30');
  await launcher.focus();
  assert.deepEqual(await launcher.newNames(), ['news_page', 'release_hint']);
  await launcher.close();
});

test('after a failed check every pass runs a full check', async () => {
  const launcher = await openOnClock({check_update: {error: 'transport error: timed out'}});
  await expectLook(launcher, 'check-now', {text: 'Try again'});
  await launcher.newNames();
  for (let pass = 0; pass < 2; pass++) {
    await launcher.minutes(10);
    assert.deepEqual(await launcher.newNames(), ['news_page', 'release_hint', 'check_update']);
  }
  await launcher.close();
});

test('an install holds off the probes and drops a late probe answer', async () => {
  const outdated = {
    value: {
      ...upToDate('2.0.0'),
      installed_version: '1.0.0',
      up_to_date: false,
      download_bytes: 10,
      files_to_write: 1
    }
  };
  const launcher = await openOnClock({check_update: outdated, install: {hold: true}});
  await expectLook(launcher, 'primary', {text: 'Update (10 B)'});
  await launcher.answer('release_hint', {hold: true});
  await launcher.minutes(10);
  await eventually(async () => assert.deepEqual(await launcher.pendingNames(), ['release_hint']));
  await launcher.click('primary');
  await expectLook(launcher, 'primary', {text: 'Installing…'});
  await launcher.settle('release_hint', {value: NEW_HINT});
  // Busy: no check from the late answer, no pointer probe and no hourly launcher check.
  await launcher.minutes(50);
  const names = await launcher.newNames();
  assert.deepEqual(names.filter((n) => n !== 'news_page'), ['release_hint', 'install']);
  await launcher.close();
});

test('the news frame loads a page once and reloads it only for a new digest', async () => {
  const digest = (c) => c.repeat(64);
  const url = session.server.newsUrl('frame');
  const launcher = await session.open({
    answers: {news_page: [{value: null}, {value: {url, digest: digest('1')}}]},
  });
  await expectLook(launcher, 'primary', {text: 'Play'});
  await expectLook(launcher, 'news-fallback', {hidden: false});
  await expectLook(launcher, 'news-frame', {hidden: true});

  const recheckNow = async () => {
    const count = (await launcher.names()).filter((n) => n === 'check_update').length;
    await launcher.click('check-now');
    await eventually(
        async () => assert.equal(
            (await launcher.names()).filter((n) => n === 'check_update').length, count + 1));
    await expectLook(launcher, 'check-now', {hidden: false});
  };
  await recheckNow();
  await expectLook(launcher, 'news-frame', {hidden: false});
  await expectLook(launcher, 'news-fallback', {hidden: true});
  assert.equal(await launcher.page.$eval('#news-frame', (f) => f.src), url);
  assert.equal(session.server.newsRequests('frame'), 1);

  const STEPS = [
    [{value: {url, digest: digest('1')}}, 1, 'same digest'],
    [{value: null}, 1, 'no page'],
    [{value: {url, digest: digest('2')}}, 2, 'new digest, same address'],
  ];
  for (const [answer, requests, why] of STEPS) {
    await launcher.answer('news_page', answer);
    await recheckNow();
    await eventually(() => assert.equal(session.server.newsRequests('frame'), requests, why));
    await expectLook(launcher, 'news-frame', {hidden: false});
    await expectLook(launcher, 'news-fallback', {hidden: true});
  }
  await launcher.close();
});
