// The monitoring answers: metrics in the Prometheus text format (checked by
// Prometheus' own promtool) and the health answer for probes, each from one
// status collection.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';

import {
  JSON_HEADERS,
  REFUSAL,
  Sandbox,
  VERSION,
  between,
  concat,
  errorAnswer,
  expectOutput,
  jstr,
  nowSec,
} from '../lib/helpers.mjs';
import { needs } from '../lib/installed.mjs';

const METRICS_HEADERS =
  'Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n' +
  'Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n';
const TOKEN = '{"github_token":"gho_x","login":"octo"}';
const cache = (expiresAt) => `{"token":"tid=x","expires_at":${expiresAt}}`;

// The login CLI's --status calls a request made: a status collection runs it once.
const statusCalls = (sb) => sb.calls().filter((c) => c[0] === 'login' && c[1] === '--status');

// `promtool check metrics` on an exposition: its complaints, "" when clean.
function promtoolComplaints(text) {
  const r = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
  if (r.error) throw new Error(`cannot run promtool: ${r.error.message}`);
  return r.status === 0 ? r.stdout + r.stderr : `exit ${r.status}: ${r.stdout}${r.stderr}`;
}

// The samples of an exposition, as [series, value] in their order; checks
// that each metric is declared a gauge, with help, before its samples.
function samples(body) {
  const declared = new Map();
  const out = [];
  for (const line of body.split('\n')) {
    if (!line) continue;
    const m = /^# (HELP|TYPE) (\S+) (.*)$/.exec(line);
    if (m) {
      declared.set(m[2], { ...declared.get(m[2]), [m[1]]: m[3] });
      continue;
    }
    const [, series, name, value] = /^(([a-z_]+)(?:\{.*\})?) (-?\d+)$/.exec(line) ?? [];
    assert.ok(series, `not a sample line: ${JSON.stringify(line)}`);
    assert.equal(declared.get(name)?.TYPE, 'gauge', `${name} is not declared a gauge before its samples`);
    assert.ok(declared.get(name)?.HELP, `${name} has no help`);
    out.push([series, value]);
  }
  return out;
}

// The samples a node gives, in the order the answer lists them.
function expectedSamples({ loggedIn = 0, accounts = [], expiry, expired = 0, pending = 0, cli = 1, timeout = 0 }) {
  return [
    [`vellumgate_build_info{version="${VERSION}"}`, '1'],
    ['vellumgate_logged_in{account=""}', String(loggedIn)],
    ...accounts.map(([name, li]) => [`vellumgate_logged_in{account="${name}"}`, String(li)]),
    ...(expiry === undefined ? [] : [['vellumgate_token_expiry_timestamp_seconds', String(expiry)]]),
    ['vellumgate_token_expired', String(expired)],
    ['vellumgate_login_pending{account=""}', String(pending)],
    ['vellumgate_login_cli_present', String(cli)],
    ['vellumgate_login_cli_timeout', String(timeout)],
    ['vellumgate_named_accounts', String(accounts.length)],
  ];
}

// The exposition's bytes here; Prometheus' own reading of it in a subtest
// of `t`, skipped where promtool is not installed.
async function checkMetrics(t, res, want) {
  assert.equal(res.code, 0, res.out);
  assert.ok(res.out.startsWith(METRICS_HEADERS), `headers: ${JSON.stringify(res.out.slice(0, 200))}`);
  const body = res.out.slice(METRICS_HEADERS.length);
  assert.deepEqual(samples(body), expectedSamples(want));
  await t.test('promtool check metrics finds nothing', needs('promtool'), () => {
    assert.equal(promtoolComplaints(body), '');
  });
}

describe('metrics', () => {
  const at = nowSec() + 3600;
  // Each row: the node, and the samples it must give.
  const rows = [
    [
      'signed in, two named accounts, the expiry as the token cache has it',
      (sb) => {
        sb.write('.copilot/.credentials.json', TOKEN);
        sb.write('.copilot/accounts/work.team.json', TOKEN);
        sb.write('.copilot/accounts/spare.json', '{}');
        // In milliseconds, as Copilot writes it.
        sb.write('.copilot/.copilot-token-cache.json', cache(at * 1000 + 999));
      },
      (names) => ({ loggedIn: 1, accounts: names.map((n) => [n, n === 'spare' ? 0 : 1]), expiry: at }),
    ],
    [
      'signed out: no expiry, whatever the token cache says',
      (sb) => sb.write('.copilot/.copilot-token-cache.json', cache(at)),
      () => ({}),
    ],
    [
      'signed in by the login CLI alone, its token expired',
      (sb) => {
        sb.fake('status', { out: '{"logged_in":true,"pending":false,"account":"default"}\n' });
        sb.write('.copilot/.copilot-token-cache.json', cache(1000000000));
      },
      () => ({ loggedIn: 1, expiry: 1000000000, expired: 1 }),
    ],
    [
      'a device login under way',
      (sb) => sb.write('.claude/.login-pending/copilot-default.json', '{}'),
      () => ({ pending: 1 }),
    ],
    [
      'no login CLI',
      (sb) => sb.write('.copilot/.credentials.json', TOKEN),
      () => ({ loggedIn: 1, cli: 0 }),
      { COPILOT_LOGIN_BIN: 'vg-no-such-login-cli' }, // a bare name that is nowhere on PATH
    ],
    [
      'the login CLI past its time limit: the files speak',
      (sb) => {
        sb.write('.copilot/.credentials.json', TOKEN);
        sb.fake('status', { out: '{"logged_in":false}\n', stall: true });
      },
      () => ({ loggedIn: 1, timeout: 1 }),
      { VELLUMGATE_TOOL_TIMEOUT: '1' },
    ],
  ];
  for (const [what, setup, want, env = {}] of rows)
    test(what, async (t) => {
      const sb = new Sandbox(t);
      setup(sb);
      const res = sb.run('action=metrics', { env });
      // Named accounts come in the order the folder lists them.
      const names = [...res.out.matchAll(/^vellumgate_logged_in\{account="([^"]+)"\}/gm)].map((m) => m[1]);
      await checkMetrics(t, res, want(names));
      if (env.COPILOT_LOGIN_BIN) assert.deepEqual(statusCalls(sb), []);
      else assert.deepEqual(statusCalls(sb), [['login', '--status']], 'one status collection, of the default account');
    });

  test('describes the node whatever account is named', async (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/accounts/work.json', TOKEN);
    await checkMetrics(t, sb.run('action=metrics&name=work'), { accounts: [['work', 1]] });
    assert.deepEqual(statusCalls(sb), [['login', '--status']]);
  });

  test('behind the gate: a Bearer password passes, none is refused', async (t) => {
    const sb = new Sandbox(t);
    const env = { BOT_PASSWORD: 'scrape-pw' };
    expectOutput(sb.run('action=metrics', { env }), REFUSAL);
    await checkMetrics(t, sb.run('action=metrics', { env: { ...env, HTTP_AUTHORIZATION: 'Bearer scrape-pw' } }), {});
  });
});

// The health answer; `expires` a number or a range.
const healthAnswer = ({ reason, account = '', loggedIn = false, expires = 0, minValid = 0 }) =>
  concat(
    reason ? 'Status: 503 Service Unavailable\r\n' : '',
    JSON_HEADERS,
    reason ? `{"ok":true,"healthy":false,"reason":${jstr(reason)}` : '{"ok":true,"healthy":true',
    `,"account":${jstr(account)},"logged_in":${loggedIn},"expires_in_sec":`,
    typeof expires === 'number' ? String(expires) : expires,
    `,"min_valid":${minValid}}\n`,
  );

describe('health', () => {
  const signedIn = (sb, expiresAt) => {
    sb.write('.copilot/.credentials.json', TOKEN);
    sb.write('.copilot/accounts/work.json', TOKEN);
    sb.write('.copilot/accounts/spare.json', '{}');
    if (expiresAt !== undefined) sb.write('.copilot/.copilot-token-cache.json', cache(expiresAt));
  };
  // Each row: what it shows, the query after action=health, the node, and
  // the answer's members from the seconds left (a range) and the clock window.
  const rows = [
    ['signed in', '', signedIn, (left) => ({ account: 'default', loggedIn: true, expires: left })],
    [
      'min_valid within the time left',
      '&min_valid=3500',
      signedIn,
      (left) => ({ account: 'default', loggedIn: true, expires: left, minValid: 3500 }),
    ],
    [
      'min_valid past the expiry',
      '&min_valid=7200',
      signedIn,
      (left) => ({ reason: 'token_expiring', account: 'default', loggedIn: true, expires: left, minValid: 7200 }),
    ],
    [
      'a named account signed in',
      '&name=work',
      signedIn,
      (left) => ({ account: 'work', loggedIn: true, expires: left }),
    ],
    ['a named account signed out', '&name=spare', signedIn, () => ({ reason: 'not_logged_in', account: 'spare' })],
    [
      'signed out, with a token cache',
      '',
      (sb, at) => sb.write('.copilot/.copilot-token-cache.json', cache(at)),
      () => ({ reason: 'not_logged_in' }),
    ],
    [
      'signed in, no token cache',
      '',
      (sb) => signedIn(sb),
      () => ({ reason: 'no_token', account: 'default', loggedIn: true }),
    ],
    [
      'signed in, a token cache without an expiry',
      '',
      (sb) => {
        signedIn(sb);
        sb.write('.copilot/.copilot-token-cache.json', '{"token":"tid=x"}');
      },
      () => ({ reason: 'no_token', account: 'default', loggedIn: true }),
    ],
    [
      'signed in, the token expired',
      '',
      (sb) => signedIn(sb, 1000000000),
      (_, { t0, t1 }) => ({
        reason: 'token_expired',
        account: 'default',
        loggedIn: true,
        expires: between(1000000000 - t1, 1000000000 - t0),
      }),
    ],
  ];
  for (const [what, query, setup, want] of rows)
    test(what, (t) => {
      const sb = new Sandbox(t);
      const at = nowSec() + 3600;
      setup(sb, at);
      const t0 = nowSec();
      const res = sb.run(`action=health${query}`);
      const t1 = nowSec();
      expectOutput(res, healthAnswer(want(between(at - t1, at - t0), { t0, t1 })));
      assert.equal(statusCalls(sb).length, 1, 'one status collection');
    });

  test('the login CLI past its time limit is a reason of its own', (t) => {
    const sb = new Sandbox(t);
    signedIn(sb, nowSec() + 3600);
    sb.fake('status', { stall: true });
    expectOutput(
      sb.run('action=health', { env: { VELLUMGATE_TOOL_TIMEOUT: '1' } }),
      healthAnswer({ reason: 'cli_timeout', account: 'default', loggedIn: true, expires: between(3500, 3600) }),
    );
  });

  test('a min_valid that is not 1 to 15 digits is refused before anything runs', (t) => {
    const sb = new Sandbox(t);
    const detail = 'min_valid is a whole number of seconds: 1 to 15 digits';
    const bad = errorAnswer(400, 'Bad Request', 'bad_min_valid', detail);
    for (const v of ['=', '', '=-1', '=+5', '=1e3', '=1.5', '=%35', '=60%20', '=' + '1'.repeat(16), '=x&min_valid=5'])
      expectOutput(sb.run(`action=health&min_valid${v}`), bad, 1);
    assert.deepEqual(sb.calls(), []);
    // Only health reads it: another action's answer is unchanged.
    assert.equal(sb.run('action=status&min_valid=x').code, 0);
    // The name is checked first, as for every request.
    const badName = errorAnswer(400, 'Bad Request', 'bad_name', 'account names use letters, digits, - _ . (max 64)');
    expectOutput(sb.run('action=health&name=.x&min_valid=x'), badName, 1);
  });

  test('15 digits of min_valid come back exactly: no answer holds an integer past 2^53 - 1', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run(`action=health&min_valid=${'9'.repeat(15)}`), healthAnswer({ reason: 'not_logged_in', minValid: '9'.repeat(15) }));
  });

  test('behind the gate', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=health', { env: { BOT_PASSWORD: 'pw' } }), REFUSAL);
    expectOutput(
      sb.run('action=health', { env: { BOT_PASSWORD: 'pw', HTTP_X_BOT_PASSWORD: 'pw' } }),
      healthAnswer({ reason: 'not_logged_in' }),
    );
  });
});
