// The audit trail through each deploy/ example: into the system log, and
// the fail2ban filter on the trail's refusals; on standard error, into each
// server's error log.
//
// The system log is a socket of the tests' own (tests/tools/syslog_sink):
// /dev/log cannot be pointed elsewhere for one process, so the web server
// runs in a mount namespace of its own (unshare -m, as root) where the
// test's folder, holding the socket and the devices a program needs, is
// mounted over /dev.
// needs: lighttpd apache2 nginx fcgiwrap curl fail2ban-regex fail2ban-client
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, bins, filesHolding, platform, sleep, until } from '../lib/helpers.mjs';
import { parse } from '../lib/audit.mjs';
import { REQUIRED } from '../lib/installed.mjs';
import { SERVERS, startFront, startProcess, stopProcess } from '../lib/webfront.mjs';

const run = promisify(execFile);
const DEPLOY = path.resolve(new URL('../../deploy', import.meta.url).pathname);
const FILTER = path.join(DEPLOY, 'fail2ban', 'filter.d', 'vellumgate-audit.conf');
const JAIL = path.join(DEPLOY, 'fail2ban', 'jail.d', 'vellumgate.conf');
const SINK = process.env.VG_SYSLOG_SINK;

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

// A whole run (VG_REQUIRE_INSTALLED=1) has all three, and proves the trail
// there: without them it fails rather than skips.
const noNamespace = !canNamespace && 'needs root, unshare -m and the syslog sink (VG_SYSLOG_SINK)';
if (noNamespace && REQUIRED && !platform.windows) throw new Error(`${noNamespace}; VG_REQUIRE_INSTALLED=1, so a missing one fails`);

describe('syslog through lighttpd as deploy/ sets it up', { skip: noNamespace }, () => {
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
