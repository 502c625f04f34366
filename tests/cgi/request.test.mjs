// What differs from one web front to the next in the request itself: a
// body to read (up to CONTENT_LENGTH, or to the end of the input when a
// chunked body comes without one, at most 1 MiB, thrown away before the
// answer, never waited for when there is none), and no PATH at all (as
// lighttpd passes none).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { Sandbox, bins, expectOutput, platform, statusAnswer } from '../lib/helpers.mjs';

const MiB = 1 << 20;

// Runs the program with `body` in a file as its standard input and returns
// the answer and how far into the file the program read: the child shares
// the file's offset with this process.
function runWithBodyFile(sb, env, body) {
  const file = path.join(sb.root, 'body');
  fs.writeFileSync(file, body);
  const fd = fs.openSync(file, 'r');
  try {
    const [cmd, ...pre] = bins.runner.length ? [...bins.runner, bins.vg] : [bins.vg];
    const r = spawnSync(cmd, pre, { env: sb.env(env), stdio: [fd, 'pipe', 'pipe'], timeout: 20000 });
    if (r.error) throw r.error;
    const rest = fs.readFileSync(fd); // from the shared offset on
    return { res: { out: r.stdout.toString('latin1'), stderr: r.stderr.toString('latin1'), code: r.status }, read: body.length - rest.length };
  } finally {
    fs.closeSync(fd);
  }
}

describe('request body', { skip: platform.windows && 'shared file offsets are a POSIX test' }, () => {
  const cases = [
    { name: 'a body of CONTENT_LENGTH bytes is read whole', size: 5000, cl: '5000', read: 5000 },
    { name: 'only CONTENT_LENGTH bytes are read', size: 5000, cl: '100', read: 100 },
    { name: 'a body longer than 1 MiB is read to 1 MiB', size: 2 * MiB, cl: String(2 * MiB), read: MiB },
    { name: 'a short body is read to its end', size: 10, cl: '5000', read: 10 },
    { name: 'no CONTENT_LENGTH: nothing is read', size: 100, cl: undefined, read: 0 },
    { name: 'chunked without CONTENT_LENGTH: read to its end', size: 5000, cl: undefined, te: 'chunked', read: 5000 },
    { name: 'chunked without CONTENT_LENGTH: read to 1 MiB', size: 2 * MiB, cl: undefined, te: 'chunked', read: MiB },
    { name: 'chunked with a CONTENT_LENGTH: the length decides', size: 5000, cl: '100', te: 'chunked', read: 100 },
    { name: 'CONTENT_LENGTH 0: nothing is read', size: 100, cl: '0', read: 0 },
    { name: 'a garbled CONTENT_LENGTH: nothing is read', size: 100, cl: '-1', read: 0 },
    { name: 'a garbled CONTENT_LENGTH: nothing is read (2)', size: 100, cl: '12abc', read: 0 },
  ];
  for (const c of cases)
    test(c.name, (t) => {
      const sb = new Sandbox(t);
      const { res, read } = runWithBodyFile(
        sb,
        { QUERY_STRING: 'action=status', CONTENT_LENGTH: c.cl, HTTP_TRANSFER_ENCODING: c.te, REQUEST_METHOD: 'POST' },
        Buffer.alloc(c.size, 'b'),
      );
      expectOutput(res, statusAnswer({ credentials_path: sb.credsPath }));
      assert.equal(read, c.read);
    });

  test('the refusal also comes after the body is read', (t) => {
    const sb = new Sandbox(t);
    const { res, read } = runWithBodyFile(
      sb,
      { QUERY_STRING: 'action=status', CONTENT_LENGTH: '300', BOT_PASSWORD: 'pw' },
      Buffer.alloc(300, 'b'),
    );
    assert.match(res.out, /^Status: 401 /);
    assert.equal(read, 300);
  });

  // Standard input held open by the web front with nothing more coming:
  // the program must answer without waiting for its end.
  for (const [name, cl, sent] of [
    ['no CONTENT_LENGTH', undefined, ''],
    ['a body sent whole', '4', 'abcd'],
  ])
    test(`an input that stays open: ${name}`, async (t) => {
      const sb = new Sandbox(t);
      const [cmd, ...pre] = bins.runner.length ? [...bins.runner, bins.vg] : [bins.vg];
      const child = spawn(cmd, pre, { env: sb.env({ QUERY_STRING: 'action=status', CONTENT_LENGTH: cl }) });
      // The program may have answered and ended before the write reaches it.
      child.stdin.on('error', () => {});
      child.stdin.write(sent);
      let out = '';
      child.stdout.on('data', (d) => (out += d.toString('latin1')));
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const code = await new Promise((resolve) => child.on('close', (c) => resolve(c)));
      clearTimeout(timer);
      child.stdin.destroy();
      expectOutput({ out, code, stderr: '' }, statusAnswer({ credentials_path: sb.credsPath }));
    });
});

describe('no PATH from the web front', { skip: platform.windows && 'the POSIX search' }, () => {
  // A login CLI named without a path is looked for where the shell would
  // look without PATH (the system's default path), so that the status says
  // what a run would find.
  for (const [bin, present] of [
    ['true', true],
    ['vg-no-such-login-cli', false],
  ])
    test(`${bin}: cli_present ${present}`, (t) => {
      const sb = new Sandbox(t);
      const res = sb.run('action=status', { env: { PATH: undefined, COPILOT_LOGIN_BIN: bin } });
      expectOutput(res, statusAnswer({ cli_present: present, credentials_path: sb.credsPath }));
    });
});
