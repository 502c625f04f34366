// The page's actions against scripted CLI answers: start and its errors, the
// poll pace and poll errors, cancel, refresh, copy and open, and what the
// page does when the network or an answer fails.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FETCH_FAILED, shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({}, (b, s) => ([browser, server] = [b, s]));

const CODE = 'ABCD-1234';
const START = (extra = {}) => ({ ok: true, user_code: CODE, verify_url: 'https://github.com/login/device', interval: 2, ...extra });
const PENDING = (interval) => ({ ok: true, state: 'pending', interval });
const onStep2 = () => document.getElementById('step2').classList.contains('on');
const onStep1 = () => document.getElementById('step1').classList.contains('on') && !document.getElementById('step2').classList.contains('on');
const toastIs = (text) => document.getElementById('toast').textContent === text && document.getElementById('toast').classList.contains('show');

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn);

// Holds the answers to one action until `release` is called.
async function hold(h, action) {
  let release;
  const held = new Promise((r) => { release = r; });
  await h.route(`**/vellumgate?action=${action}*`, async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  return () => release();
}

async function start(h) {
  await h.page.click('#btnStart');
  await h.until(onStep2);
}

test('start: the button spins while the call runs; errors stay at step 1 with the answer\'s detail', async (t) => {
  const cases = [
    { name: 'an error with a detail', out: { ok: false, error: 'access_denied', detail: 'access was denied' }, want: 'access was denied' },
    { name: 'ok without a user code', out: { ok: true }, want: 'the login CLI did not return a device code' },
    { name: 'no JSON at all', out: 'the tool crashed\n', want: 'the login CLI returned no JSON' },
    {
      name: 'the login CLI missing',
      out: START(), exit: '127',
      want: 'the login CLI is not on this node; install DREVALIN CODE or set COPILOT_LOGIN_BIN',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({}, async (h) => {
        server.reset();
        server.script({ 'start.out': c.out, ...(c.exit ? { 'start.exit': c.exit } : {}) });
        await h.load();
        const release = await hold(h, 'start');
        await h.page.click('#btnStart');
        await h.until(() => document.getElementById('btnStart').classList.contains('loading'));
        assert.equal(await h.page.$eval('#btnStart', (b) => b.disabled), true);
        assert.equal(await h.text('#startNote'), 'Asking GitHub for a device code...');
        assert.equal(await h.cls('#startNote'), 'note show ');
        release();
        await h.until(() => document.getElementById('startNote').classList.contains('err'));
        assert.equal(await h.text('#startNote'), c.want);
        assert.equal(await h.page.$eval('#btnStart', (b) => b.disabled || b.classList.contains('loading')), false);
        assert.ok(await h.page.evaluate(onStep1));
        assert.deepEqual(await h.advance(30000), []);
      }));
  }
});

test('start: a failed fetch re-enables the button and says "Start failed: "', () =>
  withPage({ allow: [/Failed to load resource/] }, async (h) => {
    await h.load();
    await h.route('**/vellumgate?action=start*', (route) => route.abort());
    await h.page.click('#btnRelogin');
    await h.until(() => document.getElementById('startNote').classList.contains('err'));
    assert.equal(await h.text('#startNote'), `Start failed: ${FETCH_FAILED}`);
    assert.equal(await h.page.$eval('#btnRelogin', (b) => b.disabled || b.classList.contains('loading')), false);
    assert.ok(await h.page.evaluate(onStep1));
  }));

test('poll pace: interval 2 polls after 3 s, a pending interval 7 after 14 s more', () =>
  withPage({}, async (h) => {
    server.script({ 'start.out': START({ interval: 2 }), 'poll.out': PENDING(7) });
    await h.load();
    await start(h);
    assert.equal(await h.text('#userCode'), CODE);
    assert.deepEqual(await h.advance(2999), []);
    assert.deepEqual((await h.advance(1)).map((r) => r.path), ['/vellumgate?action=poll']);
    assert.deepEqual(await h.advance(13999), []);
    assert.equal((await h.advance(1)).length, 1);
    assert.deepEqual(await h.advance(13999), []);
    assert.equal((await h.advance(1)).length, 1);
    // One timer at a time: each further 14 s brings exactly one poll.
    for (let i = 0; i < 3; i++) assert.equal((await h.advance(14000)).length, 1);
  }));

test('poll pace: a start answer without an interval polls after 5 s', () =>
  withPage({}, async (h) => {
    server.script({ 'poll.out': PENDING(0) });
    await h.load();
    await h.route('**/vellumgate?action=start*', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, user_code: CODE }) }));
    await start(h);
    assert.equal(await h.attr('#linkOpen', 'href'), 'https://github.com/login/device');
    assert.deepEqual(await h.advance(4999), []);
    assert.equal((await h.advance(1)).length, 1);
    // A pending answer whose interval is 5 (the program's floor) waits 10 s.
    assert.deepEqual(await h.advance(9999), []);
    assert.equal((await h.advance(1)).length, 1);
  }));

test('a poll error stops polling, hides the wait box and keeps the code until Cancel', () =>
  withPage({}, async (h) => {
    server.script({
      'start.out': START(),
      'poll.out': { ok: false, error: 'expired_token', detail: 'the device code expired; start again' },
    });
    await h.load();
    await start(h);
    assert.equal((await h.advance(3000)).length, 1);
    await h.until(() => document.getElementById('loginNote').classList.contains('err'));
    assert.equal(await h.text('#loginNote'), 'the device code expired; start again');
    assert.equal(await h.page.$eval('#waitBox', (el) => el.hidden), true);
    assert.ok(await h.page.evaluate(onStep2));
    assert.equal(await h.text('#userCode'), CODE);
    assert.deepEqual(await h.advance(60000), []);

    await h.page.click('#btnCancel');
    await h.until(onStep1);
    assert.equal(await h.text('#loginNote'), '');
    assert.equal(await h.page.$eval('#waitBox', (el) => el.hidden), false);
    assert.deepEqual(server.calls().map((c) => c[1]).filter((v) => v !== '--status'), ['--start', '--poll', '--cancel']);
  }));

test('a poll error without a detail shows the program\'s sentence', () =>
  withPage({}, async (h) => {
    server.script({ 'start.out': START(), 'poll.out': { ok: false, error: 'access_denied' } });
    await h.load();
    await start(h);
    await h.advance(3000);
    await h.until(() => document.getElementById('loginNote').classList.contains('err'));
    assert.equal(await h.text('#loginNote'), 'the device login is no longer valid; start again');
  }));

test('a failed poll fetch says "Poll failed: " and "Connection lost, retrying..." and polls again after max(5, interval) s', () =>
  withPage({ allow: [/Failed to load resource/] }, async (h) => {
    server.script({ 'start.out': START({ interval: 2 }), 'poll.out': PENDING(2) });
    await h.load();
    await start(h);
    await h.route('**/vellumgate?action=poll*', (route) => route.abort(), { times: 1 });
    assert.equal((await h.advance(3000)).length, 1);
    await h.until((want) => document.getElementById('loginNote').textContent === want, `Poll failed: ${FETCH_FAILED}`);
    assert.equal(await h.cls('#loginNote'), 'note show err');
    assert.equal(await h.text('#waitText'), 'Connection lost, retrying...');
    assert.ok(await h.visible('#waitBox'));
    assert.deepEqual(await h.advance(4999), []);
    assert.equal((await h.advance(1)).length, 1);
    // Through again: the note goes, the wait text is back.
    assert.equal(await h.text('#loginNote'), '');
    assert.equal(await h.text('#waitText'), 'Waiting for GitHub confirmation...');
    assert.ok(await h.page.evaluate(onStep2));
  }));

test('Cancel while a poll is under way: the late answer arms no new poll', () =>
  withPage({}, async (h) => {
    server.script({ 'start.out': START(), 'poll.out': PENDING(2) });
    await h.load();
    await start(h);
    const release = await hold(h, 'poll');
    await h.runFor(3000);
    await h.until(() => true);
    await h.page.click('#btnCancel');
    await h.until(() => document.getElementById('toast').textContent === 'Pending login cancelled');
    release();
    await h.settle();
    assert.deepEqual(await h.advance(60000), []);
    assert.ok(await h.page.evaluate(onStep1));
  }));

test('Cancel goes back to step 1 whatever the answer, and a failed cancel leaves the page as it was', () =>
  withPage({ allow: [/Failed to load resource/] }, async (h) => {
    server.script({ 'start.out': START(), 'cancel.out': 'not json at all', 'cancel.exit': '127' });
    await h.load();
    await start(h);
    await h.route('**/vellumgate?action=cancel*', (route) => route.abort(), { times: 1 });
    await h.page.click('#btnCancel');
    await h.until((want) => document.getElementById('toast').textContent === want, `Cancel failed: ${FETCH_FAILED}`);
    assert.ok(await h.page.evaluate(onStep2));

    await h.settle();  // every call so far recorded before the count
    const statusBefore = h.calls('status').length;
    await h.page.click('#btnCancel');
    await h.until(() => document.getElementById('toast').textContent === 'Pending login cancelled');
    await h.until(onStep1);
    await h.settle();
    assert.equal(h.calls('status').length, statusBefore + 1);
  }));

test('refresh: the button spins, success says when the token expires, errors show the detail', async (t) => {
  const future = () => Math.floor(Date.now() / 1000) + 7200;
  const cases = [
    {
      name: 'success',
      setup: () => {
        server.writeHome({ '.copilot/.credentials.json': { github_token: 'gho_r', login: 'alice' } });
        server.writeHome({ 'new-cache.json': { expires_at: future() } });
        server.script({
          'refresh.out': { access_token: 'tid=1' },
          'refresh.copy': `${server.home}/new-cache.json\t${server.home}/.copilot/.copilot-token-cache.json\n`,
        });
      },
      note: 'Token refreshed. Expires in 2 h.', kind: 'note show ok', pill: 'Connected',
    },
    {
      name: 'no credential file',
      setup: () => {},
      note: 'there is no credentials file on this node; start a login first', kind: 'note show err', pill: 'Not Connected',
    },
    {
      name: 'no token from the refresh CLI',
      setup: () => {
        server.writeHome({ '.copilot/.credentials.json': { github_token: 'gho_r' } });
        server.script({ 'refresh.out': { error: 'bad credentials' } });
      },
      note: 'the refresh CLI did not produce a usable token; sign in again', kind: 'note show err', pill: 'Connected',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({}, async (h) => {
        server.reset();
        c.setup();
        await h.load();
        const release = await hold(h, 'refresh');
        await h.page.click('#btnRefresh');
        await h.until(() => document.getElementById('btnRefresh').classList.contains('loading'));
        assert.equal(await h.page.$eval('#btnRefresh', (b) => b.disabled), true);
        assert.equal(await h.text('#refreshNote'), 'Asking Copilot for a new derived token...');
        release();
        await h.until(() => !document.getElementById('btnRefresh').classList.contains('loading'));
        assert.equal(await h.text('#refreshNote'), c.note);
        assert.equal(await h.cls('#refreshNote'), c.kind);
        assert.equal(await h.page.$eval('#btnRefresh', (b) => b.disabled), false);
        assert.equal(await h.text('#pillText'), c.pill);
        if (c.pill === 'Connected' && c.kind.endsWith('ok')) assert.equal((await h.rows())['Token expires'], '2 h');
      }));
  }
});

test('refresh: a failed fetch says "Refresh failed: "', () =>
  withPage({ allow: [/Failed to load resource/] }, async (h) => {
    await h.load();
    await h.route('**/vellumgate?action=refresh*', (route) => route.abort());
    await h.page.click('#btnRefresh');
    await h.until(() => document.getElementById('refreshNote').classList.contains('err'));
    assert.equal(await h.text('#refreshNote'), `Refresh failed: ${FETCH_FAILED}`);
    assert.equal(await h.page.$eval('#btnRefresh', (b) => b.disabled), false);
  }));

test('status failures stay on screen with Retry: "bad response", "Status failed: "', () =>
  withPage({ allow: [/Failed to load resource/] }, async (h) => {
    await h.route('**/vellumgate?action=status*', (route) =>
      route.fulfill({ contentType: 'text/html', body: '<html>proxy error</html>' }), { times: 1 });
    await h.load();
    assert.equal(await h.text('#loadErrorText'), 'bad response');
    assert.ok(await h.visible('#btnRetry'));
    assert.equal(await h.text('#pillText'), 'Unavailable');

    await h.route('**/vellumgate?action=status*', (route) => route.abort(), { times: 1 });
    await h.page.click('#btnRetry');
    await h.until((want) => document.getElementById('loadErrorText').textContent === want, `Status failed: ${FETCH_FAILED}`);
    // It stays: no timer takes it away.
    await h.runFor(60000);
    assert.ok(await h.visible('#loadError'));

    await h.page.click('#btnRetry');
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
    assert.equal(await h.visible('#loadError'), false);
  }));

test('a second toast within 2200 ms replaces the first and stays its full 2200 ms', () =>
  withPage({}, async (h) => {
    await h.load();
    await h.page.evaluate(() => toast('first'));
    await h.runFor(1500);
    await h.page.evaluate(() => toast('second'));
    assert.ok(await h.page.evaluate(toastIs, 'second'));
    await h.runFor(2199);
    assert.ok(await h.page.evaluate(toastIs, 'second'));
    await h.runFor(1);
    assert.equal(await h.page.$eval('#toast', (el) => el.classList.contains('show')), false);
  }));

// ---- Copy and open ----------------------------------------------------------

// The clipboard is the page's to call, not the browser's to grant in a test:
// each case puts its own in front of the page.
const recordingClipboard = () => {
  window.__copied = [];
  Object.defineProperty(Navigator.prototype, 'clipboard', {
    get: () => ({ writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } }), configurable: true,
  });
};
const noClipboard = () => {
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
};
const rejectingClipboard = () => {
  Object.defineProperty(Navigator.prototype, 'clipboard', {
    get: () => ({ writeText: () => Promise.reject(new Error('denied')) }), configurable: true,
  });
};
const noCopyCommand = () => {
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
  Document.prototype.execCommand = () => { throw new Error('no copy here'); };
};

test('Copy Code & Open GitHub copies the code and opens the verification page, whatever the clipboard does', async (t) => {
  const cases = [
    { name: 'the asynchronous clipboard', init: recordingClipboard, toast: `Code copied: ${CODE}`, clipboard: true },
    { name: 'a clipboard that refuses', init: rejectingClipboard, toast: 'Copy failed - select the code manually' },
    { name: 'no asynchronous clipboard: the copy command', init: noClipboard, toast: `Code copied: ${CODE}`, selected: true },
    { name: 'no way to copy', init: noCopyCommand, toast: 'Copy not available - select the code manually' },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({ init: c.init }, async (h) => {
        server.reset();
        const url = 'https://github.com/login/device?source=test';
        server.script({ 'start.out': START({ verify_url: url }) });
        await h.load();
        await start(h);
        assert.equal(await h.attr('#linkOpen', 'href'), url);
        await h.page.click('#btnCopyOpen');
        await h.until((want) => document.getElementById('toast').textContent === want, c.toast);
        // Opened in a new window without an opener: the verification page cannot reach back.
        await h.until(() => window.__opened.length === 1);
        assert.deepEqual(await h.opened(), [[url, '_blank', 'noopener']]);
        if (c.clipboard) assert.deepEqual(await h.page.evaluate(() => window.__copied), [CODE]);
        if (c.selected) assert.equal(await h.page.evaluate(() => String(window.getSelection())), CODE);
        // A failure stays on screen beside the code once the toast has gone
        // (2.2 s; the first poll, which would write its own note, is at 3 s).
        await h.runFor(2500);
        assert.equal(await h.page.$eval('#toast', (el) => el.classList.contains('show')), false);
        assert.equal(await h.text('#loginNote'), c.toast.startsWith('Code copied') ? '' : c.toast);
      }));
  }
});

test('a verification URL that is not a web address falls back to the default page', () =>
  withPage({ init: recordingClipboard }, async (h) => {
    server.script({ 'start.out': START({ verify_url: 'javascript:alert(document.domain)' }) });
    await h.load();
    await start(h);
    assert.equal(await h.attr('#linkOpen', 'href'), 'https://github.com/login/device');
    await h.page.click('#btnCopyOpen');
    await h.until(() => window.__opened.length === 1);
    assert.deepEqual(await h.opened(), [['https://github.com/login/device', '_blank', 'noopener']]);
  }));
