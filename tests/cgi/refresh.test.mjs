// The refresh action: its four outcomes, in the order they are decided.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  NO_CREDENTIALS,
  REFRESH_FAILED,
  REFRESH_UNAVAILABLE,
  Sandbox,
  between,
  errorAnswer,
  expectOutput,
  nowSec,
  platform,
  refreshAnswer,
  refreshFailure,
} from '../lib/helpers.mjs';

const TOKEN = '{"github_token":"gho_x","login":"octo","scope":"s1"}';
const loggedIn = (sb, extra = {}) => ({
  logged_in: true,
  user: 'octo',
  account: 'default',
  scope: 's1',
  credentials_path: sb.credsPath,
  ...extra,
});

describe('refresh', () => {
  test('success: the CLI gets the quoted path and --force, then the status is collected', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', TOKEN);
    const at = nowSec() + 1500;
    const cache = sb.write(path.join(sb.fakeDir, 'cache.json'), `{"expires_at":${at}}`);
    sb.fake('refresh', {
      out: 'renewing\n{"access_token":"tid=new","expires_at":1}\n',
      copy: [[cache, path.join(sb.home, '.copilot/.copilot-token-cache.json')]],
    });
    const t0 = nowSec();
    const res = sb.run('action=refresh');
    const t1 = nowSec();
    expectOutput(res, refreshAnswer(loggedIn(sb, { cache_present: true, expires_in_sec: between(at - t1, at - t0) })), 0);
    assert.deepEqual(sb.calls(), [
      ['refresh', '--credentials-file', sb.credsPath, '--force'],
      ['login', '--status'],
    ]);
  });

  test('a named account refreshes its own file', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/accounts/work.json', TOKEN);
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    expectOutput(
      sb.run('action=refresh&name=work'),
      refreshAnswer(
        loggedIn(sb, { account: 'work', credentials_path: sb.accountPath('work'), accounts: [{ name: 'work', logged_in: true }] }),
      ),
      0,
    );
    assert.deepEqual(sb.calls(), [
      ['refresh', '--credentials-file', sb.accountPath('work'), '--force'],
      ['login', '--status', '--name', 'work'],
    ]);
  });

  test('an empty access token passes; the status afterwards decides', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', TOKEN);
    sb.fake('refresh', { out: '{"access_token":""}', exit: 1 });
    expectOutput(sb.run('action=refresh'), refreshAnswer(loggedIn(sb)), 0);
  });

  const noCreds = [
    ['no credential file', () => {}, ''],
    ['a directory in its place', (sb) => sb.mkdir('.copilot/.credentials.json'), ''],
    ['a named account without a file, the default one present', (sb) => sb.write('.copilot/.credentials.json', TOKEN), 'work'],
  ];
  for (const [name, setup, account] of noCreds)
    test(`no_credentials: ${name}; nothing runs`, (t) => {
      const sb = new Sandbox(t);
      setup(sb);
      sb.fake('refresh', { out: '{"access_token":"x"}' });
      expectOutput(sb.run('action=refresh&name=' + account), refreshFailure('no_credentials', NO_CREDENTIALS), 1);
      assert.deepEqual(sb.calls(), []);
    });

  const unavailable = [
    ['the refresh CLI path names nothing', (sb) => ({ COPILOT_REFRESH_BIN: path.join(sb.root, 'none') })],
    ['the default name is not on PATH', () => ({ COPILOT_REFRESH_BIN: undefined })],
    ['an empty override means the default name', () => ({ COPILOT_REFRESH_BIN: '' })],
  ];
  for (const [name, env] of unavailable)
    test(`cli_unavailable: ${name}`, (t) => {
      const sb = new Sandbox(t);
      sb.write('.copilot/.credentials.json', TOKEN);
      expectOutput(sb.run('action=refresh', { env: env(sb) }), errorAnswer(200, 'OK', 'cli_unavailable', REFRESH_UNAVAILABLE), 1);
      assert.deepEqual(sb.calls(), []);
    });

  test('cli_unavailable: a refresh CLI that exits 127 after a token', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', TOKEN);
    sb.fake('refresh', { out: '{"access_token":"x"}\n', exit: 127 });
    expectOutput(sb.run('action=refresh'), errorAnswer(200, 'OK', 'cli_unavailable', REFRESH_UNAVAILABLE), 1);
    assert.deepEqual(sb.calls(), [['refresh', '--credentials-file', sb.credsPath, '--force']]);
  });

  const failed = [
    ['a null token', '{"access_token":null}'],
    ['no token member', '{"ok":true,"token":"x"}'],
    ['a nested token only', '{"data":{"access_token":"x"}}'],
    ['no JSON line', 'access_token=x\n'],
    ['an indented JSON line', '  {"access_token":"x"}'],
    ['the error answer', '{"error":"no credentials"}'],
    ['nothing at all', ''],
  ];
  for (const [name, out] of failed)
    test(`refresh_failed: ${name}`, (t) => {
      const sb = new Sandbox(t);
      sb.write('.copilot/.credentials.json', TOKEN);
      sb.fake('refresh', { out });
      expectOutput(sb.run('action=refresh'), refreshFailure('refresh_failed', REFRESH_FAILED), 1);
      assert.deepEqual(sb.calls(), [['refresh', '--credentials-file', sb.credsPath, '--force']]);
    });

  test('refresh_failed: a token, but the account is not logged in afterwards', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"login":"octo"}');
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    sb.fake('status', { out: '{"logged_in":false}' });
    expectOutput(sb.run('action=refresh'), refreshFailure('refresh_failed', REFRESH_FAILED), 1);
    assert.deepEqual(sb.calls(), [['refresh', '--credentials-file', sb.credsPath, '--force'], ['login', '--status']]);
  });

  test('the login CLI alone can make the account count as logged in afterwards', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{}');
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    sb.fake('status', { out: '{"logged_in":true,"identity":"cli"}' });
    expectOutput(
      sb.run('action=refresh'),
      refreshAnswer({ logged_in: true, user: 'cli', account: 'default', credentials_path: sb.credsPath }),
      0,
    );
  });

  test('COPILOT_CREDS_PATH is the file refreshed', (t) => {
    const sb = new Sandbox(t);
    const creds = platform.native(sb.write(path.join(sb.root, 'keys', 'gh.json'), TOKEN));
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    expectOutput(
      sb.run('action=refresh', { env: { COPILOT_CREDS_PATH: creds } }),
      refreshAnswer(loggedIn(sb, { credentials_path: creds })),
      0,
    );
    assert.deepEqual(sb.calls()[0], ['refresh', '--credentials-file', creds, '--force']);
  });

  test('a named credential path that would be cut at 1023 bytes is never refreshed', { skip: !platform.posix }, (t) => {
    const sb = new Sandbox(t);
    // Accounts folder deep enough that "<dir>/abcdefghij.json" is 1024 bytes;
    // the cut path "<dir>/abcdefghij.jso" exists, and must not be touched.
    let dir = path.join(sb.root, 'acc');
    const name = 'abcdefghij';
    const target = 1024 - (1 + name.length + 5);
    while (dir.length < target) {
      const room = target - dir.length;
      let n = Math.min(200, room - 1);
      if (room - (n + 1) === 1) n -= 1;
      dir = path.join(dir, 'd'.repeat(n));
    }
    assert.equal(dir.length, target);
    fs.mkdirSync(dir, { recursive: true });
    const full = path.join(dir, name + '.json');
    assert.equal(full.length, 1024);
    fs.writeFileSync(full.slice(0, 1023), TOKEN);
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    expectOutput(
      sb.run(`action=refresh&name=${name}`, { env: { COPILOT_ACCOUNTS_DIR: dir } }),
      refreshFailure('no_credentials', NO_CREDENTIALS),
      1,
    );
    assert.deepEqual(sb.calls(), []);
  });
});
