// Named accounts from the page: the switcher, "Add account" and its name
// check, the account in the page address, and a whole login, refresh and
// cancel for a named account on the direct and the hub route, against the
// stand-in CLIs in demo mode.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shareBrowserAndServer, withOpenPage } from './browser.mjs';

let browser;
let server;
shareBrowserAndServer({ server: { demo: true, env: { FAKE_DEMO_POLLS: '1' } } }, (b, s) => ([browser, server] = [b, s]));

const withPage = (opts, fn) => withOpenPage(browser, server, opts, fn);
const onStep2 = () => document.getElementById('step2').classList.contains('on');
const onStep1 = () => document.getElementById('step1').classList.contains('on') && !document.getElementById('step2').classList.contains('on');
const loginCalls = (verb) => server.calls().filter((c) => c[0] === 'login' && c[1] === `--${verb}`).map((c) => c.slice(1));
const options = (h) => h.page.$$eval('#acctSelect option', (os) => os.map((o) => [o.value, o.textContent]));
const pageQuery = (h) => new URL(h.page.url()).search;

const ROUTES = [
  { name: 'direct route', path: '/vellumgate', query: '?name=work', prefix: '/vellumgate?action=' },
  { name: 'hub route', path: '/plugins', query: '?plugin=vellumgate&name=work', prefix: '/plugins?plugin=vellumgate&action=' },
];

test('a named account signs in, polls to done, refreshes, re-logs in and cancels from the page', async (t) => {
  for (const r of ROUTES) {
    await t.test(r.name, () =>
      withPage({}, async (h) => {
        server.reset();
        await h.load(r.query, r.path);
        assert.equal(h.calls('status')[0].path, `${r.prefix}status&name=work`);
        assert.equal(await h.page.$eval('#acctSelect', (s) => s.value), 'work');
        assert.equal(await h.text('#sub'), 'Device code login - work');
        assert.equal(await h.text('#sessionLead'), 'No Copilot session for account work yet. Start a login below.');

        await h.page.click('#btnStart');
        await h.until(onStep2);
        assert.equal(h.calls('start')[0].path, `${r.prefix}start&name=work`);
        assert.deepEqual(await h.advance(5000).then((rs) => rs.map((x) => x.path)), [`${r.prefix}poll&name=work`]);
        assert.equal((await h.advance(10000)).length, 1);
        await h.until(onStep1);
        assert.equal(await h.text('#loginNote'), 'Signed in for account work as @demo-user.');
        assert.equal(await h.text('#pillText'), 'Connected');
        assert.equal(await h.text('#sessionLead'), 'Account work holds a GitHub Copilot session.');
        const rows = await h.rows();
        assert.equal(rows['Account'], 'work');
        assert.equal(rows['Token expires'], "25 min (the node's one derived token, shared by every account)");
        assert.deepEqual(loginCalls('start'), [['--start', '--name', 'work']]);
        assert.deepEqual(loginCalls('poll'), [['--poll', '--name', 'work'], ['--poll', '--name', 'work']]);
        // The default account was never touched.
        assert.ok(server.calls().every((c) => c[0] !== 'login' || c[1] === '--status' || c.includes('work')));

        await h.page.click('#btnRefresh');
        await h.until(() => document.getElementById('refreshNote').classList.contains('ok'));
        assert.equal(h.calls('refresh')[0].path, `${r.prefix}refresh&name=work`);
        const refresh = server.calls().filter((c) => c[0] === 'refresh');
        assert.equal(refresh.length, 1);
        assert.match(refresh[0][2], /accounts\/work\.json$/);

        await h.page.click('#btnRelogin');
        await h.until(onStep2);
        assert.equal(h.calls('start')[1].path, `${r.prefix}start&force=1&name=work`);
        await h.page.click('#btnCancel');
        await h.until(onStep1);
        assert.equal(h.calls('cancel')[0].path, `${r.prefix}cancel&name=work`);
        assert.deepEqual(loginCalls('cancel'), [['--cancel', '--name', 'work']]);
        await h.settle();
        assert.equal(await h.text('#toast'), 'Pending login for account work cancelled');
      }));
  }
});

test('the switcher lists every account, the choice goes into the address, and a reload keeps it', () =>
  withPage({}, async (h) => {
    server.writeHome({
      '.copilot/.credentials.json': { github_token: 'gho_d', login: 'dee' },
      '.copilot/accounts/spare.json': { login: 'nobody' },
      '.copilot/accounts/team.json': { github_token: 'gho_t' },
    });
    await h.load('?theme=dark');
    assert.deepEqual((await options(h)).map((o) => o[0]).sort(), ['', 'spare', 'team']);
    assert.equal(await h.text('#pillText'), 'Connected');

    await h.page.select('#acctSelect', 'spare');
    await h.settle();
    assert.equal(pageQuery(h), '?theme=dark&name=spare');
    assert.equal(h.calls('status').at(-1).path, '/vellumgate?action=status&name=spare');
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.equal(await h.visible('#userBadge'), false);

    await h.load(pageQuery(h));
    assert.equal(await h.page.$eval('#acctSelect', (s) => s.value), 'spare');
    assert.equal(h.calls('status').at(-1).path, '/vellumgate?action=status&name=spare');

    // The named accounts list links to each account's page.
    assert.equal(await h.attr('#accounts a[aria-current]', 'href'), '?theme=dark&name=spare');
    await h.page.click('#accounts a:not([aria-current])');
    await h.settle();
    assert.equal(pageQuery(h), '?theme=dark&name=team');
    assert.equal(await h.text('#pillText'), 'Connected');

    await h.page.select('#acctSelect', '');
    await h.settle();
    assert.equal(pageQuery(h), '?theme=dark');
    assert.equal(h.calls('status').at(-1).path, '/vellumgate?action=status');
    assert.equal(await h.text('#userBadge'), '@dee');
  }));

test('an answer for the account left behind is dropped', () =>
  withPage({}, async (h) => {
    server.writeHome({ '.copilot/.credentials.json': { github_token: 'gho_d', login: 'dee' } });
    await h.load();
    let release;
    const held = new Promise((r) => { release = r; });
    await h.route('**/vellumgate?action=status', async (route) => { await held; await route.continue(); }, { times: 1 });
    await h.page.click('#btnReload');
    await h.until(() => window.__fetches > window.__fetchesDone);
    await h.page.evaluate(() => switchAccount('other'));
    await h.until(() => document.getElementById('pillText').textContent === 'Not Connected');
    release();
    await h.settle();
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.equal(await h.text('#sub'), 'Device code login - other');
  }));

test('Add account checks the name as the program does and explains a refusal in place', async (t) => {
  const RULE = 'An account name is 1 to 64 letters, digits, "-", "_" or ".", and does not begin with "." or "-".';
  const refused = ['', '.hidden', '-opt', 'a b', 'x'.repeat(65), 'w\u00f6rk', 'a/b', 'a"b'];
  for (const name of refused) {
    await t.test(`refused: ${JSON.stringify(name)}`, () =>
      withPage({}, async (h) => {
        await h.load();
        await h.page.click('#btnAddAcct');
        assert.equal(await h.focused(), 'acctName');
        await h.page.keyboard.type(name);
        await h.page.keyboard.press('Enter');
        await h.until(() => document.getElementById('addNote').classList.contains('err'));
        assert.equal(await h.text('#addNote'), (name ? `"${name}" is not an account name. ` : '') + RULE);
        assert.equal(await h.attr('#acctName', 'aria-invalid'), 'true');
        assert.equal(await h.focused(), 'acctName');
        assert.equal(h.calls('status').length, 1);
        assert.equal(pageQuery(h), '');
      }));
  }
  await t.test('accepted: a new name switches to it before its file exists', () =>
    withPage({}, async (h) => {
      await h.load();
      await h.page.click('#btnAddAcct');
      await h.page.keyboard.type('new.acct_1');
      await h.page.keyboard.press('Enter');
      await h.settle();
      assert.equal(pageQuery(h), '?name=new.acct_1');
      assert.equal(await h.page.$eval('#acctSelect', (s) => s.value), 'new.acct_1');
      assert.equal(h.calls('status').at(-1).path, '/vellumgate?action=status&name=new.acct_1');
      assert.equal(await h.visible('#addForm'), false);
      assert.equal(await h.text('#startHint'),
        'This asks GitHub for a one-time code for account new.acct_1. Nothing is stored until you approve it in the browser.');
    }));
});

test('a page address whose name is no account name shows the default account and says why', () =>
  withPage({}, async (h) => {
    // The program itself refuses such an address with a 400; a front that
    // serves the page anyway (a hub that keeps its own query) must not pass
    // the name on to every call.
    const page = await (await fetch(server.base + '/vellumgate')).text();
    await h.route('**/vellumgate?name=*', (route) => route.fulfill({ contentType: 'text/html', body: page }));
    await h.load('?name=..%2Fsecrets');
    assert.equal(h.calls('status')[0].path, '/vellumgate?action=status');
    assert.equal(await h.page.$eval('#acctSelect', (s) => s.value), '');
    assert.match(await h.text('#addNote'), /^The page address names "\.\.\/secrets", which is not an account name; this is the default account\./);
  }));
