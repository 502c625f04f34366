// The page answer's bytes, its content security policy in the browser, its
// fixed texts, and fmtExpiry.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { FIREFOX, launch, shareBrowserAndServer, withOpenPage } from './browser.mjs';
import { bins, startServer } from './server.mjs';

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/page');
const read = (f) => fs.readFileSync(path.join(SRC, f), 'latin1');

const HEADERS =
  'Content-Type: text/html; charset=utf-8\r\n' +
  'Cache-Control: no-store\r\n' +
  'X-Content-Type-Options: nosniff\r\n' +
  'Referrer-Policy: no-referrer\r\n' +
  "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
  "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors *\r\n" +
  '\r\n';

// The template and the blocks as the build makes them from the sources: the
// head block is joined into one line per element.
const TEMPLATE = read('page.html').replace('<!--#theme-head-->', '\x01').replace('<!--#theme-body-->', '\x02');
const HEAD = read('theme-head.html').replace(/ *\n[ \n]*/g, ' ').trim().replace('</script> <style>', '</script>\n<style>');
const BODY = read('theme-body.html');

function runPage(query, extraEnv = {}) {
  const env = { PATH: process.env.PATH, HOME: '/nonexistent', QUERY_STRING: query, ...extraEnv };
  return spawnSync(bins.vg, [], { env, encoding: 'latin1' });
}

test('the page answer is the header block, then the template with both blocks spliced in', () => {
  for (const query of ['', 'theme=dark&embed=1', 'plugin=vellumgate&node=n&id=s&pwd=']) {
    const r = runPage(query);
    assert.equal(r.status, 0);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, HEADERS + TEMPLATE.replace('\x01', HEAD).replace('\x02', BODY), `query "${query}"`);
  }
});

test('the template and the blocks keep their shape', () => {
  // One of each splice byte; otherwise printable ASCII and line feeds only.
  assert.equal(TEMPLATE.split('\x01').length, 2);
  assert.equal(TEMPLATE.split('\x02').length, 2);
  assert.match(TEMPLATE.replace(/[\x01\x02]/g, ''), /^[\n\x20-\x7e]*$/);
  // 0x01 alone on the line after the title, before the page's style element.
  assert.match(TEMPLATE, /<title>copilot<\/title>\n\x01\n<style>\n/);
  // 0x02 right after the closing script tag and its line feed; the closing
  // tags end the document with one line feed.
  assert.ok(TEMPLATE.endsWith('</script>\n\x02</body>\n</html>\n'));
  // The head block: a script, one line feed, a style; the body block: two
  // scripts, each with its line feed.
  assert.match(HEAD, /^<script>[^\n]*<\/script>\n<style>[^\n]*<\/style>$/);
  assert.equal(BODY.match(/<script>/g).length, 2);
  assert.match(BODY, /^<script>\n[\s\S]*<\/script>\n<script>\n[\s\S]*<\/script>\n$/);
  for (const block of [HEAD, BODY]) assert.match(block, /^[\n\x20-\x7e]*$/);
});

test('through lighttpd the page arrives whole with its headers', async () => {
  const server = await startServer();
  try {
    const res = await fetch(server.base + '/vellumgate');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(res.headers.get('cache-control'), 'no-store');
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
    assert.equal(res.headers.get('content-security-policy'), HEADERS.split('\r\n')[4].slice('Content-Security-Policy: '.length));
    assert.equal(await res.text(), TEMPLATE.replace('\x01', HEAD).replace('\x02', BODY));
    const hub = await fetch(server.base + '/plugins?plugin=vellumgate');
    assert.equal(await hub.text(), TEMPLATE.replace('\x01', HEAD).replace('\x02', BODY));
  } finally {
    await server.stop();
  }
});

// ---- In the browser ---------------------------------------------------------

let browser;
let server;
shareBrowserAndServer({ reset: false }, (b, s) => ([browser, server] = [b, s]));

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn, false);

test('the page runs under its own policy with no violation, and the policy holds', () =>
  withPage({ allow: [/Content Security Policy/, /Failed to load resource/] }, async (h) => {
    await h.load();
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.deepEqual(await h.page.evaluate(() => window.__csp), []);
    // What the policy refuses is refused: a foreign fetch, an outside image,
    // a script from elsewhere.
    await h.page.evaluate(async () => {
      await fetch('http://198.51.100.7/x').catch(() => {});
      const img = document.createElement('img');
      img.src = 'http://198.51.100.7/i.png';
      document.body.appendChild(img);
      const s = document.createElement('script');
      s.src = 'http://198.51.100.7/s.js';
      document.body.appendChild(s);
    });
    await h.until(() => window.__csp.length >= 3);
    const v = await h.page.evaluate(() => window.__csp.map((x) => x.split(' ')[0]).sort());
    assert.deepEqual(v, ['connect-src', 'img-src', 'script-src-elem']);
  }));

test('the document: language, title, fixed texts and labels', () =>
  withPage({}, async (h) => {
    // The document as sent: the status answer is held back.
    await h.route('**/vellumgate?action=status*', () => {});
    await h.page.goto(server.base + '/vellumgate');
    const doc = await h.page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
    }));
    assert.deepEqual(doc, { lang: 'en', title: 'copilot', charset: 'UTF-8', viewport: 'width=device-width,initial-scale=1' });
    const texts = await h.page.evaluate(() => {
      const t = (el) => el.textContent.replace(/\s+/g, ' ').trim();
      return {
        h1: t(document.querySelector('h1')),
        cards: [...document.querySelectorAll('.card h2')].map(t),
        leads: [...document.querySelectorAll('.card .lead')].map(t),
        hints: [...document.querySelectorAll('.hint')].map(t),
        buttons: [...document.querySelectorAll('button, a.btn')].map((b) => [b.id, t(b)]),
        code: t(document.getElementById('userCode')),
        wait: t(document.getElementById('waitText')),
        empty: t(document.getElementById('accounts')),
      };
    });
    assert.deepEqual(texts, {
      h1: 'GitHub Copilot',
      cards: ['Session', 'Device login', 'Named accounts'],
      leads: [
        'Reading the local Copilot credentials.',
        'Sign in with GitHub. The login CLI opens the device flow and writes the credential file on this node; no token ever passes through this page.',
        'Every account file in the local accounts directory.',
      ],
      hints: [
        'This asks GitHub for a one-time code. Nothing is stored until you approve it in the browser.',
        'Enter this code at github.com/login/device:',
      ],
      buttons: [
        ['themeToggle', 'Theme'],
        ['btnAddAcct', 'Add account'],
        ['btnAddOk', 'Add'],
        ['btnAddCancel', 'Cancel'],
        ['btnRetry', 'Retry'],
        ['btnRefresh', 'Refresh Token Now'],
        ['btnReload', 'Reload'],
        ['btnStart', 'Start GitHub Copilot Login'],
        ['btnRelogin', 'Re-login (replace)'],
        ['btnCopyOpen', 'Copy Code & Open GitHub'],
        ['linkOpen', 'Open GitHub'],
        ['btnCancel', 'Cancel'],
      ],
      code: '----',
      wait: 'Waiting for GitHub confirmation...',
      empty: 'No named accounts.',
    });
    const link = await h.page.$eval('#linkOpen', (a) => [a.href, a.target, a.rel]);
    assert.deepEqual(link, ['https://github.com/login/device', '_blank', 'noopener noreferrer']);
  }));

test('fmtExpiry', () =>
  withPage({}, async (h) => {
    await h.load();
    const cases = [
      [89, '89s'], [1, '1s'], [0.4, '0s'], [90, '2 min'], [149, '2 min'], [5399, '90 min'],
      [5400, '2 h'], [172799, '48 h'], [172800, '2 d'], [63071999, '730 d'], [63072000, '2 yr'],
      [0, 'expired'], [-5, 'expired'], [null, '-'], [undefined, '-'], [NaN, '-'], ['100', '-'],
    ];
    const got = await h.page.evaluate((values) => values.map((v) => fmtExpiry(v)), cases.map(([v]) => v));
    assert.deepEqual(got, cases.map(([, want]) => want));
  }));

test('reduced motion switches the spinners off', async () => {
  // Firefox asks for reduced motion browser-wide only: a browser of its own.
  const own = FIREFOX ? await launch({ reducedMotion: true }) : browser;
  try {
    await withOpenPage(own, server, { reducedMotion: 'reduce' }, async (h) => {
      await h.load();
      const anim = await h.page.$eval('#waitBox .ring', (el) => getComputedStyle(el).animationName);
      assert.equal(anim, 'none');
    }, false);
  } finally {
    if (own !== browser) await own.close();
  }
});
