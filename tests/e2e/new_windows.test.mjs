// New-window requests of the page: web addresses go to the system browser, nothing else opens,
// and the launcher never gets a second window.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {Launcher, SITE} from './harness.mjs';
import {By} from 'selenium-webdriver';

let launcher;

before(async () => {
  launcher = await Launcher.start();
});

after(async () => {
  await launcher?.stop();
});

// Clicks (as the user) an element added to the page: a target=_blank link to `href`, or with
// `script` a button whose click handler calls window.open(href).
async function click(href, {script = false} = {}) {
  await launcher.page(`
    const [href, script] = args;
    document.getElementById('test-target')?.remove();
    const el = document.createElement(script ? 'button' : 'a');
    el.id = 'test-target';
    el.textContent = 'test';
    if (script) {
      el.addEventListener('click', () => { window.opened = window.open(href); });
    } else {
      el.href = href;
      el.target = '_blank';
    }
    document.body.prepend(el);`, href, script);
  await launcher.driver.findElement(By.id('test-target')).click();
}

test('a target=_blank https link opens in the system browser, not in the launcher', async () => {
  const url = SITE + '/news/first';
  await click(url);
  await launcher.waitFor(() => launcher.opened(), (lines) => lines.length > 0);
  assert.deepEqual(launcher.opened(), [url]);
  assert.equal((await launcher.driver.getAllWindowHandles()).length, 1);
  assert.equal(await launcher.driver.getCurrentUrl(), 'kvx://localhost/index.html');
});

test('window.open of an https address goes to the browser; a mailto link reaches nobody',
     async () => {
  const url = SITE + '/news/second';
  await click(url, {script: true});
  await launcher.waitFor(() => launcher.opened(), (lines) => lines.length === 2);
  assert.equal(await launcher.driver.executeScript('return window.opened'), null);
  await click('mailto:someone@example.org');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(launcher.opened(), [SITE + '/news/first', url]);
  assert.equal((await launcher.driver.getAllWindowHandles()).length, 1);
  assert.equal(await launcher.driver.getCurrentUrl(), 'kvx://localhost/index.html');
});
