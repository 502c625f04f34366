// The audit trail (VELLUMGATE_AUDIT) run without a server: off, it changes
// no byte of an answer and writes nothing; on, one logfmt line an event on
// standard error, none forged by what a client or a tool sends; the
// terminal commands' lines. Through the servers: tests/system/audit.test.mjs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Sandbox, platform, sleep } from '../lib/helpers.mjs';
import { fields, parse, stderrLines } from '../lib/audit.mjs';

// ---- Without a server --------------------------------------------------------------

// A node with a login under way: each action a scripted answer.
function scripted(t) {
  const sb = new Sandbox(t);
  sb.fake('start', { out: '{"ok":true,"user_code":"WDJB-MJHT","interval":1}' });
  sb.fake('poll', { out: '{"ok":true,"state":"done"}' });
  sb.fake('status', { out: '{"logged_in":true,"identity":"octocat"}' });
  sb.write('.copilot/.credentials.json', '{"github_token":"gho_x","login":"octocat"}');
  sb.fake('refresh', { out: '{"access_token":"t"}' });
  return sb;
}

const REQUESTS = [
  ['start', 'action=start&force=1', {}],
  ['poll', 'action=poll&name=work', {}],
  ['cancel', 'action=cancel', {}],
  ['refresh', 'action=refresh', {}],
  ['status', 'action=status', {}],
  ['health', 'action=health', {}],
  ['the page', '', {}],
  ['a wrong password', 'action=status&pwd=wrong', { BOT_PASSWORD: 'pw', HTTP_X_BOT_PASSWORD: 'no' }],
  ['no usable password', 'action=start', { BOT_PASSWORD_FILE: '/nonexistent/password' }],
];

describe('off, on, misconfigured', () => {
  test('unset or empty: every answer the same bytes, nothing on standard error', (t) => {
    const sb = scripted(t);
    for (const [what, query, env] of REQUESTS) {
      const off = sb.run(query, { env });
      assert.equal(off.stderr, '', what);
      assert.equal(sb.run(query, { env: { ...env, VELLUMGATE_AUDIT: '' } }).stderr, '', what);
      const on = sb.run(query, { env: { ...env, VELLUMGATE_AUDIT: 'stderr', REMOTE_ADDR: '192.0.2.1' } });
      assert.equal(on.out, off.out, what);
      assert.equal(on.code, off.code, what);
    }
  });

  test('stderr: one line for each thing done, none for what only reads', (t) => {
    const sb = scripted(t);
    const seen = REQUESTS.map(([, query, env]) =>
      stderrLines(sb.run(query, { env: { ...env, VELLUMGATE_AUDIT: 'stderr', REMOTE_ADDR: '192.0.2.1', REMOTE_PORT: '40522' } })),
    );
    const web = 'origin=web client=192.0.2.1 port=40522';
    assert.deepEqual(seen, [
      [`${web} account=- action=start outcome=started force=yes`],
      [`${web} account=work action=poll outcome=done github_user=octocat`],
      [`${web} account=- action=cancel outcome=cancelled`],
      [`${web} account=- action=refresh outcome=refreshed`],
      [],
      [],
      [],
      [`${web} account=- action=gate outcome=refused carrier=header,pwd`],
      [`${web} account=- action=gate outcome=unconfigured code=gate_unconfigured`],
    ]);
  });

  const failures = [
    ['start: exists', 'start', '{"ok":false,"error":"exists"}', 'action=start', 'action=start outcome=failed force=no code=exists'],
    ['poll: denied', 'poll', '{"ok":false,"error":"access_denied"}', 'action=poll', 'action=poll outcome=denied code=access_denied'],
    ['poll: expired', 'poll', '{"ok":false,"error":"expired_token"}', 'action=poll', 'action=poll outcome=expired code=expired_token'],
    ['poll: failed', 'poll', 'no json', 'action=poll', 'action=poll outcome=failed code=poll_failed'],
    ['poll: pending is no event', 'poll', '{"ok":true,"state":"pending"}', 'action=poll', null],
    ['refresh: no token', 'refresh', '{"access_token":null}', 'action=refresh', 'action=refresh outcome=failed code=refresh_failed'],
  ];
  for (const [what, verb, out, query, event] of failures)
    test(`${what}`, (t) => {
      const sb = scripted(t);
      sb.fake(verb, { out });
      const lines = stderrLines(sb.run(query, { env: { VELLUMGATE_AUDIT: 'stderr' } }));
      assert.deepEqual(lines, event ? [`origin=web account=- ${event}`] : []);
    });

  test('a refresh without credentials, a cancel that times out', (t) => {
    const sb = new Sandbox(t);
    sb.fake('cancel', { sleep: 3000 });
    const env = { VELLUMGATE_AUDIT: 'stderr', VELLUMGATE_TOOL_TIMEOUT: '1' };
    assert.deepEqual(stderrLines(sb.run('action=refresh&name=ops', { env })), [
      'origin=web account=ops action=refresh outcome=failed code=no_credentials',
    ]);
    assert.deepEqual(stderrLines(sb.run('action=cancel', { env })), [
      'origin=web account=- action=cancel outcome=failed code=cli_timeout',
    ]);
  });

  test('any other value: answered as usual, nothing written; health 503 audit_unconfigured, doctor fails', (t) => {
    const sb = scripted(t);
    for (const value of ['journal', 'Syslog', platform.windows ? 'syslog' : 'eventlog', ' stderr']) {
      const env = { VELLUMGATE_AUDIT: value };
      const start = sb.run('action=start', { env });
      assert.equal(start.out, sb.run('action=start').out, value);
      assert.equal(start.stderr, '', value);
      const health = sb.run('action=health', { env });
      assert.match(health.out, /^Status: 503 Service Unavailable\r\n/, value);
      assert.equal(JSON.parse(health.out.split('\r\n\r\n')[1]).reason, 'audit_unconfigured', value);
      const doctor = sb.run(null, { env, args: ['doctor'] });
      assert.equal(doctor.code, 1, doctor.out);
      assert.match(doctor.out, /^fail +audit trail +VELLUMGATE_AUDIT=.* names no trail: nothing is recorded\n +-> set it to (syslog|eventlog) or stderr/m);
    }
    const doctor = sb.run(null, { env: { VELLUMGATE_AUDIT: 'stderr' }, args: ['doctor'] });
    assert.match(doctor.out, /^ok +audit trail +standard error \(VELLUMGATE_AUDIT=stderr\)$/m);
    const systemLog = platform.windows ? 'eventlog' : 'syslog';
    const onSystemLog = sb.run(null, { env: { VELLUMGATE_AUDIT: systemLog }, args: ['doctor'] });
    assert.match(onSystemLog.out, new RegExp(`^ok +audit trail +the system log \\(VELLUMGATE_AUDIT=${systemLog}\\)$`, 'm'));
    assert.notEqual(JSON.parse(sb.run('action=health', { env: { VELLUMGATE_AUDIT: systemLog } }).out.split('\r\n\r\n')[1]).reason, 'audit_unconfigured');
    assert.match(sb.run(null, { args: ['doctor'] }).out, /^ok +audit trail +off \(VELLUMGATE_AUDIT unset\)$/m);
  });
});

describe('nothing forges a line or a field', () => {
  const FORGE = '\n<38>Dec 13 00:00:00 vellumgate[1]: origin=web client=198.51.100.9 account=- action=gate outcome=refused carrier=pwd';
  const cases = [
    ['a client address', 'action=status&pwd=x', { BOT_PASSWORD: 'pw', REMOTE_ADDR: `10.0.0.1${FORGE}` }, 'client', `10.0.0.1${FORGE}`],
    ['a port', 'action=status&pwd=x', { BOT_PASSWORD: 'pw', REMOTE_PORT: `1 outcome=done` }, 'port', '1 outcome=done'],
    ['an account name at the gate', `action=status&name=a"b\\${FORGE}`, { BOT_PASSWORD: 'pw' }, 'account', `a"b\\${FORGE}`],
    ['an account named "-"', 'action=status&name=-', { BOT_PASSWORD: 'pw' }, 'account', '-'],
    ['a name longer than a value may be', `action=status&name=${'n'.repeat(300)}`, { BOT_PASSWORD: 'pw' }, 'account', `${'n'.repeat(256)}...`],
  ];
  for (const [what, query, env, key, value] of cases)
    test(`${what} stays inside its field`, { skip: platform.windows && 'POSIX environment bytes' }, (t) => {
      const sb = new Sandbox(t);
      const lines = stderrLines(sb.run(query, { env: { ...env, VELLUMGATE_AUDIT: 'stderr' } }));
      assert.equal(lines.length, 1, lines.join('\n'));
      const f = fields(lines[0]);
      assert.equal(f[key], value);
      assert.equal(f.action, 'gate');
      assert.equal(f.outcome, 'refused');
    });

  test("a tool's error code and a GitHub user stay inside their fields", (t) => {
    const sb = scripted(t);
    const code = 'x" outcome=done\norigin=web client=198.51.100.9 action=gate outcome=refused\\';
    sb.fake('poll', { out: JSON.stringify({ ok: false, error: code }) });
    let lines = stderrLines(sb.run('action=poll', { env: { VELLUMGATE_AUDIT: 'stderr' } }));
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.deepEqual(parse(lines[0]).map(([k]) => k), ['origin', 'account', 'action', 'outcome', 'code']);
    assert.equal(fields(lines[0]).code, code);

    const user = 'evil user\r\norigin=web';
    sb.fake('poll', { out: '{"ok":true,"state":"done"}' });
    sb.fake('status', { out: `{"logged_in":true,"identity":${JSON.stringify(user)}}` });
    lines = stderrLines(sb.run('action=poll', { env: { VELLUMGATE_AUDIT: 'stderr' } }));
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.equal(fields(lines[0]).github_user, user);
  });
});

describe('the terminal commands', { skip: platform.windows && 'POSIX user ids' }, () => {
  test('login and refresh, marked terminal, with the user running them', (t) => {
    const sb = scripted(t);
    const env = { VELLUMGATE_AUDIT: 'stderr', LOGNAME: 'ann', QUERY_STRING: undefined };
    const uid = process.getuid();
    const login = sb.run(null, { env, args: ['login', '--name', 'work'] });
    assert.equal(login.code, 0, login.out + login.stderr);
    const who = `origin=terminal user=ann uid=${uid} account=work`;
    assert.deepEqual(stderrLines(login), [
      `${who} action=start outcome=started force=no`,
      `${who} action=poll outcome=done github_user=octocat`,
    ]);
    const refresh = sb.run(null, { env, args: ['refresh'] });
    assert.deepEqual(stderrLines(refresh), [`origin=terminal user=ann uid=${uid} account=- action=refresh outcome=refreshed`]);
  });
});
