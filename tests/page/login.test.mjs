// The device login in the browser, against the stand-in CLIs in demo mode:
// the same walk a person sees with scripts/serve.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({ server: { demo: true } }, (b, s) => ([browser, server] = [b, s]));

const CODE = /^[A-Z0-9]{4}-[A-Z0-9]{4}$/;
const loginCalls = (verb) => server.calls().filter((c) => c[0] === 'login' && c[1] === `--${verb}`);
const onStep2 = () => document.getElementById('step2').classList.contains('on');
const onStep1 = () => document.getElementById('step1').classList.contains('on') && !document.getElementById('step2').classList.contains('on');

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn);

test('a device login runs from Start to "GitHub Copilot connected", polling at the answered pace', () =>
  withPage({}, async (h) => {
    await h.load();
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.equal(await h.cls('#pill'), 'pill off');

    await h.page.click('#btnStart');
    await h.until(onStep2);
    assert.match(await h.text('#userCode'), CODE);
    assert.equal(await h.attr('#linkOpen', 'href'), 'https://github.com/login/device');
    assert.equal(await h.text('#waitText'), 'Waiting for GitHub confirmation...');
    assert.ok(await h.visible('#waitBox'));
    assert.deepEqual(h.calls('start').map((r) => r.path), ['/vellumgate?action=start']);

    // The start answer's interval is 5 s: the first poll comes 5 s later.
    assert.deepEqual(await h.advance(4999), []);
    assert.deepEqual((await h.advance(1)).map((r) => r.path), ['/vellumgate?action=poll']);
    // Pending with interval 5: wait 5 s, then startPolling waits its own 5 s.
    assert.deepEqual(await h.advance(9999), []);
    assert.equal((await h.advance(1)).length, 1);
    assert.ok(await h.page.evaluate(onStep2));
    assert.equal((await h.advance(10000)).length, 1);

    await h.until(() => document.getElementById('toast').textContent === 'GitHub Copilot connected');
    await h.until(onStep1);
    assert.equal(await h.text('#pillText'), 'Connected');
    assert.equal(await h.cls('#pill'), 'pill ok');
    assert.equal(await h.text('#userBadge'), '@demo-user');
    assert.ok(await h.visible('#userBadge'));
    assert.equal(await h.text('#loginNote'), 'Signed in as @demo-user.');
    assert.equal(await h.cls('#loginNote'), 'note show ok');
    assert.equal(await h.text('#waitText'), 'Authorized.');
    const rows = await h.rows();
    assert.equal(rows['Logged in'], 'yes');
    assert.equal(rows['Derived token'], 'valid');
    assert.equal(rows['Token expires'], '25 min');
    assert.equal(rows['GitHub user'], 'demo-user');
    assert.equal(await h.text('#sessionLead'), 'This node holds a GitHub Copilot session.');

    // Done means done: no poll follows, however long the page stays open.
    assert.deepEqual(await h.advance(120000), []);
    assert.equal(loginCalls('poll').length, 3);
    assert.equal(h.calls('poll').length, 3);
  }));

test('the session reads "Login pending: yes" once Start has given a code, and an older status does not undo it', () =>
  withPage({}, async (h) => {
    await h.load();
    assert.equal((await h.rows())['Login pending'], 'no');
    // A status asked before the start, answered after it with what it read then.
    let release;
    const held = new Promise((r) => { release = r; });
    await h.route('**/vellumgate?action=status', async (route) => {
      await held;
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: true, logged_in: false, pending: false, account: 'default', cli_present: true, accounts: [] }),
      });
    }, { times: 1 });
    await h.page.click('#btnReload');
    await h.page.click('#btnStart');
    await h.until(onStep2);
    assert.equal((await h.rows())['Login pending'], 'yes');
    assert.equal(await h.text('#pillText'), 'Signing in');
    assert.equal(await h.cls('#pill'), 'pill warn');
    assert.equal(h.calls('poll').length, 0);
    release();
    await h.settle();
    assert.equal(h.calls('status').length, 2);
    assert.equal((await h.rows())['Login pending'], 'yes');
    assert.equal(await h.text('#pillText'), 'Signing in');
  }));

test('Start on a node with credentials asks for Re-login, which sends force=1', () =>
  withPage({}, async (h) => {
    server.writeHome({
      '.copilot/.credentials.json': { github_token: 'gho_old', login: 'old-user', scope: 'read:user' },
    });
    await h.load();
    assert.equal(await h.text('#pillText'), 'Connected');

    await h.page.click('#btnStart');
    await h.until(() => document.getElementById('startNote').textContent !== 'Asking GitHub for a device code...'
      && document.getElementById('startNote').textContent !== '');
    assert.equal(await h.text('#startNote'), 'this node already has Copilot credentials; use Re-login to replace them');
    assert.equal(await h.cls('#startNote'), 'note show err');
    assert.ok(await h.page.evaluate(onStep1));
    assert.equal(await h.page.$eval('#btnStart', (b) => b.disabled || b.classList.contains('loading')), false);

    await h.page.click('#btnRelogin');
    await h.until(onStep2);
    assert.deepEqual(h.calls('start').map((r) => r.path), ['/vellumgate?action=start', '/vellumgate?action=start&force=1']);
    assert.deepEqual(loginCalls('start').map((c) => c.slice(1)), [['--start'], ['--start', '--force']]);
    assert.match(await h.text('#userCode'), CODE);
    assert.equal(await h.text('#startNote'), '');
    assert.equal(await h.cls('#startNote'), 'note');
  }));

test('Cancel drops the pending login, returns to step 1, reloads the status and stops polling', () =>
  withPage({}, async (h) => {
    await h.load();
    await h.page.click('#btnStart');
    await h.until(onStep2);
    assert.equal(await h.text('#pillText'), 'Signing in');
    // The reload's own call is counted once it is recorded: the pill reads
    // "Signing in" before it and after it alike.
    const statusBefore = h.calls('status').length + 1;
    await h.page.click('#btnReload');
    await h.callsReach('status', statusBefore);
    assert.equal(await h.text('#pillText'), 'Signing in');

    await h.page.click('#btnCancel');
    await h.until(() => document.getElementById('toast').textContent === 'Pending login cancelled');
    await h.until(onStep1);
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
    await h.settle();
    assert.equal(h.calls('cancel').length, 1);
    assert.equal(h.calls('status').length, statusBefore + 1);
    assert.equal(loginCalls('cancel').length, 1);
    assert.ok(await h.visible('#btnStart'));
    // The wait box is ready for the next login, but no poll runs.
    assert.equal(await h.page.$eval('#waitBox', (el) => el.hidden), false);
    assert.deepEqual(await h.advance(60000), []);
  }));

test('a reload during a login shows the code again and polls on to signed in', () =>
  withPage({}, async (h) => {
    await h.load();
    await h.page.click('#btnStart');
    await h.until(onStep2);
    const code = await h.text('#userCode');

    await h.load();
    assert.equal(await h.text('#pillText'), 'Signing in');
    assert.equal(await h.cls('#pill'), 'pill warn');
    assert.ok(await h.page.evaluate(onStep2));
    assert.equal(await h.text('#userCode'), code);
    assert.equal(await h.text('#waitText'), 'Waiting for GitHub confirmation...');
    assert.equal((await h.rows())['Login pending'], 'yes');
    // Two pending answers, then done.
    assert.equal((await h.advance(5000)).length, 1);
    assert.equal((await h.advance(10000)).length, 1);
    assert.equal((await h.advance(10000)).length, 1);
    await h.until(onStep1);
    assert.equal(await h.text('#pillText'), 'Connected');
    assert.equal(await h.text('#loginNote'), 'Signed in as @demo-user.');
  }));

test('a login started elsewhere: step 2 without the code, polled, and it can be cancelled', () =>
  withPage({}, async (h) => {
    await h.load();
    await h.page.click('#btnStart');
    await h.until(onStep2);
    // A fresh tab knows nothing of the code this one was given.
    await h.page.evaluate(() => sessionStorage.clear());
    await h.load();
    assert.equal(await h.text('#userCode'), '----');
    assert.match(await h.text('#loginNote'), /^This login was started elsewhere/);
    assert.equal((await h.advance(5000)).length, 1);
    await h.page.click('#btnCancel');
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
    await h.until(onStep1);
    assert.deepEqual(await h.advance(60000), []);
  }));

test('Refresh Token Now renews the expiry after a login and says when it expires', () =>
  withPage({}, async (h) => {
    server.writeHome({
      '.copilot/.credentials.json': { github_token: 'gho_demo', login: 'demo-user', scope: 'read:user' },
      '.copilot/.copilot-token-cache.json': { expires_at: 1000 },
    });
    await h.load();
    assert.equal(await h.text('#pillText'), 'Expired');
    await h.page.click('#btnRefresh');
    await h.until(() => document.getElementById('refreshNote').classList.contains('ok'));
    assert.match(await h.text('#refreshNote'), /^Token refreshed\. Expires in \d+ min\.$/);
    assert.equal(await h.text('#pillText'), 'Connected');
    assert.equal((await h.rows())['Derived token'], 'valid');
    assert.equal(await h.page.$eval('#btnRefresh', (b) => b.disabled), false);
    assert.equal(server.calls().filter((c) => c[0] === 'refresh').length, 1);
  }));
