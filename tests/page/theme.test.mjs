// The theme blocks in the browser: the first choice (query, storage, system
// preference), the toggle, a hosting frame's messages, embed mode, and a
// browser whose local storage throws.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({ reset: false }, (b, s) => ([browser, server] = [b, s]));

const DARK_BG = 'rgb(0, 0, 0)';
const LIGHT_BG = 'rgb(245, 245, 247)';

// Records every "bot-theme" event and every "dv-theme-request" this window receives.
const recorder = () => {
  window.__events = [];
  window.__requests = 0;
  window.addEventListener('bot-theme', (e) => window.__events.push(e.detail));
  window.addEventListener('message', (e) => { if (e.data && e.data.type === 'dv-theme-request') window.__requests++; });
};

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn);

const state = (page) => page.evaluate(() => ({
  theme: document.documentElement.getAttribute('data-theme'),
  stored: localStorage.getItem('bot_theme'),
  bg: getComputedStyle(document.body).backgroundColor,
}));

test('the first theme: query, then storage, then the system preference; the choice is stored', async (t) => {
  const cases = [
    { name: 'query light over stored dark', query: '?theme=light', stored: 'dark', system: 'dark', want: 'light' },
    { name: 'query dark over stored light', query: '?theme=dark', stored: 'light', system: 'light', want: 'dark' },
    { name: 'the pattern has no end: darker gives dark', query: '?x=1&theme=darker', stored: null, system: 'light', want: 'dark' },
    { name: 'query blue is ignored: storage decides', query: '?theme=blue', stored: 'light', system: 'dark', want: 'light' },
    { name: 'query blue, nothing stored: the system decides', query: '?theme=blue', stored: null, system: 'light', want: 'light' },
    { name: 'a stored value that is no theme is ignored', query: '', stored: 'sepia', system: 'light', want: 'light' },
    { name: 'the system preference dark', query: '', stored: null, system: 'dark', want: 'dark' },
    { name: 'no media queries: dark', query: '', stored: null, system: 'light', want: 'dark', media: 'missing' },
    { name: 'media queries that throw: dark', query: '', stored: null, system: 'light', want: 'dark', media: 'throws' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const init = [([v, media]) => {
        if (v !== null) localStorage.setItem('bot_theme', v);
        if (media === 'missing') window.matchMedia = undefined;
        if (media === 'throws') window.matchMedia = () => { throw new Error('no media'); };
      }, [c.stored, c.media]];
      return withPage({ init, colorScheme: c.system }, async (h) => {
        await h.load(c.query);
        const s = await state(h.page);
        assert.deepEqual(s, { theme: c.want, stored: c.want, bg: c.want === 'dark' ? DARK_BG : LIGHT_BG });
      });
    });
  }
});

test('the first visit\'s choice wins over the system preference on the next visit', () =>
  withPage({ colorScheme: 'dark' }, async (h) => {
    await h.load('?theme=light');
    await h.load('');
    assert.equal((await state(h.page)).theme, 'light');
  }));

test('the toggle switches, stores and announces the theme', () =>
  withPage({ init: recorder, colorScheme: 'dark' }, async (h) => {
    await h.load();
    assert.equal(await h.page.evaluate(() => dvTheme()), 'dark');
    await h.page.click('#themeToggle');
    assert.deepEqual(await state(h.page), { theme: 'light', stored: 'light', bg: LIGHT_BG });
    await h.page.click('#themeToggle');
    assert.equal((await state(h.page)).theme, 'dark');
    assert.deepEqual(await h.page.evaluate(() => window.__events), ['light', 'dark']);

    // dvApplyTheme: an unknown name or the current theme changes nothing.
    await h.page.evaluate(() => { dvApplyTheme('sepia'); dvApplyTheme('dark'); });
    assert.deepEqual(await h.page.evaluate(() => window.__events), ['light', 'dark']);
    // dvTheme falls back to dark for an attribute that is no theme.
    assert.equal(await h.page.evaluate(() => { document.documentElement.setAttribute('data-theme', 'x'); return dvTheme(); }), 'dark');
    // An unframed page asks nobody for a theme.
    assert.equal(await h.page.evaluate(() => window.__requests), 0);
  }));

test('in a frame the page asks its parent once, and follows "dv-theme" messages', () =>
  withPage({ init: recorder, colorScheme: 'dark' }, async (h) => {
    await h.route('**/host', (route) => route.fulfill({
      contentType: 'text/html',
      body: '<!doctype html><link rel="icon" href="data:,"><iframe id="f" src="/vellumgate?embed=1" width="800" height="600"></iframe>',
    }));
    await h.page.goto(server.base + '/host');
    const frame = await (await h.page.waitForSelector('#f')).contentFrame();
    await frame.waitForFunction(() => typeof dvApplyTheme === 'function');
    await h.until(() => window.__requests >= 1);
    await h.runFor(1000);
    assert.equal(await h.page.evaluate(() => window.__requests), 1);

    const post = (msg) => h.page.evaluate((m) => document.getElementById('f').contentWindow.postMessage(m, '*'), msg);
    const frameState = () => frame.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      events: window.__events.slice(),
      toggle: getComputedStyle(document.getElementById('themeToggle')).display,
    }));
    await post({ type: 'dv-theme', theme: 'light' });
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    assert.deepEqual(await frameState(), { theme: 'light', events: ['light'], toggle: 'none' });
    assert.equal(await frame.evaluate(() => localStorage.getItem('bot_theme')), 'light');

    for (const m of [{ type: 'dv-theme', theme: 'sepia' }, { type: 'dv-theme', theme: 'light' }, { type: 'other', theme: 'dark' }, 'dark']) {
      await post(m);
    }
    await post({ type: 'dv-theme', theme: 'dark' });
    await frame.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    assert.deepEqual((await frameState()).events, ['light', 'dark']);
  }));

test('embed mode: embed=1 or true hides the theme toggle; other values do not', async (t) => {
  const cases = [
    ['?embed=1', true], ['?embed=true', true], ['?theme=light&embed=1&x=2', true],
    ['?embed=yes', false], ['?embed=10', false], ['?embed=truely', false], ['', false],
  ];
  for (const [query, embedded] of cases) {
    await t.test(query || 'no query', () =>
      withPage({}, async (h) => {
        await h.load(query);
        assert.equal(await h.page.evaluate(() => document.documentElement.classList.contains('embedded')), embedded);
        assert.equal(await h.visible('#themeToggle'), !embedded);
      }));
  }
});

test('with local storage throwing, the theme follows the query or the system and the page works', async (t) => {
  const noStorage = () => {
    Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage is disabled'); }, configurable: true });
  };
  for (const [query, system, want] of [['?theme=light', 'dark', 'light'], ['', 'light', 'light'], ['', 'dark', 'dark']]) {
    await t.test(`${query || 'no query'}, system ${system}`, () =>
      withPage({ init: noStorage, colorScheme: system }, async (h) => {
        await h.load(query);
        assert.equal(await h.page.evaluate(() => document.documentElement.getAttribute('data-theme')), want);
        assert.equal(await h.text('#pillText'), 'Not Connected');
        await h.page.click('#themeToggle');
        assert.equal(await h.page.evaluate(() => dvTheme()), want === 'dark' ? 'light' : 'dark');
      }));
  }
});
