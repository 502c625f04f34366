// A browser that opens the page of a node with a password, without it: the
// refusal page, its form, and the control page once the password is given.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FIREFOX, shareBrowserAndServer, withOpenPage } from './browser.mjs';

// A blank, "+" and "&" take the form's encoding and the page's own.
const PASSWORD = 'n0de pw+&1';
let browser;
let server;
shareBrowserAndServer({ server: { env: { BOT_PASSWORD: PASSWORD } }, reset: false }, (b, s) => ([browser, server] = [b, s]));

// The document's own load answers 401: the browser says so on its console.
const withPage = (opts, fn) => withOpenPage(browser, server, { allow: [/status of 401/], ...opts }, fn);

async function openRefusal(h, query = '') {
  const res = await h.page.goto(`${server.base}/vellumgate${query}`);
  assert.equal(res.status(), 401);
  assert.equal(await h.page.title(), 'copilot - node password needed');
  assert.ok(await h.visible('#pwd'));
  assert.equal(await h.focused(), 'pwd');
}

async function submit(h, password) {
  await h.page.type('#pwd', password);
  await Promise.all([h.page.waitForNavigation(), h.page.click('button[type=submit]')]);
}

test('the form opens the page with the password, which then calls the node with it', () =>
  withPage({}, async (h) => {
    await openRefusal(h, '?name=work');
    assert.equal(await h.page.$$eval('script', (s) => s.length), 0);
    await submit(h, PASSWORD);
    assert.equal(new URL(h.page.url()).searchParams.get('pwd'), PASSWORD);
    await h.until(() => window.__fetches > 0, undefined, 'the status call');
    await h.settle();
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.equal(h.calls('status')[0].headers['x-bot-password'], PASSWORD);
    assert.ok(await h.visible('#btnStart'));
  }));

test('a wrong password comes back to the form', () =>
  withPage({}, async (h) => {
    await openRefusal(h);
    await submit(h, 'wrong');
    assert.equal(await h.page.title(), 'copilot - node password needed');
    assert.equal(new URL(h.page.url()).search, '?pwd=wrong');
    assert.equal(await h.page.$eval('#pwd', (el) => el.value), '');
  }));

// No script picks the theme here: the style follows the system preference,
// which Firefox cannot emulate per page over BiDi; there the palette must be
// one of the two, whole.
const PALETTES = { dark: ['rgb(0, 0, 0)', 'rgb(28, 28, 30)'], light: ['rgb(245, 245, 247)', 'rgb(255, 255, 255)'] };
test('the refusal page has the page\'s palette in both themes, and nothing for axe to find', async (t) => {
  for (const scheme of ['dark', 'light'])
    await t.test(scheme, () =>
      withPage({ colorScheme: scheme }, async (h) => {
        await openRefusal(h);
        const seen = [
          await h.page.$eval('body', (el) => getComputedStyle(el).backgroundColor),
          await h.page.$eval('.card', (el) => getComputedStyle(el).backgroundColor),
        ];
        if (FIREFOX) assert.ok(Object.values(PALETTES).some((p) => p.join() === seen.join()), seen.join());
        else assert.deepEqual(seen, PALETTES[scheme]);
        assert.deepEqual(await h.axe(), []);
      }));
});
