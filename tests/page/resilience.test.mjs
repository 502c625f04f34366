// A login that survives the network: polls that do not get through are
// retried with a growing wait until the code's life is over, a Cancel that
// does not get through leaves a login that can be cancelled again, a status
// that fails or hangs leaves an error with Retry, and late answers do not
// undo newer ones.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FETCH_FAILED, shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({}, (b, s) => ([browser, server] = [b, s]));

const CODE = 'ABCD-1234';
const START = (extra = {}) => ({ ok: true, user_code: CODE, interval: 2, ...extra });
const onStep2 = () => document.getElementById('step2').classList.contains('on');
const onStep1 = () => document.getElementById('step1').classList.contains('on') && !document.getElementById('step2').classList.contains('on');
const ALLOW = [/Failed to load resource/, /status of 502/];
const withPage = (opts, fn) => withOpenPage(browser, server, { allow: ALLOW, ...opts }, fn);

// A poll that ends the login well: the stand-in writes the credential file.
function scriptDone() {
  server.writeHome({ 'creds.json': { github_token: 'gho_done', login: 'octo' } });
  server.script({
    'start.out': START(),
    'poll.out': { ok: true, state: 'done' },
    'poll.copy': `${server.home}/creds.json\t${server.home}/.copilot/.credentials.json\n`,
  });
}

async function start(h) {
  await h.page.click('#btnStart');
  await h.until(onStep2);
}

const never = () => new Promise(() => {});

test('a poll that does not get through is retried, said so, and the login still ends signed in', async (t) => {
  const cases = [
    { name: 'a 502 from a proxy', route: (r) => r.fulfill({ status: 502, contentType: 'text/html', body: '<h1>Bad Gateway</h1>' }), why: 'the server answered HTTP 502' },
    { name: 'a 502 with a JSON body', route: (r) => r.fulfill({ status: 502, contentType: 'application/json', body: '{"ok":false,"error":"upstream down"}' }), why: 'upstream down' },
    { name: 'a body that is not JSON', route: (r) => r.fulfill({ contentType: 'text/plain', body: 'oops' }), why: 'bad response' },
    { name: 'no answer at all', route: (r) => r.abort(), why: FETCH_FAILED },
    {
      name: 'the program\'s tool time limit',
      route: (r) => r.fulfill({ contentType: 'application/json', body: '{"ok":false,"error":"cli_timeout","detail":"the login CLI did not answer in time"}' }),
      why: 'the login CLI did not answer in time',
    },
    { name: 'no answer within the page\'s time limit', route: never, why: 'no answer within 35 s', hang: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({}, async (h) => {
        server.reset();
        scriptDone();
        await h.load();
        await start(h);
        await h.route('**/vellumgate?action=poll*', c.route, { times: 1 });
        await h.runFor(3000);
        if (c.hang) {
          await h.until(() => window.__fetches > window.__fetchesDone);
          await h.advance(35000);
        } else {
          await h.settle();
        }
        assert.equal(await h.text('#loginNote'), `Poll failed: ${c.why}`);
        assert.equal(await h.text('#waitText'), 'Connection lost, retrying...');
        assert.ok(await h.visible('#waitBox'));
        assert.ok(await h.page.evaluate(onStep2));
        // The next try, 5 s on, gets through and the login is done.
        assert.equal((await h.advance(5000)).length, 1);
        await h.until(onStep1);
        assert.equal(await h.text('#loginNote'), 'Signed in as @octo.');
        assert.equal(await h.text('#pillText'), 'Connected');
        assert.deepEqual(await h.advance(120000), []);
      }));
  }
});

test('retries wait longer each time and stop when the code expires, offering Start again', () =>
  withPage({}, async (h) => {
    server.script({ 'start.out': START({ expires_in: 60 }) });
    await h.load();
    await start(h);
    await h.route('**/vellumgate?action=poll*', (r) => r.abort());
    // Tries at 3, 8, 18 and 38 s; the last one waits only until the code's end at 60 s.
    const times = [];
    let t = 0;
    for (const step of [3000, 5000, 10000, 20000, 22000]) {
      assert.deepEqual(await h.advance(step - 1), [], `nothing before ${t + step} ms`);
      t += step;
      assert.equal((await h.advance(1)).length, 1, `a poll at ${t} ms`);
      times.push(t);
    }
    await h.until(onStep1);
    assert.equal(await h.text('#loginNote'), 'The code expired before GitHub confirmed it. Start again.');
    assert.equal(await h.cls('#loginNote'), 'note show err');
    assert.equal(await h.focused(), 'btnStart');
    assert.deepEqual(await h.advance(300000), []);
    // Start again works from there.
    server.script({ 'start.out': START({ user_code: 'NEXT-0002' }) });
    await h.page.click('#btnStart');
    await h.until(onStep2);
    assert.equal(await h.text('#userCode'), 'NEXT-0002');
    assert.equal(await h.text('#loginNote'), '');
  }));

test('a Cancel that does not get through stops its spinner, says so and keeps the login alive', async (t) => {
  const cases = [
    { name: 'no answer', route: (r) => r.abort(), why: FETCH_FAILED },
    { name: 'a 502', route: (r) => r.fulfill({ status: 502, contentType: 'text/html', body: 'bad gateway' }), why: 'the server answered HTTP 502' },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({}, async (h) => {
        server.reset();
        server.script({ 'start.out': START(), 'poll.out': { ok: true, state: 'pending', interval: 2 } });
        await h.load();
        await start(h);
        await h.route('**/vellumgate?action=cancel*', c.route, { times: 1 });
        await h.page.click('#btnCancel');
        await h.until(() => document.getElementById('loginNote').textContent.startsWith('Cancel failed'));
        assert.equal(await h.text('#loginNote'), `Cancel failed: ${c.why}`);
        assert.equal(await h.page.$eval('#btnCancel', (b) => b.disabled || b.classList.contains('loading')), false);
        assert.ok(await h.page.evaluate(onStep2));
        // Still waiting, and polled as before.
        assert.equal(await h.text('#waitText'), 'Waiting for GitHub confirmation...');
        assert.equal((await h.advance(3000)).length, 1);
        await h.page.click('#btnCancel');
        await h.until(onStep1);
        assert.equal(await h.focused(), 'btnStart');
        assert.equal(await h.text('#loginNote'), '');
        await h.settle();
        assert.deepEqual(await h.advance(60000), []);
      }));
  }
});

test('a status that hangs shows "Checking" while busy, then an error with Retry that stays', () =>
  withPage({}, async (h) => {
    await h.route('**/vellumgate?action=status*', never, { times: 1 });
    await h.page.goto(server.base + '/vellumgate');
    await h.until(() => window.__fetches === 1);
    assert.equal(await h.text('#pillText'), 'Checking');
    assert.equal(await h.attr('#sessionCard', 'aria-busy'), 'true');
    assert.ok(await h.page.$eval('#btnReload', (b) => b.classList.contains('loading')));
    await h.runFor(34999);
    assert.equal(await h.visible('#loadError'), false);
    await h.runFor(1);
    await h.until(() => !document.getElementById('loadError').hidden);
    assert.equal(await h.text('#loadErrorText'), 'Status failed: no answer within 35 s');
    assert.equal(await h.text('#pillText'), 'Unavailable');
    assert.equal(await h.attr('#sessionCard', 'aria-busy'), 'false');
    assert.equal(await h.attr('#loadError', 'role'), 'alert');
    await h.runFor(600000);
    assert.ok(await h.visible('#loadError'));
    await h.page.click('#btnRetry');
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
    assert.equal(await h.visible('#loadError'), false);
  }));

test('a slow first status that arrives after a finished login is ignored', () =>
  withPage({}, async (h) => {
    scriptDone();
    let release;
    const held = new Promise((r) => { release = r; });
    const before = JSON.stringify({ ok: true, logged_in: false, pending: false, account: '', accounts: [] });
    await h.route('**/vellumgate?action=status*', async (r) => {
      await held;
      await r.fulfill({ contentType: 'application/json', body: before });
    }, { times: 1 });
    await h.page.goto(server.base + '/vellumgate');
    await h.until(() => window.__fetches === 1);
    await start(h);
    await h.runFor(3000);
    await h.until(() => document.getElementById('pillText').textContent === 'Connected');
    release();
    await h.settle();
    assert.equal(await h.text('#pillText'), 'Connected');
    assert.equal(await h.text('#loginNote'), 'Signed in as @octo.');
  }));

test('notes of an earlier state go when the state changes', () =>
  withPage({}, async (h) => {
    scriptDone();
    await h.load();
    await h.page.click('#btnRefresh');
    await h.until(() => document.getElementById('refreshNote').classList.contains('err'));
    await h.route('**/vellumgate?action=start*', (r) => r.abort(), { times: 1 });
    await h.page.click('#btnStart');
    await h.until(() => document.getElementById('startNote').classList.contains('err'));
    assert.equal(await h.text('#refreshNote'), '');
    await start(h);
    assert.equal(await h.text('#startNote'), '');
    await h.advance(3000);
    await h.until(onStep1);
    assert.deepEqual(await h.page.$$eval('.note.show', (ns) => ns.map((n) => n.id)), ['loginNote']);
  }));

test('a lost poll may have finished the login: the next poll\'s "no login" is checked against the status', async (t) => {
  for (const finished of [true, false]) {
    await t.test(finished ? 'it had: signed in' : 'it had not: the error stands', () =>
      withPage({}, async (h) => {
        server.reset();
        server.script({
          'start.out': START(),
          'poll.out': { ok: false, error: 'no_pending', detail: 'no device login is pending; start again' },
        });
        await h.load();
        await start(h);
        await h.route('**/vellumgate?action=poll*', (r) => {
          // The login CLI finished this poll; its answer is lost on the way.
          if (finished) server.writeHome({ [`.copilot/.credentials.json`]: { github_token: 'gho_x', login: 'octo' } });
          return r.fulfill({ status: 504, contentType: 'text/html', body: 'gateway timeout' });
        }, { times: 1 });
        await h.advance(3000);
        assert.equal(await h.text('#waitText'), 'Connection lost, retrying...');
        await h.advance(5000);
        await h.settle();
        if (finished) {
          await h.until(onStep1);
          assert.equal(await h.text('#loginNote'), 'Signed in as @octo.');
          assert.equal(await h.text('#pillText'), 'Connected');
        } else {
          assert.ok(await h.page.evaluate(onStep2));
          assert.equal(await h.text('#loginNote'), 'no device login is pending; start again');
          assert.equal(await h.visible('#waitBox'), false);
        }
        assert.deepEqual(await h.advance(60000), []);
      }));
  }
});
