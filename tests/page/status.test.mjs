// How the page renders the status the program collects: the pill, the badge,
// the subtitle, the session rows and the named accounts. The state is laid
// out as files in the scratch home and as the login CLI's scripted answer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({}, (b, s) => ([browser, server] = [b, s]));

const now = () => Math.floor(Date.now() / 1000);
const CREDS = '.copilot/.credentials.json';
const CACHE = '.copilot/.copilot-token-cache.json';
const TOKEN = { github_token: 'gho_test', login: 'alice', scope: 'read:user' };
const LEAD_NONE = 'No Copilot session on this node yet. Start a login below.';
const LEAD_OK = 'This node holds a GitHub Copilot session.';
const LEAD_EXPIRED = 'A Copilot session is stored but its derived token has expired. Use Refresh Token Now.';

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn);

test('the pill shows "Checking" until the first status arrives', () =>
  withPage({}, async (h) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await h.route('**/vellumgate?action=status*', async (route) => { await held; await route.continue(); });
    await h.page.goto(server.base + '/vellumgate');
    assert.equal(await h.text('#pillText'), 'Checking');
    assert.equal(await h.cls('#pill'), 'pill off');
    assert.equal(await h.text('#sessionLead'), 'Reading the local Copilot credentials.');
    assert.equal(await h.visible('#userBadge'), false);
    release();
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
  }));

const PILLS = [
  {
    name: 'nothing on the node',
    home: {},
    pill: ['pill off', 'Not Connected'], lead: LEAD_NONE, step2: false,
  },
  {
    name: 'a credential and a valid derived token',
    home: { [CREDS]: TOKEN, [CACHE]: () => ({ expires_at: now() + 1500 }) },
    pill: ['pill ok', 'Connected'], lead: LEAD_OK, step2: false,
  },
  {
    name: 'a credential whose derived token has expired',
    home: { [CREDS]: TOKEN, [CACHE]: { expires_at: 1000 } },
    pill: ['pill warn', 'Expired'], lead: LEAD_EXPIRED, step2: false,
  },
  {
    name: 'a pending login reported by the login CLI',
    script: { 'status.out': { logged_in: false, pending: true } },
    pill: ['pill warn', 'Signing in'], lead: LEAD_NONE, step2: true,
  },
  {
    name: 'a pending marker file beside a stored credential',
    home: { [CREDS]: TOKEN, '.claude/.login-pending/copilot-default.json': '{}' },
    pill: ['pill ok', 'Connected'], lead: LEAD_OK, step2: true,
  },
];

for (const c of PILLS) {
  test(`pill state: ${c.name}`, () =>
    withPage({}, async (h) => {
      const home = {};
      for (const [k, v] of Object.entries(c.home || {})) home[k] = typeof v === 'function' ? v() : v;
      server.writeHome(home);
      server.script(c.script || {});
      await h.load();
      assert.equal(await h.cls('#pill'), c.pill[0]);
      assert.equal(await h.text('#pillText'), c.pill[1]);
      assert.equal(await h.text('#sessionLead'), c.lead);
      assert.equal(await h.page.$eval('#step2', (el) => el.classList.contains('on')), c.step2);
      assert.equal(await h.page.$eval('#step1', (el) => el.classList.contains('on')), !c.step2);
      // A status that says a login is under way picks it up: the page polls it.
      const polls = (await h.advance(5000)).map((r) => r.path);
      assert.deepEqual(polls, c.step2 ? ['/vellumgate?action=poll'] : []);
    }));
}

test('the session rows for a full session, and the badge and subtitle', () =>
  withPage({}, async (h) => {
    server.writeHome({
      [CREDS]: { github_token: 'gho_x', login: 'alice', scope: 'read:user repo' },
      [CACHE]: { expires_at: now() + 7200 },
      '.claude/drevalin-env/copilot.txt': 'MODEL=gpt-test\n',
    });
    server.script({ 'status.out': { logged_in: true, pending: false, account: 'work', identity: 'alice-gh' } });
    await h.load();
    assert.deepEqual(await h.rows(), {
      'Account': 'work',
      'GitHub user': 'alice-gh',
      'Logged in': 'yes',
      'Derived token': 'valid',
      'Token expires': '2 h',
      'Login pending': 'no',
      'Login CLI': 'found',
      'Scope': 'read:user repo',
      'Profile model': 'gpt-test',
      'Credentials': `${server.home}/.copilot/.credentials.json`,
    });
    // Only the credential path is set in the monospace font.
    const classes = await h.page.$$eval('#session > .v', (els) => els.map((e) => e.className));
    assert.deepEqual(classes, [...Array(9).fill('v plain'), 'v']);
    assert.equal(await h.text('#userBadge'), '@alice-gh');
    assert.ok(await h.visible('#userBadge'));
    assert.equal(await h.text('#sub'), 'Device code login - work');
  }));

test('the session rows for an empty node without a login CLI', () =>
  withPage({}, async (h) => {
    server.script({ 'status.exit': '127' });
    await h.load();
    assert.deepEqual(await h.rows(), {
      'Account': '-',
      'GitHub user': '-',
      'Logged in': 'no',
      'Derived token': '-',
      'Token expires': '-',
      'Login pending': 'no',
      'Login CLI': 'not found',
      'Scope': '-',
      'Profile model': 'not created',
      'Credentials': `${server.home}/.copilot/.credentials.json`,
    });
    assert.equal(await h.visible('#userBadge'), false);
    assert.equal(await h.text('#sub'), 'Device code login on this node');
  }));

test('logged in without a token cache: the token is "none"; an empty model is "-"; "default" keeps the subtitle', () =>
  withPage({}, async (h) => {
    server.writeHome({ [CREDS]: { github_token: 'gho_x' }, '.claude/drevalin-env/copilot.txt': 'MODEL=\n' });
    await h.load();
    const rows = await h.rows();
    assert.equal(rows['Account'], 'default');
    assert.equal(rows['Derived token'], 'none');
    assert.equal(rows['Token expires'], '-');
    assert.equal(rows['GitHub user'], '-');
    assert.equal(rows['Profile model'], '-');
    assert.equal(await h.text('#sub'), 'Device code login on this node');
    // Logged in without a user name: no badge.
    assert.equal(await h.visible('#userBadge'), false);
  }));

test('a token cache without an expiry: both token rows say "unknown", never "valid" beside "expired"', () =>
  withPage({}, async (h) => {
    server.writeHome({ [CREDS]: TOKEN, [CACHE]: { token: 'tid=1' } });
    await h.load();
    const rows = await h.rows();
    assert.deepEqual([rows['Derived token'], rows['Token expires']], ['unknown', 'unknown']);
    assert.equal(await h.text('#pillText'), 'Connected');
  }));

test('an expired derived token shows in the rows', () =>
  withPage({}, async (h) => {
    server.writeHome({ [CREDS]: TOKEN, [CACHE]: { expires_at: now() - 10 } });
    await h.load();
    const rows = await h.rows();
    assert.equal(rows['Derived token'], 'expired');
    assert.equal(rows['Token expires'], 'expired');
    assert.equal(await h.text('#userBadge'), '@alice');
  }));

const acctRows = (h) => h.page.$$eval('#accounts > *', (els) => els.map((el) => {
  if (el.className === 'acct') {
    return [el.querySelector('.nm').textContent, el.querySelector('.tag').textContent, el.querySelector('.tag').className];
  }
  return [el.className, el.textContent];
}));

test('the named accounts list: valid, expired and no-token tags, in listing order', async (t) => {
  const cases = [
    { name: 'no accounts directory', home: {}, want: [['empty', 'No named accounts.']] },
    {
      name: 'a valid derived token',
      home: {
        '.copilot/accounts/work.json': { github_token: 'gho_w' },
        '.copilot/accounts/Spare.json': { login: 'nobody' },
        [CACHE]: () => ({ expires_at: now() + 600 }),
      },
      want: [['Spare', 'no token', 'tag'], ['work', 'valid', 'tag ok']],
    },
    {
      name: 'an expired derived token',
      home: {
        '.copilot/accounts/alpha.json': { github_token: 'gho_a' },
        '.copilot/accounts/beta.json': { token: 'ghu_b' },
        '.copilot/accounts/gamma.json': '{}',
        [CACHE]: { expires_at: 1000 },
      },
      want: [['alpha', 'expired', 'tag warn'], ['beta', 'expired', 'tag warn'], ['gamma', 'no token', 'tag']],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({}, async (h) => {
        server.reset();
        const home = {};
        for (const [k, v] of Object.entries(c.home)) home[k] = typeof v === 'function' ? v() : v;
        server.writeHome(home);
        await h.load();
        assert.deepEqual(await acctRows(h), c.want);
      }));
  }
});

test('markup inside answers shows as text and never runs', () =>
  withPage({}, async (h) => {
    const IMG = '<img src=x onerror=alert(1)>';
    server.writeHome({
      [CREDS]: TOKEN,
      '.claude/drevalin-env/copilot.txt': 'MODEL=<b>bold</b>\n',
    });
    // The program lists no account whose name holds markup (only names a
    // request can give); the page must still show one as text, so the
    // program's real answer gets such an account on its way to the page.
    await h.route('**/vellumgate?action=status*', async (route) => {
      const req = route.request();
      const answer = await (await fetch(req.url(), { headers: req.headers() })).json();
      answer.accounts = [{ name: '<svg onload=alert(2)>', logged_in: true, expires_in_sec: 0, expired: false }];
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
    });
    server.script({
      'status.out': { logged_in: true, identity: IMG, account: '<i>acct</i>' },
      'start.out': { ok: false, error: 'denied', detail: '<img src=y onerror=alert(3)>' },
    });
    await h.load();
    assert.equal(await h.text('#userBadge'), '@' + IMG);
    assert.equal(await h.text('#sub'), 'Device code login - <i>acct</i>');
    const rows = await h.rows();
    assert.equal(rows['GitHub user'], IMG);
    assert.equal(rows['Account'], '<i>acct</i>');
    assert.equal(rows['Profile model'], '<b>bold</b>');
    assert.deepEqual((await acctRows(h))[0].slice(0, 2), ['<svg onload=alert(2)>', 'valid']);

    await h.page.click('#btnStart');
    await h.until(() => document.getElementById('startNote').classList.contains('err'));
    assert.equal(await h.text('#startNote'), '<img src=y onerror=alert(3)>');

    // Nothing became an element, nothing ran (a dialog would fail assertClean).
    assert.equal(await h.page.$$eval('img, svg, b, i', (els) => els.length), 0);
  }));

test('a status whose login CLI ran out of time says so in the rows', () =>
  withPage({}, async (h) => {
    await h.route('**/vellumgate?action=status*', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ok: true, logged_in: false, cli_present: false, cli_timeout: true, accounts: [] }),
    }));
    await h.load();
    assert.equal((await h.rows())['Login CLI'], 'did not answer in time');
  }));
