// Accessibility: axe-core finds nothing in any state of the page, in both
// themes, at a desktop and a phone width; changes are announced through live
// regions; focus moves on purpose when the steps swap; every control shows a
// focus ring; and the whole login runs by keyboard alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({}, (b, s) => ([browser, server] = [b, s]));

const CODE = 'WDJB-MJHT';
const now = () => Math.floor(Date.now() / 1000);
const CREDS = '.copilot/.credentials.json';
const CACHE = '.copilot/.copilot-token-cache.json';
const START = (extra = {}) => ({ ok: true, user_code: CODE, interval: 2, ...extra });
const onStep2 = () => document.getElementById('step2').classList.contains('on');
const onStep1 = () => document.getElementById('step1').classList.contains('on') && !document.getElementById('step2').classList.contains('on');
const withPage = (opts, fn) => withOpenPage(browser, server, { allow: [/Failed to load resource/], ...opts }, fn);

function scriptDone() {
  server.writeHome({
    'creds.json': { github_token: 'gho_done', login: 'octo' },
    '.copilot/accounts/work.json': { github_token: 'gho_w' },
    '.copilot/accounts/spare.json': { login: 'nobody' },
    [CACHE]: { expires_at: now() + 1500 },
  });
  server.script({
    'start.out': START(),
    'poll.out': { ok: true, state: 'done' },
    'poll.copy': `${server.home}/creds.json\t${server.home}/${CREDS}\n`,
  });
}

async function start(h) {
  await h.page.click('#btnStart');
  await h.until(onStep2);
}

// Each state: how to reach it from a fresh page, and what shows it is there.
const STATES = {
  idle: { run: async (h) => { await h.load(); } },
  starting: {
    run: async (h) => {
      await h.load();
      await h.route('**/vellumgate?action=start*', () => new Promise(() => {}));
      await h.page.click('#btnStart');
      await h.until(() => document.getElementById('btnStart').classList.contains('loading'));
    },
  },
  waiting: {
    run: async (h) => { server.script({ 'start.out': START() }); await h.load(); await start(h); },
  },
  retrying: {
    run: async (h) => {
      server.script({ 'start.out': START() });
      await h.load();
      await start(h);
      await h.route('**/vellumgate?action=poll*', (r) => r.abort());
      await h.advance(3000);
      await h.until(() => document.getElementById('waitText').textContent === 'Connection lost, retrying...');
    },
  },
  done: {
    run: async (h) => {
      scriptDone();
      await h.load();
      await start(h);
      await h.advance(3000);
      await h.until(() => document.getElementById('loginNote').classList.contains('ok'));
    },
  },
  stopped: {
    run: async (h) => {
      server.script({ 'start.out': START(), 'poll.out': { ok: false, error: 'access_denied', detail: 'access was denied' } });
      await h.load();
      await start(h);
      await h.advance(3000);
      await h.until(() => document.getElementById('loginNote').classList.contains('err'));
    },
  },
  error: {
    run: async (h) => {
      await h.route('**/vellumgate?action=status*', (r) => r.abort());
      await h.load();
      await h.until(() => !document.getElementById('loadError').hidden);
    },
  },
  refreshed: {
    run: async (h) => {
      server.writeHome({ [CREDS]: { github_token: 'gho_r', login: 'alice' }, 'c.json': { expires_at: now() + 7200 } });
      server.script({ 'refresh.out': { access_token: 't' }, 'refresh.copy': `${server.home}/c.json\t${server.home}/${CACHE}\n` });
      await h.load();
      await h.page.click('#btnRefresh');
      await h.until(() => document.getElementById('refreshNote').classList.contains('ok'));
    },
  },
  'named account': {
    run: async (h) => {
      server.writeHome({
        '.copilot/accounts/work.json': { github_token: 'gho_w', login: 'wendy' },
        '.copilot/accounts/spare.json': { login: 'nobody' },
        [CACHE]: { expires_at: 1000 },
      });
      await h.load('?name=work');
      await h.until(() => document.getElementById('pillText').textContent === 'Expired');
      await h.page.click('#btnAddAcct');
      await h.page.keyboard.type('.bad');
      await h.page.keyboard.press('Enter');
      await h.until(() => document.getElementById('addNote').classList.contains('err'));
    },
  },
  expired: {
    run: async (h) => {
      server.script({ 'start.out': START({ expires_in: 4 }) });
      await h.load();
      await start(h);
      await h.route('**/vellumgate?action=poll*', (r) => r.abort());
      await h.advance(3000);
      await h.advance(1000);
      await h.until(() => document.getElementById('loginNote').textContent.startsWith('The code expired'));
    },
  },
};

for (const [name, state] of Object.entries(STATES)) {
  test(`axe finds nothing: ${name}, both themes, 1024 and 375 px`, () =>
    withPage({}, async (h) => {
      await state.run(h);
      const found = {};
      for (const theme of ['light', 'dark']) {
        await h.page.evaluate((t) => dvApplyTheme(t), theme);
        for (const width of [1024, 375]) {
          await h.page.setViewport({ width, height: 800 });
          const v = await h.axe();
          if (v.length) found[`${theme} ${width}`] = v;
        }
      }
      assert.deepEqual(found, {});
    }));
}

test('live regions: the pill, the wait text, the notes and the toast are polite; a load error is an alert', () =>
  withPage({}, async (h) => {
    await h.load();
    const roles = await h.page.evaluate(() => Object.fromEntries(
      ['pill', 'waitText', 'startNote', 'loginNote', 'refreshNote', 'addNote', 'toast', 'loadError']
        .map((id) => [id, document.getElementById(id).getAttribute('role')])));
    assert.deepEqual(roles, {
      pill: 'status', waitText: 'status', startNote: 'status', loginNote: 'status',
      refreshNote: 'status', addNote: 'status', toast: 'status', loadError: 'alert',
    });
  }));

// The controls a Tab walk from the top reaches, in order, up to Start.
const TAB_ORDER = ['themeToggle', 'acctSelect', 'btnAddAcct', 'btnRefresh', 'btnReload', 'btnStart'];

async function tabTo(h, id, seen = []) {
  for (let i = 0; i < 20; i++) {
    await h.page.keyboard.press('Tab');
    const ring = await h.page.evaluate(() => {
      const el = document.activeElement;
      const cs = getComputedStyle(el);
      return { id: el.id, ring: cs.outlineStyle === 'solid' && parseFloat(cs.outlineWidth) >= 2, visible: el.matches(':focus-visible') };
    });
    seen.push(ring);
    if (ring.id === id) return seen;
  }
  throw new Error(`Tab never reached ${id}: ${JSON.stringify(seen)}`);
}

test('the whole login by keyboard alone, with a focus ring on every control in both themes', async (t) => {
  for (const theme of ['light', 'dark']) {
    await t.test(theme, () =>
      withPage({ init: () => { window.__copied = []; Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => ({ writeText: (x) => { window.__copied.push(x); return Promise.resolve(); } }), configurable: true }); } }, async (h) => {
        server.reset();
        scriptDone();
        await h.load(`?theme=${theme}`);
        const seen = await tabTo(h, 'btnStart');
        assert.deepEqual(seen.map((s) => s.id), TAB_ORDER);
        assert.ok(seen.every((s) => s.ring && s.visible), JSON.stringify(seen));

        await h.page.keyboard.press('Enter');
        await h.until(onStep2);
        // The code has the focus, to be read out at once.
        await h.until(() => document.activeElement.id === 'userCode');
        const step2 = await tabTo(h, 'btnCancel');
        assert.deepEqual(step2.map((s) => s.id), ['btnCopyOpen', 'linkOpen', 'btnCancel']);
        assert.ok(step2.every((s) => s.ring && s.visible), JSON.stringify(step2));
        await h.page.keyboard.down('Shift');
        await h.page.keyboard.press('Tab');
        await h.page.keyboard.press('Tab');
        await h.page.keyboard.up('Shift');
        assert.equal(await h.focused(), 'btnCopyOpen');
        await h.page.keyboard.press('Enter');
        await h.until(() => window.__opened.length === 1);
        assert.deepEqual(await h.page.evaluate(() => window.__copied), [CODE]);

        await h.advance(3000);
        await h.until(onStep1);
        assert.equal(await h.text('#loginNote'), 'Signed in as @octo.');
        // Back to Start, not to the document's body.
        assert.equal(await h.focused(), 'btnStart');
      }));
  }
});

test('focus goes to Start after a Cancel', () =>
  withPage({}, async (h) => {
    server.script({ 'start.out': START() });
    await h.load();
    await start(h);
    assert.equal(await h.focused(), 'userCode');
    await h.page.focus('#btnCancel');
    await h.page.keyboard.press('Enter');
    await h.until(onStep1);
    assert.equal(await h.focused(), 'btnStart');
  }));
