// The device login actions: start, poll and cancel, with every failure answer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  CANCEL_ANSWER,
  DEFAULT_HINT,
  DEFAULT_VERIFY_URL,
  JSON_HEADERS,
  LOGIN_UNAVAILABLE,
  Sandbox,
  errorAnswer,
  expectOutput,
  jstr,
  pendingAnswer,
  platform,
  pollDoneAnswer,
  strictJson,
  utf8,
} from '../lib/helpers.mjs';

const ok200 = (code, detail) => errorAnswer(200, 'OK', code, detail);
const NO_JSON = 'the login CLI returned no JSON';
const NO_CODE = 'the login CLI did not return a device code';
const EXISTS = 'this node already has Copilot credentials; use Re-login to replace them';
const NO_LONGER_VALID = 'the device login is no longer valid; start again';

const startAnswer = ({ flow = 'device_code', url = DEFAULT_VERIFY_URL, code, interval = 5, expires = 900, hint = DEFAULT_HINT }) =>
  JSON_HEADERS +
  `{"ok":true,"flow":${jstr(flow)},"verify_url":${jstr(url)},"user_code":${jstr(code)},` +
  `"interval":${interval},"expires_in":${expires},"hint":${jstr(hint)}}\n`;

describe('start', () => {
  const rows = [
    [
      'every member given',
      '{"ok":true,"flow":"device_code_v2","verify_url":"https://example.test/device","user_code":"WDJB-MJHT","interval":7,"expires_in":600,"hint":"Go on"}\n',
      startAnswer({ flow: 'device_code_v2', url: 'https://example.test/device', code: 'WDJB-MJHT', interval: 7, expires: 600, hint: 'Go on' }),
      0,
    ],
    ['only a user code: defaults', '{"user_code":"ABCD-EFGH"}', startAnswer({ code: 'ABCD-EFGH' }), 0],
    ['interval 0 and expires_in 0', '{"ok":true,"user_code":"C","interval":0,"expires_in":0}', startAnswer({ code: 'C' }), 0],
    ['negative interval and expiry', '{"ok":true,"user_code":"C","interval":-3,"expires_in":-1}', startAnswer({ code: 'C' }), 0],
    ['empty strings take the defaults', '{"ok":true,"user_code":"C","flow":"","verify_url":"","hint":""}', startAnswer({ code: 'C' }), 0],
    ['null strings take the defaults', '{"ok":true,"user_code":"C","flow":null,"verify_url":null,"hint":null}', startAnswer({ code: 'C' }), 0],
    ['log lines before the answer, indented JSON after it', 'starting\n{"user_code":"OLD"}\n{"user_code":"NEW"}\n  {"user_code":"IGN"}\n', startAnswer({ code: 'NEW' }), 0],
    ['CR LF line ends', 'log\r\n{"ok":true,"user_code":"CRLF"}\r\n', startAnswer({ code: 'CRLF' }), 0],
    ['\\u escapes decode to UTF-8', '{"user_code":"\\u00e9\\u20ac\\ud83d\\ude00\\ud800x","hint":"a\\u0001b\\/c"}', startAnswer({ code: utf8('é€😀\ufffdx'), hint: 'a\x01b/c' }), 0],
    ['a user code longer than 95 bytes is cut', `{"user_code":"${'U'.repeat(200)}"}`, startAnswer({ code: 'U'.repeat(95) }), 0],
    ['ok false with a user code', '{"ok":false,"user_code":"C"}', ok200('start_failed', NO_CODE), 1],
    ['ok true and an empty user code', '{"ok":true,"user_code":""}', ok200('start_failed', NO_CODE), 1],
    ['ok true without a user code, with a detail', '{"ok":true,"detail":"no code today"}', ok200('start_failed', 'no code today'), 1],
    ['error exists with its own detail', '{"ok":false,"error":"exists","detail":"keys at /x"}', ok200('exists', EXISTS), 1],
    ['another error without detail', '{"ok":false,"error":"rate_limited"}', ok200('rate_limited', NO_CODE), 1],
    ['another error with detail', '{"ok":false,"error":"network","detail":"GitHub is unreachable"}', ok200('network', 'GitHub is unreachable'), 1],
    ['"Exists" is not "exists"', '{"ok":false,"error":"Exists","detail":"d"}', ok200('Exists', 'd'), 1],
    ['no output at all', '', ok200('start_failed', NO_JSON), 1],
    ['only plain text', 'usage: login\n', ok200('start_failed', NO_JSON), 1],
    ['the JSON line begins with a blank', ' {"user_code":"C"}\n', ok200('start_failed', NO_JSON), 1],
    // Numbers by value, kept to what every client can sleep and hold.
    ['interval and expiry as fraction and exponent', '{"user_code":"C","interval":7.9,"expires_in":6e2}', startAnswer({ code: 'C', interval: 7, expires: 600 }), 0],
    ['a 20-digit interval: none given', '{"user_code":"C","interval":99999999999999999999}', startAnswer({ code: 'C' }), 0],
    ['interval and expiry past their limits', '{"user_code":"C","interval":86400,"expires_in":1e12}', startAnswer({ code: 'C', interval: 3600, expires: 86400 }), 0],
    ['interval and expiry at their limits', '{"user_code":"C","interval":3600,"expires_in":86400}', startAnswer({ code: 'C', interval: 3600, expires: 86400 }), 0],
  ];
  for (const [name, out, expected, code] of rows)
    test(name, (t) => {
      const sb = new Sandbox(t);
      sb.fake('start', { out });
      expectOutput(sb.run('action=start'), expected, code);
      assert.deepEqual(sb.calls(), [['login', '--start']]);
    });

  test('a non-zero exit code other than 127 is judged by the JSON alone', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: '{"user_code":"C"}', err: 'warning\n', exit: 3 });
    expectOutput(sb.run('action=start'), startAnswer({ code: 'C' }), 0);
  });

  test('force and a name reach the login CLI in order, the name quoted', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: '{"user_code":"C"}' });
    const name = 'Work.team-1_x.';
    expectOutput(sb.run(`action=start&name=${name}&force=true`), startAnswer({ code: 'C' }), 0);
    assert.deepEqual(sb.calls(), [['login', '--start', '--force', '--name', name]]);
  });
});

describe('poll', () => {
  const rows = [
    ['pending with an interval', '{"ok":true,"state":"pending","interval":3}', pendingAnswer(3), 0],
    ['ok without state', '{"ok":true}', pendingAnswer(5), 0],
    ['"Done" differs in case: pending', '{"ok":true,"state":"Done","interval":2}', pendingAnswer(2), 0],
    ['any other state: pending', '{"ok":true,"state":"slow_down","interval":10}', pendingAnswer(10), 0],
    ['interval 0 and below give 5', '{"ok":true,"state":"pending","interval":-2}', pendingAnswer(5), 0],
    ['done without "ok" fails', '{"state":"done"}', ok200('poll_failed', NO_LONGER_VALID), 1],
    ['ok false without error', '{"ok":false}', ok200('poll_failed', NO_LONGER_VALID), 1],
    ['ok false with error and detail', '{"ok":false,"error":"expired_token","detail":"code expired"}', ok200('expired_token', 'code expired'), 1],
    ['ok false with error only', '{"ok":false,"error":"access_denied"}', ok200('access_denied', NO_LONGER_VALID), 1],
    // "exists" means credentials found at a start; from a poll it would be a
    // code of ours saying what the CLI did not mean.
    ['"exists" in a poll is the CLI\'s failure', '{"ok":false,"error":"exists","detail":"d"}', ok200('poll_failed', 'the login CLI answered "exists": d'), 1],
    ['an interval past an hour: an hour', '{"ok":true,"state":"pending","interval":1e9}', pendingAnswer(3600), 0],
    // slow_down: still pending, polled 5 s more slowly.
    ['slow_down without an interval: pending, 10 s', '{"ok":false,"error":"slow_down"}', pendingAnswer(10), 0],
    ['slow_down with an interval and a detail: pending, 5 s more', '{"ok":false,"error":"slow_down","interval":7,"detail":"d"}', pendingAnswer(12), 0],
    ['slow_down at the limit stays at it', '{"ok":false,"error":"slow_down","interval":3600}', pendingAnswer(3600), 0],
    ['ok null counts as not ok', '{"ok":null,"state":"done"}', ok200('poll_failed', NO_LONGER_VALID), 1],
    ['no JSON', 'waiting...\n', ok200('poll_failed', NO_JSON), 1],
    ['nothing printed', '', ok200('poll_failed', NO_JSON), 1],
  ];
  for (const [name, out, expected, code] of rows)
    test(name, (t) => {
      const sb = new Sandbox(t);
      sb.fake('poll', { out });
      expectOutput(sb.run('action=poll'), expected, code);
      assert.deepEqual(sb.calls(), [['login', '--poll']]);
    });

  test('done answers the status collected after the login CLI wrote the credential file', (t) => {
    const sb = new Sandbox(t);
    const creds = path.join(sb.fakeDir, 'creds.json');
    sb.write(creds, '{"github_token":"gho_abc","login":"octo","scope":"read:user"}');
    sb.fake('poll', { out: '{"ok":true,"state":"done"}\n', copy: [['creds.json', path.join(sb.home, '.copilot/accounts/work.json')]] });
    sb.fake('status', { out: '{"logged_in":true,"pending":false,"account":"","identity":""}' });
    expectOutput(
      sb.run('action=poll&name=work&force=1'),
      pollDoneAnswer({
        logged_in: true,
        user: 'octo',
        account: 'work',
        scope: 'read:user',
        credentials_path: sb.accountPath('work'),
        accounts: [{ name: 'work', logged_in: true }],
      }),
      0,
    );
    // Never --force in a poll; the status query takes the bare name.
    assert.deepEqual(sb.calls(), [
      ['login', '--poll', '--name', 'work'],
      ['login', '--status', '--name', 'work'],
    ]);
  });

  test('done for the default account', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"token":"t1"}');
    sb.fake('poll', { out: '{"ok":true,"state":"done"}' });
    expectOutput(
      sb.run('action=poll'),
      pollDoneAnswer({ logged_in: true, account: 'default', credentials_path: sb.credsPath }),
      0,
    );
    assert.deepEqual(sb.calls(), [['login', '--poll'], ['login', '--status']]);
  });
});

describe('a login CLI whose code is one of the program\'s own', () => {
  // Every code the README lists as the program's, but start's "exists".
  const OWN = ['invalid node password', 'gate_unconfigured', 'bad_name', 'unknown_action', 'bad_min_valid',
    'out_of_memory', 'cli_unavailable', 'cli_timeout', 'start_failed', 'poll_failed', 'no_credentials', 'refresh_failed'];
  for (const code of OWN)
    test(`${code}: start_failed and poll_failed, saying what the CLI answered`, (t) => {
      const sb = new Sandbox(t);
      sb.fake('start', { out: JSON.stringify({ ok: false, error: code, detail: 'its words' }) });
      sb.fake('poll', { out: JSON.stringify({ ok: false, error: code }) });
      expectOutput(sb.run('action=start'), ok200('start_failed', `the login CLI answered "${code}": its words`), 1);
      expectOutput(sb.run('action=poll'), ok200('poll_failed', `the login CLI answered "${code}"`), 1);
    });

  test('a detail at its 511 bytes is cut between characters, not inside one', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: utf8(JSON.stringify({ ok: false, error: 'bad_name', detail: 'é'.repeat(255) })) });
    const body = strictJson(sb.run('action=start'));
    assert.equal(body.error, 'start_failed');
    assert.ok(Buffer.byteLength(body.detail) <= 511 && !body.detail.includes('\ufffd'), body.detail);
  });
});

describe('login CLI missing or unusable', () => {
  const setups = [
    ['a path that names nothing', (sb) => ({ COPILOT_LOGIN_BIN: path.join(sb.root, 'nope') })],
    ['a path that names a directory', (sb) => ({ COPILOT_LOGIN_BIN: sb.root })],
    ['the default name, not on PATH', () => ({ COPILOT_LOGIN_BIN: undefined })],
    ['an empty override: the default name', () => ({ COPILOT_LOGIN_BIN: '' })],
    ['a bare name not on PATH', () => ({ COPILOT_LOGIN_BIN: 'fake-login-missing' })],
    ...(platform.posix
      ? [['a script whose interpreter is missing', (sb) => {
          const p = sb.write(sb.root + '/login-cli', '#!/no/such/interpreter\n{"user_code":"C"}\n');
          fs.chmodSync(p, 0o755);
          return { COPILOT_LOGIN_BIN: p };
        }]]
      : []),
  ];
  for (const [name, env] of setups)
    test(`${name}: start and poll answer cli_unavailable, cancel still answers`, (t) => {
      const sb = new Sandbox(t);
      sb.fake('start', { out: '{"user_code":"C"}' }).fake('poll', { out: '{"ok":true}' });
      const e = env(sb);
      expectOutput(sb.run('action=start', { env: e }), ok200('cli_unavailable', LOGIN_UNAVAILABLE), 1);
      expectOutput(sb.run('action=poll', { env: e }), ok200('cli_unavailable', LOGIN_UNAVAILABLE), 1);
      expectOutput(sb.run('action=cancel', { env: e }), CANCEL_ANSWER, 0);
      assert.deepEqual(sb.calls(), []);
    });

  test('a login CLI that prints a valid answer and exits 127 is not on this node', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: '{"ok":true,"user_code":"C"}\n', exit: 127 });
    sb.fake('poll', { out: '{"ok":true,"state":"pending"}\n', exit: 127 });
    expectOutput(sb.run('action=start'), ok200('cli_unavailable', LOGIN_UNAVAILABLE), 1);
    expectOutput(sb.run('action=poll'), ok200('cli_unavailable', LOGIN_UNAVAILABLE), 1);
    assert.equal(sb.calls().length, 2, 'the tool did run');
  });
});

describe('cancel', () => {
  test('passes the quoted name, never --force, and ignores the answer', (t) => {
    const sb = new Sandbox(t);
    sb.fake('cancel', { out: '{"ok":false,"error":"no_pending"}', exit: 1 });
    expectOutput(sb.run('action=cancel&name=work&force=1'), CANCEL_ANSWER, 0);
    expectOutput(sb.run('action=cancel'), CANCEL_ANSWER, 0);
    assert.deepEqual(sb.calls(), [['login', '--cancel', '--name', 'work'], ['login', '--cancel']]);
  });

  test('answers the same when the login CLI exits 127', (t) => {
    const sb = new Sandbox(t);
    sb.fake('cancel', { exit: 127 });
    expectOutput(sb.run('action=cancel'), CANCEL_ANSWER, 0);
  });
});
