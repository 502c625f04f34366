// A whole device login through the program with the stand-in CLIs in demo
// mode, as scripts/serve and the page tests use them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { CANCEL_ANSWER, Sandbox, expectOutput, nowSec, pendingAnswer, showStderr } from '../lib/helpers.mjs';

const demoEnv = (extra = {}) => ({ FAKE_DEMO: '1', FAKE_DEMO_POLLS: '1', FAKE_DEMO_INTERVAL: '2', ...extra });

// Asserts a run succeeded, showing what it printed when it did not.
function succeeded(res) {
  if (res.code !== 0) showStderr(res);
  assert.equal(res.code, 0, res.out);
  return res;
}

function json(res) {
  const body = res.out.slice(res.out.indexOf('\r\n\r\n') + 4);
  return JSON.parse(body);
}

describe('demo mode', () => {
  test('start, pending poll, done poll, status, refresh, then start without force is refused', (t) => {
    const sb = new Sandbox(t);
    const env = demoEnv();
    const marker = path.join(sb.home, '.claude/.login-pending/copilot-default.json');

    const start = sb.run('action=start', { env });
    succeeded(start);
    const s = json(start);
    assert.match(s.user_code, /^[B-DF-HJ-NP-TV-XZ]{4}-[B-DF-HJ-NP-TV-XZ]{4}$/);
    assert.equal(s.verify_url, 'https://github.com/login/device');
    assert.equal(s.interval, 2);
    assert.equal(s.expires_in, 900);
    assert.ok(fs.existsSync(marker));
    assert.equal(json(sb.run('format', { env })).pending, true);

    expectOutput(sb.run('action=poll', { env }), pendingAnswer(2), 0);
    const t0 = nowSec();
    const done = sb.run('action=poll', { env });
    succeeded(done);
    const d = json(done);
    assert.equal(d.state, 'done');
    assert.equal(d.logged_in, true);
    assert.equal(d.user, 'demo-user');
    assert.equal(d.scope, 'read:user');
    assert.equal(d.pending, false);
    assert.equal(d.cache_present, true);
    assert.ok(d.expires_in_sec <= 1500 && d.expires_in_sec >= 1500 - (nowSec() - t0) - 1, String(d.expires_in_sec));
    assert.ok(!fs.existsSync(marker), 'the marker is removed');

    const refreshed = sb.run('action=refresh', { env });
    succeeded(refreshed);
    assert.equal(json(refreshed).refreshed, true);

    const again = sb.run('action=start', { env });
    assert.equal(again.code, 1);
    assert.equal(json(again).error, 'exists');
    const relogin = sb.run('action=start&force=1', { env });
    succeeded(relogin);
  });

  test('a named account logs in to its own file; cancel drops the pending login', (t) => {
    const sb = new Sandbox(t);
    const env = demoEnv({ FAKE_DEMO_POLLS: '0' });
    succeeded(sb.run('action=start&name=work', { env }));
    expectOutput(sb.run('action=cancel&name=work', { env }), CANCEL_ANSWER, 0);
    assert.equal(json(sb.run('format&name=work', { env })).pending, false);
    const poll = sb.run('action=poll&name=work', { env });
    assert.equal(poll.code, 1);
    assert.deepEqual(json(poll), { ok: false, error: 'no_pending', detail: 'no device login is pending; start again' });

    succeeded(sb.run('action=start&name=work', { env }));
    const d = json(sb.run('action=poll&name=work', { env }));
    assert.equal(d.logged_in, true);
    assert.equal(d.account, 'work');
    assert.deepEqual(d.accounts, [{ name: 'work', logged_in: true, expires_in_sec: d.expires_in_sec, expired: false }]);
    assert.ok(fs.existsSync(path.join(sb.home, '.copilot/accounts/work.json')));
    assert.ok(!fs.existsSync(path.join(sb.home, '.copilot/.credentials.json')), 'the default account is untouched');
    const accounts = json(sb.run('action=accounts&name=work', { env }));
    assert.equal(accounts.active, 'work');
    assert.equal(accounts.count, 1);
  });

  test('a refused login and a refresh without credentials', (t) => {
    const sb = new Sandbox(t);
    const env = demoEnv({ FAKE_DEMO_POLLS: '0', FAKE_DEMO_OUTCOME: 'denied' });
    succeeded(sb.run('action=start', { env }));
    const poll = sb.run('action=poll', { env });
    assert.equal(poll.code, 1);
    assert.equal(json(poll).error, 'access_denied');
    assert.equal(json(sb.run('format', { env })).pending, false);
    // The program answers no_credentials before running the refresh CLI...
    assert.equal(json(sb.run('action=refresh', { env })).error, 'no_credentials');
    // ...and with a credential file that holds no token, the CLI refreshes
    // but the status stays logged out.
    sb.write('.copilot/.credentials.json', '{}');
    assert.equal(json(sb.run('action=refresh', { env })).error, 'refresh_failed');
  });
});
