// The program behind the web servers operators run it with (lighttpd,
// Apache httpd with mod_cgid, nginx with fcgiwrap), each configured by its
// file in deploy/, as a client sees it with curl: status lines, headers,
// whole bodies, concurrent load, a POST with a body.
//
// Where the servers differ in what a client sees, the tests say so:
// - lighttpd always sends a Content-Length;
// - nginx always answers HTTP/1.1 clients chunked;
// - Apache sends a Content-Length when the whole answer reached it in its
//   first read of the program's output, and chunks it otherwise (the status
//   answer, which waits on the login CLI, usually comes chunked).
// The status lines, reason phrases included, are the same on all three.
// needs: lighttpd apache2 nginx fcgiwrap curl
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  REFUSAL,
  Sandbox,
  bins,
  concat,
  errorAnswer,
  newMarker,
  platform,
  processesWith,
  sleep,
  statusAnswer,
} from '../lib/helpers.mjs';
import { actionOf, checkAnswerBody } from '../lib/schema.mjs';
import { SERVERS, startFront } from '../lib/webfront.mjs';

const run = promisify(execFile);
const PW = 'node-pw';
// The tool limit the servers run the program with: short, to keep the
// stalled-tool check short, and still far above what a stand-in needs.
const LIMIT_S = 3;

// One request with curl; the response split into status, headers and body.
async function curl(url, args = []) {
  const { stdout } = await run('curl', ['-s', '-S', '-i', '--max-time', '20', ...args, url], {
    encoding: 'latin1',
    maxBuffer: 8 << 20,
  });
  const split = stdout.indexOf('\r\n\r\n');
  assert.ok(split > 0, `no header block in ${JSON.stringify(stdout.slice(0, 200))}`);
  const [statusLine, ...lines] = stdout.slice(0, split).split('\r\n');
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  const res = { statusLine, status: Number(statusLine.split(' ')[1]), headers, body: stdout.slice(split + 4) };
  // A JSON answer as the client got it is held to its schema too.
  if (/^application\/json/.test(headers['content-type'] ?? '') && res.status >= 200)
    checkAnswerBody(actionOf(new URL(url).search.slice(1)), Buffer.from(res.body, 'latin1').toString('utf8'));
  return res;
}

// The body part of an expected answer (all exact strings here).
const bodyOf = (answer) => {
  const s = typeof answer === 'string' ? answer : concat(answer).join('');
  return s.slice(s.indexOf('\r\n\r\n') + 4);
};

// How the body was framed: every server frames it one way or the other,
// never both, and the length it states is the body's.
function expectFraming(server, res) {
  const chunked = res.headers['transfer-encoding'] === 'chunked';
  const length = res.headers['content-length'];
  if (server === 'lighttpd') assert.ok(!chunked && length !== undefined, 'lighttpd states the length');
  if (server === 'nginx') assert.ok(chunked && length === undefined, 'nginx chunks');
  assert.ok(chunked !== (length !== undefined), `one framing: ${JSON.stringify(res.headers)}`);
  if (length !== undefined) assert.equal(Number(length), Buffer.byteLength(res.body, 'latin1'));
}

function expectJsonHeaders(server, res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
  assert.equal(res.headers['cache-control'], 'no-store');
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  expectFraming(server, res);
}

// Apache under Debian's threaded MPM runs CGI programs through mod_cgid;
// under the prefork MPM through mod_cgi. The deploy file serves both.
const FRONTS = SERVERS.flatMap((server) =>
  server === 'apache'
    ? [
        { server, cgi: 'cgid', label: 'apache (mod_cgid)' },
        { server, cgi: 'cgi', label: 'apache (mod_cgi)' },
      ]
    : [{ server, label: server }],
);

for (const { server, cgi, label } of FRONTS)
  describe(`behind ${label}`, { skip: platform.windows && 'the web servers run the POSIX build' }, () => {
    let sb;
    let front;
    let base;
    let status;
    const marker = newMarker();

    before(async () => {
      sb = new Sandbox();
      sb.write('.copilot/.credentials.json', '{"github_token":"gho_x","login":"octo","scope":"read:user"}');
      for (const n of ['alpha', 'Beta', 'gamma']) sb.write(`.copilot/accounts/${n}.json`, '{"token":"t"}');
      sb.write('.claude/drevalin-env/copilot.txt', 'MODEL=gpt-4.1\n');
      sb.fake('status', { out: '{"logged_in":true,"pending":false,"account":"","identity":"octo-cli"}\n' });
      // The named account "stall" has a login CLI that stops answering.
      sb.fake('status@stall', { stall: true });
      // The login CLI is named without a path: found on the PATH that the
      // deploy file hands the program.
      const env = sb.env({
        BOT_PASSWORD: PW,
        PATH: `${path.dirname(bins.fakeLogin)}:/usr/bin:/bin`,
        COPILOT_LOGIN_BIN: path.basename(bins.fakeLogin),
        VELLUMGATE_TOOL_TIMEOUT: String(LIMIT_S),
        FAKE_MARKER: marker,
      });
      // These tests send more requests at once than a person does; nginx's
      // per-address limit, which would refuse some, has tests of its own.
      front = await startFront({ server, cgi, program: bins.vg, env, rateLimit: false });
      base = `${front.url}/vellumgate`;
      status = bodyOf(
        statusAnswer({
          logged_in: true,
          user: 'octo-cli',
          account: 'default',
          credentials_path: sb.credsPath,
          scope: 'read:user',
          profile: 'gpt-4.1',
          profile_exists: true,
          accounts: ['alpha', 'Beta', 'gamma'].map((name) => ({ name, logged_in: true })),
        }),
      );
    });

    after(async () => {
      await front?.stop();
      sb?.remove();
    });

    // "?--meta" is CGI's old search form, whose words Apache passes as the
    // program's arguments: they select no run mode.
    test('401 without the node password', async () => {
      for (const query of ['', '?action=status', '?action=status&pwd=wrong', '?--meta', '?--version', '?-v']) {
        const res = await curl(base + query, ['-H', 'X-Bot-Password: nope', '-H', 'Authorization: Bearer nope']);
        assert.equal(res.statusLine, 'HTTP/1.1 401 Unauthorized', `${query}\n${front.log()}`);
        expectJsonHeaders(server, res);
        assert.equal(res.body, bodyOf(REFUSAL));
      }
    });

    test('401 with the refusal page for a browser asking for the page; JSON for an action', async () => {
      const page = await curl(base, ['-H', 'Accept: text/html']);
      assert.equal(page.statusLine, 'HTTP/1.1 401 Unauthorized', front.log());
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(page.headers['x-content-type-options'], 'nosniff');
      assert.equal(page.headers['referrer-policy'], 'no-referrer');
      assert.match(page.headers['content-security-policy'], /^default-src 'none'; .*form-action 'self'; frame-ancestors \*$/);
      expectFraming(server, page);
      assert.match(page.body, /<input type="password" id="pwd" name="pwd"/);
      const action = await curl(`${base}?action=status`, ['-H', 'Accept: text/html']);
      assert.equal(action.statusLine, 'HTTP/1.1 401 Unauthorized');
      assert.equal(action.body, bodyOf(REFUSAL));
    });

    test('the search form ?--meta with the password is a request for the page', async () => {
      const res = await curl(`${base}?--meta`, ['-H', `X-Bot-Password: ${PW}`]);
      assert.equal(res.statusLine, 'HTTP/1.1 200 OK', front.log());
      assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    });

    test('200 with the status, for the password in each of its three places', async () => {
      for (const [query, args] of [
        ['', ['-H', `X-Bot-Password: ${PW}`]],
        ['', ['-H', `Authorization: Bearer ${PW}`]],
        [`&pwd=${PW}`, []],
      ]) {
        const res = await curl(`${base}?action=status&format=json${query}`, args);
        assert.equal(res.statusLine, 'HTTP/1.1 200 OK', `${args.join(' ')}${query}\n${front.log()}`);
        expectJsonHeaders(server, res);
        assert.equal(res.body, status);
      }
    });

    test('the route is whole path segments; a path below it is path info', async () => {
      for (const p of ['/vellumgatex', '/nothing.txt', '/vellumgate.conf'])
        assert.equal((await curl(`${front.url}${p}?action=status&pwd=${PW}`)).status, 404, p);
      // The program ignores the path info and answers as at the route.
      assert.equal((await curl(`${base}/x?action=status&pwd=${PW}`)).body, status);
    });

    test('a failure answer carries 200 OK', async () => {
      // The login CLI's start answer is not scripted: it prints nothing.
      const res = await curl(`${base}?action=start`, ['-H', `X-Bot-Password: ${PW}`]);
      assert.equal(res.statusLine, 'HTTP/1.1 200 OK');
      expectJsonHeaders(server, res);
      assert.equal(res.body, bodyOf(errorAnswer(200, 'OK', 'start_failed', 'the login CLI returned no JSON')));
    });

    test('400 for a bad account name, 404 for an unknown action', async () => {
      const bad = await curl(`${base}?name=.x`, ['-H', `X-Bot-Password: ${PW}`]);
      assert.equal(bad.statusLine, 'HTTP/1.1 400 Bad Request');
      expectJsonHeaders(server, bad);
      assert.equal(
        bad.body,
        bodyOf(errorAnswer(400, 'Bad Request', 'bad_name', 'account names use letters, digits, - _ . (max 64)')),
      );
      const unknown = await curl(`${base}?action=Status&pwd=${PW}`);
      assert.equal(unknown.statusLine, 'HTTP/1.1 404 Not Found');
      expectJsonHeaders(server, unknown);
      assert.equal(unknown.body, bodyOf(errorAnswer(404, 'Not Found', 'unknown_action', 'Status')));
    });

    // What the program is handed as QUERY_STRING: the query as sent under
    // Apache and nginx; lighttpd (its default URL normalization) decodes
    // the escapes of unreserved characters first, and refuses an escaped
    // control byte in any parameter with a 400 of its own.
    test('the query as the server hands it over', async () => {
      const decoded = server === 'lighttpd';
      // "n%61me" is "name" once decoded: lighttpd's program reads the name.
      const escaped = await curl(`${base}?action=status&n%61me=.x&pwd=${PW}`);
      if (decoded) assert.equal(escaped.status, 400, escaped.body);
      else assert.equal(escaped.body, status);
      for (const control of ['%0A', '%0D', '%09', '%00']) {
        const res = await curl(`${base}?action=status&x=${control}&pwd=${PW}`);
        if (decoded) assert.equal(res.status, 400, control);
        else assert.equal(res.body, status, control);
      }
    });

    test('the page with its headers', async () => {
      const page = await curl(`${base}?pwd=${PW}`);
      assert.equal(page.statusLine, 'HTTP/1.1 200 OK');
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(page.headers['cache-control'], 'no-store');
      assert.equal(page.headers['x-content-type-options'], 'nosniff');
      assert.equal(page.headers['referrer-policy'], 'no-referrer');
      assert.match(page.headers['content-security-policy'], /^default-src 'none'; .*frame-ancestors \*$/);
      expectFraming(server, page);
      assert.match(page.body, /^<!DOCTYPE html>/i);
      assert.match(page.body, /<\/html>\n$/);
    });

    // Under Apache's mod_cgid the body arrives on the socket the answer
    // leaves by; a program that ends with it unread has its answer cut. A
    // chunked body comes there without a length, to the end of the input.
    // Five of each, as a lost answer came about one time in two.
    test('a POST with a body, chunked or not, gets the answer a GET gets', async () => {
      for (const [size, chunked] of [[20, false], [64 << 10, false], [20, true], [64 << 10, true]]) {
        const file = path.join(sb.root, `post-${size}`);
        fs.writeFileSync(file, 'action=poll&name=.x&'.repeat(Math.ceil(size / 20)).slice(0, size));
        const framing = chunked ? ['-H', 'Transfer-Encoding: chunked'] : [];
        for (let i = 0; i < 5; i++) {
          const post = await curl(`${base}?action=status`, [
            '-H',
            `X-Bot-Password: ${PW}`,
            '-H',
            'Expect:',
            ...framing,
            '--data-binary',
            `@${file}`,
          ]);
          const what = `body of ${size} bytes${chunked ? ', chunked' : ''}, request ${i + 1}`;
          assert.equal(post.statusLine, 'HTTP/1.1 200 OK', `${what}\n${front.log()}`);
          expectJsonHeaders(server, post);
          assert.equal(post.body, status, what);
        }
      }
      const refused = await curl(`${base}?action=status`, ['--data-binary', 'x'.repeat(4000)]);
      assert.equal(refused.statusLine, 'HTTP/1.1 401 Unauthorized');
      assert.equal(refused.body, bodyOf(REFUSAL));
    });

    test('20 concurrent status requests all come back whole', async () => {
      const before = sb.calls().length;
      const all = await Promise.all(
        Array.from({ length: 20 }, (_, i) => curl(`${base}?action=status&n=${i}`, ['-H', `X-Bot-Password: ${PW}`])),
      );
      for (const res of all) {
        assert.equal(res.statusLine, 'HTTP/1.1 200 OK');
        expectJsonHeaders(server, res);
        assert.equal(res.body, status);
      }
      const calls = sb.calls().slice(before);
      assert.equal(calls.length, 20);
      assert.ok(calls.every((c) => c.length === 2 && c[1] === '--status'));
    });

    // The program ends a stalled tool at its limit and answers as JSON; the
    // tool holds none of the server's descriptors; the
    // server's own timeout (above the limit) never fires, and while the
    // stalled request waits, the server goes on answering others (nginx:
    // the deploy file gives fcgiwrap more than one worker).
    test('a stalled tool is bounded and holds up no other request', async () => {
      const t0 = Date.now();
      const stalled = curl(`${base}?action=status&name=stall`, ['-H', `X-Bot-Password: ${PW}`]).then((res) => ({
        res,
        ms: Date.now() - t0,
      }));
      await sleep(300);
      // What the stalled tool (and the child it started) holds open:
      // standard input, output and error, and nothing of the server's
      // (fcgiwrap hands the program its FastCGI connection as descriptor 3).
      const fake = fs.realpathSync(bins.fakeLogin);
      const stalledPids = processesWith(marker).filter((pid) => {
        try {
          return fs.readlinkSync(`/proc/${pid}/exe`) === fake;
        } catch {
          return false; // gone meanwhile
        }
      });
      assert.ok(stalledPids.length >= 1, 'the stalled tool is running');
      for (const pid of stalledPids) {
        const fds = fs.readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b);
        const beyond = fds.filter((fd) => fd > 2).map((fd) => `${fd} -> ${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`);
        assert.deepEqual(beyond, [], `descriptors beyond 0-2 in process ${pid} of the tool`);
      }
      const t1 = Date.now();
      const others = await Promise.all(
        Array.from({ length: 6 }, (_, i) =>
          curl(i % 2 ? `${base}?pwd=${PW}` : `${base}?action=status`, ['-H', `X-Bot-Password: ${PW}`]),
        ),
      );
      const othersDone = Date.now();
      for (const res of others) assert.equal(res.statusLine, 'HTTP/1.1 200 OK');

      const { res, ms } = await stalled;
      // Held up, they would have come back only after the stalled one.
      assert.ok(
        othersDone - t0 < ms - 300,
        `the other requests took ${othersDone - t1} ms beside a stalled one, which took ${ms} ms`,
      );
      assert.equal(res.statusLine, 'HTTP/1.1 200 OK', front.log());
      expectJsonHeaders(server, res);
      const answer = JSON.parse(res.body);
      assert.equal(answer.ok, true);
      assert.equal(answer.cli_timeout, true);
      // The limit, and a little for the server and the two program starts.
      assert.ok(ms >= LIMIT_S * 1000 - 100 && ms < LIMIT_S * 1000 + 1500, `answered after ${ms} ms`);
      await sleep(1000);
      assert.deepEqual(processesWith(marker), [], 'a process of the stalled tool is left');
    });
  });

