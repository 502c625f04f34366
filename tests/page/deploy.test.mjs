// The page behind each web server as deploy/ sets it up (tests/lib/webfront.mjs),
// with the node password in a file and the stand-in CLIs in demo mode,
// opened with ?pwd= as a person opens it: its own calls carry the password
// in the header alone and pass by it, a whole login with its polls, a reload
// and a token refresh meet no 429 (nginx limits requests per address), and
// the password lands in no log.
// needs: lighttpd apache2 nginx fcgiwrap
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { bins, filesHolding } from '../lib/helpers.mjs';
import { SERVERS, startFront } from '../lib/webfront.mjs';
import { launch, withOpenPage } from './browser.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Every file under `dir` that holds `text`.

for (const server of SERVERS)
  test(`behind ${server}: the page's calls pass by the header alone, meet no 429, and leave the password in no log`, async (t) => {
    const P = `pw-${crypto.randomBytes(9).toString('base64url')}`;
    const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vg-page-deploy-')));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const home = path.join(root, 'home');
    fs.mkdirSync(home);
    const pwFile = path.join(root, 'password');
    fs.writeFileSync(pwFile, `${P}\n`, { mode: 0o640 });
    const logDir = path.join(root, 'log');
    const front = await startFront({
      server,
      program: bins.vg,
      logDir,
      env: {
        BOT_PASSWORD_FILE: pwFile,
        HOME: home,
        COPILOT_LOGIN_BIN: bins.fakeLogin,
        COPILOT_REFRESH_BIN: bins.fakeRefresh,
        FAKE_DEMO: '1',
      },
    });
    t.after(() => front.stop());
    const site = { base: front.url, origin: front.url };
    let calls = 0;

    await withOpenPage(browser, site, {}, async (h) => {
      await h.load(`?pwd=${P}`);
      assert.equal(await h.text('#pillText'), 'Not Connected');
      await h.page.click('#btnStart');
      await h.until(() => document.getElementById('step2').classList.contains('on'));
      await h.advance(5000);
      await h.advance(10000);
      await h.advance(10000);
      assert.equal(await h.text('#pillText'), 'Connected');
      await h.load(`?pwd=${P}`);
      await h.page.click('#btnRefresh');
      await h.until(() => document.getElementById('refreshNote').classList.contains('ok'));
      await h.settle();  // every call recorded before they are counted

      assert.deepEqual(
        [...new Set(h.requests.map((r) => new URL(r.url).searchParams.get('action')))],
        ['status', 'start', 'poll', 'refresh'],
      );
      for (const r of h.requests) {
        assert.equal(new URL(r.url).searchParams.has('pwd'), false, r.path);
        assert.equal(r.headers['x-bot-password'], P, r.path);
      }
      calls = h.requests.length;
    });

    // Stopped, every server has written its logs whole.
    await front.stop();
    assert.deepEqual(filesHolding(logDir, P), []);
    const lines = fs.readFileSync(path.join(logDir, 'vellumgate-access.log'), 'utf8').split('\n').filter(Boolean);
    const statuses = lines.map((l) => l.split(' ').at(-2));
    // The two page loads and every call.
    assert.equal(lines.length, 2 + calls, lines.join('\n'));
    assert.deepEqual([...new Set(statuses)], ['200'], lines.join('\n'));
  });
