// The examples of deploy/ as an operator sets them up, each server run with
// its files whole: the node password read from a file (none in the
// examples), the program's requests logged without their query string, the
// fail2ban filter and jail on those logs, nginx's per-address request limit
// and Apache's body limit.
// needs: lighttpd apache2 nginx fcgiwrap curl fail2ban-regex fail2ban-client
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, bins, filesHolding, platform, sleep } from '../lib/helpers.mjs';
import { DEPLOY_FILES, SERVERS, startFront } from '../lib/webfront.mjs';

const run = promisify(execFile);
const DEPLOY = path.resolve(new URL('../../deploy', import.meta.url).pathname);
const FILTER = path.join(DEPLOY, 'fail2ban', 'filter.d', 'vellumgate.conf');
const JAIL = path.join(DEPLOY, 'fail2ban', 'jail.d', 'vellumgate.conf');
// Each server's log folder on Debian, which the jail's logpath covers.
const LOG_FOLDER = { lighttpd: 'lighttpd', apache: 'apache2', nginx: 'nginx' };
const skipWindows = platform.windows && 'the web servers run the POSIX build';

// One request; its status and body. `args` are curl's options.
async function curl(url, args = []) {
  const { stdout } = await run('curl', ['-s', '-S', '--max-time', '30', '-w', '\n%{http_code}', ...args, url], {
    maxBuffer: 8 << 20,
  });
  const i = stdout.lastIndexOf('\n');
  return { status: Number(stdout.slice(i + 1)), body: stdout.slice(0, i) };
}

// Every file under `dir` that holds `text`.

// The lines of the program's access log whose status (the field before the
// size, at the end) is `code`.
const linesWithStatus = (lines, code) => lines.filter((l) => l.split(' ').at(-2) === String(code));

// The lines of `log` that fail2ban-regex matches with the filter.
async function fail2banMatches(log) {
  const { stdout } = await run('fail2ban-regex', ['-r', '-o', 'msg', log, FILTER]);
  return stdout.split('\n').filter(Boolean);
}

test('no example holds a password: each reads the node password from /etc/vellumgate/password', () => {
  for (const e of fs.readdirSync(DEPLOY, { withFileTypes: true, recursive: true })) {
    if (!e.isFile() || e.name.endsWith('.md')) continue;
    const text = fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'utf8');
    assert.doesNotMatch(text, /BOT_PASSWORD(?!_FILE)/, e.name);
    assert.doesNotMatch(text, /change-me/, e.name);
  }
  for (const [server, file] of Object.entries(DEPLOY_FILES))
    assert.match(fs.readFileSync(file, 'utf8'), /^[^#\n]*BOT_PASSWORD_FILE\W+\/etc\/vellumgate\/password"/m, server);
});

for (const server of SERVERS)
  describe(`${server} as deploy/ sets it up`, { skip: skipWindows }, () => {
    const P = `pw-${crypto.randomBytes(9).toString('base64url')}`;
    let sb;
    let front;
    let base;
    let pwFile;
    let accessLog;
    const headerArgs = ['-H', `X-Bot-Password: ${P}`];

    before(async () => {
      sb = new Sandbox();
      sb.fake('status', { out: '{"logged_in":false,"pending":false}\n' });
      pwFile = path.join(sb.root, 'etc', 'vellumgate', 'password');
      fs.mkdirSync(path.dirname(pwFile), { recursive: true });
      const logDir = path.join(sb.root, 'log', LOG_FOLDER[server]);
      front = await startFront({ server, program: bins.vg, env: sb.env({ BOT_PASSWORD_FILE: pwFile }), logDir });
      base = `${front.url}/vellumgate`;
      accessLog = path.join(front.logDir, 'vellumgate-access.log');
    });

    after(async () => {
      await front?.stop();
      sb?.remove();
    });

    // The program's access log, but for the marks. lighttpd writes it in
    // batches, some seconds apart; the servers write in order, so once the
    // line of a request to a path of its own is in, so is every line before.
    let marks = 0;
    const isMark = (l) => /"GET \/vellumgate\/mark-\d+ /.test(l);
    async function accessLines() {
      const mark = `/vellumgate/mark-${++marks}`;
      await curl(`${front.url}${mark}?action=status`, headerArgs);
      const deadline = Date.now() + 10000;
      for (;;) {
        const lines = fs.readFileSync(accessLog, 'utf8').split('\n').filter(Boolean);
        if (lines.some((l) => l.includes(`"GET ${mark} `))) return lines.filter((l) => !isMark(l));
        if (Date.now() > deadline) throw new Error(`no line for ${mark} in the access log after 10 s:\n${lines.join('\n')}`);
        await sleep(100);
      }
    }

    test('without the password file every request gets 503, never an open node', async () => {
      for (const [url, args] of [
        [base, []],
        [`${base}?action=status`, []],
        [`${base}?action=accounts&pwd=anything`, ['-H', 'X-Bot-Password: anything']],
      ]) {
        const res = await curl(url, args);
        assert.equal(res.status, 503, `${url}\n${res.body}\n${front.log()}`);
        assert.equal(JSON.parse(res.body).error, 'gate_unconfigured');
      }
    });

    test('with the file, the page, the header and an old client pass; the password reaches no log', async () => {
      fs.writeFileSync(pwFile, `${P}\n`, { mode: 0o640 });
      const before401 = linesWithStatus(await accessLines(), 401).length;
      assert.equal((await curl(`${base}?pwd=${P}`)).status, 200, front.log());
      assert.equal((await curl(`${base}?action=status`, headerArgs)).status, 200);
      assert.equal((await curl(`${base}?action=status&pwd=${P}`)).status, 200);
      for (const args of [
        ['-H', 'X-Bot-Password: guess-1'],
        ['-H', 'Authorization: Bearer guess-2'],
        [],
      ])
        assert.equal((await curl(`${base}?action=status&pwd=guess-3`, args)).status, 401);

      const lines = await accessLines();
      assert.deepEqual(filesHolding(front.logDir, P), []);
      assert.equal(linesWithStatus(lines, 401).length - before401, 3, lines.join('\n'));
      for (const l of lines) assert.match(l, /^127\.0\.0\.1 - - \[[^\]]+\] "GET \/vellumgate HTTP\/1\.1" \d{3} \S+$/);
      // No request of the program's reaches the server's other access log.
      assert.doesNotMatch(fs.readFileSync(path.join(front.logDir, 'access.log'), 'utf8'), /vellumgate/);
    });

    // A client chooses the path (path info after /vellumgate, decoded by
    // Apache and nginx, raw by lighttpd): blanks, quotes, a line break, the
    // look of another status; the method; the absolute form.
    test("fail2ban's filter matches exactly the 401 lines, whatever the client sends", async () => {
      const before401 = linesWithStatus(await accessLines(), 401).length;
      const wrong = ['-H', 'X-Bot-Password: wrong'];
      const cases = [
        [`${base}`, wrong, [401]],
        [`${base}/x%20y`, wrong, [401]],
        [`${base}/%22%20200%2012`, wrong, [401]],
        // lighttpd refuses to parse a line break in the path: 400.
        [`${base}/a%0a127.0.0.9%20-%20-`, wrong, [401, 400]],
        [`${base}/%5D%20%5B`, wrong, [401]],
        [`${base}?action=status`, ['-X', 'POST', '-d', 'a=b', ...wrong], [401]],
        [`${base}?action=status`, ['-I', ...wrong], [401]],
        [front.url, ['--request-target', `${base}?pwd=wrong`], [401]],
        // Passed: the look of a 401 in the path must not count.
        [`${base}/%22%20401%2045`, headerArgs, [200]],
      ];
      let refusals = 0;
      for (const [url, args, expected] of cases) {
        const { status } = await curl(url, args);
        assert.ok(expected.includes(status), `${url} ${args.join(' ')}: ${status}`);
        if (status === 401) refusals++;
      }
      const lines = await accessLines();
      const refused = linesWithStatus(lines, 401);
      assert.equal(refused.length - before401, refusals, lines.join('\n'));
      assert.deepEqual(await fail2banMatches(accessLog), refused);
    });

    if (server === 'nginx')
      test('60 requests at once from one address: some get 429; a second later one passes', async () => {
        // One curl, all 60 transfers started at once, from an address of
        // their own: the earlier tests' requests from 127.0.0.1 may have
        // used up that address's burst already, and how much of it is left
        // depends on how fast they ran.
        const fresh = ['--interface', '127.0.0.77'];
        const urls = Array.from({ length: 60 }, (_, i) => ['-o', '/dev/null', `${base}?action=status&n=${i}`]);
        const { stdout } = await run('curl', [
          ...['-s', '-Z', '--parallel-immediate', '--parallel-max', '60', '--max-time', '30', ...fresh],
          ...[...headerArgs, '-w', '%{http_code}\n'],
          ...urls.flat(),
        ]);
        const codes = stdout.split('\n').filter(Boolean).map(Number);
        assert.equal(codes.length, 60);
        assert.ok(codes.every((c) => c === 200 || c === 429), codes.join(' '));
        const limited = codes.filter((c) => c === 429).length;
        assert.ok(limited > 0 && limited < 60, `${limited} of 60 got 429`);
        await sleep(1000);
        assert.equal((await curl(`${base}?action=status`, [...fresh, ...headerArgs])).status, 200);
        // The rejections stay out of the error log, which would show the
        // request line, query string and all.
        assert.doesNotMatch(fs.readFileSync(path.join(front.logDir, 'error.log'), 'utf8'), /limiting requests/);
      });
  });

// Past 1 MiB (what the program reads of a body) Apache refuses the request
// itself, under mod_cgid and mod_cgi alike, for a stated length and a
// chunked body; up to it the program answers, reading a chunked body, which
// comes without CONTENT_LENGTH, to the end of its input.
for (const cgi of ['cgid', 'cgi'])
  test(`apache (mod_${cgi}): a body over 1 MiB gets 413, one of 1 MiB the answer`, { skip: skipWindows }, async (t) => {
    const sb = new Sandbox(t);
    sb.fake('status', { out: '{"logged_in":false,"pending":false}\n' });
    const front = await startFront({ server: 'apache', cgi, program: bins.vg, env: sb.env({ BOT_PASSWORD: 'pw' }) });
    t.after(() => front.stop());
    for (const [size, chunked, status] of [
      [2_000_000, false, 413],
      [2_000_000, true, 413],
      [(1 << 20) + 1, false, 413],
      [1 << 20, false, 200],
      [1 << 20, true, 200],
    ]) {
      const body = path.join(sb.root, `body-${size}`);
      if (!fs.existsSync(body)) fs.writeFileSync(body, Buffer.alloc(size, 'a'));
      const args = ['-H', 'X-Bot-Password: pw', '-H', 'Expect:', '--data-binary', `@${body}`];
      if (chunked) args.push('-H', 'Transfer-Encoding: chunked');
      const res = await curl(`${front.url}/vellumgate?action=status`, args);
      assert.equal(res.status, status, `${size} bytes${chunked ? ', chunked' : ''}\n${front.log()}`);
      if (status === 200) assert.equal(JSON.parse(res.body).ok, true);
    }
  });

// fail2ban loads the jail with the filter, and its logpath finds the
// program's log of each server in its Debian folder.
test('fail2ban accepts the jail, whose logpath covers the three servers', { skip: skipWindows }, async (t) => {
  const sb = new Sandbox(t);
  const conf = path.join(sb.root, 'fail2ban');
  fs.cpSync('/etc/fail2ban', conf, { recursive: true });
  // The distribution's own jails watch logs this machine may not have.
  fs.rmSync(path.join(conf, 'jail.d'), { recursive: true, force: true });
  fs.mkdirSync(path.join(conf, 'jail.d'));
  fs.copyFileSync(FILTER, path.join(conf, 'filter.d', 'vellumgate.conf'));
  const logs = path.join(sb.root, 'var', 'log');
  const jail = fs.readFileSync(JAIL, 'utf8');
  assert.match(jail, /^logpath\s*=\s*\/var\/log\/\*\/vellumgate-access\.log$/m);
  fs.writeFileSync(path.join(conf, 'jail.d', 'vellumgate.conf'), jail.split('/var/log/').join(`${logs}/`));
  for (const folder of Object.values(LOG_FOLDER)) sb.write(path.join(logs, folder, 'vellumgate-access.log'), '');
  const { stdout } = await run('fail2ban-client', ['-c', conf, '-d']);
  for (const folder of Object.values(LOG_FOLDER))
    assert.ok(stdout.includes(`'addlogpath', '${logs}/${folder}/vellumgate-access.log'`), `${folder}:\n${stdout}`);
  await run('fail2ban-client', ['-c', conf, '-t']);
});
