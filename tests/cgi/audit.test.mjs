// The audit trail (VELLUMGATE_AUDIT): off, it changes no byte of an answer
// and writes nothing; on, one logfmt line an event, on standard error or in
// the system log, through each deploy/ example; the fail2ban filter on the
// trail's refusals.
//
// The system log is a socket of the tests' own (tests/fakes/syslog_sink):
// /dev/log cannot be pointed elsewhere for one process, so the web server
// runs in a mount namespace of its own (unshare -m, as root) where the
// test's folder, holding the socket and the devices a program needs, is
// mounted over /dev.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, bins, filesHolding, platform, sleep, until } from './helpers.mjs';
import { SERVERS, startFront, startProcess, stopProcess } from './webfront.mjs';

const run = promisify(execFile);
const DEPLOY = path.resolve(new URL('../../deploy', import.meta.url).pathname);
const FILTER = path.join(DEPLOY, 'fail2ban', 'filter.d', 'vellumgate-audit.conf');
const JAIL = path.join(DEPLOY, 'fail2ban', 'jail.d', 'vellumgate.conf');
const SINK = process.env.VG_SYSLOG_SINK;

// ---- Reading a line --------------------------------------------------------------

// The pairs of one audit line, in order, values decoded; throws on anything
// that is not key=value pairs separated by single blanks.
function parse(line) {
  const pairs = [];
  const re = /([a-z_]+)=(?:"((?:[^"\\]|\\.)*)"|([^ "\\]+))(?: |$)/y;
  while (re.lastIndex < line.length) {
    const at = re.lastIndex;
    const m = re.exec(line);
    if (!m) throw new Error(`not an audit line at ${at}: ${JSON.stringify(line)}`);
    const value =
      m[3] ??
      m[2].replace(/\\(x[0-9a-f]{2}|.)/g, (_, e) =>
        e[0] === 'x' && e.length === 3 ? String.fromCharCode(parseInt(e.slice(1), 16)) : { n: '\n', r: '\r', t: '\t' }[e] ?? e,
      );
    pairs.push([m[1], value]);
  }
  return pairs;
}

// The audit lines on a run's standard error, which holds nothing else (but
// under a runner such as Wine, which may say things of its own).
const stderrLines = (res) =>
  res.stderr
    .split(/\r?\n/)
    .filter((l) => l && (!bins.runner.length || l.startsWith('vellumgate: ')))
    .map((l) => {
      assert.match(l, /^vellumgate: /);
      return l.slice('vellumgate: '.length);
    });

const fields = (line) => Object.fromEntries(parse(line));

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

// ---- The system log, through a web server -----------------------------------------

const canNamespace = !platform.windows && process.getuid?.() === 0 && SINK && spawnSync('unshare', ['-m', 'true']).status === 0;

// Runs a server process with the test's folder `dev` over /dev: the devices
// a program opens, bound in, and the sink's socket as /dev/log.
const OVER_DEV = `d=$1; shift
for n in null zero full random urandom tty; do
  if [ -e /dev/$n ]; then : > "$d/$n"; mount --bind /dev/$n "$d/$n"; fi
done
for n in pts shm mqueue; do
  if [ -d /dev/$n ]; then mkdir -p "$d/$n"; mount --rbind /dev/$n "$d/$n"; fi
done
ln -sf /proc/self/fd "$d/fd"
mount --rbind "$d" /dev
exec "$@"`;
const overDev = (dev) => ([cmd, args]) => ['unshare', ['-m', '--propagation', 'private', 'sh', '-c', OVER_DEV, 'sh', dev, cmd, ...args]];

// The messages the sink received, each as it came.
const received = (file) =>
  fs.existsSync(file)
    ? fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
    : [];

async function curl(url, args = []) {
  const { stdout } = await run('curl', ['-s', '-S', '--max-time', '30', '-w', '\n%{http_code}', ...args, url]);
  const i = stdout.lastIndexOf('\n');
  return { status: Number(stdout.slice(i + 1)), body: stdout.slice(0, i) };
}

// A syslog message as rsyslog writes it to /var/log/auth.log: the time,
// the host, then the tag and the message.
const asFileLine = (msg) => {
  const m = /^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) (.*?)\n?$/s.exec(msg);
  assert.ok(m, JSON.stringify(msg));
  return `${m[2]} node1 ${m[3]}`;
};

describe('syslog through lighttpd as deploy/ sets it up', { skip: !canNamespace && 'needs root, unshare -m and the syslog sink' }, () => {
  test('a login, a cancel, a refresh and three wrong passwords: exactly their events; fail2ban bans on them', async (t) => {
    const sb = new Sandbox(t);
    fs.chmodSync(sb.root, 0o755);
    const dev = path.join(sb.root, 'dev');
    fs.mkdirSync(dev, { mode: 0o755 });
    const out = path.join(sb.root, 'syslog.json');
    const sink = startProcess('syslog-sink', [SINK, [path.join(dev, 'log'), out]], path.join(sb.root, 'sink.out'));
    t.after(() => stopProcess(sink));
    await until(() => fs.existsSync(path.join(dev, 'log')), 5000);

    const P = `pw-${crypto.randomBytes(9).toString('base64url')}`;
    const pwFile = sb.write(path.join(sb.root, 'password'), `${P}\n`);
    const env = sb.env({
      BOT_PASSWORD_FILE: pwFile,
      VELLUMGATE_AUDIT: 'syslog',
      FAKE_DEMO: '1',
      FAKE_DEMO_POLLS: '1',
      FAKE_DEMO_INTERVAL: '1',
      PATH: undefined,
      WINEPREFIX: undefined,
    });
    const front = await startFront({ server: 'lighttpd', program: bins.vg, env, wrap: overDev(dev) });
    t.after(() => front.stop());
    const base = `${front.url}/vellumgate`;
    const ok = ['-H', `X-Bot-Password: ${P}`];

    const start = JSON.parse((await curl(`${base}?action=start`, ok)).body);
    assert.ok(start.user_code, front.log());
    for (let state = 'pending'; state === 'pending'; ) {
      await sleep(1000);
      state = JSON.parse((await curl(`${base}?action=poll`, ok)).body).state;
    }
    assert.equal((await curl(`${base}?action=status`, ok)).status, 200);
    assert.equal((await curl(`${base}?action=cancel`, ok)).status, 200);
    assert.equal((await curl(`${base}?action=refresh`, ok)).status, 200);
    for (const args of [['-H', 'X-Bot-Password: guess-1'], ['-H', 'Authorization: Bearer guess-2'], []])
      assert.equal((await curl(`${base}?action=status&pwd=guess-3`, args)).status, 401);

    await until(() => received(out).length >= 7, 5000);
    const messages = received(out);
    const events = messages.map((m) => {
      // authpriv (10) at info (6) or warning (4); the tag with the pid.
      const h = /^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d vellumgate\[\d+\]: (.*?)\n?$/s.exec(m);
      assert.ok(h, JSON.stringify(m));
      return [Number(h[1]), h[2].replace(/ port=\d+/, ' port=N')];
    });
    const web = 'origin=web client=127.0.0.1 port=N account=-';
    assert.deepEqual(events, [
      [86, `${web} action=start outcome=started force=no`],
      [86, `${web} action=poll outcome=done github_user=demo-user`],
      [86, `${web} action=cancel outcome=cancelled`],
      [86, `${web} action=refresh outcome=refreshed`],
      [84, `${web} action=gate outcome=refused carrier=header,pwd`],
      [84, `${web} action=gate outcome=refused carrier=bearer,pwd`],
      [84, `${web} action=gate outcome=refused carrier=pwd`],
    ]);
    for (const m of messages) {
      assert.ok(!m.includes(P) && !m.includes(start.user_code) && !m.includes('guess'), m);
    }

    // Up to the jail's number of refusals, and fail2ban on the lines as
    // auth.log holds them: each refusal, and nothing else, is a failure of
    // 127.0.0.1, and fail2ban bans it at the last one, not before.
    const maxretry = Number(/\[vellumgate-audit\][^[]*?^maxretry\s*=\s*(\d+)/ms.exec(fs.readFileSync(JAIL, 'utf8'))[1]);
    for (let i = 3; i < maxretry; i++) assert.equal((await curl(`${base}?action=accounts&pwd=guess-${i}`)).status, 401);
    await until(() => received(out).length >= 4 + maxretry, 5000);
    const lines = received(out).map(asFileLine);
    const refusals = lines.filter((l) => l.includes(' action=gate '));
    assert.equal(refusals.length, maxretry);
    const conf = auditJail(sb.root);
    const authLog = path.join(sb.root, 'auth.log');
    fs.writeFileSync(authLog, lines.join('\n') + '\n');
    const filter = path.join(conf, 'filter.d', 'vellumgate-audit.conf');
    const { stdout } = await run('fail2ban-regex', ['-r', '-o', 'msg', authLog, filter]);
    assert.deepEqual(stdout.split('\n').filter(Boolean), refusals);
    assert.deepEqual(await bannedBy(conf, authLog, refusals.slice(0, -1)), []);
    assert.deepEqual(await bannedBy(conf, authLog, lines), ['127.0.0.1']);
  });
});

// fail2ban's configuration with the audit jail alone, turned on, on
// ROOT/auth.log, and a server of its own (socket, pid file, log and an
// in-memory database in ROOT); `extra` lines go into the jail. The folder.
function auditJail(root, extra = '') {
  const conf = path.join(root, 'fail2ban');
  fs.cpSync('/etc/fail2ban', conf, { recursive: true });
  // The distribution's own jails watch logs this machine may not have.
  fs.rmSync(path.join(conf, 'jail.d'), { recursive: true, force: true });
  fs.mkdirSync(path.join(conf, 'jail.d'));
  fs.copyFileSync(FILTER, path.join(conf, 'filter.d', 'vellumgate-audit.conf'));
  const jail = fs
    .readFileSync(JAIL, 'utf8')
    .split(/^(?=\[)/m)
    .find((s) => s.startsWith('[vellumgate-audit]'))
    .replace(/^enabled\s*=.*$/m, 'enabled = true')
    .replace(/^logpath\s*=.*$/m, `logpath = ${path.join(root, 'auth.log')}`);
  fs.writeFileSync(path.join(conf, 'jail.d', 'vellumgate-audit.conf'), jail + extra);
  const own = (f) => path.join(root, f);
  fs.writeFileSync(
    path.join(conf, 'fail2ban.local'),
    `[Definition]\nlogtarget = ${own('fail2ban.log')}\nsocket = ${own('f2b.sock')}\npidfile = ${own('f2b.pid')}\ndbfile = :memory:\n`,
  );
  return conf;
}

// The addresses fail2ban bans once it has read `lines` in `authLog`: a
// server of the test's own, with the jail as deploy/ has it, but for these
// changes: it acts on no firewall (no action), polls the file, and bans the
// machine's own addresses too (the test's requests come from 127.0.0.1).
async function bannedBy(conf, authLog, lines) {
  const jail = path.join(conf, 'jail.d', 'vellumgate-audit.conf');
  if (!fs.readFileSync(jail, 'utf8').includes('ignoreself'))
    fs.appendFileSync(jail, '\nbackend = polling\naction =\nignoreself = false\n');
  fs.writeFileSync(authLog, lines.join('\n') + '\n');
  await run('fail2ban-client', ['-c', conf, 'start']);
  try {
    const wanted = lines.filter((l) => l.includes(' action=gate ')).length;
    const status = async () => (await run('fail2ban-client', ['-c', conf, 'status', 'vellumgate-audit'])).stdout;
    let now = '';
    // Every failure read; then a ban, which fail2ban's action thread takes
    // up to a second to carry out, is given 3.
    for (const end = Date.now() + 10000; Date.now() < end; await sleep(100))
      if (new RegExp(`Total failed:\\s+${wanted}\\b`).test((now = await status()))) break;
    for (const end = Date.now() + 3000; Date.now() < end; await sleep(100))
      if (/Total banned:\s+[1-9]/.test((now = await status()))) break;
    const m = /Banned IP list:[ \t]*(.*)$/m.exec(now);
    assert.ok(m, status);
    return m[1].split(/\s+/).filter(Boolean);
  } finally {
    await run('fail2ban-client', ['-c', conf, 'stop']);
  }
}

// The audit jail, turned on, loads with its filter, and reads its logpath.
test('fail2ban accepts the audit jail', { skip: platform.windows && 'fail2ban is POSIX' }, async (t) => {
  const sb = new Sandbox(t);
  const conf = auditJail(sb.root);
  const authLog = sb.write(path.join(sb.root, 'auth.log'), '');
  const { stdout } = await run('fail2ban-client', ['-c', conf, '-d']);
  assert.ok(stdout.includes(`'addlogpath', '${authLog}'`), stdout);
  await run('fail2ban-client', ['-c', conf, '-t']);
});

// ---- Standard error, into each server's error log ------------------------------------

for (const server of SERVERS)
  test(`stderr: ${server} puts the lines in its error log, the password nowhere`, { skip: platform.windows && 'the web servers run the POSIX build' }, async (t) => {
    const sb = new Sandbox(t);
    const P = `pw-${crypto.randomBytes(9).toString('base64url')}`;
    const pwFile = sb.write(path.join(sb.root, 'password'), `${P}\n`);
    fs.chmodSync(sb.root, 0o755);
    fs.chmodSync(pwFile, 0o644);
    const logDir = path.join(sb.root, 'log');
    const env = sb.env({ BOT_PASSWORD_FILE: pwFile, VELLUMGATE_AUDIT: 'stderr', PATH: undefined, WINEPREFIX: undefined });
    const front = await startFront({ server, program: bins.vg, env, logDir });
    t.after(() => front.stop());
    const base = `${front.url}/vellumgate`;
    assert.equal((await curl(`${base}?action=cancel&pwd=${P}`)).status, 200);
    assert.equal((await curl(`${base}?action=status&name=ops&pwd=guess`)).status, 401);
    const want = [
      'origin=web client=127.0.0.1 port=N account=- action=cancel outcome=cancelled',
      'origin=web client=127.0.0.1 port=N account=ops action=gate outcome=refused carrier=pwd',
    ];
    const found = () => {
      const text = fs
        .readdirSync(logDir)
        .filter((f) => f !== 'vellumgate-access.log')
        .map((f) => fs.readFileSync(path.join(logDir, f), 'latin1'))
        .join('\n');
      return [...text.matchAll(/vellumgate: (origin=\S+ .*?)(?=\\n|"|, client:|: \/|$)/gm)].map((m) => m[1].replace(/ port=\d+/, ' port=N'));
    };
    await until(() => found().length >= 2, 10000);
    assert.deepEqual(found(), want, front.log());
    assert.deepEqual(filesHolding(logDir, P), []);
  });


