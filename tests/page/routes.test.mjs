// The URLs the page calls: the direct route and the hub route, the node, id
// and password it forwards (direct, in the header only), where the password
// comes from, and a node that refuses the password.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch, withOpenPage } from './browser.mjs';
import { startServer } from './server.mjs';

const PASSWORD = 'n0de-Secret';
let browser;
let open;      // a node without a password
let guarded;   // a node with PASSWORD
before(async () => {
  browser = await launch();
  open = await startServer();
  guarded = await startServer({ env: { BOT_PASSWORD: PASSWORD } });
});
after(async () => {
  await browser?.close();
  await open?.stop();
  await guarded?.stop();
});

const withPage = (server, opts, fn) => withOpenPage(browser, server, opts, fn);

const storage = (items) => [(it) => { for (const [k, v] of Object.entries(it)) localStorage.setItem(k, v); }, items];

test('the hub route carries plugin, action, node, id and pwd in that order, and the password header', () =>
  withPage(guarded, {}, async (h) => {
    await h.load(`?plugin=vellumgate&node=n1&id=s1&pwd=${PASSWORD}`, '/plugins');
    assert.equal(await h.text('#pillText'), 'Not Connected');
    const [status] = h.calls('status');
    assert.equal(status.path, `/plugins?plugin=vellumgate&action=status&node=n1&id=s1&pwd=${PASSWORD}`);
    assert.equal(status.headers['x-bot-password'], PASSWORD);
    assert.equal(status.method, 'GET');

    guarded.script({ 'start.out': { ok: true, user_code: 'HUBX-0001', interval: 5 } });
    await h.page.click('#btnRelogin');
    await h.until(() => document.getElementById('step2').classList.contains('on'));
    assert.equal(h.calls('start')[0].path, `/plugins?plugin=vellumgate&action=start&force=1&node=n1&id=s1&pwd=${PASSWORD}`);
    assert.equal(await h.text('#userCode'), 'HUBX-0001');
  }));

// A server's access log keeps the query string; the header it leaves out.
test('the direct route carries node and id percent-encoded, and the password in the header only', () =>
  withPage(open, {}, async (h) => {
    await h.load('?node=a%20b%26c&id=x%2Fy&pwd=p%25w', '/vellumgate');
    assert.equal(h.calls('status')[0].path, '/vellumgate?action=status&node=a%20b%26c&id=x%2Fy');
    assert.equal(h.calls('status')[0].headers['x-bot-password'], 'p%w');
  }));

// Header values are bytes; the program compares the password's UTF-8 bytes.
test('a password beyond ASCII passes the gate in the header', async () => {
  const secret = 'p\u00e4ss-\u20ac';
  const node = await startServer({ env: { BOT_PASSWORD: secret } });
  try {
    await withPage(node, {}, async (h) => {
      await h.load(`?pwd=${encodeURIComponent(secret)}`);
      assert.equal(await h.text('#pillText'), 'Not Connected');
      // The status call had only the header to pass by.
      assert.equal(h.calls('status')[0].path, '/vellumgate?action=status');
    });
  } finally {
    await node.stop();
  }
});

test('the hub plugin name is percent-encoded', () =>
  withPage(open, {}, async (h) => {
    await h.load('?plugin=my%20plug', '/plugins');
    assert.equal(h.calls('status')[0].path, '/plugins?plugin=my%20plug&action=status');
  }));

test('where the password comes from: query, then the node\'s item, then the active item', async (t) => {
  const cases = [
    { name: 'query wins over storage', query: '?node=N&pwd=q1', items: { bot_pwd_N: 's1', bot_active_pwd: 's2' }, want: 'q1' },
    { name: 'the node\'s own item', query: '?node=N', items: { bot_pwd_N: 's1', bot_active_pwd: 's2' }, want: 's1' },
    { name: 'the active item when the node has none', query: '?node=N', items: { bot_pwd_M: 's1', bot_active_pwd: 's2' }, want: 's2' },
    { name: 'the active item without a node', query: '', items: { bot_pwd_N: 's1', bot_active_pwd: 's2' }, want: 's2' },
    { name: 'none at all', query: '?node=N', items: {}, want: null },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage(open, { init: storage(c.items) }, async (h) => {
        await h.load(c.query);
        const [status] = h.calls('status');
        assert.equal(new URL(status.url).searchParams.get('pwd'), null);
        assert.equal(status.headers['x-bot-password'] ?? null, c.want);
        // The page reads the password items but never writes them.
        const after = await h.page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k !== 'bot_theme')));
        assert.deepEqual(after, c.items);
      }));
  }
});

test('a refused password shows "invalid node password" and the page stays usable', () =>
  withPage(guarded, { init: storage({ bot_active_pwd: 'wrong' }), allow: [/status of 401/] }, async (h) => {
    guarded.reset();
    // The document itself reaches the node with the right password (as a hub
    // would send it); the page's own calls carry the stored, wrong one.
    await h.route('**/vellumgate', (route) =>
      route.continue({ headers: { ...route.request().headers(), 'x-bot-password': PASSWORD } }));
    await h.load();
    await h.until(() => !document.getElementById('loadError').hidden);
    assert.equal(await h.text('#loadErrorText'), 'invalid node password');
    assert.equal(await h.text('#pillText'), 'Unavailable');
    assert.equal(h.calls('status')[0].headers['x-bot-password'], 'wrong');

    await h.page.click('#btnStart');
    await h.until(() => document.getElementById('startNote').classList.contains('err'));
    assert.equal(await h.text('#startNote'), 'invalid node password');
    await h.page.click('#btnRefresh');
    await h.until(() => document.getElementById('refreshNote').classList.contains('err'));
    assert.equal(await h.text('#refreshNote'), 'invalid node password');
    assert.deepEqual(guarded.calls(), []);
  }));

test('with the right password from storage the guarded node answers', () =>
  withPage(guarded, { init: storage({ bot_pwd_n2: PASSWORD }) }, async (h) => {
    await h.route('**/plugins?plugin=vellumgate&node=n2', (route) =>
      route.continue({ headers: { ...route.request().headers(), 'x-bot-password': PASSWORD } }));
    await h.load('?plugin=vellumgate&node=n2', '/plugins');
    assert.equal(await h.text('#pillText'), 'Not Connected');
    assert.equal(h.calls('status')[0].path, `/plugins?plugin=vellumgate&action=status&node=n2&pwd=${PASSWORD}`);
  }));
