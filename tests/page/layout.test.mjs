// Long texts stay inside the controls column: an unbroken error detail and a long install folder
// wrap, the error line can be selected, and the footer's separator stays with its link.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {CDN, expectLook, launcherSession} from './harness.mjs';

const session = launcherSession();
const LONG_DETAIL = 'blobs/' + 'f'.repeat(294);
const LONG_DIR = '/home/player/' + 'games-'.repeat(30) + 'x/Dravencol Tesmavorin';

test('a 300-character detail and a long folder wrap; nothing scrolls sideways', async () => {
  const launcher = await session.open({
    answers: {
      get_status: {value: {install_dir: LONG_DIR, installed_version: '1.0.0', cdn: CDN}},
      launch_game: {error: LONG_DETAIL},
    },
  });
  await expectLook(launcher, 'primary', {text: 'Play', disabled: false});
  await launcher.click('primary');
  await expectLook(launcher, 'error', {text: LONG_DETAIL, hidden: false});
  const layout = await launcher.page.evaluate(() => {
    const main = document.querySelector('main');
    const error = document.getElementById('error');
    return {
      main: [main.scrollWidth, main.clientWidth],
      page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
      column: main.getBoundingClientRect().width,
      errorSelect: getComputedStyle(error).userSelect,
    };
  });
  assert.equal(LONG_DETAIL.length, 300);
  assert.deepEqual(layout.main, [layout.main[1], layout.main[1]], 'the controls column scrolls sideways');
  assert.deepEqual(layout.page, [layout.page[1], layout.page[1]], 'the page scrolls sideways');
  assert.equal(layout.column, 460);
  assert.equal(layout.errorSelect, 'text');
  await launcher.close();
});

test('when the footer wraps, the separator starts the line of the link after it', async () => {
  const launcher = await session.open();
  await launcher.page.setViewportSize({width: 700, height: 700});  // the column at its 400px
  const lines = await launcher.page.evaluate(() => {
    const top = (id) => document.querySelector(id).getBoundingClientRect().top;
    return {privacy: top('#privacy'), sep: top('footer .sep'), discord: top('#discord')};
  });
  assert.ok(lines.discord > lines.privacy, `the footer does not wrap: ${JSON.stringify(lines)}`);
  assert.ok(Math.abs(lines.sep - lines.discord) < 4,
            `the separator left its link: ${JSON.stringify(lines)}`);
  await launcher.close();
});
