// The status and accounts answers: how the status is gathered from the
// credential file, config.json, the token cache, the login CLI, the profile,
// the pending marker and the accounts directory.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  NO_CREDENTIALS,
  Sandbox,
  accountsAnswer,
  between,
  expectOutput,
  mkfifo,
  nowSec,
  platform,
  refreshFailure,
  sleep,
  statusAnswer,
  strictJson,
  utf8,
} from '../lib/helpers.mjs';

// Runs a request and gives the clock window it ran in.
function timed(sb, query, opts) {
  const t0 = nowSec();
  const res = sb.run(query, opts);
  return { res, t0, t1: nowSec() };
}
// Seconds left on an expiry `at`, as the program saw it during [t0, t1].
const left = (at, { t0, t1 }) => between(at - t1, at - t0);

const TOKEN = '{"github_token":"gho_x","login":"cred-user","scope":"repo read:org"}';

describe('credential file', () => {
  test('nothing on disk and no login CLI', (t) => {
    const sb = new Sandbox(t);
    const env = { COPILOT_LOGIN_BIN: path.join(sb.root, 'none') };
    expectOutput(sb.run('action=status', { env }), statusAnswer({ cli_present: false, credentials_path: sb.credsPath }));
    expectOutput(
      sb.run('action=status&name=work', { env }),
      statusAnswer({ cli_present: false, account: 'work', credentials_path: sb.accountPath('work') }),
    );
  });

  test('a token in the default credential file, no login CLI', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', TOKEN);
    expectOutput(
      sb.run('action=status', { env: { COPILOT_LOGIN_BIN: undefined } }),
      statusAnswer({
        logged_in: true,
        user: 'cred-user',
        account: 'default',
        cli_present: false,
        credentials_path: sb.credsPath,
        scope: 'repo read:org',
      }),
    );
  });

  // The token test, on the default credential file.
  const tokenRows = [
    ['"github_token" string', '{"github_token":"abc"}', true],
    ['"token" string', '{"token":"abc"}', true],
    ['"token" nested in another object', '{"oauth":{"token":"abc"}}', true],
    ['"token" nested, blanks around the colon', '{"oauth":{"token" :  "abc"}}', true],
    ['gho_ anywhere', '{"note":"was gho_123"}', true],
    ['gho_ in plain text', 'gho_', true],
    ['"token" empty string', '{"token":""}', false],
    ['"token" number', '{"token":0}', false],
    ['"token" false', '{"token":false}', false],
    ['"token" null', '{"token":null}', false],
    ['"token" null, then another member', '{"token":null,"scope":"s"}', false, 's'],
    ['"token" only as a value', '{"kind":"token"}', false],
    ['"token" as a value, then a later string', '{"kind":"token","a":"b"}', false],
    ['a later real "token" key after a value', '{"kind":"token","x":{"token":"t"}}', true],
    ['"GHO_" is not gho_', '{"note":"GHO_1"}', false],
    ['login without a token', '{"login":"bob"}', false, '', 'bob'],
    ['not JSON', 'hello', false],
    ['empty file', '', false],
  ];
  for (const [name, text, logged, scope = '', user = ''] of tokenRows)
    test(`token test: ${name}`, (t) => {
      const sb = new Sandbox(t);
      sb.write('.copilot/.credentials.json', text);
      expectOutput(
        sb.run('format'),
        statusAnswer({ logged_in: logged, account: logged ? 'default' : '', credentials_path: sb.credsPath, scope, user }),
      );
    });

  test('a directory in place of the credential file reads as absent', (t) => {
    const sb = new Sandbox(t);
    sb.mkdir('.copilot/.credentials.json');
    expectOutput(sb.run('format'), statusAnswer({ credentials_path: sb.credsPath }));
  });

  test('COPILOT_CREDS_PATH moves the credential file, config.json, the token cache and the accounts', (t) => {
    const sb = new Sandbox(t);
    const keys = sb.mkdir(path.join(sb.root, 'keys'));
    sb.write(path.join(keys, 'gh.json'), TOKEN);
    sb.write(path.join(keys, 'config.json'), '{"lastLoggedInUser":{"login":"cfg-user"}}');
    sb.write(path.join(keys, '.copilot-token-cache.json'), '{"expires_at":1}');
    sb.write(path.join(keys, 'accounts/a.json'), '{}');
    // The home's own files are not read any more.
    sb.write('.copilot/accounts/home.json', '{}');
    sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"home-user"}}');
    const creds = platform.native(path.join(keys, 'gh.json'));
    expectOutput(
      sb.run('format', { env: { COPILOT_CREDS_PATH: creds } }),
      statusAnswer({
        logged_in: true,
        user: 'cfg-user',
        account: 'default',
        expires_in_sec: between(-1e10, -1e9),
        expired: true,
        cache_present: true,
        credentials_path: creds,
        scope: 'repo read:org',
        accounts: [{ name: 'a', logged_in: false }],
      }),
    );
  });

  test('COPILOT_CREDS_PATH without a folder is relative; the Copilot folder stays in the home', (t) => {
    const sb = new Sandbox(t);
    sb.write(path.join(sb.root, 'gh.json'), TOKEN);
    sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"home-user"}}');
    expectOutput(
      sb.run('format', { env: { COPILOT_CREDS_PATH: 'gh.json' }, cwd: sb.root }),
      statusAnswer({ logged_in: true, user: 'home-user', account: 'default', credentials_path: 'gh.json', scope: 'repo read:org' }),
    );
  });

  test('COPILOT_ACCOUNTS_DIR ending in a separator gives two in a row', (t) => {
    const sb = new Sandbox(t);
    const dir = platform.native(sb.mkdir(path.join(sb.root, 'accts'))) + platform.sep;
    sb.write(path.join(sb.root, 'accts/work.json'), TOKEN);
    expectOutput(
      sb.run('format&name=work', { env: { COPILOT_ACCOUNTS_DIR: dir } }),
      statusAnswer({
        logged_in: true,
        user: 'cred-user',
        account: 'work',
        credentials_path: dir + platform.sep + 'work.json',
        scope: 'repo read:org',
        accounts: [{ name: 'work', logged_in: true }],
      }),
    );
  });
});

describe('home folder', () => {
  test('without a home nothing is read, least of all from the working folder', (t) => {
    const sb = new Sandbox(t);
    const cwd = sb.mkdir(path.join(sb.root, 'work'));
    sb.write(path.join(cwd, '.copilot/.credentials.json'), '{"token":"t","login":"cwd-user"}');
    sb.write(path.join(cwd, '.copilot/config.json'), '{"lastLoggedInUser":{"login":"cwd-user"}}');
    sb.write(path.join(cwd, '.copilot/.copilot-token-cache.json'), '{"expires_at":9999999999}');
    sb.write(path.join(cwd, '.claude/drevalin-env/copilot.txt'), 'MODEL=rel\n');
    sb.write(path.join(cwd, '.claude/.login-pending/copilot-default.json'), '');
    sb.write(path.join(cwd, '.copilot/accounts/r.json'), '{"token":"t"}');
    const expected = statusAnswer({ credentials_path: '' });
    const noHome = platform.windows ? { USERPROFILE: undefined, HOMEDRIVE: undefined, HOMEPATH: undefined } : { HOME: undefined };
    expectOutput(sb.run('format', { env: noHome, cwd }), expected);
    expectOutput(sb.run('action=accounts', { env: noHome, cwd }), accountsAnswer([], ''));
    expectOutput(
      sb.run('action=refresh', { env: noHome, cwd }),
      refreshFailure('no_credentials', NO_CREDENTIALS),
      1,
    );
    if (platform.posix) {
      expectOutput(sb.run('format', { env: { HOME: '' }, cwd }), expected);
      // A HOME longer than 511 bytes counts as none.
      expectOutput(sb.run('format', { env: { HOME: '/' + 'h'.repeat(511) }, cwd }), expected);
    }
    // The overrides still name their files, a bare name relative as given.
    expectOutput(
      sb.run('format', { env: { ...noHome, COPILOT_CREDS_PATH: '.copilot' + platform.sep + '.credentials.json' }, cwd }),
      statusAnswer({
        logged_in: true,
        user: 'cwd-user',
        account: 'default',
        cache_present: true,
        expires_in_sec: between(1, 9999999999),
        credentials_path: '.copilot' + platform.sep + '.credentials.json',
        accounts: [{ name: 'r', logged_in: true, expires_in_sec: between(1, 9999999999) }],
      }),
    );
  });

  test('quotes, backslashes and control bytes in paths are escaped in the answer', { skip: !platform.posix }, (t) => {
    const sb = new Sandbox(t);
    const home = sb.mkdir(path.join(sb.root, 'ho"me\\x\ty\u00e9'));
    sb.write(path.join(home, '.copilot/.credentials.json'), '{"token":"t","login":"a\\"b"}');
    const res = sb.run('format', { env: { HOME: home } });
    const creds = home + '/.copilot/.credentials.json';
    expectOutput(res, statusAnswer({ logged_in: true, account: 'default', user: 'a"b', credentials_path: utf8(creds) }));
    assert.ok(res.out.includes('ho\\"me\\\\x\\t'));
  });
});

describe('config.json and the login CLI', () => {
  const CONFIG = '{"theme":"x","lastLoggedInUser":{"host":"github.com","login":"cfg-user"}}';
  const rows = [
    ['the credential login alone', {}, 'cred-user'],
    ['config.json replaces the credential login', { config: CONFIG }, 'cfg-user'],
    ['the CLI identity replaces both', { config: CONFIG, cli: '{"identity":"cli-user"}' }, 'cli-user'],
    ['an empty CLI identity replaces nothing', { config: CONFIG, cli: '{"identity":""}' }, 'cfg-user'],
    ['a null CLI identity replaces nothing', { cli: '{"identity":null}' }, 'cred-user'],
    ['an empty config login replaces nothing', { config: '{"lastLoggedInUser":{"login":""}}' }, 'cred-user'],
    ['config key without an object: the next object is used', { config: '{"lastLoggedInUser":"x","other":{"login":"next"}}' }, 'next'],
    ['config key without any object after it', { config: '{"a":{"login":"before"},"lastLoggedInUser":null}' }, 'cred-user'],
    ['config login nested deeper is not taken', { config: '{"lastLoggedInUser":{"u":{"login":"deep"}}}' }, 'cred-user'],
    ['config without the key', { config: '{"login":"top"}' }, 'cred-user'],
  ];
  for (const [name, { config, cli }, user] of rows)
    test(`user: ${name}`, (t) => {
      const sb = new Sandbox(t);
      sb.write('.copilot/.credentials.json', TOKEN);
      if (config) sb.write('.copilot/config.json', config);
      if (cli) sb.fake('status', { out: cli });
      expectOutput(
        sb.run('format'),
        statusAnswer({ logged_in: true, user, account: 'default', credentials_path: sb.credsPath, scope: 'repo read:org' }),
      );
    });

  test('config.json gives the user even when not logged in', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/config.json', CONFIG);
    expectOutput(sb.run('format'), statusAnswer({ user: 'cfg-user', credentials_path: sb.credsPath }));
  });

  test('the login CLI "logged_in" false does not undo the credential file', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', '{"token":"t"}');
    sb.fake('status', { out: '{"logged_in":false,"pending":false}' });
    expectOutput(sb.run('format'), statusAnswer({ logged_in: true, account: 'default', credentials_path: sb.credsPath }));
  });

  test('the login CLI alone can report logged in, pending and an account label', (t) => {
    const sb = new Sandbox(t);
    sb.fake('status', { out: 'checking\n{"logged_in":true,"pending":"1","account":"team","identity":"octo"}\n' });
    expectOutput(
      sb.run('format&name=work'),
      statusAnswer({ logged_in: true, pending: true, account: 'team', user: 'octo', credentials_path: sb.accountPath('work') }),
    );
    assert.deepEqual(sb.calls(), [['login', '--status', '--name', 'work']]);
  });

  test('an empty CLI account keeps the name; the default account becomes "default" only when logged in', (t) => {
    const sb = new Sandbox(t);
    sb.fake('status', { out: '{"logged_in":false,"account":""}' });
    expectOutput(sb.run('format&name=w'), statusAnswer({ account: 'w', credentials_path: sb.accountPath('w') }));
    expectOutput(sb.run('format'), statusAnswer({ credentials_path: sb.credsPath }));
  });

  test('a login CLI that exits 127 after a valid answer counts as absent', (t) => {
    const sb = new Sandbox(t);
    sb.fake('status', { out: '{"logged_in":true,"pending":true,"identity":"x"}\n', exit: 127 });
    expectOutput(sb.run('format'), statusAnswer({ cli_present: false, credentials_path: sb.credsPath }));
  });

  test('a login CLI with no JSON line is present and says nothing', (t) => {
    const sb = new Sandbox(t);
    sb.fake('status', { out: 'not logged in\n  {"logged_in":true}\n', exit: 1 });
    expectOutput(sb.run('format'), statusAnswer({ credentials_path: sb.credsPath }));
  });
});

describe('pending', () => {
  const rows = [
    ['CLI false, marker present', '{"pending":false}', true, true],
    ['CLI true, no marker', '{"pending":true}', false, true],
    ['CLI false, no marker', '{"pending":false}', false, false],
    ['no CLI answer, marker present', '', true, true],
  ];
  for (const [name, cli, marker, pending] of rows)
    test(name, (t) => {
      const sb = new Sandbox(t);
      sb.fake('status', { out: cli });
      if (marker) sb.write('.claude/.login-pending/copilot-default.json', '');
      expectOutput(sb.run('format'), statusAnswer({ pending, credentials_path: sb.credsPath }));
    });

  test('each account has its own marker; the account "default" shares the default one', (t) => {
    const sb = new Sandbox(t);
    sb.write('.claude/.login-pending/copilot-default.json', '{}');
    sb.write('.claude/.login-pending/copilot-work.json', '{}');
    const run = (name) => sb.run('format&name=' + name);
    expectOutput(run('default'), statusAnswer({ pending: true, account: 'default', credentials_path: sb.accountPath('default') }));
    expectOutput(run('work'), statusAnswer({ pending: true, account: 'work', credentials_path: sb.accountPath('work') }));
    expectOutput(run('other'), statusAnswer({ pending: false, account: 'other', credentials_path: sb.accountPath('other') }));
  });

  test('COPILOT_PENDING_DIR moves the markers; a directory is no marker', (t) => {
    const sb = new Sandbox(t);
    const dir = sb.mkdir(path.join(sb.root, 'pend'));
    sb.write(path.join(dir, 'copilot-default.json'), '');
    sb.mkdir('.claude/.login-pending/copilot-work.json');
    expectOutput(
      sb.run('format', { env: { COPILOT_PENDING_DIR: platform.native(dir) } }),
      statusAnswer({ pending: true, credentials_path: sb.credsPath }),
    );
    expectOutput(sb.run('format&name=work'), statusAnswer({ account: 'work', credentials_path: sb.accountPath('work') }));
  });
});

describe('token cache', () => {
  const CACHE = '.copilot/.copilot-token-cache.json';
  const loggedIn = (sb) => sb.write('.copilot/.credentials.json', '{"github_token":"t"}');
  const base = (sb) => ({ logged_in: true, account: 'default', cache_present: true, credentials_path: sb.credsPath });

  test('an expiry in seconds', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    const at = nowSec() + 10000;
    sb.write(CACHE, `{"token":"tid","expires_at":${at}}`);
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(at, r) }));
  });

  test('an expiry in milliseconds', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    const at = nowSec() + 5000;
    sb.write(CACHE, `{"expires_at":${at * 1000 + 999}}`);
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(at, r) }));
  });

  test('exactly 10^11 is seconds', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    sb.write(CACHE, '{"expires_at":100000000000}');
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(100000000000, r) }));
  });

  test('a quoted expiry is read', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    const at = nowSec() + 700;
    sb.write(CACHE, `{"expires_at":"${at}"}`);
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(at, r) }));
  });

  test('an expiry with a fraction or an exponent is read by its value', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    for (const text of ['1.9e9', '1900000000.75', '"1.9e9"', '1.9e12']) {
      sb.write(CACHE, `{"expires_at":${text}}`);
      const r = timed(sb, 'format');
      expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(1900000000, r) }));
    }
  });

  test('an expiry past 2^53 - 1 seconds is answered as that, the most a client holds exactly', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    sb.write(CACHE, '{"expires_at":9223372036854775807}');
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(9007199254740991, r) }));
  });

  test('a passed expiry is expired, with a negative count', (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    const at = nowSec() - 3600;
    sb.write(CACHE, `{"expires_at":${at}}`);
    const r = timed(sb, 'format');
    expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: left(at, r), expired: true }));
  });

  // The program reads its clock once, in a second the test knows only to lie
  // within [t0, t1]: the count it gives must lie there too, and the flag must
  // be the one for that count. Each run starts as a second begins, so that it
  // ends within that second unless the machine stalls for most of one; then
  // the count is exact, and the runs meet the boundary itself.
  test('an expiry equal to now is expired with 0 seconds; one second later is not', async (t) => {
    const sb = new Sandbox(t);
    loggedIn(sb);
    for (const delta of [0, 1]) {
      await sleep(1000 - (Date.now() % 1000) + 5);
      const at = nowSec() + delta;
      sb.write(CACHE, `{"expires_at":${at}}`);
      const r = timed(sb, 'format');
      const count = Number(/"expires_in_sec":(-?\d+)/.exec(r.res.out)?.[1]);
      assert.ok(count >= at - r.t1 && count <= at - r.t0, `${count} seconds left, outside [${at - r.t1}, ${at - r.t0}]`);
      expectOutput(r.res, statusAnswer({ ...base(sb), expires_in_sec: count, expired: count <= 0 }));
      if (r.t0 !== r.t1) t.diagnostic(`the run with ${delta} s left crossed a second: the count was not exact`);
    }
  });

  const noExpiry = [
    ['0', '{"expires_at":0}'],
    ['negative', '{"expires_at":-5}'],
    ['absent', '{"token":"tid"}'],
    ['not a number', '{"expires_at":"soon"}'],
    ['null', '{"expires_at":null}'],
    ['an empty file', ''],
    ['nested only', '{"t":{"expires_at":99999999999}}'],
    ['beyond the int64 range', '{"expires_at":99999999999999999999}'],
    ['an exponent beyond any range', '{"expires_at":1e400}'],
  ];
  for (const [name, text] of noExpiry)
    test(`expiry ${name}: cache present, no expiry`, (t) => {
      const sb = new Sandbox(t);
      loggedIn(sb);
      sb.write(CACHE, text);
      expectOutput(sb.run('format'), statusAnswer(base(sb)));
    });

  test('a future expiry while not logged in shows 0 seconds, not expired', (t) => {
    const sb = new Sandbox(t);
    sb.write(CACHE, `{"expires_at":${nowSec() + 1000}}`);
    expectOutput(sb.run('format'), statusAnswer({ cache_present: true, credentials_path: sb.credsPath }));
    sb.write(CACHE, `{"expires_at":${nowSec() - 1000}}`);
    expectOutput(sb.run('format'), statusAnswer({ cache_present: true, credentials_path: sb.credsPath }));
  });
});

describe('profile file', () => {
  const PROFILE = '.claude/drevalin-env/copilot.txt';
  const rows = [
    ['one MODEL line', 'A=1\nMODEL=gpt-4o\nB=2\n', 'gpt-4o'],
    ['the last MODEL line wins', 'MODEL=first\nMODEL=second\n', 'second'],
    ['a last line of just MODEL=', 'MODEL=first\nMODEL=', ''],
    ['blanks before MODEL= are ignored', 'MODEL=kept\n  MODEL=no\n', 'kept'],
    ['lower-case model= is ignored', 'MODEL=kept\nmodel=no\n', 'kept'],
    ['CR LF and trailing blanks are cut', 'MODEL=claude \t\r\nX=1\r\n', 'claude'],
    ['leading blanks and quotes stay', 'MODEL= "o1"\n', ' "o1"'],
    ['a 600-byte MODEL line is ignored', `MODEL=short\nMODEL=${'m'.repeat(594)}\n`, 'short'],
    ['a 511-byte line is read, its value cut to 95 bytes', `MODEL=${'v'.repeat(505)}`, 'v'.repeat(95)],
    ['a 512-byte line is skipped', `MODEL=a\nMODEL=${'v'.repeat(506)}`, 'a'],
    ['no line feed at the end', 'MODEL=end', 'end'],
    ['an empty file', '', ''],
    ['a NUL ends the text', 'MODEL=a\n\0MODEL=b\n', 'a'],
  ];
  for (const [name, text, model] of rows)
    test(name, (t) => {
      const sb = new Sandbox(t);
      sb.write(PROFILE, text);
      expectOutput(sb.run('format'), statusAnswer({ profile: model, profile_exists: true, credentials_path: sb.credsPath }));
    });

  test('a directory named copilot.txt is no profile', (t) => {
    const sb = new Sandbox(t);
    sb.mkdir(PROFILE);
    expectOutput(sb.run('format'), statusAnswer({ credentials_path: sb.credsPath }));
  });

  test('COPILOT_ENV_DIR moves the profile', (t) => {
    const sb = new Sandbox(t);
    const dir = sb.mkdir(path.join(sb.root, 'envdir'));
    sb.write(path.join(dir, 'copilot.txt'), 'MODEL=moved\n');
    sb.write(PROFILE, 'MODEL=home\n');
    expectOutput(
      sb.run('format', { env: { COPILOT_ENV_DIR: platform.native(dir) } }),
      statusAnswer({ profile: 'moved', profile_exists: true, credentials_path: sb.credsPath }),
    );
  });
});

describe('named accounts', () => {
  const ACC = '.copilot/accounts';

  test('listed sorted with letter case ignored; only files a request can name', (t) => {
    const sb = new Sandbox(t);
    sb.write(`${ACC}/b.json`, '{"github_token":"t"}');
    sb.write(`${ACC}/a.json`, '{}');
    sb.write(`${ACC}/A.json`, '{"token":"t"}');
    sb.write(`${ACC}/Work.JSON`, 'gho_');
    sb.write(`${ACC}/c.Json`, '');
    for (const file of ['.json', 'notes.txt', 'x.json.bak', '-dash.json', '.hidden.json', 'with space.json', 'nul.json', 'COM1.x.json'])
      sb.write(`${ACC}/${file}`, '{"token":"t"}');
    if (platform.posix) sb.write(`${ACC}/new\nline.json`, '{"token":"t"}');
    sb.mkdir(`${ACC}/dir.json`);
    // The file system's case rule: "Work.JSON" is what name=Work reads on
    // Windows, and no file of that name on POSIX.
    const folded = platform.windows
      ? [
          { name: 'c', logged_in: false },
          { name: 'Work', logged_in: true },
        ]
      : [];
    const accounts = [
      { name: 'A', logged_in: true },
      { name: 'a', logged_in: false },
      { name: 'b', logged_in: true },
      ...folded,
    ];
    expectOutput(sb.run('format'), statusAnswer({ credentials_path: sb.credsPath, accounts }));
    expectOutput(sb.run('action=accounts'), accountsAnswer(accounts, ''));
    // Every entry listed answers as listed when asked for by name.
    for (const a of accounts) {
      const res = sb.run(`action=status&name=${a.name}`);
      assert.equal(strictJson(res).logged_in, a.logged_in, a.name);
    }
  });

  test('logged-in entries carry the node token expiry; others 0', (t) => {
    const sb = new Sandbox(t);
    const at = nowSec() + 9000;
    sb.write('.copilot/.copilot-token-cache.json', `{"expires_at":${at}}`);
    sb.write(`${ACC}/in.json`, '{"token":"t"}');
    sb.write(`${ACC}/out.json`, '{"login":"x"}');
    const r = timed(sb, 'action=accounts');
    expectOutput(
      r.res,
      accountsAnswer(
        [
          { name: 'in', logged_in: true, expires_in_sec: left(at, r) },
          { name: 'out', logged_in: false },
        ],
        '',
      ),
    );
  });

  test('a passed expiry makes every logged-in entry expired alike', (t) => {
    const sb = new Sandbox(t);
    const at = nowSec() - 100;
    sb.write('.copilot/.copilot-token-cache.json', `{"expires_at":${at}}`);
    sb.write('.copilot/.credentials.json', '{"token":"t"}');
    sb.write(`${ACC}/p.json`, '{"token":"t"}');
    sb.write(`${ACC}/q.json`, '{"token":"t"}');
    const r = timed(sb, 'format');
    const e = left(at, r);
    expectOutput(
      r.res,
      statusAnswer({
        logged_in: true,
        account: 'default',
        cache_present: true,
        expired: true,
        expires_in_sec: e,
        credentials_path: sb.credsPath,
        accounts: [
          { name: 'p', logged_in: true, expired: true, expires_in_sec: e },
          { name: 'q', logged_in: true, expired: true, expires_in_sec: e },
        ],
      }),
    );
  });

  test('the first 64 by name are listed, the rest counted; directories take no place', (t) => {
    const sb = new Sandbox(t);
    sb.mkdir(`${ACC}/0dir.json`);
    const names = [];
    for (let i = 0; i < 70; i++) names.push('n' + String(i).padStart(2, '0'));
    // Written last first: the order comes from the names, not the folder.
    for (const n of [...names].reverse()) sb.write(`${ACC}/${n}.json`, '');
    const long = 'L'.repeat(64);
    sb.write(`${ACC}/${long}.json`, '{"token":"t"}');
    sb.write(`${ACC}/${long}L.json`, '{"token":"t"}'); // 65: no account name
    // Letter case ignored: 0dir (skipped), LLL..., n00, n01, ...
    const expected = [{ name: long, logged_in: true }, ...names.slice(0, 63).map((name) => ({ name }))];
    expectOutput(sb.run('action=accounts'), accountsAnswer(expected, '', 7));
    expectOutput(
      sb.run('format'),
      statusAnswer({ credentials_path: sb.credsPath, accounts: expected, accounts_omitted: 7 }),
    );
    // An account beyond the list still answers by name.
    sb.write(`${ACC}/n69.json`, '{"token":"t"}');
    const res = sb.run('action=status&name=n69');
    assert.equal(strictJson(res).logged_in, true);
  });

  test("a named account's user is its own, never config.json's last user", (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"alice"}}');
    sb.write(`${ACC}/work.json`, '{"token":"t","login":"wendy"}');
    const work = { logged_in: true, user: 'wendy', account: 'work', credentials_path: sb.accountPath('work') };
    const listed = [{ name: 'work', logged_in: true }];
    expectOutput(sb.run('action=status&name=work'), statusAnswer({ ...work, accounts: listed }));
    expectOutput(
      sb.run('action=status&name=nosuch'),
      statusAnswer({ account: 'nosuch', credentials_path: sb.accountPath('nosuch'), accounts: listed }),
    );
    // The login CLI's report for the account still names its user.
    sb.fake('status@work', { out: '{"identity":"cli-wendy"}' });
    expectOutput(sb.run('action=status&name=work'), statusAnswer({ ...work, user: 'cli-wendy', accounts: listed }));
    // The default account keeps config.json's last user.
    expectOutput(sb.run('format'), statusAnswer({ user: 'alice', credentials_path: sb.credsPath, accounts: listed }));
  });

  test('a single named account is no "named_accounts"; the accounts answer still lists it', (t) => {
    const sb = new Sandbox(t);
    sb.write(`${ACC}/solo.json`, '{"token":"t"}');
    expectOutput(
      sb.run('format'),
      statusAnswer({ credentials_path: sb.credsPath, accounts: [{ name: 'solo', logged_in: true }] }),
    );
    expectOutput(sb.run('action=accounts&name=solo'), accountsAnswer([{ name: 'solo', logged_in: true }], 'solo'));
  });

  test('accounts answer: empty list, the active label', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=accounts'), accountsAnswer([], ''));
    sb.write('.copilot/.credentials.json', '{"token":"t"}');
    expectOutput(sb.run('action=accounts'), accountsAnswer([], 'default'));
    sb.fake('status', { out: '{"account":"team \\"A\\""}' });
    expectOutput(sb.run('action=accounts&name=x'), accountsAnswer([], 'team "A"'));
  });

  test('a missing accounts directory, or a file in its place, gives none', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=accounts', { env: { COPILOT_ACCOUNTS_DIR: path.join(sb.root, 'none') } }), accountsAnswer([], ''));
    sb.write('.copilot/accounts', 'not a folder');
    expectOutput(sb.run('action=accounts'), accountsAnswer([], ''));
  });

  test('an unreadable entry is listed, not logged in (a FIFO does not hang)', { skip: !platform.posix }, (t) => {
    const sb = new Sandbox(t);
    sb.mkdir(ACC);
    mkfifo(path.join(sb.home, ACC, 'pipe.json'));
    sb.write(`${ACC}/z.json`, '{"token":"t"}');
    expectOutput(
      sb.run('action=accounts', { timeout: 10000 }),
      accountsAnswer([{ name: 'pipe', logged_in: false }, { name: 'z', logged_in: true }], ''),
    );
  });
});
