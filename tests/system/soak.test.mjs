// A soak through lighttpd: 2,000 mixed requests, 20 at a time, against
// stand-ins of which some answer slowly, some fail, some print garbage and
// some stall. Every answer must be whole and the very bytes the same request
// gets when the program is run on its own; afterwards no process of any
// request is left and lighttpd holds the descriptors it held before.
// needs: lighttpd
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { describe, test } from 'node:test';

import { Sandbox, bins, newMarker, platform, processesWith, sleep, startProgram } from '../lib/helpers.mjs';
import { startLighttpd } from '../lib/webfront.mjs';

const REQUESTS = 2000;
const AT_ONCE = 20;
const ACTIONS = ['', 'format=json', 'action=start', 'action=poll', 'action=cancel', 'action=refresh', 'action=accounts'];
const NAMES = ['', 'work', 'slow', 'fail', 'garbage', 'stall'];
// The stalled account holds a worker for the whole time limit, so it comes
// up half as often as the others.
const WEIGHTS = { stall: 1 };
// Well above what a slow stand-in takes on a machine under load, so that
// only the stalled one reaches it.
const LIMIT = 3;
const TOKEN = '{"github_token":"gho_x","login":"octo"}';
const VERBS = ['start', 'poll', 'cancel', 'status', 'refresh'];

// The home and the stand-ins' script: the default account and "work" answer
// well ("work" finishes its login), "slow" takes its time, "fail" says no,
// "garbage" prints no JSON and "stall" never answers.
function scriptNode(sb) {
  sb.write('.copilot/.credentials.json', TOKEN);
  for (const n of NAMES.filter(Boolean)) sb.write(`.copilot/accounts/${n}.json`, TOKEN);
  sb.fake('start', { out: '{"ok":true,"user_code":"ABCD-1234","verify_url":"https://example.test/device"}\n' });
  sb.fake('poll', { out: '{"ok":true,"state":"pending","interval":5}\n' });
  sb.fake('cancel', { out: '{"ok":true}\n' });
  sb.fake('status', { out: 'progress\n{"logged_in":true,"identity":"octo"}\n' });
  sb.fake('refresh', { out: '{"access_token":"t"}\n' });
  sb.fake('poll@work', { out: '{"ok":true,"state":"done"}\n' });
  for (const v of VERBS) {
    sb.fake(`${v}@slow`, { out: fs.readFileSync(`${sb.fakeDir}/${v}.out`, 'latin1'), sleep: 150 });
    sb.fake(`${v}@garbage`, { out: 'Traceback (most recent call last):\n\x00\xff{not json\n' });
    sb.fake(`${v}@stall`, { stall: true });
  }
  sb.fake('start@fail', { out: '{"ok":false,"error":"denied","detail":"no"}\n', exit: 1 });
  sb.fake('poll@fail', { out: '{"ok":false,"error":"expired_token","detail":"gone"}\n', exit: 1 });
  sb.fake('refresh@fail', { out: '{"error":"bad"}\n', exit: 1 });
  sb.fake('status@fail', { exit: 3 });
}

const queryOf = (action, name) => [action, name && `name=${name}`].filter(Boolean).join('&');

// One request without keep-alive: status code, headers and body as bytes.
function get(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false, headers: { Connection: 'close' } }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.setTimeout(20000, () => req.destroy(new Error(`no answer within 20 s: ${url}`)));
    req.on('error', reject);
  });
}

// The answer a request gets from the program run on its own, as the body
// and the status a web front makes of its header block.
async function reference(sb, env, query) {
  const res = await startProgram([], { ...env, QUERY_STRING: query }, { cwd: sb.root }).done;
  const split = res.out.indexOf('\r\n\r\n');
  const head = res.out.slice(0, split);
  const status = /^Status: (\d+)/m.exec(head);
  return { status: status ? Number(status[1]) : 200, body: Buffer.from(res.out.slice(split + 4), 'latin1') };
}

const openDescriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

describe('soak behind lighttpd', { skip: platform.windows && 'lighttpd runs the POSIX build' }, () => {
  test(`${REQUESTS} mixed requests, ${AT_ONCE} at a time`, { timeout: 150000 }, async (t) => {
    const sb = new Sandbox(t);
    scriptNode(sb);
    const marker = newMarker();
    const env = sb.env({ VELLUMGATE_TOOL_TIMEOUT: String(LIMIT), FAKE_MARKER: marker });
    const distinct = ACTIONS.flatMap((a) => NAMES.map((n) => queryOf(a, n)));
    const expected = new Map(await Promise.all(distinct.map(async (q) => [q, await reference(sb, env, q)])));
    const cases = ACTIONS.flatMap((a) => NAMES.flatMap((n) => Array(WEIGHTS[n] ?? 2).fill(queryOf(a, n))));

    const server = await startLighttpd({ program: bins.vg, env });
    t.after(() => server.stop());
    const lighttpdPid = server.children[0].pid;
    // One request first, so that what lighttpd opens once (its CGI
    // bookkeeping) is open before counting; its connection is let go.
    await get(`${server.url}/vellumgate?format=json`);
    await sleep(300);
    const fdsBefore = openDescriptors(lighttpdPid);

    let next = 0;
    let seed = 12345;
    const pick = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % cases.length;
    const failures = [];
    const t0 = Date.now();
    const worker = async () => {
      while (next < REQUESTS) {
        next++;
        const q = cases[pick()];
        const res = await get(`${server.url}/vellumgate${q ? '?' + q : ''}`);
        const want = expected.get(q);
        if (res.status !== want.status || !res.body.equals(want.body) ||
            Number(res.headers['content-length']) !== res.body.length)
          failures.push(`${q}: ${res.status} ${res.body.toString('latin1').slice(0, 300)}`);
      }
    };
    await Promise.all(Array.from({ length: AT_ONCE }, worker));
    const took = Date.now() - t0;
    assert.deepEqual(failures.slice(0, 5), [], `${failures.length} of ${REQUESTS} answers differ`);
    t.diagnostic(`${REQUESTS} requests in ${took} ms`);

    // Nothing of any request is left, and lighttpd is back where it began.
    await sleep(500);
    assert.deepEqual(processesWith(marker), [], 'a process outlived its request');
    for (let i = 0; i < 20 && openDescriptors(lighttpdPid) !== fdsBefore; i++) await sleep(100);
    assert.equal(openDescriptors(lighttpdPid), fdsBefore, 'lighttpd holds descriptors it did not before');
  });
});
