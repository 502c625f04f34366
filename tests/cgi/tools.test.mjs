// Running the outside tools: arguments that no shell may read, finding the
// tool, the output cap, and state files that are not regular files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  JSON_HEADERS,
  Sandbox,
  bins,
  errorAnswer,
  expectOutput,
  mkfifo,
  platform,
  refreshAnswer,
  statusAnswer,
} from '../lib/helpers.mjs';

const posixOnly = { skip: !platform.posix && 'shell metacharacters and FIFOs are POSIX cases' };

// A folder name full of what a POSIX shell would expand inside double
// quotes, or that would end them; each tries to create the file "canary" in
// the working folder (the sandbox root).
const HOSTILE = 'we ird "$(touch canary)" `touch canary` \\" $HOME \\$(touch canary) \\`touch canary\\`';

function copyTool(from, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const to = path.join(dir, path.basename(from));
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
  return to;
}

describe('no shell between the program and its tools', posixOnly, () => {
  test('a login CLI path with shell metacharacters runs that tool and nothing else', (t) => {
    const sb = new Sandbox(t);
    const canary = path.join(sb.root, 'canary');
    const bin = copyTool(bins.fakeLogin, path.join(sb.root, HOSTILE));
    sb.fake('start', { out: '{"user_code":"Q"}' });
    const env = { COPILOT_LOGIN_BIN: bin };
    const res = sb.run('action=start&name=a.b', { env });
    assert.equal(res.code, 0, res.out);
    expectOutput(sb.run('format', { env }), statusAnswer({ credentials_path: sb.credsPath }));
    assert.deepEqual(sb.calls(), [['login', '--start', '--name', 'a.b'], ['login', '--status']]);
    assert.ok(!fs.existsSync(canary), 'the shell expanded part of the command name');
  });

  test('a credential path with shell metacharacters reaches the refresh CLI byte for byte', (t) => {
    const sb = new Sandbox(t);
    const canary = path.join(sb.root, 'canary');
    const creds = sb.write(path.join(sb.root, HOSTILE, 'gh "x" $y `z` \\w.json'), '{"github_token":"t"}');
    sb.fake('refresh', { out: '{"access_token":"x"}' });
    expectOutput(
      sb.run('action=refresh', { env: { COPILOT_CREDS_PATH: creds } }),
      refreshAnswer({ logged_in: true, account: 'default', credentials_path: creds }),
      0,
    );
    assert.deepEqual(sb.calls(), [['refresh', '--credentials-file', creds, '--force'], ['login', '--status']]);
    assert.ok(!fs.existsSync(canary), 'the shell expanded part of the credential path');
  });

  test('a long command name full of shell bytes runs as it stands', (t) => {
    const sb = new Sandbox(t);
    // Nothing is quoted any more, so nothing can grow past a limit: a path
    // of 2100 bytes that a shell would have had to escape runs like any other.
    let dir = path.join(sb.root, '$');
    while (dir.length < 2100) dir = path.join(dir, '$`"\\'.repeat(50));
    const bin = copyTool(bins.fakeLogin, dir);
    sb.fake('start', { out: '{"user_code":"Q"}' });
    expectOutput(sb.run('format', { env: { COPILOT_LOGIN_BIN: bin } }), statusAnswer({ credentials_path: sb.credsPath }));
    assert.deepEqual(sb.calls(), [['login', '--status']]);
  });
});

describe('finding the tool', () => {
  test('a bare name is searched along PATH, executable files only', posixOnly, (t) => {
    const sb = new Sandbox(t);
    const good = path.dirname(copyTool(bins.fakeLogin, path.join(sb.root, 'bin')));
    const noexec = path.join(sb.root, 'noexec');
    fs.mkdirSync(noexec);
    fs.copyFileSync(bins.fakeLogin, path.join(noexec, 'fake-login'));
    fs.chmodSync(path.join(noexec, 'fake-login'), 0o644);
    const asDir = path.join(sb.root, 'asdir');
    fs.mkdirSync(path.join(asDir, 'fake-login'), { recursive: true });
    const present = statusAnswer({ credentials_path: sb.credsPath });
    const absent = statusAnswer({ cli_present: false, credentials_path: sb.credsPath });
    const run = (PATH) => sb.run('format', { env: { COPILOT_LOGIN_BIN: 'fake-login', PATH } });
    expectOutput(run(`${noexec}:${asDir}:${good}:/usr/bin:/bin`), present);
    expectOutput(run(`${noexec}:${asDir}:/usr/bin:/bin`), absent);
    // An empty entry is the working folder.
    const res = sb.run('format', { env: { COPILOT_LOGIN_BIN: 'fake-login', PATH: `/usr/bin::/bin` }, cwd: good });
    expectOutput(res, present);
    assert.equal(sb.calls().length, 2);
  });

  test('a path to a tool that is not there reads as absent without any search', (t) => {
    const sb = new Sandbox(t);
    const res = sb.run('format', { env: { COPILOT_LOGIN_BIN: platform.native(path.join(sb.root, 'fake-login')) } });
    expectOutput(res, statusAnswer({ cli_present: false, credentials_path: sb.credsPath }));
  });
});

describe("the tools' environment", () => {
  // What a web front hands the program for a request, with a client header
  // "Proxy:" among them (httpoxy), and the operator's own variables.
  const REQUEST = {
    BOT_PASSWORD: 'node-secret',
    BOT_PASSWORD_FILE: '/etc/vellumgate/password',
    QUERY_STRING: 'action=start&pwd=node-secret',
    HTTP_X_BOT_PASSWORD: 'node-secret',
    HTTP_AUTHORIZATION: 'Bearer node-secret',
    HTTP_PROXY: 'http://attacker.example:3128',
    HTTP_USER_AGENT: 'curl/8',
    AUTH_TYPE: 'Basic',
    CONTENT_LENGTH: '',
    CONTENT_TYPE: 'text/plain',
    GATEWAY_INTERFACE: 'CGI/1.1',
    PATH_INFO: '/x',
    PATH_TRANSLATED: '/var/www/x',
    REMOTE_ADDR: '203.0.113.9',
    REMOTE_USER: 'ann',
    REQUEST_METHOD: 'GET',
    REQUEST_URI: '/vellumgate?action=start&pwd=node-secret',
    SCRIPT_NAME: '/vellumgate',
    SERVER_SOFTWARE: 'Apache',
    REDIRECT_QUERY_STRING: 'pwd=node-secret',
  };
  const OPERATOR = {
    HTTPS_PROXY: 'http://proxy.internal:3128',
    NO_PROXY: 'localhost',
    LANG: 'C.UTF-8',
    COPILOT_ENV_DIR: platform.native('/nonexistent/env'),
    VG_OPERATOR_NOTE: 'kept as it is = with an equals sign, café 日本',
    ...(platform.posix ? { https_proxy: 'http://proxy.internal:3129' } : {}),
  };

  test('a tool gets the operator\'s variables and none of the request\'s', (t) => {
    const sb = new Sandbox(t);
    fs.writeFileSync(path.join(sb.fakeDir, 'environ.want'), '');
    sb.fake('start', { out: '{"ok":true,"user_code":"ABCD-EFGH"}' });
    const env = { ...REQUEST, ...OPERATOR };
    delete env.QUERY_STRING;
    const res = sb.run('action=start&pwd=node-secret', { env });
    assert.equal(res.code, 0, res.out);
    const seen = new Map();
    for (const line of fs.readFileSync(path.join(sb.fakeDir, 'start.environ'), 'utf8').split('\n').filter(Boolean)) {
      const eq = line.indexOf('=', 1);  // Windows keeps "=C:=C:\..." entries
      seen.set(line.slice(0, eq), line.slice(eq + 1));
    }
    const upper = [...seen.keys()].map((k) => k.toUpperCase());
    for (const name of Object.keys(REQUEST)) assert.ok(!upper.includes(name), `${name} reached the tool`);
    for (const [name, value] of Object.entries(OPERATOR)) assert.equal(seen.get(name), value, name);
    const [homeVar] = Object.keys(platform.homeEnv(sb.home));
    assert.equal(seen.get(homeVar), platform.native(sb.home));
    assert.ok(seen.has('PATH') || seen.has('Path'), 'PATH reached the tool');
  });
});

describe('capturing the output', () => {
  const JSON_LINE = '{"ok":true,"user_code":"CAP"}\n';
  const filler = (bytes) => {
    // Lines of 100 bytes, the last one shorter.
    let s = '';
    while (s.length + 100 <= bytes) s += 'x'.repeat(99) + '\n';
    if (bytes > s.length) s += 'y'.repeat(bytes - s.length - 1) + '\n';
    return s;
  };

  test('an output of exactly 256 KiB is read whole', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: filler(262144 - JSON_LINE.length) + JSON_LINE });
    const res = sb.run('action=start');
    assert.equal(res.code, 0, res.out);
    assert.ok(res.out.includes('"user_code":"CAP"'));
  });

  test('past 256 KiB the rest is not read', (t) => {
    const sb = new Sandbox(t);
    sb.fake('start', { out: filler(262145 - JSON_LINE.length) + JSON_LINE });
    expectOutput(sb.run('action=start'), errorAnswer(200, 'OK', 'start_failed', 'the login CLI returned no JSON'), 1);
  });

  test('an answer with a NUL byte inside ends there', (t) => {
    const sb = new Sandbox(t);
    sb.fake('poll', { out: '{"ok":true,"state":"pending","interval":9\0,"interval":1}\n' });
    expectOutput(sb.run('action=poll'), JSON_HEADERS + '{"ok":true,"state":"pending","interval":9}\n', 0);
  });
});

describe('state files that are not regular files', posixOnly, () => {
  test('FIFOs as credential, config, token cache and profile files do not hang', (t) => {
    const sb = new Sandbox(t);
    for (const f of ['.copilot/.credentials.json', '.copilot/config.json', '.copilot/.copilot-token-cache.json',
      '.claude/drevalin-env/copilot.txt', '.claude/.login-pending/copilot-default.json']) {
      sb.mkdir(path.dirname(f));
      mkfifo(path.join(sb.home, f));
    }
    // The profile and the marker count by existence alone; nothing is read.
    expectOutput(
      sb.run('format', { timeout: 10000 }),
      statusAnswer({ pending: true, profile_exists: true, credentials_path: sb.credsPath }),
    );
  });

  test('a FIFO as COPILOT_CREDS_PATH does not hang', (t) => {
    const sb = new Sandbox(t);
    const fifo = path.join(sb.root, 'creds.fifo');
    mkfifo(fifo);
    expectOutput(
      sb.run('format', { env: { COPILOT_CREDS_PATH: fifo }, timeout: 10000 }),
      statusAnswer({ credentials_path: fifo }),
    );
  });
});
