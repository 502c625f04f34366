// The same node seen from every side: the gate and `doctor` agree on every
// password file, and `status` (its exit code and its health line) agrees
// with action=health on every node state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { Sandbox, mkfifo, nowSec, platform, strictJson } from '../lib/helpers.mjs';

const posix = platform.posix;
const root = posix && process.getuid() === 0;

describe('password files: the gate answers 503 exactly where doctor fails, for the same reason', () => {
  const file = (content) => (sb) => sb.write(sb.root + '/password', content);
  // Each row: the file, and the words that say why it gives no password
  // (null: a usable password, "pw").
  const rows = [
    ['a good file', file('pw\n'), null],
    ['a good file without a line end', file('pw'), null],
    ['empty', file(''), 'is empty'],
    ['a line end only', file('\n'), 'is empty'],
    ['blanks only', file('\n\n'), 'holds only blanks'],
    ['a blank and a line end', file(' \n'), 'holds only blanks'],
    ['a CR', file('\r'), 'holds only blanks'],
    ['a tab and a line end', file('\t\n'), 'holds only blanks'],
    ['5 KB', file('p'.repeat(5000)), 'is larger than 4 KiB'],
    ['a NUL inside', file('p\0w\n'), 'holds a NUL byte'],
    ['a folder', (sb) => sb.mkdir(sb.root + '/password'), 'is a folder'],
    ['missing', (sb) => sb.root + '/none', 'is missing'],
    ...(posix ? [['a FIFO', (sb) => { mkfifo(sb.root + '/password'); return sb.root + '/password'; }, 'is not a regular file this user can read']] : []),
    ...(posix && !root
      ? [['unreadable', (sb) => { const p = file('pw')(sb); fs.chmodSync(p, 0); return p; }, 'is not a regular file this user can read']]
      : []),
  ];
  for (const [what, make, why] of rows)
    test(`${what}: ${why ? `503 and fail, "${why}"` : '200 and ok'}`, (t) => {
      const sb = new Sandbox(t);
      const p = make(sb);
      // Readable by its owner only, so that doctor's mode check has nothing to say.
      if (posix && fs.existsSync(p) && fs.statSync(p).isFile() && fs.statSync(p).mode & 0o777) fs.chmodSync(p, 0o600);
      const env = { BOT_PASSWORD_FILE: platform.native(p) };

      const gate = sb.run('action=status', { env: { ...env, HTTP_X_BOT_PASSWORD: 'pw' } });
      const doctor = sb.run(null, { args: ['doctor'], env });
      const line = /^(ok|fail) +node password +(.*)$/m.exec(doctor.out);
      assert.ok(line, doctor.out);
      if (!why) {
        assert.doesNotMatch(gate.out, /^Status:/, 'the gate passes');
        assert.equal(strictJson(gate).ok, true);
        // Windows checks the file's access list too, and a scratch file
        // belongs to the account that wrote it, neither Administrators nor
        // SYSTEM: there the content passes and the access list may not.
        if (platform.windows) assert.doesNotMatch(line[2], /: the file /, doctor.out);
        else assert.equal(line[1], 'ok', doctor.out);
        return;
      }
      assert.match(gate.out, /^Status: 503 Service Unavailable\r\n/);
      const answer = strictJson(gate);
      assert.equal(answer.error, 'gate_unconfigured');
      assert.ok(answer.detail.includes(`(the file ${why})`), answer.detail);
      assert.equal(line[1], 'fail', doctor.out);
      assert.ok(line[2].endsWith(`: the file ${why}`), line[2]);
      assert.equal(doctor.code, 1);
      // Neither says what the file holds.
      for (const out of [gate.out, doctor.out]) assert.doesNotMatch(out, /ppppp/);
    });
});

describe('node states: status exits 0 exactly when health answers 200, and names its reason', () => {
  const TOKEN = '{"github_token":"gho_abc","login":"alice"}';
  const signedIn = (sb, left) => {
    sb.write('.copilot/.credentials.json', TOKEN);
    if (left !== undefined) sb.write('.copilot/.copilot-token-cache.json', `{"expires_at":${nowSec() + left}}`);
  };
  // Each row: the node, the health reason (null: healthy), extra variables.
  const rows = [
    ['signed in, token valid', (sb) => signedIn(sb, 3600), null],
    ['signed in, token given as an exponent', (sb) => { signedIn(sb); sb.write('.copilot/.copilot-token-cache.json', '{"expires_at":4.1e9}'); }, null],
    ['signed out', () => {}, 'not_logged_in'],
    ['signed in, no token cached', (sb) => signedIn(sb), 'no_token'],
    ['signed in, token expired', (sb) => signedIn(sb, -60), 'token_expired'],
    ['signed in, the login CLI stalls', (sb) => { signedIn(sb, 3600); sb.fake('status', { stall: true }); }, 'cli_timeout', { VELLUMGATE_TOOL_TIMEOUT: '1' }],
  ];
  for (const [what, setUp, reason, env = {}] of rows)
    test(`${what}: ${reason ?? 'healthy'}`, (t) => {
      const sb = new Sandbox(t);
      setUp(sb);
      const health = sb.run('action=health', { env });
      const status = sb.run(null, { args: ['status'], env });
      const statusJson = sb.run(null, { args: ['status', '--json'], env });
      assert.equal(/^Status: 503 /.test(health.out), reason !== null, health.out);
      assert.equal(strictJson(health).reason, reason ?? undefined);
      assert.equal(status.code, reason ? 1 : 0, status.out);
      assert.equal(statusJson.code, status.code);
      assert.match(status.out, reason ? new RegExp(`^health: +${reason}: `, 'm') : /^health: +ok$/m);
    });
});
