// The examples of deploy/ as an operator sets them up, each server run with
// its files whole: the node password read from a file (none in the
// examples), the program's requests logged without their query string, the
// fail2ban filter and jail on those logs, nginx's per-address request limit
// and Apache's body limit. The README's steps that a second run or a switch
// of servers must survive run here as the README writes them, with the
// system's paths moved into a scratch folder: the home folder and password
// steps, Apache's CustomLog edit, and fail2ban across a switch.
// needs: lighttpd apache2 nginx fcgiwrap curl fail2ban-regex fail2ban-client openssl perl
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, bins, filesHolding, newMarker, platform, processesWith, sleep, until } from '../lib/helpers.mjs';
import { DEPLOY_FILES, SERVERS, WINDOWS_APACHE_FILE, startFront } from '../lib/webfront.mjs';

const run = promisify(execFile);
const DEPLOY = path.resolve(new URL('../../deploy', import.meta.url).pathname);
const FILTER = path.join(DEPLOY, 'fail2ban', 'filter.d', 'vellumgate.conf');
const JAIL = path.join(DEPLOY, 'fail2ban', 'jail.d', 'vellumgate.conf');
const README = fs.readFileSync(new URL('../../README.md', import.meta.url), 'utf8');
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

// The text of the README's section under `heading` (a "### " heading), up to
// the next heading of any level.
function readmeSection(heading) {
  const start = README.indexOf(`\n### ${heading}\n`);
  assert.ok(start >= 0, `the README has no section "${heading}"`);
  const rest = README.slice(start + 1);
  const end = rest.slice(1).search(/\n#{2,3} /);
  return end < 0 ? rest : rest.slice(0, end + 1);
}

// The shell blocks of a README section, each as one text.
const shellBlocks = (section) => [...section.matchAll(/^```sh\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// README lines with the system's folders moved under `root`.
const moved = (text, root, folders) => folders.reduce((t, f) => t.split(f).join(`${root}${f}`), text);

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

// Each server as deploy/ sets it up; Apache under both of its CGI modules.
const FRONTS = SERVERS.flatMap((server) =>
  server === 'apache' ? ['cgid', 'cgi'].map((cgi) => ({ server, cgi })) : [{ server }],
);

for (const { server, cgi } of FRONTS)
  describe(`${server}${cgi ? ` (mod_${cgi})` : ''} as deploy/ sets it up`, { skip: skipWindows }, () => {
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
      front = await startFront({ server, cgi, program: bins.vg, env: sb.env({ BOT_PASSWORD_FILE: pwFile }), logDir });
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

    // The path reaches the program in other spellings than /vellumgate:
    // percent escapes, "." and ".." segments, doubled slashes, which the
    // servers decode and tidy before they choose the program. Each run must
    // be logged where fail2ban looks, without its query; a guesser who
    // respells the path must not walk around the ban.
    test('every spelling of the path that runs the program is logged in its log, without the query', async () => {
      // From an address of their own, so that these lines are told apart
      // (and, under nginx, have a request budget of their own).
      const from = ['--interface', '127.0.0.78', '--path-as-is'];
      const spellings = [
        '/vellumgate',
        '/%76ellumgate',
        '/vellumgat%65',
        '/./vellumgate',
        '/x/../vellumgate',
        '//vellumgate',
        '/vellumgate//x',
        '/%2e/vellumgate',
      ];
      for (const [i, spelling] of spellings.entries()) {
        const { status } = await curl(`${front.url}${spelling}?action=status&pwd=respelt-${i}`, from);
        assert.equal(status, 401, spelling);
      }
      assert.equal((await curl(`${front.url}/%76ellumgate?pwd=${P}`, from)).status, 200);

      const ours = (await accessLines()).filter((l) => l.startsWith('127.0.0.78 '));
      assert.equal(linesWithStatus(ours, 401).length, spellings.length, ours.join('\n'));
      assert.equal(linesWithStatus(ours, 200).length, 1, ours.join('\n'));
      const matched = (await fail2banMatches(accessLog)).filter((l) => l.startsWith('127.0.0.78 '));
      assert.equal(matched.length, spellings.length, matched.join('\n'));
      // Neither the password nor a guess is in any log, and no spelling
      // reached the server's other access log.
      assert.deepEqual(filesHolding(front.logDir, P), []);
      assert.deepEqual(filesHolding(front.logDir, 'respelt-'), []);
      assert.doesNotMatch(fs.readFileSync(path.join(front.logDir, 'access.log'), 'utf8'), /127\.0\.0\.78/);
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

// What each server hands the program for a request besides the variables
// its deploy file sets and the request's headers (HTTP_*), as Debian 12's
// lighttpd 1.4.69, Apache 2.4 and nginx 1.22 with fcgiwrap give them: Apache
// and nginx over TLS, asking for a client certificate, Apache's mod_ssl
// handing CGI programs its variables, with mod_unique_id and Debian's
// setenvif.conf, whose BrowserMatch marks this request's User-Agent sets.
// None may reach a tool. A name new to a list is one a server has begun to add: judge whether
// it is the request's (then src/tools drops it) before adding it here.
const CGI_VARS = [
  'CONTENT_LENGTH', 'CONTENT_TYPE', 'DOCUMENT_ROOT', 'GATEWAY_INTERFACE', 'QUERY_STRING', 'REMOTE_ADDR',
  'REMOTE_PORT', 'REQUEST_METHOD', 'REQUEST_SCHEME', 'REQUEST_URI', 'SCRIPT_NAME', 'SERVER_ADDR',
  'SERVER_NAME', 'SERVER_PORT', 'SERVER_PROTOCOL', 'SERVER_SOFTWARE',
];
const SSL_VARS = ['CIPHER', 'CIPHER_ALGKEYSIZE', 'CIPHER_EXPORT', 'CIPHER_USEKEYSIZE', 'COMPRESS_METHOD',
  'PROTOCOL', 'SECURE_RENEG', 'SESSION_ID', 'SESSION_RESUMED', 'VERSION_INTERFACE', 'VERSION_LIBRARY',
  ...['CLIENT', 'SERVER'].flatMap((side) => ['A_KEY', 'A_SIG', 'CERT', 'I_DN', 'I_DN_CN', 'M_SERIAL',
    'M_VERSION', 'S_DN', 'S_DN_CN', 'V_END', 'V_START'].map((v) => `${side}_${v}`)),
  'CLIENT_CERT_CHAIN_0', 'CLIENT_CERT_RFC4523_CEA', 'CLIENT_S_DN_O', 'CLIENT_VERIFY', 'CLIENT_V_REMAIN',
].map((v) => `SSL_${v}`);
const SERVER_VARS = {
  lighttpd: [...CGI_VARS, 'PATH_INFO', 'PATH_TRANSLATED', 'REDIRECT_STATUS', 'SCRIPT_FILENAME'],
  apache: [...CGI_VARS, 'PATH_INFO', 'PATH_TRANSLATED', 'SCRIPT_FILENAME', 'CONTEXT_DOCUMENT_ROOT',
    'CONTEXT_PREFIX', 'SERVER_ADMIN', 'SERVER_SIGNATURE', 'HTTPS', ...SSL_VARS, 'UNIQUE_ID',
    'downgrade_1_0', 'force_response_1_0', 'nokeepalive'],
  // SCRIPT_FILENAME is the deploy file's own line here; PATH_INFO is not set.
  nginx: [...CGI_VARS, 'DOCUMENT_URI', 'FCGI_ROLE', 'HTTPS', 'REDIRECT_STATUS', 'REMOTE_USER'],
};

// How each deploy file sets a variable for the program.
const SET_LINE = {
  apache: /^[ \t]*SetEnv[ \t]+(\S+)/gm,
  lighttpd: /^[ \t]*"([A-Za-z_][A-Za-z0-9_]*)"[ \t]*=>/gm,
  nginx: /^[ \t]*fastcgi_param[ \t]+(\S+)/gm,
};

// A CA, a server certificate and a client certificate whose names a client
// chose, in `dir`.
function makeCertificates(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  ssl('req', '-x509', ...key, '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=test CA', '-days', '2');
  for (const [name, subject] of [['server', '/CN=127.0.0.1'], ['client', '/CN=$(touch x)/O=a"b']]) {
    ssl('req', ...key, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subject);
    ssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
      '-out', `${name}.pem`, '-days', '2');
  }
  const at = (f) => path.join(dir, f);
  return {
    cert: at('server.pem'),
    key: at('server.key'),
    ca: at('ca.pem'),
    curlArgs: ['--cert', at('client.pem'), '--key', at('client.key'), '--cacert', at('ca.pem')],
  };
}

for (const { server, cgi } of FRONTS)
  test(`${server}${cgi ? ` (mod_${cgi})` : ''}: a tool sees no variable a request brought`, { skip: skipWindows }, async (t) => {
    const sb = new Sandbox(t);
    fs.writeFileSync(path.join(sb.fakeDir, 'environ.want'), '');
    sb.fake('start', { out: '{"ok":true,"user_code":"ABCD-EFGH"}' });
    const pwFile = sb.write(path.join(sb.root, 'password'), 'pw\n');
    // The program behind a wrapper that writes down the names it was handed.
    const seen = path.join(sb.root, 'request.names');
    const wrapper = sb.write(
      path.join(sb.root, 'wrapper'),
      `#!/usr/bin/perl\nopen(my $f, '>', '${seen}') or die;\nprint $f "$_\\n" for keys %ENV;\nclose $f;\n` +
        `exec { '${bins.vg}' } '${bins.vg}', @ARGV or die;\n`,
    );
    fs.chmodSync(wrapper, 0o755);
    const tls = server === 'lighttpd' ? undefined : makeCertificates(sb.root);
    const front = await startFront({ server, cgi, program: wrapper, env: sb.env({ BOT_PASSWORD_FILE: pwFile }), tls });
    t.after(() => front.stop());

    const headers = [
      'X-Bot-Password: pw', 'Authorization: Bearer pw', 'Proxy: http://203.0.113.9:3128',
      'User-Agent: Mozilla/4.0 (compatible; MSIE 4.0b2; Mozilla/2)', 'Cookie: a=b', 'Referer: http://example.com/',
      'X-Forwarded-For: 203.0.113.9', 'Forwarded: for=203.0.113.9', 'Accept-Language: de', 'Origin: http://example.com',
      'If-None-Match: "x"', 'X-Custom-Thing: 1', 'Content-Type: application/x-www-form-urlencoded',
    ].flatMap((h) => ['-H', h]);
    const res = await curl(`${front.url}/vellumgate/suffix/more?action=start&pwd=pw`, [
      ...headers, ...(tls?.curlArgs ?? []), '--data-binary', 'a=b&c=d',
    ]);
    assert.equal(res.status, 200, `${res.body}\n${front.log()}`);

    const configured = new Set();
    const snippet = fs.readFileSync(path.join(front.dir, path.basename(DEPLOY_FILES[server])), 'utf8');
    for (const m of snippet.matchAll(SET_LINE[server])) configured.add(m[1]);
    const handed = fs.readFileSync(seen, 'utf8').split('\n').filter(Boolean);
    assert.ok(handed.includes('HTTP_X_CUSTOM_THING'), handed.join(' '));
    const added = handed.filter((n) => !configured.has(n) && !n.startsWith('HTTP_') && !(n in process.env));
    assert.deepEqual(added.sort(), [...SERVER_VARS[server]].sort());

    // The tool's variables, one NAME=value a line (a value may run over
    // several lines: only a line's first name counts).
    const toolVars = fs.readFileSync(path.join(sb.fakeDir, 'start.environ'), 'utf8').split('\n');
    const toolNames = toolVars.filter((l) => l.includes('=')).map((l) => l.slice(0, l.indexOf('=')));
    const stray = toolNames.filter((n) => !configured.has(n) && !(n in process.env));
    assert.deepEqual(stray, [], `not set by the configuration nor the server's environment`);
    for (const n of toolNames) assert.ok(!n.startsWith('HTTP_') && !SERVER_VARS[server].includes(n), n);
    for (const n of ['BOT_PASSWORD_FILE', 'SCRIPT_FILENAME']) assert.ok(!toolNames.includes(n), n);
    for (const n of ['HOME', 'PATH', 'FAKE_DIR', 'COPILOT_LOGIN_BIN']) assert.ok(toolNames.includes(n), n);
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

// The program reads a request body before it answers, and Apache hands the
// body over as it comes: a client that stalls its body holds a program until
// Apache stops waiting. With Debian's mod_reqtimeout (body=10,minrate=500)
// that is 10 s when nothing comes, and a second more for every 500 bytes
// that do, up to what LimitRequestBody lets in. The README says so.
async function stalledBody(front, marker, bytesPerSecond, ms) {
  const sock = net.connect(front.port, '127.0.0.1');
  sock.write('POST /vellumgate?action=status HTTP/1.1\r\nHost: x\r\nX-Bot-Password: wrong\r\nContent-Length: 1000000\r\n\r\n');
  let answer = '';
  sock.on('data', (d) => (answer += d));
  sock.on('error', () => {});
  const closed = new Promise((resolve) => sock.on('close', resolve));
  const trickle = bytesPerSecond && setInterval(() => sock.write('a'.repeat(bytesPerSecond)), 1000);
  const t0 = Date.now();
  await sleep(3000);
  const heldAt3s = processesWith(marker).length;
  await Promise.race([closed, sleep(ms)]);
  clearInterval(trickle);
  const seconds = (Date.now() - t0) / 1000;
  sock.destroy();
  const gone = await until(() => processesWith(marker).length === 0, 10000);
  return { heldAt3s, seconds, status: answer.split('\r\n')[0], gone };
}

test('apache: a stalled body holds the program 10 s under mod_reqtimeout, a trickling one longer', { skip: skipWindows }, async (t) => {
  const runs = ['cgid', 'cgi'].flatMap((cgi) => [0, 600].map((rate) => ({ cgi, rate })));
  const results = await Promise.all(
    runs.map(async ({ cgi, rate }) => {
      const sb = new Sandbox(t);
      const marker = newMarker();
      const env = sb.env({ BOT_PASSWORD: 'pw', FAKE_MARKER: marker });
      const front = await startFront({ server: 'apache', cgi, program: bins.vg, env, reqtimeout: true });
      t.after(() => front.stop());
      return { cgi, rate, ...(await stalledBody(front, marker, rate, 16000)) };
    }),
  );
  for (const r of results) {
    const what = JSON.stringify(r);
    assert.equal(r.heldAt3s, 1, what);
    assert.ok(r.gone, what);
    if (r.rate === 0) {
      assert.equal(r.status, 'HTTP/1.1 408 Request Timeout', what);
      assert.ok(r.seconds >= 9 && r.seconds < 20, what);
    } else {
      assert.equal(r.status, '', what);
      assert.ok(r.seconds >= 15.5, what);
    }
  }
});

// A fail2ban configuration of its own under `root`: the distribution's, less
// its jails (they watch logs this machine may not have), with the filter and
// the jail of deploy/, the jail's logs under `logs`. A server of its own
// (socket, pid file, log, an in-memory database), banning nothing
// (the dummy action) and counting this machine's own address too.
function fail2banConf(root, logs) {
  const conf = path.join(root, 'fail2ban');
  fs.cpSync('/etc/fail2ban', conf, { recursive: true });
  fs.rmSync(path.join(conf, 'jail.d'), { recursive: true, force: true });
  fs.mkdirSync(path.join(conf, 'jail.d'));
  fs.copyFileSync(FILTER, path.join(conf, 'filter.d', 'vellumgate.conf'));
  const jail = fs.readFileSync(JAIL, 'utf8');
  fs.writeFileSync(path.join(conf, 'jail.d', 'vellumgate.conf'), jail.split('/var/log/').join(`${logs}/`));
  fs.writeFileSync(path.join(conf, 'jail.d', 'zz-test.local'), '[vellumgate]\nbanaction = dummy\nignoreself = false\n');
  fs.writeFileSync(
    path.join(conf, 'fail2ban.local'),
    ['[Definition]', `logtarget = ${root}/fail2ban.log`, `socket = ${root}/fail2ban.sock`]
      .concat([`pidfile = ${root}/fail2ban.pid`, 'dbfile = :memory:', ''])
      .join('\n'),
  );
  return conf;
}

// fail2ban loads the jail with the filter; its logpath names the program's
// log of each server in its Debian folder, and a log that is not there yet
// (a server never started) does not keep it from starting.
test('fail2ban accepts the jail, whose logpath covers the three servers', { skip: skipWindows }, async (t) => {
  const sb = new Sandbox(t);
  const logs = path.join(sb.root, 'var', 'log');
  const conf = fail2banConf(sb.root, logs);
  const paths = Object.values(LOG_FOLDER).map((folder) => `/var/log/${folder}/vellumgate-access.log`);
  const logpath = /^logpath\s*=\s*(.*(?:\n[ \t]+\S.*)*)/m.exec(fs.readFileSync(JAIL, 'utf8'));
  assert.deepEqual(logpath?.[1].split(/\s+/).sort(), paths.sort());
  sb.write(path.join(logs, 'apache2', 'vellumgate-access.log'), '');
  const { stdout } = await run('fail2ban-client', ['-c', conf, '-d']);
  assert.deepEqual(
    [...stdout.matchAll(/'addlogpath', '([^']*)'/g)].map((m) => m[1]),
    [`${logs}/apache2/vellumgate-access.log`],
  );
  await run('fail2ban-client', ['-c', conf, '-t']);
});

// The switch as the README has it: Apache stopped, nginx's section (whose
// last step reloads fail2ban), then wrong passwords sent to nginx.
test('switched from Apache to nginx as the README says, fail2ban counts nginx refusals', { skip: skipWindows }, async (t) => {
  const reload = '`fail2ban-client reload vellumgate`';
  for (const heading of ['nginx + fcgiwrap', 'Switching servers']) assert.ok(readmeSection(heading).includes(reload), heading);
  const sb = new Sandbox(t);
  sb.fake('status', { out: '{"logged_in":false,"pending":false}\n' });
  const logs = path.join(sb.root, 'var', 'log');
  const conf = fail2banConf(sb.root, logs);
  const client = (...args) => run('fail2ban-client', ['-c', conf, ...args]);
  const env = sb.env({ BOT_PASSWORD_FILE: sb.write(path.join(sb.root, 'password'), 'right\n') });
  const wrong = ['-H', 'X-Bot-Password: wrong'];

  const apache = await startFront({ server: 'apache', program: bins.vg, env, logDir: path.join(logs, 'apache2') });
  t.after(() => apache.stop());
  assert.equal((await curl(`${apache.url}/vellumgate?action=status`, wrong)).status, 401);
  // fail2ban-server runs on by itself: stopped here, while its
  // configuration (which names its socket) is still there.
  await client('start');
  try {
    await apache.stop();
    const nginx = await startFront({ server: 'nginx', program: bins.vg, env, logDir: path.join(logs, 'nginx') });
    t.after(() => nginx.stop());
    await client('reload', 'vellumgate');
    for (let i = 0; i < 12; i++) assert.equal((await curl(`${nginx.url}/vellumgate?action=status`, wrong)).status, 401);
    let status = '';
    const deadline = Date.now() + 20000;
    while (!/Banned IP list:\s*127\.0\.0\.1\b/.test(status)) {
      assert.ok(Date.now() < deadline, `no ban after 12 refusals on nginx in 20 s:\n${status}`);
      await sleep(200);
      ({ stdout: status } = await client('status', 'vellumgate'));
    }
    assert.match(status, new RegExp(`File list:.*${logs}/nginx/vellumgate-access\\.log`));
  } finally {
    await client('stop');
  }
});

// Each server's section, run twice as the README writes it, and after the
// others': the home folder and the password file are made once, and a
// password that is there stays. Its owner and group need root.
const asRoot = process.getuid?.() === 0 ? false : 'the steps chown to root and www-data';
test("the README's home folder and password steps keep what is there when run again", { skip: skipWindows || asRoot }, async (t) => {
  const sb = new Sandbox(t);
  const folders = ['/etc/vellumgate', '/var/lib/vellumgate'];
  const steps = ['Apache httpd', 'nginx + fcgiwrap', 'lighttpd'].map((heading) => {
    const block = shellBlocks(readmeSection(heading))[0];
    const m = /^# the home folder[\s\S]*?\n\}\n/m.exec(block);
    assert.ok(m, `${heading}: no home folder and password steps`);
    return moved(m[0], sb.root, folders);
  });
  assert.deepEqual(new Set(steps).size, 1, 'the three sections make the two alike');
  const pwFile = `${sb.root}/etc/vellumgate/password`;
  const home = `${sb.root}/var/lib/vellumgate`;
  const www = Number((await run('id', ['-g', 'www-data'])).stdout);
  let first;
  for (const script of [...steps, steps[0]]) {
    await run('bash', ['-e', '-c', script]);
    const pw = fs.readFileSync(pwFile, 'utf8');
    first ??= pw;
    assert.equal(pw, first, 'a run replaced the password');
    assert.match(pw, /^[A-Za-z0-9_-]{32}\n$/);
    const st = fs.statSync(pwFile);
    assert.deepEqual([st.mode & 0o777, st.uid, st.gid], [0o640, 0, www]);
    assert.equal(fs.statSync(home).mode & 0o777, 0o700);
    fs.writeFileSync(path.join(home, 'kept'), '');
  }
  assert.deepEqual(fs.readdirSync(home), ['kept']);
  assert.deepEqual(fs.readdirSync(path.dirname(pwFile)), ['password']);

  // Changed on purpose, as "The node password" says: a new one, as private.
  const change = shellBlocks(readmeSection('The node password'))[0];
  await run('bash', ['-e', '-c', moved(change, sb.root, folders)]);
  const pw = fs.readFileSync(pwFile, 'utf8');
  assert.notEqual(pw, first);
  assert.match(pw, /^[A-Za-z0-9_-]{32}\n$/);
  const st = fs.statSync(pwFile);
  assert.deepEqual([st.mode & 0o777, st.uid, st.gid], [0o640, 0, www]);
});

// The README's CustomLog edit, twice, on Debian's two files: one condition
// on each line, and Apache takes the result.
test("the README's CustomLog edit runs twice: one env=!vellumgate, and Apache accepts it", { skip: skipWindows }, async (t) => {
  const sb = new Sandbox(t);
  const block = shellBlocks(readmeSection('Apache httpd'))[0];
  const sed = /^sed .*CustomLog(?:.*\\\n)*.*$/m.exec(block)?.[0];
  assert.ok(sed, 'no sed of CustomLog in the Apache section');
  const files = ['/etc/apache2/sites-available/000-default.conf', '/etc/apache2/conf-available/other-vhosts-access-log.conf'];
  for (const f of files) {
    assert.ok(sed.includes(f), f);
    fs.mkdirSync(path.dirname(`${sb.root}${f}`), { recursive: true });
    fs.copyFileSync(f, `${sb.root}${f}`);
  }
  const script = moved(sed, sb.root, ['/etc/apache2']);
  for (let i = 0; i < 2; i++) await run('bash', ['-e', '-c', script]);
  for (const f of files) {
    const lines = fs.readFileSync(`${sb.root}${f}`, 'utf8').split('\n').filter((l) => /^\s*CustomLog/.test(l));
    assert.ok(lines.length > 0, f);
    for (const l of lines) assert.match(l, /^\s*CustomLog\s+\S+\s+\S+ env=!vellumgate$/, f);
  }
  // Debian's apache2.conf around them, as far as these lines need it.
  const conf = path.join(sb.root, 'apache2.conf');
  fs.writeFileSync(
    conf,
    [
      `ServerRoot "${sb.root}"`,
      `PidFile "${sb.root}/httpd.pid"`,
      `Define APACHE_LOG_DIR "${sb.root}"`,
      `ErrorLog "${sb.root}/error.log"`,
      'LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so',
      'LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so',
      'Listen 127.0.0.1:80',
      'ServerName 127.0.0.1',
      ...fs.readFileSync('/etc/apache2/apache2.conf', 'utf8').split('\n').filter((l) => /^LogFormat /.test(l)),
      ...files.map((f) => `Include "${sb.root}${f}"`),
      '',
    ].join('\n'),
  );
  const r = await run('apache2', ['-t', '-f', conf]).catch((e) => e);
  assert.match(`${r.stdout}${r.stderr}`, /Syntax OK/, `${r.stdout}${r.stderr}`);
});

// The Windows example under Linux's Apache, mod_cgi as on Windows, with its
// paths made this machine's: the program's requests, whatever spelling of
// the path ran it, go to its own log in the Linux examples' fields, which
// the fail2ban filter reads, and the password goes to no log; a body over
// 1 MiB gets 413.
test('the Windows example logs without the query, where the filter reads it', { skip: skipWindows }, async (t) => {
  const sb = new Sandbox(t);
  sb.fake('status', { out: '{"logged_in":false,"pending":false}\n' });
  const P = `pw-${crypto.randomBytes(9).toString('base64url')}`;
  const pwFile = sb.write(path.join(sb.root, 'password'), P);
  const conf = fs.readFileSync(WINDOWS_APACHE_FILE, 'utf8');
  assert.match(conf, /^\s*SetEnv BOT_PASSWORD_FILE "C:\/ProgramData\/vellumgate\/password"$/m);
  const front = await startFront({
    server: 'apache',
    cgi: 'cgi',
    file: WINDOWS_APACHE_FILE,
    program: bins.vg,
    env: sb.env({ BOT_PASSWORD_FILE: pwFile }),
    logDir: path.join(sb.root, 'logs'),
  });
  t.after(() => front.stop());
  const log = path.join(front.logDir, 'vellumgate-access.log');
  const spellings = ['/vellumgate', '/%76ellumgate', '/vellumgat%65', '/./vellumgate', '/x/../vellumgate', '//vellumgate'];
  let refused = 0;
  for (const p of spellings) {
    const url = `${front.url}${p}`;
    assert.equal((await curl(`${url}?pwd=${P}`, ['--path-as-is'])).status, 200, `${p}\n${front.log()}`);
    assert.equal((await curl(`${url}?action=status&pwd=${P}`, ['--path-as-is'])).status, 200, p);
    assert.equal((await curl(`${url}?action=status&pwd=wrong`, ['--path-as-is'])).status, 401, p);
    refused++;
  }
  const big = sb.write(path.join(sb.root, 'body'), Buffer.alloc((1 << 20) + 1, 'a'));
  const args = ['-H', `X-Bot-Password: ${P}`, '-H', 'Expect:', '--data-binary', `@${big}`];
  assert.equal((await curl(`${front.url}/vellumgate?action=status&pwd=${P}`, args)).status, 413);

  const lines = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  assert.equal(lines.length, spellings.length * 3 + 1, lines.join('\n'));
  for (const l of lines) assert.match(l, /^127\.0\.0\.1 - - \[[^\]]+\] "(GET|POST) \/vellumgate HTTP\/1\.1" \d{3} \S+$/);
  assert.deepEqual(filesHolding(front.logDir, P), []);
  assert.doesNotMatch(fs.readFileSync(path.join(front.logDir, 'access.log'), 'utf8'), /vellumgate/);
  const matched = await fail2banMatches(log);
  assert.equal(matched.length, refused);
  assert.deepEqual(matched, linesWithStatus(lines, 401));
});

// operator.cmd gives the operator's commands the values the Windows
// example hands the program.
test("the Windows operator.cmd sets what vellumgate.conf hands the program", () => {
  const conf = fs.readFileSync(WINDOWS_APACHE_FILE, 'utf8');
  const cmd = fs.readFileSync(path.join(DEPLOY, 'windows', 'operator.cmd'), 'utf8');
  const fromConf = Object.fromEntries(
    [...conf.matchAll(/^\s*SetEnv ([A-Z_]+) "([^"]*)"$/gm)].map(([, k, v]) => [k, v.replaceAll('/', '\\')]),
  );
  const fromCmd = Object.fromEntries([...cmd.matchAll(/^set "([A-Z_]+)=([^"]*)"\r$/gm)].map(([, k, v]) => [k, v]));
  assert.deepEqual(fromCmd, fromConf);
  assert.match(cmd, /^"C:\\vellumgate\\vellumgate\.exe" %\*\r$/m);
  assert.ok(conf.includes('ScriptAlias /vellumgate "C:/vellumgate/vellumgate.exe"'));
});

// The README's include of the nginx snippet, twice, on Debian's default
// site: one include, after the first server block's server_name.
test("the README's nginx include runs twice: the snippet included once", { skip: skipWindows }, async (t) => {
  const sb = new Sandbox(t);
  const block = shellBlocks(readmeSection('nginx + fcgiwrap'))[0];
  const edit = /^grep -q 'include snippets\/vellumgate\.conf;'.*\|\|\n.*$/m.exec(block)?.[0];
  assert.ok(edit, 'no include edit in the nginx section');
  const site = '/etc/nginx/sites-available/default';
  fs.mkdirSync(path.dirname(`${sb.root}${site}`), { recursive: true });
  fs.copyFileSync(site, `${sb.root}${site}`);
  for (let i = 0; i < 2; i++) await run('bash', ['-e', '-c', moved(edit, sb.root, ['/etc/nginx'])]);
  const lines = fs.readFileSync(`${sb.root}${site}`, 'utf8').split('\n');
  const at = lines.flatMap((l, i) => (/^\s*include snippets\/vellumgate\.conf;$/.test(l) ? [i] : []));
  assert.equal(at.length, 1, lines.join('\n'));
  assert.match(lines[at[0] - 1], /^\s*server_name _;$/);
});
