// Hostile input: request bytes, tool output, state files and paths chosen to
// break the program. Each case has the answer it must get (a clear error or
// the normal answer); none may crash, hang, write a file or reach the shell.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  CANCEL_ANSWER,
  DEFAULT_HINT,
  DEFAULT_VERIFY_URL,
  JSON_HEADERS,
  LOGIN_UNAVAILABLE,
  NO_CREDENTIALS,
  PAGE_HEADERS_START,
  REFRESH_FAILED,
  REFUSAL,
  Sandbox,
  accountsAnswer,
  bins,
  errorAnswer,
  expectOutput,
  jstr,
  mkfifo,
  nowSec,
  pendingAnswer,
  platform,
  refreshAnswer,
  refreshFailure,
  statusAnswer,
  strictJson,
  utf8,
} from '../lib/helpers.mjs';

// The hostile cases lean on a POSIX shell, FIFOs, links, permissions and the
// kernel's limits; under Wine they would test the emulator more than the
// program, whose logic is the same on both platforms. The suite runs on POSIX.
const posixOnly = platform.posix ? {} : { skip: 'POSIX only' };
const linuxOnly = process.platform === 'linux' && platform.posix ? {} : { skip: 'Linux execve limits' };

const MiB = 1 << 20;
const READ_MAX = 8 * MiB;

const BAD_NAME = errorAnswer(400, 'Bad Request', 'bad_name', 'account names use letters, digits, - _ . (max 64)');
const NO_JSON = (code) => errorAnswer(200, 'OK', code, 'the login CLI returned no JSON');
const startAnswer = (userCode) =>
  JSON_HEADERS +
  `{"ok":true,"flow":"device_code","verify_url":${jstr(DEFAULT_VERIFY_URL)},"user_code":${jstr(userCode)},` +
  `"interval":5,"expires_in":900,"hint":${jstr(DEFAULT_HINT)}}\n`;

// A stand-in tool: a shell script under the sandbox.
function tool(sb, name, body) {
  const p = path.join(sb.root, 'tools', name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return p;
}

// Linux refuses to start a program with one environment string longer than
// this (MAX_ARG_STRLEN, 32 pages, counting "NAME=" and the NUL).
const ENV_STRING_MAX = 32 * 4096 - 1;
const envRoom = (name) => ENV_STRING_MAX - name.length - 1;

// Runs the program with variables whose values are raw bytes (Buffers):
// node hands the environment over as UTF-8, so a shell sets them from files.
function runBytes(sb, vars, env = {}) {
  const names = Object.keys(vars);
  const files = names.map((n, i) => {
    const f = path.join(sb.root, `var-${i}`);
    fs.writeFileSync(f, vars[n]);
    return f;
  });
  const script =
    names.map((n, i) => `${n}="$(cat "$${i + 1}"; printf x)"; ${n}="\${${n}%x}"; export ${n}`).join('\n') +
    '\nexec "$0"';
  const r = spawnSync('/bin/sh', ['-c', script, bins.vg, ...files], {
    env: sb.env(env),
    cwd: sb.root,
    timeout: 20000,
    maxBuffer: 64 << 20,
  });
  if (r.error) throw r.error;
  return { out: r.stdout.toString('latin1'), stdout: r.stdout, code: r.status, signal: r.signal };
}

// Every byte but NUL (an environment value cannot hold one) and "&" (it ends
// a query value), high bytes first so they reach the cut answers.
const ANY_BYTES = Buffer.from([...Array(255).keys()].map((i) => 255 - i).filter((b) => b !== 0x26));

// ---- Request bytes ----------------------------------------------------------

describe('request bytes', posixOnly, () => {
  test('a 1 MiB QUERY_STRING or password header cannot reach a CGI program on Linux', linuxOnly, (t) => {
    // The web front cannot hand such a value over: execve refuses with E2BIG
    // before the program starts. The largest value that can arrive is tested below.
    const sb = new Sandbox(t);
    for (const v of ['QUERY_STRING', 'HTTP_X_BOT_PASSWORD'])
      assert.throws(() => sb.run('action=status', { env: { [v]: 'a'.repeat(MiB) } }), { code: 'E2BIG' }, v);
  });

  test('the longest QUERY_STRING the system passes', linuxOnly, (t) => {
    const sb = new Sandbox(t);
    const room = envRoom('QUERY_STRING');
    expectOutput(sb.run('action=status&name=' + 'a'.repeat(room - 19)), BAD_NAME, 1);
    const action = 'action=' + 'x'.repeat(room - 7);
    expectOutput(sb.run(action), errorAnswer(404, 'Not Found', 'unknown_action', 'x'.repeat(63)), 1);
    const junk = 'format&' + 'z'.repeat(room - 7);
    expectOutput(sb.run(junk), statusAnswer({ credentials_path: sb.credsPath }));
    const page = sb.run('y'.repeat(room));
    assert.equal(page.code, 0);
    assert.ok(page.out.startsWith(PAGE_HEADERS_START));
  });

  test('the longest password headers the system passes', linuxOnly, (t) => {
    const sb = new Sandbox(t);
    const huge = (name) => 'q'.repeat(envRoom(name));
    const gate = { BOT_PASSWORD: 'pw' };
    expectOutput(sb.run('action=status', { env: { ...gate, HTTP_X_BOT_PASSWORD: huge('HTTP_X_BOT_PASSWORD') } }), REFUSAL);
    const bearer = 'Bearer ' + huge('HTTP_AUTHORIZATION').slice(7);
    expectOutput(sb.run('action=status', { env: { ...gate, HTTP_AUTHORIZATION: bearer } }), REFUSAL);
    const room = envRoom('QUERY_STRING');
    const longest = 'q'.repeat(room - 18);
    expectOutput(sb.run('action=status&pwd=' + longest, { env: gate }), REFUSAL);

    // A password that long passes in either header, and through pwd, whose
    // value is compared whole.
    const secret = 's'.repeat(envRoom('HTTP_X_BOT_PASSWORD'));
    const ok = statusAnswer({ credentials_path: sb.credsPath });
    expectOutput(sb.run('action=status&pwd=' + longest, { env: { BOT_PASSWORD: longest } }), ok);
    expectOutput(sb.run('action=status&pwd=' + longest.slice(1), { env: { BOT_PASSWORD: longest } }), REFUSAL);
    expectOutput(sb.run('action=status', { env: { BOT_PASSWORD: secret, HTTP_X_BOT_PASSWORD: secret } }), ok);
    const token = secret.slice(0, envRoom('HTTP_AUTHORIZATION') - 7);
    expectOutput(
      sb.run('action=status', { env: { BOT_PASSWORD: token, HTTP_AUTHORIZATION: 'Bearer ' + token } }),
      ok,
    );
    const pw1000 = { BOT_PASSWORD: secret.slice(0, 1000) };
    expectOutput(sb.run('action=status&pwd=' + secret.slice(0, 1000), { env: pw1000 }), ok);
    expectOutput(sb.run('action=status&pwd=' + secret.slice(0, 1000) + 'JUNK', { env: pw1000 }), REFUSAL);
  });

  // Bytes that are not UTF-8 come back as U+FFFD, as a WHATWG decoder
  // (TextDecoder) reads them: one for each longest start of a character.
  test('every byte in an action value comes back escaped in the 404 answer', (t) => {
    const sb = new Sandbox(t);
    for (let at = 0; at < ANY_BYTES.length; at += 63) {
      const value = ANY_BYTES.subarray(at, at + 63);
      const res = runBytes(sb, { QUERY_STRING: Buffer.concat([Buffer.from('action='), value, Buffer.from('&x')]) });
      const read = Buffer.from(new TextDecoder().decode(value)).toString('latin1');
      expectOutput(res, errorAnswer(404, 'Not Found', 'unknown_action', read), 1);
    }
  });

  test('every byte in a name is refused', (t) => {
    const sb = new Sandbox(t);
    for (const b of ANY_BYTES) {
      if (/[A-Za-z0-9._-]/.test(String.fromCharCode(b))) continue;
      const q = Buffer.concat([Buffer.from('action=start&name=a'), Buffer.from([b]), Buffer.from('b')]);
      expectOutput(runBytes(sb, { QUERY_STRING: q }), BAD_NAME, 1);
    }
    assert.deepEqual(sb.calls(), [], 'no tool may run for a refused name');
  });

  test('password headers and pwd of arbitrary bytes', (t) => {
    const sb = new Sandbox(t);
    const ok = statusAnswer({ credentials_path: sb.credsPath });
    const q = Buffer.from('action=status');
    const secret = ANY_BYTES;
    expectOutput(runBytes(sb, { QUERY_STRING: q, BOT_PASSWORD: secret, HTTP_X_BOT_PASSWORD: secret }), ok);
    const bearer = Buffer.concat([Buffer.from('  bEaReR   '), secret]);
    expectOutput(runBytes(sb, { QUERY_STRING: q, BOT_PASSWORD: secret, HTTP_AUTHORIZATION: bearer }), ok);
    const pwdQuery = Buffer.concat([Buffer.from('action=status&pwd='), secret]);
    expectOutput(runBytes(sb, { QUERY_STRING: pwdQuery, BOT_PASSWORD: secret }), ok);

    // One byte off, anywhere, is refused.
    for (const at of [0, 100, secret.length - 1]) {
      const wrong = Buffer.from(secret);
      wrong[at] ^= 2;
      const vars = { QUERY_STRING: Buffer.concat([pwdQuery.subarray(0, 18), wrong]), BOT_PASSWORD: secret };
      expectOutput(runBytes(sb, { ...vars, HTTP_X_BOT_PASSWORD: wrong, HTTP_AUTHORIZATION: wrong }), REFUSAL);
    }
  });
});

// ---- Tool output ------------------------------------------------------------

describe('tool output', posixOnly, () => {
  const cases = [
    ['10 MiB without a newline', "head -c 10485760 /dev/zero | tr '\\0' x", 'start', NO_JSON('start_failed'), 1],
    [
      'a JSON line, then 10 MiB',
      `printf '{"ok":true,"user_code":"BIG"}\\n'; head -c 10485760 /dev/zero | tr '\\0' x`,
      'start',
      startAnswer('BIG'),
      0,
    ],
    [
      '10 MiB of lines, then a JSON line past the cap',
      `yes 'progress line' | head -c 10485760; printf '{"ok":true,"user_code":"LATE"}\\n'`,
      'start',
      NO_JSON('start_failed'),
      1,
    ],
    [
      'one 3 MB line: the user code is cut to 95 bytes',
      `printf '{"ok":true,"user_code":"'; head -c 3000000 /dev/zero | tr '\\0' A; printf '"}\\n'`,
      'start',
      startAnswer('A'.repeat(95)),
      0,
    ],
    ['no newline at all', `printf '{"ok":true,"user_code":"NL"}'`, 'start', startAnswer('NL'), 0],
    ['a NUL in the output is dropped', `printf '{"ok":true,"user_code":"AB\\000CD"}\\n'`, 'start', startAnswer('ABCD'), 0],
    [
      'a NUL banner line, then the answer line',
      `printf 'banner\\000x\\n{"ok":true,"user_code":"NB"}\\n'`,
      'start',
      startAnswer('NB'),
      0,
    ],
    ['a line of NULs before the answer', `printf '\\000\\000\\n{"ok":true,"user_code":"Z"}\\n'`, 'start', startAnswer('Z'), 0],
    ['a NUL inside the poll interval', `printf '{"ok":true,"state":"pending","interval":\\0007}\\n'`, 'poll', pendingAnswer(7), 0],
    [
      '200,000 nested braces',
      `head -c 200000 /dev/zero | tr '\\0' '{'`,
      'start',
      errorAnswer(200, 'OK', 'start_failed', 'the login CLI did not return a device code'),
      1,
    ],
    ['control bytes in the error', `printf '{"ok":false,"error":"\\033[31m","detail":"a\\\\u0000b"}\\n'`, 'poll', errorAnswer(200, 'OK', '\x1b[31m', 'a'), 1],
  ];
  for (const [name, body, action, expected, code] of cases)
    test(name, (t) => {
      const sb = new Sandbox(t);
      const bin = tool(sb, 'login', body);
      expectOutput(sb.run(`action=${action}`, { env: { COPILOT_LOGIN_BIN: bin } }), expected, code);
    });

  // The login CLI runs while the state files are read: one that prints more
  // than a pipe holds waits for the reader, and its answer still wins.
  test('a status whose login CLI fills the pipe before its answer', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"github_token":"gho_x","login":"file-user","scope":"repo"}');
    const bin = tool(sb, 'login', `yes 'progress line' | head -n 12000; printf '{"logged_in":false,"identity":"cli-user"}\\n'`);
    expectOutput(
      sb.run('action=status', { env: { COPILOT_LOGIN_BIN: bin } }),
      statusAnswer({ logged_in: true, user: 'cli-user', account: 'default', scope: 'repo', credentials_path: sb.credsPath }),
    );
  });

  test('a refresh CLI whose token comes after 10 MiB fails the refresh', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"github_token":"gho_x"}');
    const bin = tool(sb, 'refresh', `yes x | head -c 10485760; printf '{"access_token":"t"}\\n'`);
    expectOutput(sb.run('action=refresh', { env: { COPILOT_REFRESH_BIN: bin } }), refreshFailure('refresh_failed', REFRESH_FAILED), 1);
  });

  test('a tool that never stops printing ends: the cap stops reading and the writer dies on SIGPIPE', (t) => {
    const sb = new Sandbox(t);
    const mark = path.join(sb.root, 'writer-status');
    const bin = tool(sb, 'endless', `yes '{"ok":true,"user_code":"LOOP"}'; echo "$?" > "${mark}"`);
    const t0 = Date.now();
    expectOutput(sb.run('action=start', { env: { COPILOT_LOGIN_BIN: bin } }), startAnswer('LOOP'));
    assert.ok(Date.now() - t0 < 15000);
    // 141 = 128 + SIGPIPE: the writer was killed by the closed pipe.
    assert.equal(fs.readFileSync(mark, 'utf8'), '141\n');
  });

  test('a tool that never exits holds the request (the web front time limit decides)', async (t) => {
    // Documented behaviour: the program sets no time limit of its own on a
    // tool; it waits, and the web front's CGI timeout ends the request.
    const sb = new Sandbox(t);
    const bin = tool(sb, 'sleeper', `printf '{"ok":true,"user_code":"S"}\\n'; exec sleep 300`);
    const child = spawn(bins.vg, [], {
      env: sb.env({ QUERY_STRING: 'action=start', COPILOT_LOGIN_BIN: bin }),
      cwd: sb.root,
      detached: true,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d.toString('latin1')));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    let done = false;
    exited.then(() => (done = true));
    await sleep(1500);
    try {
      assert.equal(done, false, 'the program must still be waiting for the tool');
      assert.equal(out, '', 'nothing is written before the tool has ended');
    } finally {
      process.kill(-child.pid, 'SIGKILL'); // the program, its shell and the tool
      await exited;
    }
  });
});

// ---- State files --------------------------------------------------------------

// A text of exactly `size` bytes: `head`, padding, `tail`.
const sized = (head, size, tail = '"}') => head + 'p'.repeat(size - head.length - tail.length) + tail;

describe('state files', posixOnly, () => {
  test('files at and over the 8 MiB limit', (t) => {
    const sb = new Sandbox(t);
    const creds = (size) => sized('{"github_token":"gho_x","login":"big","pad":"', size);
    const profile = (size) => sized('x', size, '\nMODEL=m\n');
    const cache = (size) => sized('{"expires_at":1,"pad":"', size);

    sb.write('.copilot/.credentials.json', creds(READ_MAX));
    sb.write('.claude/drevalin-env/copilot.txt', profile(READ_MAX));
    sb.write('.copilot/.copilot-token-cache.json', cache(READ_MAX));
    expectOutput(
      sb.run('action=status'),
      statusAnswer({
        logged_in: true,
        user: 'big',
        account: 'default',
        credentials_path: sb.credsPath,
        cache_present: true,
        expired: true,
        expires_in_sec: { min: -1e12, max: 0 },
        profile_exists: true,
        profile: 'm',
      }),
    );

    // One byte more reads as unreadable; the profile still exists.
    sb.write('.copilot/.credentials.json', creds(READ_MAX + 1));
    sb.write('.claude/drevalin-env/copilot.txt', profile(READ_MAX + 1));
    sb.write('.copilot/.copilot-token-cache.json', cache(READ_MAX + 1));
    expectOutput(sb.run('action=status'), statusAnswer({ credentials_path: sb.credsPath, profile_exists: true }));
  });

  test('unreadable files and folders (as another user when run as root)', (t) => {
    const sb = new Sandbox(t);
    const asRoot = process.getuid() === 0;
    // root reads anything whatever its mode: run the program as nobody.
    const id = asRoot ? { uid: 65534, gid: 65534 } : {};
    for (const d of [sb.root, sb.home]) fs.chmodSync(d, 0o755);
    const token = '{"github_token":"gho_x","login":"hidden"}';
    const files = [
      sb.write('.copilot/.credentials.json', token),
      sb.write('.copilot/.copilot-token-cache.json', '{"expires_at":99999999999}'),
      sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"hidden"}}'),
      sb.write('.claude/drevalin-env/copilot.txt', 'MODEL=hidden\n'),
      sb.write('.copilot/accounts/locked.json', token),
    ];
    sb.write('.copilot/accounts/open.json', token);
    sb.write('closed/x.json', token);
    for (const d of ['.copilot', '.copilot/accounts', '.claude', '.claude/drevalin-env'])
      fs.chmodSync(path.join(sb.home, d), 0o755);
    for (const f of [...files, path.join(sb.home, '.copilot/accounts/open.json')]) fs.chmodSync(f, 0o644);
    for (const f of files) fs.chmodSync(f, 0o000);
    fs.chmodSync(path.join(sb.home, 'closed'), 0o000);

    // nobody may not reach the build folder (a clone in a 0700 folder): run
    // a copy of the program from the sandbox, which nobody can enter.
    let program = bins.vg;
    if (asRoot) {
      program = path.join(sb.root, 'vellumgate-copy');
      fs.copyFileSync(bins.vg, program);
      fs.chmodSync(program, 0o755);
    }
    const run = (query, env = {}) => {
      const r = spawnSync(program, [], {
        env: sb.env({ QUERY_STRING: query, COPILOT_LOGIN_BIN: '/nonexistent/login', ...env }),
        cwd: '/',
        timeout: 20000,
        ...id,
      });
      if (r.error) throw r.error;
      return { out: r.stdout.toString('latin1'), code: r.status };
    };
    expectOutput(
      run('action=status'),
      statusAnswer({
        cli_present: false,
        credentials_path: sb.credsPath,
        profile_exists: true,
        accounts: [
          { name: 'locked', logged_in: false },
          { name: 'open', logged_in: true },
        ],
      }),
    );
    try {
      expectOutput(
        run('action=accounts', { COPILOT_ACCOUNTS_DIR: path.join(sb.home, 'closed') }),
        accountsAnswer([], ''),
      );
    } finally {
      fs.chmodSync(path.join(sb.home, 'closed'), 0o755); // so that the sandbox can be removed
    }
  });

  test('a folder where a file is expected', (t) => {
    const sb = new Sandbox(t);
    for (const d of [
      '.copilot/.credentials.json',
      '.copilot/config.json',
      '.copilot/.copilot-token-cache.json',
      '.claude/drevalin-env/copilot.txt',
      '.claude/.login-pending/copilot-default.json',
      '.copilot/accounts/dir.json',
    ])
      sb.mkdir(d);
    sb.write('.copilot/accounts/real.json', '{}');
    expectOutput(
      sb.run('action=status'),
      statusAnswer({ credentials_path: sb.credsPath, accounts: [{ name: 'real', logged_in: false }] }),
    );
    expectOutput(sb.run('action=refresh'), refreshFailure('no_credentials', NO_CREDENTIALS), 1);
    assert.deepEqual(
      sb.calls().map((c) => c[0]),
      ['login'],
      'the refresh CLI is never pointed at a folder',
    );
  });

  test('FIFOs with no writer are never waited on', (t) => {
    const sb = new Sandbox(t);
    for (const f of [
      '.copilot/.credentials.json',
      '.copilot/config.json',
      '.copilot/.copilot-token-cache.json',
      '.claude/drevalin-env/copilot.txt',
      '.claude/.login-pending/copilot-default.json',
      '.copilot/accounts/pipe.json',
    ]) {
      sb.mkdir(path.dirname(f));
      mkfifo(path.join(sb.home, f));
    }
    expectOutput(
      sb.run('action=status'),
      statusAnswer({
        credentials_path: sb.credsPath,
        profile_exists: true,
        pending: true,
        accounts: [{ name: 'pipe', logged_in: false }],
      }),
    );
    // A FIFO is no folder: the refresh CLI gets its path, and the answer
    // turns on what that CLI says.
    expectOutput(sb.run('action=refresh'), refreshFailure('refresh_failed', REFRESH_FAILED), 1);
  });

  test('link loops', (t) => {
    const sb = new Sandbox(t);
    const loop = (rel) => {
      sb.mkdir(path.dirname(rel));
      fs.symlinkSync(path.basename(rel), path.join(sb.home, rel));
    };
    loop('.copilot/.credentials.json');
    loop('.copilot/config.json');
    loop('.claude/drevalin-env/copilot.txt');
    loop('.copilot/accounts/loop.json');
    fs.symlinkSync('a', path.join(sb.root, 'b'));
    fs.symlinkSync('b', path.join(sb.root, 'a'));
    expectOutput(
      sb.run('action=status'),
      statusAnswer({ credentials_path: sb.credsPath, accounts: [{ name: 'loop', logged_in: false }] }),
    );
    expectOutput(sb.run('action=refresh'), refreshFailure('no_credentials', NO_CREDENTIALS), 1);
    expectOutput(sb.run('action=accounts', { env: { COPILOT_ACCOUNTS_DIR: path.join(sb.root, 'a') } }), accountsAnswer([], ''));
  });

  test('deeply nested brackets', (t) => {
    const sb = new Sandbox(t);
    const deep = '['.repeat(MiB);
    sb.write('.copilot/.credentials.json', deep);
    sb.write('.copilot/config.json', '{"lastLoggedInUser":' + '{'.repeat(MiB) + '"login":"deep"');
    sb.write('.copilot/.copilot-token-cache.json', deep + '"expires_at":5');
    sb.write('.copilot/accounts/deep.json', '{'.repeat(MiB) + '"token":"t"');
    expectOutput(
      sb.run('action=status'),
      statusAnswer({
        credentials_path: sb.credsPath,
        cache_present: true,
        // The nested "token" is found by the plain search that also looks
        // inside nested objects.
        accounts: [{ name: 'deep', logged_in: true }],
      }),
    );
  });

  test('an accounts folder of 10,000 files lists the first 64 and counts the rest', (t) => {
    const sb = new Sandbox(t);
    const dir = sb.mkdir('.copilot/accounts');
    for (let i = 0; i < 10000; i++)
      fs.writeFileSync(path.join(dir, `acct-${String(i).padStart(5, '0')}.json`), i % 2 ? '{}' : '{"token":"t"}');
    // Not an account file on POSIX, where "AAA.JSON" is no "AAA.json".
    fs.writeFileSync(path.join(dir, 'AAA.JSON'), '{"token":"t"}');
    const expected = [];
    for (let i = 0; i < 64; i++) expected.push({ name: `acct-${String(i).padStart(5, '0')}`, logged_in: i % 2 === 0 });
    expectOutput(sb.run('action=accounts'), accountsAnswer(expected, '', 10000 - 64));
  });
});

// ---- UTF-8 names and paths --------------------------------------------------

describe('UTF-8 names and paths', posixOnly, () => {
  test('a name outside ASCII is refused, raw or percent-escaped', (t) => {
    const sb = new Sandbox(t);
    for (const name of ['Jürgen', 'J%C3%BCrgen', '日本', 'e\u0301'])
      expectOutput(sb.run(`action=start&name=${name}`), BAD_NAME, 1);
    assert.deepEqual(sb.calls(), []);
  });

  test('a home and files in UTF-8 come back byte for byte; account files named outside ASCII are not listed', (t) => {
    const sb = new Sandbox(t);
    const home = path.join(sb.root, 'hömé 日本');
    const write = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
      fs.writeFileSync(path.join(home, rel), text);
    };
    write('.copilot/.credentials.json', '{"github_token":"gho_x","login":"Zoë"}');
    // Names outside ASCII are no account names: no request could name them.
    write('.copilot/accounts/émile.json', '{"token":"t"}');
    write('.copilot/accounts/Zoë.json', '{"token":"t"}');
    write('.copilot/accounts/plain.json', '{"token":"t"}');
    const creds = path.join(home, '.copilot', '.credentials.json');
    const status = {
      logged_in: true,
      user: utf8('Zoë'),
      account: 'default',
      credentials_path: utf8(platform.native(creds)),
      accounts: [{ name: 'plain', logged_in: true }],
    };
    expectOutput(sb.run('action=status', { env: platform.homeEnv(home) }), statusAnswer(status));
    sb.fake('refresh', { out: '{"access_token":"t"}\n' });
    expectOutput(
      sb.run('action=refresh', { env: { COPILOT_CREDS_PATH: platform.native(creds) } }),
      refreshAnswer(status),
    );
    const refresh = sb.calls().find((c) => c[0] === 'refresh');
    assert.deepEqual(refresh, ['refresh', '--credentials-file', platform.native(creds), '--force']);
  });
});

// Every answer is valid UTF-8, whatever bytes came in: a value cut at its
// buffer is cut between characters, and bytes that are not UTF-8 come out
// as U+FFFD. Each answer is read by a strict reader.
describe('every answer is valid UTF-8', () => {
  const R = '\uFFFD';

  test('an action value of 40 "é" is cut between characters in the 404 detail', (t) => {
    const sb = new Sandbox(t);
    const res = sb.run('action=' + 'é'.repeat(40));  // 80 bytes, kept to 63
    assert.equal(res.code, 1);
    assert.deepEqual(strictJson(res), { ok: false, error: 'unknown_action', detail: 'é'.repeat(31) });
  });

  test('an action value that is not UTF-8 comes back with U+FFFD in its place', posixOnly, (t) => {
    const sb = new Sandbox(t);
    const res = runBytes(sb, { QUERY_STRING: Buffer.from('action=a\xff\xc3(\xed\xa0\x80', 'latin1') });
    assert.deepEqual(strictJson(res), { ok: false, error: 'unknown_action', detail: `a${R}${R}(${R}${R}${R}` });
  });

  test('a credential file whose login is 60 "ü" gives 47 of them', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', Buffer.from(`{"github_token":"gho_x","login":"${'ü'.repeat(60)}"}`));
    const body = strictJson(sb.run('action=status'));
    assert.equal(body.user, 'ü'.repeat(47));  // 94 of the 95 bytes
  });

  test('a login CLI printing user_code as the bytes FF FE', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: '{"ok":true,"user_code":"\xff\xfe","hint":"caf\xc3\xa9 \xe2\x82"}\n' });
    const body = strictJson(sb.run('action=start'));
    assert.equal(body.user_code, R + R);
    assert.equal(body.hint, `café ${R}`);
  });

  test("a CLI's error detail of 300 \"é\" is cut between characters", (t) => {
    const sb = new Sandbox(t);
    const out = Buffer.from(`{"ok":false,"error":"x${'é'.repeat(300)}","detail":"${'é'.repeat(300)}"}\n`);
    sb.fake('poll', { out: out.toString('latin1') });
    const body = strictJson(sb.run('action=poll'));
    assert.deepEqual(body, { ok: false, error: 'x' + 'é'.repeat(255), detail: 'é'.repeat(255) });
  });

  test('an account file whose name holds the byte FF', posixOnly, (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"github_token":"gho_x"}');
    sb.mkdir('.copilot/accounts');
    fs.writeFileSync(Buffer.concat([Buffer.from(sb.home + '/.copilot/accounts/a'), Buffer.from([0xff]), Buffer.from('.json')]), '{}');
    for (const q of ['action=status', 'action=accounts']) strictJson(sb.run(q));
  });
});

// ---- The program writes nothing ---------------------------------------------

// Every file and folder under `root`: kind, mode, size, modification and
// change times, and the content's hash.
function snapshot(root, skip = []) {
  const out = {};
  const walk = (p) => {
    const st = fs.lstatSync(p, { bigint: true });
    let e = `${st.mode}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
    if (st.isFile()) e += ':' + crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    if (st.isSymbolicLink()) e += ':' + fs.readlinkSync(p);
    out[path.relative(root, p) || '.'] = e;
    if (st.isDirectory())
      for (const n of fs.readdirSync(p).sort()) if (!skip.includes(path.join(p, n))) walk(path.join(p, n));
  };
  walk(root);
  return out;
}

describe('no file is written', posixOnly, () => {
  test('every action leaves the home and the working folder as they were', async (t) => {
    const sb = new Sandbox(t);
    const token = '{"github_token":"gho_x","login":"ann","scope":"repo"}';
    sb.write('.copilot/.credentials.json', token);
    sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"ann"}}');
    sb.write('.copilot/.copilot-token-cache.json', `{"expires_at":${Math.floor(Date.now() / 1000) + 3600}}`);
    sb.write('.copilot/accounts/work.json', token);
    sb.write('.copilot/accounts/play.json', '{}');
    sb.write('.claude/drevalin-env/copilot.txt', 'MODEL=gpt\n');
    sb.write('.claude/.login-pending/copilot-work.json', '{}');
    sb.fake('start', { out: '{"ok":true,"user_code":"AB-12"}\n' });
    sb.fake('status', { out: '{"logged_in":true,"account":"ann"}\n' });
    sb.fake('refresh', { out: '{"access_token":"t"}\n' });
    // Timestamps must be able to move between runs for a change to show.
    await sleep(20);
    const before = snapshot(sb.root, [sb.fakeDir]);

    const queries = [
      null,
      '',
      'format=json',
      'action=status',
      'action=status&name=work',
      'action=start',
      'action=start&force=1&name=work',
      'action=poll',
      'action=poll&name=work',
      'action=cancel',
      'action=cancel&name=work',
      'action=refresh',
      'action=refresh&name=work',
      'action=refresh&name=missing',
      'action=accounts',
      'action=nope',
      'name=.bad',
    ];
    const codes = [];
    for (const pollOut of ['{"ok":true,"state":"pending"}', '{"ok":true,"state":"done"}', '{"ok":false}']) {
      sb.fake('poll', { out: pollOut + '\n' });
      for (const q of queries) codes.push(sb.run(q).code);
      // The same with no home: every path is relative to the working folder.
      for (const q of queries) codes.push(sb.run(q, { env: { HOME: undefined, USERPROFILE: undefined }, cwd: sb.home }).code);
    }
    codes.push(sb.run('action=status', { env: { BOT_PASSWORD: 'pw' } }).code);
    assert.ok(codes.every((c) => c === 0 || c === 1), `exit codes ${codes}`);
    assert.ok(sb.calls().some((c) => c[0] === 'refresh'), 'the refresh CLI ran');
    assert.deepEqual(snapshot(sb.root, [sb.fakeDir]), before);
  });
});

// ---- The shell --------------------------------------------------------------

// Texts most likely to break out of a shell command line.
const BREAKOUTS = [
  '$(touch pwned-1)',
  '`touch pwned-2`',
  '";touch pwned-3;"',
  '\\";touch pwned-4;\\"',
  "';touch pwned-5;'",
  'x\ntouch pwned-6\n',
  '${IFS}touch${IFS}pwned-7',
  '|touch pwned-8|',
  '&& touch pwned-9 &&',
  '\\$(touch pwned-10)\\',
  '$HOME',
  ' --force -x ',
];

// Any file whose name starts with "pwned" under `root`.
function canaries(root) {
  const found = [];
  const walk = (p) => {
    for (const e of fs.readdirSync(p, { withFileTypes: true })) {
      if (e.name.startsWith('pwned')) found.push(path.join(p, e.name));
      if (e.isDirectory()) walk(path.join(p, e.name));
    }
  };
  walk(root);
  return found;
}

describe('the shell', posixOnly, () => {
  test('names that could reach a command line are refused before any tool runs', (t) => {
    const sb = new Sandbox(t);
    // ("&" would end the value, leaving a shorter name that may be valid.)
    const names = [
      ...BREAKOUTS.filter((b) => !b.includes('&')),
      'a;touch pwned',
      'a"b',
      "a'b",
      'a b',
      'a\tb',
      '-rf',
      '--force',
      '.hidden',
      'a|b',
      'a%20b',
      '../x',
      'a/b',
      'a\\b',
      '*',
      '~',
      'a'.repeat(65),
    ];
    for (const action of ['status', 'start', 'poll', 'cancel', 'refresh', 'accounts'])
      for (const n of names) expectOutput(sb.run(`action=${action}&name=${n}`), BAD_NAME, 1);
    assert.deepEqual(sb.calls(), []);
    assert.deepEqual(canaries(sb.root), []);
  });

  test('names that pass reach the tools as one argument', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: '{"ok":true,"user_code":"C"}\n' });
    for (const n of ['a.b-c_D9', 'x..', '0', 'a'.repeat(64)]) {
      expectOutput(sb.run(`action=start&force=1&name=${n}`), startAnswer('C'));
      expectOutput(sb.run(`action=cancel&name=${n}`), CANCEL_ANSWER);
      assert.equal(sb.run(`action=status&name=${n}`).code, 0);
    }
    const calls = sb.calls();
    for (const n of ['a.b-c_D9', 'x..', '0', 'a'.repeat(64)]) {
      assert.ok(calls.some((c) => JSON.stringify(c) === JSON.stringify(['login', '--start', '--force', '--name', n])));
      assert.ok(calls.some((c) => JSON.stringify(c) === JSON.stringify(['login', '--cancel', '--name', n])));
      assert.ok(calls.some((c) => JSON.stringify(c) === JSON.stringify(['login', '--status', '--name', n])));
    }
  });

  test('paths and command names with shell bytes are passed, never run', (t) => {
    const sb = new Sandbox(t);
    for (const [i, hostile] of BREAKOUTS.entries()) {
      const dir = path.join(sb.root, `case${i}`, hostile);
      fs.mkdirSync(dir, { recursive: true });
      // The tools themselves under the hostile folder.
      const login = path.join(dir, 'fake-login');
      const refresh = path.join(dir, 'fake-refresh');
      fs.copyFileSync(bins.fakeLogin, login);
      fs.copyFileSync(bins.fakeRefresh, refresh);
      fs.chmodSync(login, 0o755);
      fs.chmodSync(refresh, 0o755);
      const creds = path.join(dir, 'creds.json');
      fs.writeFileSync(creds, '{"github_token":"gho_x"}');
      fs.writeFileSync(path.join(dir, 'work.json'), '{"github_token":"gho_x"}');
      sb.fake('start', { out: '{"ok":true,"user_code":"C"}\n' });
      sb.fake('refresh', { out: '{"access_token":"t"}\n' });
      const env = {
        COPILOT_LOGIN_BIN: login,
        COPILOT_REFRESH_BIN: refresh,
        COPILOT_CREDS_PATH: creds,
        COPILOT_ACCOUNTS_DIR: dir,
      };
      const first = sb.calls().length;
      expectOutput(sb.run('action=start', { env }), startAnswer('C'));
      const status = {
        logged_in: true,
        account: 'default',
        credentials_path: creds,
        accounts: [{ name: 'creds', logged_in: true }, { name: 'work', logged_in: true }],
      };
      expectOutput(sb.run('action=refresh', { env }), refreshAnswer(status));
      expectOutput(
        sb.run('action=refresh&name=work', { env }),
        refreshAnswer({ ...status, account: 'work', credentials_path: path.join(dir, 'work.json') }),
      );
      assert.deepEqual(
        sb.calls().slice(first),
        [
          ['login', '--start'],
          ['refresh', '--credentials-file', creds, '--force'],
          ['login', '--status'],
          ['refresh', '--credentials-file', path.join(dir, 'work.json'), '--force'],
          ['login', '--status', '--name', 'work'],
        ],
        JSON.stringify(hostile),
      );
    }
    // The program, and so every shell it starts, runs in sb.root: a command
    // that got through would have left its file there.
    assert.deepEqual(canaries(sb.root), []);
  });

  test('a credential path too long for the path buffer is never cut onto another file', (t) => {
    // The first 1023 bytes of the configured path name an existing credential
    // file; the configured file itself does not exist. The refresh CLI, which
    // is given --force, must not be pointed at the other file.
    const sb = new Sandbox(t);
    let dir = sb.root;
    while (dir.length < 900) dir = path.join(dir, 'd'.repeat(100));
    fs.mkdirSync(dir, { recursive: true });
    const other = path.join(dir, 'f'.repeat(1023 - dir.length - 1));
    assert.equal(other.length, 1023);
    fs.writeFileSync(other, '{"github_token":"gho_x"}');
    sb.fake('refresh', { out: '{"access_token":"t"}\n' });
    const env = { COPILOT_CREDS_PATH: other + '.json' };
    expectOutput(sb.run('action=refresh', { env }), refreshFailure('no_credentials', NO_CREDENTIALS), 1);
    assert.deepEqual(sb.calls(), []);
    // The same path, whole, is refreshed.
    expectOutput(sb.run('action=refresh', { env: { COPILOT_CREDS_PATH: other } }), refreshAnswer({
      logged_in: true,
      account: 'default',
      credentials_path: other,
    }));
  });

  // A folder under `root` whose path is exactly `len` bytes long.
  function folderOfLength(root, len) {
    let dir = root;
    while (dir.length < len) {
      const room = len - dir.length;
      // Each step adds a separator and a name; never leave room for only a separator.
      let n = Math.min(200, room - 1);
      if (room - (n + 1) === 1) n -= 1;
      dir = path.join(dir, 'd'.repeat(n));
    }
    assert.equal(dir.length, len);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  }

  test('no state file is read through a path cut at its buffer', posixOnly, (t) => {
    // Each row sets a folder so that the state file's path is 1024 bytes: one
    // too many. The path cut at 1023 bytes names an existing file that would
    // change the answer; it must read as absent, as the whole path does.
    const sb = new Sandbox(t);
    const base = { cli_present: false, credentials_path: sb.credsPath };
    const plant = (full, text) => {
      assert.equal(full.length, 1024);
      fs.writeFileSync(full.slice(0, 1023), text);
    };
    const rows = [
      ['credential file', (d) => {
        const creds = path.join(folderOfLength(d, 1024 - 'gh.json'.length - 1), 'gh.json');
        plant(creds, '{"github_token":"gho_x","login":"cut"}');
        return { env: { COPILOT_CREDS_PATH: creds }, expect: { credentials_path: '' } };
      }],
      ['config file', (d) => {
        const dir = folderOfLength(d, 1024 - 'config.json'.length - 1);
        plant(path.join(dir, 'config.json'), '{"lastLoggedInUser":{"login":"cut"}}');
        return { env: { COPILOT_CREDS_PATH: path.join(dir, 'gh.json') }, expect: { credentials_path: path.join(dir, 'gh.json') } };
      }],
      ['token cache', (d) => {
        const dir = folderOfLength(d, 1024 - '.copilot-token-cache.json'.length - 1);
        plant(path.join(dir, '.copilot-token-cache.json'), `{"expires_at":${nowSec() + 600}}`);
        return { env: { COPILOT_CREDS_PATH: path.join(dir, 'gh.json') }, expect: { credentials_path: path.join(dir, 'gh.json') } };
      }],
      ['named account file', (d) => {
        const dir = folderOfLength(d, 1024 - 'work.json'.length - 1);
        plant(path.join(dir, 'work.json'), '{"github_token":"gho_x"}');
        return { query: '&name=work', env: { COPILOT_ACCOUNTS_DIR: dir }, expect: { account: 'work', credentials_path: '' } };
      }],
      ['listed account file', (d) => {
        const dir = folderOfLength(d, 1024 - 'abc.json'.length - 1);
        plant(path.join(dir, 'abc.json'), '{"github_token":"gho_x"}');
        fs.writeFileSync(path.join(dir, 'abc.json'), '{}');
        return { env: { COPILOT_ACCOUNTS_DIR: dir }, expect: { accounts: [{ name: 'abc', logged_in: false }] } };
      }],
      ['profile file', (d) => {
        const dir = folderOfLength(d, 1024 - 'copilot.txt'.length - 1);
        plant(path.join(dir, 'copilot.txt'), 'MODEL=cut\n');
        return { env: { COPILOT_ENV_DIR: dir }, expect: {} };
      }],
      ['pending marker', (d) => {
        const dir = folderOfLength(d, 1024 - 'copilot-default.json'.length - 1);
        plant(path.join(dir, 'copilot-default.json'), '{}');
        return { env: { COPILOT_PENDING_DIR: dir }, expect: {} };
      }],
    ];
    for (const [what, make] of rows) {
      const d = fs.mkdtempSync(path.join(sb.root, 'row-'));
      const { query = '', env, expect } = make(d);
      env.COPILOT_LOGIN_BIN = path.join(sb.root, 'none');
      const res = sb.run('action=status' + query, { env });
      try {
        expectOutput(res, statusAnswer({ ...base, ...expect }));
      } catch (e) {
        e.message = `${what}: ${e.message}`;
        throw e;
      }
    }
  });

  test('a missing tool under a hostile path reads as not on this node', (t) => {
    const sb = new Sandbox(t);
    for (const hostile of BREAKOUTS) {
      const env = { COPILOT_LOGIN_BIN: path.join(sb.root, hostile, 'nothing') };
      expectOutput(sb.run('action=start', { env }), errorAnswer(200, 'OK', 'cli_unavailable', LOGIN_UNAVAILABLE), 1);
    }
    assert.deepEqual(canaries(sb.root), []);
  });
});
