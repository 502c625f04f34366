// The Windows twins of the CGI cases that differ by platform, run against
// vellumgate.exe under Wine: the home from HOMEDRIVE and HOMEPATH, separators
// in the overrides, and login CLIs found by a path with blanks or by a bare
// name on the search path, programs started directly and batch files
// through cmd.exe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  DEFAULT_HINT,
  DEFAULT_VERIFY_URL,
  JSON_HEADERS,
  LOGIN_UNAVAILABLE,
  Sandbox,
  bins,
  errorAnswer,
  expectOutput,
  jstr,
  pendingAnswer,
  platform,
  statusAnswer,
  strictJson,
} from '../lib/helpers.mjs';

assert.ok(platform.windows, 'these tests are for the Windows build (VG_BIN names the .exe)');
const { native } = platform;

// `native` without its drive: Wine maps / to Z:.
const onDrive = (p) => native(p).slice(2);

describe('home from the Windows variables', () => {
  const CREDS = '{"github_token":"gho_h","login":"hana"}';
  const cases = [
    ['HOMEDRIVE and HOMEPATH', (sb) => ({ USERPROFILE: undefined, HOMEDRIVE: 'Z:', HOMEPATH: onDrive(sb.home) })],
    ['an empty USERPROFILE', (sb) => ({ USERPROFILE: '', HOMEDRIVE: 'Z:', HOMEPATH: onDrive(sb.home) })],
    ['a USERPROFILE of 600 bytes is ignored', (sb) => ({ USERPROFILE: 'C:\\' + 'p'.repeat(597), HOMEDRIVE: 'Z:', HOMEPATH: onDrive(sb.home) })],
  ];
  for (const [name, env] of cases)
    test(name, (t) => {
      const sb = new Sandbox(t);
      sb.write('.copilot/.credentials.json', CREDS);
      sb.write('.copilot/accounts/work.json', '{"token":"w"}');
      expectOutput(
        sb.run('action=status', { env: env(sb) }),
        statusAnswer({
          logged_in: true,
          user: 'hana',
          account: 'default',
          credentials_path: sb.credsPath,
          accounts: [{ name: 'work', logged_in: true }],
        }),
      );
    });

  test('HOMEDRIVE without HOMEPATH is no home: nothing is read, not even from the working folder', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', CREDS);
    expectOutput(
      sb.run('action=status', { env: { USERPROFILE: undefined, HOMEDRIVE: 'Z:', HOMEPATH: undefined }, cwd: sb.home }),
      statusAnswer({ credentials_path: '' }),
    );
  });
});

// The program runs with UTF-8 as its ANSI code page (its manifest), so
// what the system hands it (the home, paths, file names) is UTF-8 in the
// answers, never U+FFFD, and a file under such a folder is found.
describe('text from the system in UTF-8', () => {
  test('a home folder named José comes out as José in credentials_path', (t) => {
    const sb = new Sandbox(t);
    const home = path.join(sb.root, 'José');
    fs.mkdirSync(path.join(home, '.copilot', 'accounts'), { recursive: true });
    fs.writeFileSync(path.join(home, '.copilot', '.credentials.json'), '{"github_token":"gho_j","login":"jos\u00e9"}');
    fs.writeFileSync(path.join(home, '.copilot', 'accounts', 'work.json'), '{"token":"w"}');
    const res = sb.run('action=status', { env: { USERPROFILE: native(home) } });
    const body = strictJson(res);
    assert.equal(body.credentials_path, native(home) + '\\.copilot\\.credentials.json');
    assert.equal(body.logged_in, true);
    assert.equal(body.user, 'josé');
    assert.deepEqual(body.accounts.map((a) => a.name), ['work']);
  });
});

describe('separators in the overrides', () => {
  test('forward slashes: the folder ends at the last slash, the program joins with a backslash', (t) => {
    const sb = new Sandbox(t);
    sb.write('keys/accounts/work.json', '{"github_token":"gho_w","login":"wendy"}');
    const creds = 'Z:' + sb.home + '/keys/gh.json';
    expectOutput(
      sb.run('action=status&name=work', { env: { COPILOT_CREDS_PATH: creds } }),
      statusAnswer({
        logged_in: true,
        user: 'wendy',
        account: 'work',
        credentials_path: 'Z:' + sb.home + '/keys/accounts\\work.json',
        accounts: [{ name: 'work', logged_in: true }],
      }),
    );
  });

  test('both kinds: the last backslash wins over a later slash', (t) => {
    const sb = new Sandbox(t);
    const creds = native(sb.home) + '\\keys/gh.json';
    sb.write('keys/gh.json', '{"token":"t","login":"mixed"}');
    sb.write('accounts/solo.json', '{"token":"s"}'); // the Copilot folder is the home itself
    sb.write('.copilot/accounts/other.json', '{"token":"o"}');
    expectOutput(
      sb.run('action=status', { env: { COPILOT_CREDS_PATH: creds } }),
      statusAnswer({
        logged_in: true,
        user: 'mixed',
        account: 'default',
        credentials_path: creds,
        accounts: [{ name: 'solo', logged_in: true }],
      }),
    );
  });
});

describe('finding and starting the login CLI', () => {
  const startAnswer = (code) =>
    JSON_HEADERS +
    `{"ok":true,"flow":"device_code","verify_url":${jstr(DEFAULT_VERIFY_URL)},"user_code":${jstr(code)},` +
    `"interval":5,"expires_in":900,"hint":${jstr(DEFAULT_HINT)}}\n`;

  test('a path with blanks: a named start and poll reach it with the quoted name intact', (t) => {
    const sb = new Sandbox(t);
    const tool = path.join(sb.root, 'login tools', 'copilot login.exe');
    fs.mkdirSync(path.dirname(tool));
    fs.copyFileSync(bins.fakeLogin, tool);
    sb.fake('start', { out: '{"ok":true,"user_code":"WDJB-MJHT"}\n' });
    sb.fake('poll', { out: '{"ok":true,"state":"pending","interval":7}\n' });
    const env = { COPILOT_LOGIN_BIN: native(tool) };
    expectOutput(sb.run('action=start&name=work.team-1&force=1', { env }), startAnswer('WDJB-MJHT'));
    expectOutput(sb.run('action=poll&name=work.team-1', { env }), pendingAnswer(7));
    assert.deepEqual(sb.calls(), [
      ['login', '--start', '--force', '--name', 'work.team-1'],
      ['login', '--poll', '--name', 'work.team-1'],
    ]);
  });

  test('a bare name is searched for with ".exe" added; a path is not', (t) => {
    const sb = new Sandbox(t);
    const dir = path.join(sb.root, 'bin');
    fs.mkdirSync(dir);
    fs.copyFileSync(bins.fakeLogin, path.join(dir, 'vg-login-cli.exe'));
    sb.fake('poll', { out: '{"ok":true,"state":"pending"}\n' });
    // WINEPATH is put before the search path Wine gives its programs.
    const onPath = { WINEPATH: native(dir) };
    expectOutput(sb.run('action=poll&name=work', { env: { ...onPath, COPILOT_LOGIN_BIN: 'vg-login-cli' } }), pendingAnswer(5));
    assert.deepEqual(sb.calls(), [['login', '--poll', '--name', 'work']]);

    const unavailable = errorAnswer(200, 'OK', 'cli_unavailable', LOGIN_UNAVAILABLE);
    for (const bin of ['Z:vg-login-cli', '.\\vg-login-cli', 'bin/vg-login-cli'])
      expectOutput(sb.run('action=poll', { env: { ...onPath, COPILOT_LOGIN_BIN: bin }, cwd: dir }), unavailable, 1);
    expectOutput(sb.run('action=poll', { env: { COPILOT_LOGIN_BIN: 'vg-login-cli' } }), unavailable, 1);
    assert.equal(sb.calls().length, 1, 'nothing else ran');
  });

  // As package managers install command-line tools: a .cmd launcher that
  // hands its arguments on to the program.
  const launcher = (sb, file) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `@"${native(bins.fakeLogin)}" %*\r\n`);
  };

  test('a .cmd launcher is found by its bare name, through PATHEXT', (t) => {
    const sb = new Sandbox(t);
    const dir = path.join(sb.root, 'npm bin');
    launcher(sb, path.join(dir, 'vg-login-shim.cmd'));
    sb.fake('start', { out: '{"ok":true,"user_code":"WDJB-MJHT"}\n' });
    sb.fake('status', { out: '{"logged_in":false,"account":"cli"}\n' });
    const env = { WINEPATH: native(dir), COPILOT_LOGIN_BIN: 'vg-login-shim' };
    expectOutput(sb.run('action=start&name=work&force=1', { env }), startAnswer('WDJB-MJHT'));
    expectOutput(sb.run('action=status', { env }), statusAnswer({ account: 'cli', credentials_path: sb.credsPath }));
    assert.deepEqual(sb.calls(), [
      ['login', '--start', '--force', '--name', 'work'],
      ['login', '--status'],
    ]);
  });

  test('a .cmd launcher in a folder whose name cmd.exe would misread', (t) => {
    const sb = new Sandbox(t);
    const file = path.join(sb.root, 'R&D (x) ^ !x! ;,=', 'copilot login.cmd');
    launcher(sb, file);
    sb.fake('poll', { out: '{"ok":true,"state":"pending","interval":7}\n' });
    expectOutput(sb.run('action=poll&name=a.b-c_d', { env: { COPILOT_LOGIN_BIN: native(file) } }), pendingAnswer(7));
    assert.deepEqual(sb.calls(), [['login', '--poll', '--name', 'a.b-c_d']]);
  });
});
