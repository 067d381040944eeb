// The launcher window and its page under the content security policy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {Launcher, OUTPUT_DIR, SCREEN, SITE, WINDOW} from './harness.mjs';

let launcher;
let server;
const requests = [];

before(async () => {
  // A loopback server that the page must not reach: it records every request it gets.
  server = http.createServer((req, res) => {
    requests.push(req.url);
    const types = {'.js': 'text/javascript', '.png': 'image/png', '.html': 'text/html'};
    res.setHeader('Content-Type', types[path.extname(req.url)] ?? 'application/json');
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.end(req.url.endsWith('.js') ? 'window.networkScriptRan = true;' : '{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  launcher = await Launcher.start();
});

after(async () => {
  await launcher?.stop();
  server?.close();
});

test('window "main": title, size centred on the screen, and its minimum size', async () => {
  const {driver} = launcher;
  assert.equal(await driver.getTitle(), 'Dravencol Tesmavorin');
  const rect = await driver.manage().window().getRect();
  assert.deepEqual(rect, {x: (SCREEN.width - 1060) / 2, y: (SCREEN.height - 660) / 2,
                          width: 1060, height: 660});

  await driver.manage().window().setRect({width: 500, height: 300});
  const shrunk = await driver.manage().window().getRect();
  assert.deepEqual([shrunk.width, shrunk.height], [900, 580]);
  await driver.manage().window().setRect({width: 1400, height: 900});
  const grown = await driver.manage().window().getRect();
  assert.deepEqual([grown.width, grown.height], [1400, 900]);
  await driver.manage().window().setRect({width: 1060, height: 660});
});

const near = (seen, expected, slack = 6) => seen.every((v, i) => Math.abs(v - expected[i]) <= slack);

test('the page paints in its dark theme (screenshot saved)', async () => {
  const png = Buffer.from(await launcher.driver.takeScreenshot(), 'base64');
  fs.mkdirSync(OUTPUT_DIR, {recursive: true});
  fs.writeFileSync(path.join(OUTPUT_DIR, 'initial-page.png'), png);
  // The news column's background #0f141b (a few star dots aside), and the controls column's
  // bottom corner on the page base #05070d under its gradients.
  const news = launcher.screenColour(WINDOW.x + 40, WINDOW.y + 300, 200, 200);
  assert.ok(near(news, [15, 20, 27]), `news column ${news}`);
  const corner =
      launcher.screenColour(WINDOW.x + WINDOW.width - 30, WINDOW.y + WINDOW.height - 30, 20, 20);
  assert.ok(Math.max(...corner) < 40 && corner[2] >= corner[0], `controls column ${corner}`);
});

test('a 300-character error detail and a long folder wrap; nothing scrolls sideways', async () => {
  const result = await launcher.page(`
    const error = document.getElementById('error');
    error.textContent = 'blobs/' + 'f'.repeat(294);
    error.hidden = false;
    document.getElementById('install-dir').textContent =
        '/home/player/' + 'games-'.repeat(30) + 'x/Dravencol Tesmavorin';
    await new Promise(requestAnimationFrame);
    const main = document.querySelector('main');
    return {main: [main.scrollWidth, main.clientWidth],
            page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
            select: getComputedStyle(error).webkitUserSelect};`);
  const {main, page, select} = result.value;
  assert.equal(main[0], main[1], 'the controls column scrolls sideways');
  assert.equal(page[0], page[1], 'the page scrolls sideways');
  assert.equal(select, 'text');
  const png = Buffer.from(await launcher.driver.takeScreenshot(), 'base64');
  fs.writeFileSync(path.join(OUTPUT_DIR, 'long-texts.png'), png);
});

// Mapped windows on the screen: a context menu is one more.
const visibleWindows = () => launcher.xdotool('search', '--onlyvisible', '--name', '').split('\n').length;

test('a right click offers no navigation menu; a selection offers a copy menu', async () => {
  const before = visibleWindows();
  launcher.xdotool('mousemove', String(WINDOW.x + 200), String(WINDOW.y + 300), 'click', '3');
  await new Promise((resolve) => setTimeout(resolve, 700));
  assert.equal(visibleWindows(), before, 'a context menu opened over the page');

  const box = await launcher.page(`
    const error = document.getElementById('error');
    error.textContent = 'copy me';
    error.hidden = false;
    getSelection().selectAllChildren(error);
    const r = error.getBoundingClientRect();
    return {x: Math.round(r.left + 10), y: Math.round(r.top + r.height / 2)};`);
  launcher.xdotool('mousemove', String(WINDOW.x + box.value.x), String(WINDOW.y + box.value.y),
                   'click', '3');
  await launcher.waitFor(async () => visibleWindows(), (n) => n > before, 5000);
  launcher.xdotool('key', 'Escape');
});

test('the page loads its own app.js and style.css', async () => {
  const result = await launcher.page(`
    const sheet = [...document.styleSheets].find((s) => s.href.endsWith('/style.css'));
    return {rules: sheet ? sheet.cssRules.length : 0, script: typeof PRIVACY_URL,
            origin: location.href};`);
  assert.equal(result.value.origin, 'kvx://localhost/index.html');
  assert.ok(result.value.rules > 0, 'style.css has no rules in the page');
  assert.equal(result.value.script, 'string', 'app.js did not run');
});

test('the policy blocks inline and network scripts, network images, fetch and foreign frames',
     async () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  const result = await launcher.page(`
    const [base] = args;
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const settle = (el) => new Promise((resolve) => {
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('blocked');
      setTimeout(() => resolve('timeout'), 3000);
    });
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineScriptRan = true;';
    document.body.append(inline);

    const script = document.createElement('script');
    script.src = base + '/remote.js';
    const scriptOutcome = settle(script);
    document.body.append(script);

    const image = new Image();
    const imageOutcome = settle(image);
    image.src = base + '/remote.png';

    const dataImage = new Image();
    const dataOutcome = settle(dataImage);
    dataImage.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

    const fetched = await fetch(base + '/data.json').then(() => 'loaded', () => 'blocked');

    const frame = document.createElement('iframe');
    frame.src = base + '/frame.html';
    document.body.append(frame);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    frame.remove();

    return {inline: window.inlineScriptRan === true, script: await scriptOutcome,
            networkScriptRan: window.networkScriptRan === true, image: await imageOutcome,
            data: await dataOutcome, dataWidth: dataImage.naturalWidth, fetched,
            violations: [...new Set(violations)].sort()};`, base);
  assert.deepEqual(result.value, {
    inline: false, script: 'blocked', networkScriptRan: false, image: 'blocked',
    data: 'loaded', dataWidth: 1, fetched: 'blocked',
    violations: ['connect-src', 'frame-src', 'img-src', 'script-src-elem'],
  });
  assert.deepEqual(requests, [], 'the loopback server was reached');
});

test('the news frame may show only the project web site', async () => {
  const policy = await launcher.page(`
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
    const [site] = args;
    const frame = document.createElement('iframe');
    frame.src = site + '/launcher/';
    document.body.append(frame);
    await new Promise((resolve) => setTimeout(resolve, 500));
    frame.remove();
    return violations;`, SITE);
  assert.deepEqual(policy.value, [], 'a frame of the web site was blocked');
});
