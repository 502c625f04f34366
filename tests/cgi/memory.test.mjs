// Memory running out at any one point of a request: the answer is either the
// whole answer the request gets with memory to spare, or exactly the fixed
// out-of-memory answer with exit code 1, never a cut or a wrong one.
//
// vellumgate-failalloc (tests/failalloc) is the program with an allocator
// that fails the Nth allocation (VG_FAIL_ALLOC_AT=N) and reports at exit how
// many it saw. Each request below runs with N = 1, 2, ... until a run needs
// fewer than N allocations, so every allocation an answer needs fails once.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';

import { JSON_HEADERS, Sandbox, bins } from '../lib/helpers.mjs';

const FAILALLOC = process.env.VG_FAILALLOC_BIN;
const skip = FAILALLOC ? {} : { skip: 'no failing-allocator build (VG_FAILALLOC_BIN)' };

const OUT_OF_MEMORY = 'Status: 500 Internal Server Error\r\n' + JSON_HEADERS + '{"ok":false,"error":"out_of_memory"}\n';

function run(bin, sb, query, env, failAt) {
  const full = sb.env({ ...env, ...(query === null ? {} : { QUERY_STRING: query }) });
  if (failAt) full.VG_FAIL_ALLOC_AT = String(failAt);
  const r = spawnSync(bin, [], { env: full, cwd: sb.root, timeout: 20000, maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  const report = /failalloc: calls=(\d+) failed=([01])\n/.exec(r.stderr.toString('latin1'));
  return { out: r.stdout.toString('latin1'), code: r.status, report };
}

// Runs `query` with every allocation failing in turn; returns how many
// runs gave the whole answer and how many the out-of-memory answer.
function everyFailure(sb, query, env = {}) {
  const want = run(bins.vg, sb, query, env, 0);
  const plain = run(FAILALLOC, sb, query, env, 0);
  assert.equal(plain.out, want.out, 'the failing-allocator build answers as the program does');
  assert.equal(plain.code, want.code);
  const seen = { whole: 0, outOfMemory: 0, calls: Number(plain.report[1]) };
  for (let n = 1; ; n++) {
    const res = run(FAILALLOC, sb, query, env, n);
    assert.ok(res.report, `allocation ${n}: no report, the program did not exit normally (exit ${res.code})`);
    const failed = res.report[2] === '1';
    if (failed && res.out === OUT_OF_MEMORY) {
      assert.equal(res.code, 1, `allocation ${n}: exit code of the out-of-memory answer`);
      seen.outOfMemory++;
      continue;
    }
    assert.equal(res.out, want.out, `allocation ${n} of ${query} failed: neither the whole answer nor the 500 answer`);
    assert.equal(res.code, want.code, `allocation ${n}: exit code`);
    if (!failed) return seen;
    seen.whole++;
  }
}

const TOKEN = '{"github_token":"gho_x","login":"cred-user","scope":"repo read:org"}';

// A home with every state file, a login CLI that logs a few KiB before its
// answer, and more named accounts than an answer lists, so that each buffer
// grows several times.
function fullHome(t) {
  const sb = new Sandbox(t);
  sb.write('.copilot/.credentials.json', TOKEN);
  sb.write('.copilot/config.json', '{"lastLoggedInUser":{"login":"cfg-user"}}');
  sb.write('.claude/drevalin-env/copilot.txt', 'MODEL=claude-x\n');
  sb.write('.claude/.login-pending/copilot-default.json', '{}');
  for (let i = 0; i < 70; i++)
    sb.write(`.copilot/accounts/acct-${String(i).padStart(2, '0')}-${'n'.repeat(80)}.json`, i % 2 ? TOKEN : '{}');
  sb.write('.copilot/accounts/work.json', TOKEN);
  const log = 'working on it\n'.repeat(400);
  sb.fake('status', { out: log + '{"logged_in":true,"account":"default","identity":"cli-user"}\n' });
  return sb;
}

describe('out of memory', skip, () => {
  test('status, accounts, refresh, metrics and health of a full home', (t) => {
    const sb = fullHome(t);
    sb.fake('refresh', { out: '{"access_token":"t"}\n' });
    const queries = ['status', 'status&name=work', 'accounts', 'refresh', 'metrics', 'health'].map((q) => `action=${q}`);
    for (const query of queries) {
      const seen = everyFailure(sb, query);
      assert.ok(seen.outOfMemory >= 10, `${query}: ${JSON.stringify(seen)}`);
    }
  });

  test('status with a token cache and nothing logged in', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.copilot-token-cache.json', '{"expires_at":1}');
    sb.write('.copilot/accounts/a.json', '{}');
    const seen = everyFailure(sb, 'action=status', { COPILOT_LOGIN_BIN: path.join(sb.root, 'none') });
    assert.ok(seen.outOfMemory >= 3, JSON.stringify(seen));
  });

  test('start, poll and cancel, their answers and their failures', (t) => {
    const sb = fullHome(t);
    const rows = [
      ['start', '{"ok":true,"user_code":"WDJB-MJHT","hint":"' + 'h'.repeat(1500) + '"}\n', 'action=start'],
      ['start', '{"ok":false,"error":"exists"}\n', 'action=start'],
      ['start', 'no json here\n', 'action=start'],
      ['poll', '{"ok":true,"state":"pending","interval":3}\n', 'action=poll'],
      ['poll', '{"ok":true,"state":"done"}\n', 'action=poll'],
      ['poll', '{"ok":false,"error":"expired_token","detail":"' + 'd'.repeat(3000) + '"}\n', 'action=poll'],
      ['cancel', '{"ok":true}\n', 'action=cancel'],
    ];
    for (const [verb, out, query] of rows) {
      sb.fake(verb, { out });
      const seen = everyFailure(sb, query);
      assert.ok(seen.outOfMemory >= 1, `${query} ${out.slice(0, 40)}: ${JSON.stringify(seen)}`);
    }
  });

  test('refresh failures, error answers, the page, the refusal and the closed gate', (t) => {
    const sb = new Sandbox(t);
    for (const [query, env] of [
      ['action=refresh', {}],
      ['action=start', { COPILOT_LOGIN_BIN: path.join(sb.root, 'none') }],
      ['action=nope', {}],
      ['action=status&name=.bad', {}],
      ['', {}],
      ['action=status', { BOT_PASSWORD: 'pw' }],
      ['action=status&pwd=wrong', { BOT_PASSWORD: 'pw' }],
      ['action=status&pwd=p%77', { BOT_PASSWORD: 'pw' }],
      ['action=status', { BOT_PASSWORD_FILE: path.join(sb.root, 'none') }],
    ])
      everyFailure(sb, query, env);
    sb.write('.copilot/.credentials.json', TOKEN);
    sb.fake('refresh', { out: '{"error":"bad"}\n' });
    everyFailure(sb, 'action=refresh');
  });
});
