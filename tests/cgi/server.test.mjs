// The program behind a real web server (lighttpd, mod_cgi), as a client sees
// it with curl: status lines, headers, whole bodies under concurrent load.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import {
  REFUSAL,
  Sandbox,
  bins,
  concat,
  errorAnswer,
  platform,
  statusAnswer,
} from './helpers.mjs';
import { start, stop } from './lighttpd.mjs';

const run = promisify(execFile);
const PW = 'node-pw';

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
  return { statusLine, status: Number(statusLine.split(' ')[1]), headers, body: stdout.slice(split + 4) };
}

// The body part of an expected answer (all exact strings here).
const bodyOf = (answer) => {
  const s = typeof answer === 'string' ? answer : concat(answer).join('');
  return s.slice(s.indexOf('\r\n\r\n') + 4);
};

function expectJsonHeaders(res, { nosniff = true } = {}) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8');
  assert.equal(res.headers['cache-control'], 'no-store');
  assert.equal(res.headers['x-content-type-options'], nosniff ? 'nosniff' : undefined);
  assert.equal(Number(res.headers['content-length']), Buffer.byteLength(res.body, 'latin1'));
}

describe('behind lighttpd', { skip: platform.windows && 'lighttpd runs the POSIX build' }, () => {
  let sb;
  let server;
  let base;
  let status;

  before(async () => {
    sb = new Sandbox();
    sb.write('.copilot/.credentials.json', '{"github_token":"gho_x","login":"octo","scope":"read:user"}');
    for (const n of ['alpha', 'Beta', 'gamma']) sb.write(`.copilot/accounts/${n}.json`, '{"token":"t"}');
    sb.write('.claude/drevalin-env/copilot.txt', 'MODEL=gpt-4.1\n');
    sb.fake('status', { out: '{"logged_in":true,"pending":false,"account":"","identity":"octo-cli"}\n' });
    const env = sb.env({ BOT_PASSWORD: PW });
    server = await start({
      program: bins.vg,
      env,
      runner: bins.runner.join(' '),
      routes: ['/vellumgate', '/hub/node-1/copilot.cgi'],
    });
    base = `${server.url}/vellumgate`;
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
    await stop(server);
    sb?.remove();
  });

  test('401 without the node password', async () => {
    for (const url of [base, `${base}?action=status`, `${base}?action=status&pwd=wrong`]) {
      const res = await curl(url, ['-H', 'X-Bot-Password: nope']);
      assert.equal(res.statusLine, 'HTTP/1.1 401 Unauthorized', server.log());
      expectJsonHeaders(res, { nosniff: false });
      assert.equal(res.body, bodyOf(REFUSAL));
    }
  });

  test('200 with the status, for the password in each of its three places', async () => {
    for (const [query, args] of [
      ['', ['-H', `X-Bot-Password: ${PW}`]],
      ['', ['-H', `Authorization: Bearer ${PW}`]],
      [`&pwd=${PW}`, []],
    ]) {
      const res = await curl(`${base}?action=status&format=json${query}`, args);
      assert.equal(res.statusLine, 'HTTP/1.1 200 OK', server.log());
      expectJsonHeaders(res);
      assert.equal(res.body, status);
    }
  });

  test('a second route to the program; other paths are not the program', async () => {
    const hub = await curl(`${server.url}/hub/node-1/copilot.cgi?action=status&pwd=${PW}`);
    assert.equal(hub.statusLine, 'HTTP/1.1 200 OK', server.log());
    assert.equal(hub.body, status);
    for (const p of ['/hub/node-1/copilotxcgi', '/vellumgatex', '/nothing.txt'])
      assert.equal((await curl(`${server.url}${p}?action=status&pwd=${PW}`)).status, 404, p);
    // A path below the route is CGI path info, which the program ignores.
    assert.equal((await curl(`${base}/x?action=status&pwd=${PW}`)).body, status);
  });

  test('a failure answer carries 200 OK', async () => {
    // The login CLI's start answer is not scripted: it prints nothing.
    const res = await curl(`${base}?action=start`, ['-H', `X-Bot-Password: ${PW}`]);
    assert.equal(res.statusLine, 'HTTP/1.1 200 OK');
    expectJsonHeaders(res);
    assert.equal(res.body, bodyOf(errorAnswer(200, 'OK', 'start_failed', 'the login CLI returned no JSON')));
  });

  test('400 for a bad account name, 404 for an unknown action', async () => {
    const bad = await curl(`${base}?name=.x`, ['-H', `X-Bot-Password: ${PW}`]);
    assert.equal(bad.statusLine, 'HTTP/1.1 400 Bad Request');
    expectJsonHeaders(bad);
    assert.equal(
      bad.body,
      bodyOf(errorAnswer(400, 'Bad Request', 'bad_name', 'account names use letters, digits, - _ . (max 64)')),
    );
    const unknown = await curl(`${base}?action=Status&pwd=${PW}`);
    assert.equal(unknown.statusLine, 'HTTP/1.1 404 Not Found');
    expectJsonHeaders(unknown);
    assert.equal(unknown.body, bodyOf(errorAnswer(404, 'Not Found', 'unknown_action', 'Status')));
  });

  test('the page, and a POST handled like a GET', async () => {
    const page = await curl(`${base}?pwd=${PW}`);
    assert.equal(page.statusLine, 'HTTP/1.1 200 OK');
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.headers['content-security-policy'], /^default-src 'none'; /);
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    const post = await curl(`${base}?action=status`, ['-H', `X-Bot-Password: ${PW}`, '--data', 'action=poll&name=.x']);
    assert.equal(post.statusLine, 'HTTP/1.1 200 OK');
    assert.equal(post.body, status);
  });

  test('20 concurrent status requests all come back whole', async () => {
    const before = sb.calls().length;
    const all = await Promise.all(
      Array.from({ length: 20 }, (_, i) => curl(`${base}?action=status&n=${i}`, ['-H', `X-Bot-Password: ${PW}`])),
    );
    for (const res of all) {
      assert.equal(res.statusLine, 'HTTP/1.1 200 OK');
      expectJsonHeaders(res);
      assert.equal(res.body, status);
    }
    const calls = sb.calls().slice(before);
    assert.equal(calls.length, 20);
    assert.ok(calls.every((c) => c.length === 2 && c[1] === '--status'));
  });
});
