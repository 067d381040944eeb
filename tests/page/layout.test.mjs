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

// Small screens and a 1.5 text scale (the web view zooms the page, so the smallest window of
// 900x580 becomes a viewport of 600x387): every control can be scrolled to and hit, and no
// button's text takes a second line. The page shows as many controls as it can: the launcher
// banner with notes, a failed check without a game (primary "Check for updates" beside
// "Verify files"), its details and an error line.
const VIEWPORTS = [
  {width: 800, height: 600},
  {width: 600, height: 387},
  {width: 533, height: 373},
];
const CONTROLS = ['launcher-update', 'change-dir', 'check-now', 'check-details', 'primary', 'verify',
                  'error', 'privacy', 'discord'];
for (const viewport of VIEWPORTS) {
  test(`at ${viewport.width}x${viewport.height} every control can be reached, no button wraps`,
       async () => {
    const launcher = await session.open({
      answers: {
        get_status: {value: {install_dir: '/home/player/Games/Dravencol Tesmavorin',
                             installed_version: null, cdn: CDN}},
        check_update: {error: 'transport error: connection refused'},
        check_launcher_update: {value: {version: '0.3.8', notes: 'Faster downloads.'}},
        launch_game: {error: 'the game exited at once'},
      },
    });
    await launcher.page.setViewportSize(viewport);
    await expectLook(launcher, 'check-now', {text: 'Try again', hidden: false});
    await expectLook(launcher, 'launcher-update-card', {hidden: false});
    await launcher.page.evaluate(() => {
      const error = document.getElementById('error');
      error.textContent = 'the game exited at once';
      error.hidden = false;
    });
    await expectLook(launcher, 'primary', {text: 'Check for updates'});
    // Reached as a player would: the mouse wheel over the controls column.
    const place = (id) => launcher.page.evaluate((id) => {
      const element = document.getElementById(id);
      const target = element.tagName === 'DETAILS' ? element.querySelector('summary') : element;
      const r = target.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      return {reached: inside && !!hit && target.contains(hit), below: r.bottom > innerHeight};
    }, id);
    await launcher.page.mouse.move(viewport.width - 30, viewport.height / 2);
    for (const id of CONTROLS) {
      let seen = await place(id);
      for (let i = 0; i < 30 && !seen.reached; i++) {
        await launcher.page.mouse.wheel(0, seen.below ? 60 : -60);
        await launcher.page.waitForTimeout(30);
        seen = await place(id);
      }
      assert.ok(seen.reached, `#${id} cannot be scrolled to`);
    }
    const seen = await launcher.page.evaluate(() => {
      const lines = (element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      };
      const wrapped = [...document.querySelectorAll('button')]
                          .filter((b) => !b.closest('[hidden]') && lines(b) > 1)
                          .map((b) => b.textContent);
      const main = document.querySelector('main');
      return {wrapped, sideways: main.scrollWidth > main.clientWidth};
    });
    assert.deepEqual(seen.wrapped, [], 'buttons whose text wraps');
    assert.equal(seen.sideways, false, 'the controls column scrolls sideways');
    await launcher.close();
  });
}
