// The operator's commands at a terminal (outside any request): status,
// login, refresh, accounts, doctor and help, against the stand-in CLIs; and
// a request whose arguments name a command, which is still a request.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import {
  DEFAULT_VERIFY_URL,
  PAGE_HEADERS_START,
  Sandbox,
  accountsAnswer,
  expectOutput,
  newMarker,
  nowSec,
  between,
  bins,
  platform,
  processesWith,
  sleep,
  startProgram,
  statusAnswer,
  until,
  utf8,
} from '../lib/helpers.mjs';

const START = '{"ok":true,"user_code":"ABCD-EFGH","interval":1,"expires_in":900}';
const posixOnly = { skip: !platform.posix && 'signals and file modes are POSIX cases' };

const TOKEN = '{"github_token":"gho_abc","login":"alice","scope":"read:user"}';
const cacheUntil = (t) => `{"token":"tid=1","expires_at":${t}}`;

// A node signed in, with `left` seconds on its derived token.
function signedIn(sb, left) {
  sb.write('.copilot/.credentials.json', TOKEN);
  if (left !== undefined) sb.write('.copilot/.copilot-token-cache.json', cacheUntil(nowSec() + left));
  return sb;
}

// The body of an answer: the answer's parts without the header block.
const body = (answer) => answer.slice(1);

// Runs a command outside any request (no QUERY_STRING).
const command = (sb, args, env = {}) => sb.run(null, { args, env });


describe('help and usage errors', () => {
  for (const args of [['--help'], ['-h'], ['help'], ['help', 'login'], ['status', '--help']])
    test(`${args.join(' ')}: usage on standard output`, (t) => {
      const res = command(new Sandbox(t), args);
      assert.equal(res.code, 0, res.stderr);
      assert.match(res.out, /^usage: vellumgate /);
      assert.doesNotMatch(res.out, /<html|Content-Type/i);
    });

  const bad = [
    ['an unknown command', ['bogus']],
    ['an unknown option', ['status', '--bogus']],
    ['an option of another command', ['doctor', '--json']],
    ['--name without a name', ['status', '--name']],
    ['a name that is not allowed', ['status', '--name', '.hidden']],
    ['help for no command', ['help', 'bogus']],
  ];
  for (const [what, args] of bad)
    test(`${what}: usage on standard error, exit 2`, (t) => {
      const sb = new Sandbox(t);
      const res = command(sb, args);
      assert.equal(res.code, 2);
      assert.equal(res.out, '');
      assert.match(res.stderr, /usage: vellumgate/);
      assert.deepEqual(sb.calls(), [], 'no tool runs');
    });
});

describe('no command at a terminal', () => {
  test('no argument and no CGI variable: usage on standard error, exit 2, no tool runs', (t) => {
    const sb = new Sandbox(t);
    const res = sb.run(null, { env: { GATEWAY_INTERFACE: undefined } });
    assert.equal(res.code, 2);
    assert.equal(res.out, '');
    assert.match(res.stderr, /^usage: vellumgate COMMAND/);
    assert.deepEqual(sb.calls(), []);
  });

  test('DV_PLUGIN_META still prints the discovery record', (t) => {
    const res = new Sandbox(t).run(null, { env: { GATEWAY_INTERFACE: undefined, DV_PLUGIN_META: '' } });
    assert.equal(res.code, 0);
    assert.equal(res.out, '{"name":"copilot","desc":"Copilot login"}\n');
  });

  for (const env of [{ GATEWAY_INTERFACE: 'CGI/1.1' }, { REQUEST_METHOD: 'GET' }, { QUERY_STRING: '' }])
    test(`${Object.keys(env)[0]} set, no argument: the page, as ever`, (t) => {
      const res = new Sandbox(t).run(null, { env: { GATEWAY_INTERFACE: undefined, ...env } });
      assert.ok(res.out.startsWith(PAGE_HEADERS_START), res.out.slice(0, 100));
      assert.equal(res.code, 0);
    });
});

describe('a request with a command as its argument is still a request', () => {
  const fronts = [
    ['QUERY_STRING empty', { QUERY_STRING: '' }],
    ['REQUEST_METHOD alone', { REQUEST_METHOD: 'GET' }],
    ['GATEWAY_INTERFACE alone', { GATEWAY_INTERFACE: 'CGI/1.1' }],
  ];
  for (const [what, env] of fronts)
    test(`${what}: status gets the page`, (t) => {
      const sb = new Sandbox(t);
      const res = command(sb, ['status'], env);
      assert.ok(res.out.startsWith(PAGE_HEADERS_START), res.out.slice(0, 100));
      assert.equal(res.code, 0);
    });

  test('an action request with login as its argument answers the action', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=status', { args: ['login'] }), statusAnswer({ credentials_path: sb.credsPath }), 0);
  });
});

describe('status', () => {
  const rows = [
    ['signed out', (sb) => sb, 1, [/^signed in: +no$/m, /^derived token: +none \(not signed in\)$/m]],
    ['signed in, token valid', (sb) => signedIn(sb, 1500), 0, [/^user: +alice$/m, /^signed in: +yes$/m, /^derived token: +valid for 2[45]m \d\ds \(until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$/m]],
    ['signed in, token expired', (sb) => signedIn(sb, -300), 1, [/^derived token: +expired [45]m \d\ds ago .*vellumgate refresh$/m]],
    ['signed in, no token cached', (sb) => signedIn(sb), 1, [/^derived token: +none cached/m]],
  ];
  for (const [what, setUp, code, lines] of rows)
    test(`${what}: exit ${code}`, (t) => {
      const sb = setUp(new Sandbox(t));
      const res = command(sb, ['status']);
      assert.equal(res.code, code, res.out + res.stderr);
      for (const re of lines) assert.match(res.out, re);
      assert.match(res.out, new RegExp(`^credentials: +${sb.credsPath.replace(/[\\.]/g, '\\$&')}`, 'm'));
    });

  test('--json is the status answer\'s body, exit code as without it', (t) => {
    const sb = signedIn(new Sandbox(t), 1500);
    const f = { logged_in: true, user: 'alice', account: 'default', scope: 'read:user', cache_present: true, credentials_path: sb.credsPath };
    expectOutput(command(sb, ['status', '--json']), body(statusAnswer({ ...f, expires_in_sec: between(1490, 1500) })), 0);
    const out = new Sandbox(t);
    expectOutput(command(out, ['status', '--json']), body(statusAnswer({ credentials_path: out.credsPath })), 1);
  });

  test('a named account: the login CLI is asked for it', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/accounts/work.json', TOKEN);
    const res = command(sb, ['status', '--name', 'work']);
    assert.match(res.out, /^account: +work$/m);
    assert.deepEqual(sb.calls(), [['login', '--status', '--name', 'work']]);
  });

});

describe('hostile text from a state file reaches the terminal safe', () => {
  // A login holding CSI (C2 9B), the right-to-left override (E2 80 AE), a
  // byte that is no UTF-8 (FF), ESC, and a harmless e-acute (C3 A9).
  const LOGIN = 'a\xc2\x9bb\xe2\x80\xaec\xffd\xc3\xa9e\x1bf[2J';
  const hostile = (sb) => sb.write('.copilot/.credentials.json', `{"github_token":"gho_1","login":"${LOGIN}"}`);
  const BAD_BYTES = [Buffer.from('c29b', 'hex'), Buffer.from('e280ae', 'hex'), Buffer.from('ff', 'hex'), Buffer.from('1b', 'hex')];
  const FFFD = utf8('\ufffd');
  const rows = [
    // A UTF-8 terminal gets U+FFFD for each, and the e-acute as it is.
    ['a UTF-8 locale', { LC_ALL: 'C.UTF-8' }, `a${FFFD}b${FFFD}c${FFFD}d${utf8('é')}e${FFFD}f[2J`, false],
    // Any other gets ASCII only.
    ['the C locale', { LC_ALL: 'C' }, 'a?b?c?d?e?f[2J', platform.windows],
  ];
  for (const [what, env, shown, skip] of rows)
    test(`${what}: status prints none of the hostile bytes`, { skip: skip && 'the console code page decides' }, (t) => {
      const sb = new Sandbox(t);
      hostile(sb);
      const res = command(sb, ['status'], env);
      for (const bad of BAD_BYTES) assert.equal(res.stdout.indexOf(bad), -1, `${bad.toString('hex')} printed`);
      assert.match(res.out, new RegExp(`^user: +${shown.replace(/[?[\]]/g, '\\$&')}$`, 'm'));
      const json = command(sb, ['status', '--json'], env);
      for (const bad of BAD_BYTES) assert.equal(json.stdout.indexOf(bad), -1, `${bad.toString('hex')} printed by --json`);
      assert.equal(JSON.parse(json.stdout.toString('utf8')).user, 'a\u009bb\u202ec\ufffdd\u00e9e\u001bf[2J', 'the same JSON value');
    });
});

describe('accounts', () => {
  test('--json is the accounts answer\'s body; without it, one line an account', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/accounts/work.json', TOKEN);
    sb.write('.copilot/accounts/spare.json', '{}');
    const list = [{ name: 'spare', logged_in: false }, { name: 'work', logged_in: true }];
    expectOutput(command(sb, ['accounts', '--json']), body(accountsAnswer(list, '')), 0);
    const res = command(sb, ['accounts']);
    assert.equal(res.code, 0);
    assert.match(res.out, /^spare +signed out\nwork +signed in\n$/);
  });
});

describe('refresh', () => {
  test('a new token: exit 0, and the token it made', (t) => {
    const sb = signedIn(new Sandbox(t));
    sb.write(sb.fakeDir + '/cache.json', cacheUntil(nowSec() + 1500));
    sb.fake('refresh', { out: '{"access_token":"t"}', copy: [['cache.json', sb.home + '/.copilot/.copilot-token-cache.json']] });
    const res = command(sb, ['refresh']);
    assert.equal(res.code, 0, res.stderr);
    assert.match(res.out, /^derived token: +valid for 2[45]m/m);
    assert.deepEqual(sb.calls()[0], ['refresh', '--credentials-file', sb.credsPath, '--force']);
  });

  const failures = [
    ['no credentials file', (sb) => sb, /no credentials file.*vellumgate login/],
    ['no token from the CLI', (sb) => signedIn(sb).fake('refresh', { out: '{"access_token":null}' }), /did not produce a usable token/],
    ['no refresh CLI', (sb) => signedIn(sb), /refresh CLI \/nowhere\/refresh is not on this node/, { COPILOT_REFRESH_BIN: '/nowhere/refresh' }],
  ];
  for (const [what, setUp, said, env] of failures)
    test(`${what}: exit 1, and why`, { skip: env && !platform.posix && 'a POSIX path' }, (t) => {
      const res = command(setUp(new Sandbox(t)), ['refresh'], env);
      assert.equal(res.code, 1);
      assert.equal(res.out, '');
      assert.match(res.stderr, said);
    });
});

describe('login', () => {
  test('a login that completes: the code, then who signed in', (t) => {
    const sb = new Sandbox(t);
    const env = { FAKE_DEMO: '1', FAKE_DEMO_INTERVAL: '1', FAKE_DEMO_POLLS: '1' };
    const res = command(sb, ['login', '--name', 'work'], env);
    assert.equal(res.code, 0, res.stderr);
    assert.match(res.out, /^Open +https:\/\/github\.com\/login\/device\nenter +[A-Z]{4}-[A-Z]{4}\n/);
    assert.match(res.out, /^Signed in as demo-user \(account work\)\.$/m);
    const verbs = sb.calls().map((c) => c.slice(1).join(' '));
    assert.deepEqual(verbs.slice(0, 3), ['--start --name work', '--poll --name work', '--poll --name work']);
  });

  const failures = [
    [
      'a code that expires before it is approved: the login is cancelled',
      (sb) =>
        sb.fake('start', { out: '{"ok":true,"user_code":"ABCD-EFGH","interval":1,"expires_in":2}' })
          .fake('poll', { out: '{"ok":true,"state":"pending","interval":1}' }),
      /the code expired/,
      true,
    ],
    [
      'the login CLI says the code expired',
      (sb) =>
        sb.fake('start', { out: '{"ok":true,"user_code":"ABCD-EFGH","interval":1}' })
          .fake('poll', { out: '{"ok":false,"error":"expired_token","detail":"the code expired"}' }),
      /the login failed: the code expired \(expired_token\)/,
      false,
    ],
    [
      'credentials already there, without --force',
      (sb) => sb.fake('start', { out: '{"ok":false,"error":"exists"}' }),
      /already has Copilot credentials; vellumgate login --force replaces them/,
      false,
    ],
    ['no login CLI', (sb) => sb, /the login could not start: the login CLI is not on this node.*\(cli_unavailable\)/, false, { COPILOT_LOGIN_BIN: 'no-such-login-cli' }],
  ];
  for (const [what, setUp, said, cancelled, env] of failures)
    test(`${what}: exit 1`, (t) => {
      const sb = setUp(new Sandbox(t));
      const res = command(sb, ['login'], env);
      assert.equal(res.code, 1, res.out);
      assert.match(res.stderr, said);
      assert.equal(sb.calls().some((c) => c[1] === '--cancel'), cancelled, 'a cancel ran');
    });

  const urls = [
    ['an https page', 'https://example.com/device', 'https://example.com/device'],
    ['a javascript: URL', 'javascript:alert(1)', DEFAULT_VERIFY_URL],
    ['a plain http page', 'http://example.com/device', DEFAULT_VERIFY_URL],
    ['an https URL without a host', 'https:///device', DEFAULT_VERIFY_URL],
    ['an https URL with a right-to-left override', 'https://example.com/\xe2\x80\xaeexe.ved', DEFAULT_VERIFY_URL],
  ];
  for (const [what, url, shown] of urls)
    test(`the CLI gives ${what}: it shows ${shown}`, (t) => {
      const sb = new Sandbox(t)
        .fake('start', { out: `{"ok":true,"user_code":"ABCD-EFGH","interval":1,"verify_url":"${url}"}` })
        .fake('poll', { out: '{"ok":false,"error":"expired_token"}' });
      const res = command(sb, ['login']);
      assert.equal(res.code, 1);
      assert.equal(res.out.split('\n')[0], `Open   ${shown}`);
    });

  test('--force and --name reach the login CLI', (t) => {
    const sb = new Sandbox(t).fake('start', { out: '{"ok":false,"error":"denied"}' });
    command(sb, ['login', '--force', '--name=work']);
    assert.deepEqual(sb.calls(), [['login', '--start', '--force', '--name', 'work']]);
  });
});

describe('login ended by a signal', { ...posixOnly, concurrency: true }, () => {
  const PENDING = '{"ok":true,"state":"pending","interval":1}';
  const rows = [
    ['SIGINT while it waits', 'SIGINT', 130, false],
    ['SIGTERM while it waits', 'SIGTERM', 143, false],
    ['SIGINT during a poll that stalls', 'SIGINT', 130, true],
    ['SIGQUIT (Ctrl-\\) while it waits', 'SIGQUIT', 131, false],
    ['SIGQUIT during a poll that stalls', 'SIGQUIT', 131, true],
    ['SIGPIPE while it waits', 'SIGPIPE', 141, false],
    ['SIGPIPE during a poll that stalls', 'SIGPIPE', 141, true],
  ];
  for (const [what, signal, code, stall] of rows)
    test(`${what}: the login CLI cancels it, exit ${code}`, async (t) => {
      const sb = new Sandbox(t);
      const marker = newMarker();
      sb.fake('start', { out: START });
      sb.fake('poll', stall ? { stall: true } : { out: PENDING });
      const run = startProgram(['login'], sb.env({ FAKE_MARKER: marker }), { cwd: sb.root });
      const polled = () => sb.calls().some((c) => c[1] === '--poll');
      assert.ok(await until(polled, 10000), 'no poll ran');
      if (stall) assert.ok(await until(() => processesWith(marker).length >= 3, 5000), 'the stalled poll never started');
      run.child.kill(signal);
      const res = await run.done;
      assert.equal(res.code, code);
      assert.match(res.out, /enter +ABCD-EFGH/);
      assert.deepEqual(sb.calls().at(-1), ['login', '--cancel']);
      await sleep(500);
      assert.deepEqual(processesWith(marker), [], 'a process of the login is left');
    });

  test('a closed standard output: no login starts', (t) => {
    const sb = new Sandbox(t);
    const res = spawnSync('sh', ['-c', 'exec "$0" login >&-', bins.vg], { env: sb.env(), cwd: sb.root });
    assert.equal(res.status, 1);
    assert.match(res.stderr.toString(), /standard output is closed: no login is started/);
    assert.deepEqual(sb.calls(), []);
  });

  test('the reader of standard output goes while it waits: the login CLI cancels it, exit 1', async (t) => {
    const sb = new Sandbox(t).fake('start', { out: START }).fake('poll', { out: PENDING });
    const marker = newMarker();
    const child = spawn(bins.vg, ['login'], { env: sb.env({ FAKE_MARKER: marker }), cwd: sb.root, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const code = new Promise((resolve) => child.on('close', resolve));
    let out = '';
    await new Promise((resolve) => child.stdout.on('data', (d) => ((out += d), /enter/.test(out) && resolve())));
    child.stdout.destroy();
    assert.equal(await code, 1);
    assert.match(err, /standard output is closed: the login is cancelled/);
    assert.deepEqual(sb.calls().at(-1), ['login', '--cancel']);
    assert.deepEqual(processesWith(marker), [], 'a process of the login is left');
  });
});

describe('doctor', () => {
  // A sound node: both CLIs, the login CLI answers, credentials and a token.
  const sound = (t) => signedIn(new Sandbox(t), 1500).fake('status', { out: '{"logged_in":true}' });

  test('a sound node: exit 0, no fail line', (t) => {
    const res = command(sound(t), ['doctor'], { BOT_PASSWORD: 'pw' });
    assert.equal(res.code, 0, res.out);
    assert.doesNotMatch(res.out, /^fail/m);
    for (const what of ['home folder', 'login CLI', 'refresh CLI', 'credentials', 'node password', 'tool time limit'])
      assert.match(res.out, new RegExp(`^ok +${what} `, 'm'));
    assert.match(res.out, /^ok +login CLI +.*fake-login(\.exe)? \(answers --status\)$/m);
  });

  const broken = [
    ['no login CLI', { COPILOT_LOGIN_BIN: 'no-such-login-cli' }, /^fail +login CLI +no-such-login-cli: not found\n +-> install it/m],
    ['no refresh CLI', { COPILOT_REFRESH_BIN: 'no-such-refresh-cli' }, /^fail +refresh CLI +no-such-refresh-cli: not found/m],
    // Wine needs HOME, and gives a program a USERPROFILE of its own.
    ['no home folder', { HOME: undefined, USERPROFILE: undefined }, /^fail +home folder +none/m, null, platform.windows],
    ['a login CLI that stalls', { VELLUMGATE_TOOL_TIMEOUT: '1' }, /^fail +login CLI +.*did not answer --status within 1 s$/m, (sb) => sb.fake('status', { stall: true })],
  ];
  for (const [what, env, said, more, skip] of broken)
    test(`${what}: exit 1, and what to do`, { skip }, (t) => {
      const sb = sound(t);
      if (more) more(sb);
      const res = command(sb, ['doctor'], env);
      assert.equal(res.code, 1, res.out);
      assert.match(res.out, said);
    });

  // Only its owner may write it; its group may read it, no one else.
  const passwordFiles = [
    ['readable by everyone', 0o644, 1, 'everyone may read it'],
    ['writable by its group', 0o660, 1, 'its group may write it'],
    ['writable by everyone', 0o602, 1, 'everyone may write it'],
    ['readable by its group', 0o640, 0, ''],
    ['readable by its owner only', 0o600, 0, ''],
  ];
  for (const [what, mode, code, said] of passwordFiles)
    test(`a password file ${what}: exit ${code}`, posixOnly, (t) => {
      const sb = sound(t);
      const file = sb.write(sb.root + '/pass word', 'pw\n');
      fs.chmodSync(file, mode);
      const res = command(sb, ['doctor'], { BOT_PASSWORD_FILE: file });
      assert.equal(res.code, code, res.out);
      const line = `BOT_PASSWORD_FILE ${file}: mode 0${mode.toString(8)}, owner uid \\d+ \\(you\\), group gid \\d+`;
      if (code === 0) assert.match(res.out, new RegExp(`^ok +node password +${line}$`, 'm'));
      else {
        assert.match(res.out, new RegExp(`^fail +node password +${line}.*; ${said}(;|$)`, 'm'));
        assert.match(res.out, new RegExp(`^ +-> chmod g-w,o-rwx '${file}'; owned by root`, 'm'));
        // What it says to run mends it.
        const mend = /-> (chmod [^;]*);/.exec(res.out)[1];
        spawnSync('sh', ['-c', mend]);
        assert.equal(command(sb, ['doctor'], { BOT_PASSWORD_FILE: file }).code, 0);
      }
    });

  // Wine makes a file's access list from its Unix mode: its owner is the
  // Wine user, who may write it, and Everyone may when others may.
  const windowsFiles = [
    ['everyone may write', 0o666, /^fail +node password +.*may change it besides Administrators and SYSTEM: .*Everyone \(S-1-1-0\)/m],
    ['only its owner may write', 0o600, /^fail +node password +.*may change it besides Administrators and SYSTEM: .*its owner /m],
  ];
  for (const [what, mode, said] of windowsFiles)
    test(`Windows, a password file ${what}: the access list is read, exit 1`, { skip: !platform.windows }, (t) => {
      const sb = sound(t);
      const file = sb.write(sb.root + '/password', 'pw\n');
      fs.chmodSync(file, mode);
      const res = command(sb, ['doctor'], { BOT_PASSWORD_FILE: platform.native(file) });
      assert.equal(res.code, 1, res.out);
      assert.match(res.out, said);
      assert.match(res.out, /-> .*icacls ".*" \/inheritance:r \/grant:r "\*S-1-5-32-544:F" "\*S-1-5-18:F" "ACCOUNT:R"/);
    });
});

describe('colour', posixOnly, () => {
  // `script` gives the program a terminal as its standard output.
  const onTerminal = (sb, env) =>
    spawnSync('script', ['-qec', `'${bins.vg}' doctor`, '/dev/null'], { env: sb.env(env), cwd: sb.root }).stdout.toString();

  test('on a terminal, and none with NO_COLOR set or on a pipe', (t) => {
    const sb = new Sandbox(t);
    assert.match(onTerminal(sb, {}), /\x1b\[32mok  \x1b\[0m  home folder/);
    assert.doesNotMatch(onTerminal(sb, { NO_COLOR: '1' }), /\x1b/);
    assert.doesNotMatch(command(sb, ['doctor']).out, /\x1b/);
  });
});
