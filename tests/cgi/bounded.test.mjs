// Requests bounded in time: a tool that stalls is ended at its time limit,
// with everything it started, and so is a tool whose program the web front
// ends; the tool is the program's own child, with no shell between them.
// (Behind lighttpd: tests/system/bounded.test.mjs.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  Sandbox,
  accountsAnswer,
  bins,
  errorAnswer,
  expectOutput,
  newMarker,
  platform,
  pollDoneAnswer,
  processesWith,
  refreshAnswer,
  sleep,
  startProgram,
  statusAnswer,
  until,
} from '../lib/helpers.mjs';

const posixOnly = { skip: platform.windows && 'the POSIX runner' };
// Under Wine the program itself takes a while to start, before its tool's
// limit begins to count.
const startAllowance = platform.windows ? 2500 : 1000;
// One request at a time under Wine, whose process starts would otherwise
// crowd each other past any bound on a small machine.
const together = !platform.windows;

// The name a process was started under ("" once it has gone).
const startedAs = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0];
  } catch {
    return '';
  }
};

// Waits up to `ms` for `check` to hold.

const TOKEN = '{"github_token":"gho_x","login":"octo"}';
const loginTimeout = (s) => errorAnswer(200, 'OK', 'cli_timeout', `the login CLI did not answer within ${s} s`);
const refreshTimeout = (s) => errorAnswer(200, 'OK', 'cli_timeout', `the refresh CLI did not answer within ${s} s`);

describe('a tool past its time limit', { concurrency: together }, () => {
  // Each row: how the stand-ins behave, the request, and the whole answer.
  const rows = [
    ['start', (sb) => sb.fake('start', { stall: true }), 'action=start', () => loginTimeout(2), 1],
    ['poll', (sb) => sb.fake('poll', { stall: true }), 'action=poll', () => loginTimeout(2), 1],
    ['cancel', (sb) => sb.fake('cancel', { stall: true }), 'action=cancel', () => loginTimeout(2), 1],
    [
      'refresh',
      (sb) => sb.write('.copilot/.credentials.json', TOKEN) && sb.fake('refresh', { stall: true }),
      'action=refresh',
      () => refreshTimeout(2),
      1,
    ],
    [
      'status: what the CLI printed before the limit counts for nothing',
      (sb) => sb.fake('status', { out: '{"logged_in":true,"account":"cli"}\n', stall: true }),
      'format',
      (sb) => statusAnswer({ cli_timeout: true, credentials_path: sb.credsPath }),
      0,
    ],
    [
      'a poll that is done, then a status that stalls',
      (sb) => sb.fake('poll', { out: '{"ok":true,"state":"done"}' }).fake('status', { stall: true }),
      'action=poll&name=work',
      (sb) => pollDoneAnswer({ account: 'work', cli_timeout: true, credentials_path: sb.accountPath('work') }),
      0,
    ],
    [
      'a refresh that worked, then a status that stalls',
      (sb) =>
        sb.write('.copilot/.credentials.json', TOKEN) &&
        sb.fake('refresh', { out: '{"access_token":"t"}' }).fake('status', { stall: true }),
      'action=refresh',
      (sb) =>
        refreshAnswer({ logged_in: true, user: 'octo', account: 'default', cli_timeout: true, credentials_path: sb.credsPath }),
      0,
    ],
    ['accounts: the answer has no status members', (sb) => sb.fake('status', { stall: true }), 'action=accounts', () => accountsAnswer([], ''), 0],
  ];
  for (const [what, script, query, answer, code] of rows) {
    test(what, async (t) => {
      const sb = new Sandbox(t);
      const marker = newMarker();
      script(sb);
      const env = sb.env({ QUERY_STRING: query, VELLUMGATE_TOOL_TIMEOUT: '2', FAKE_MARKER: marker });
      const res = await startProgram([], env, { cwd: sb.root }).done;
      expectOutput(res, answer(sb), code);
      assert.ok(res.ms >= 1900 && res.ms < 2000 + startAllowance, `answered after ${res.ms} ms with a 2 s limit`);
      await sleep(1000);
      assert.deepEqual(processesWith(marker), [], 'a process of the stalled tool is left');
    });
  }
});

// A poll whose login CLI stalls with a child of its own, no limit set,
// started without waiting for it; its processes carry `marker`.
const startStalledPoll = (t) => {
  const sb = new Sandbox(t);
  const marker = newMarker();
  sb.fake('poll', { stall: true });
  const env = sb.env({ QUERY_STRING: 'action=poll', FAKE_MARKER: marker, VELLUMGATE_TOOL_TIMEOUT: undefined });
  return { marker, run: startProgram([], env, { cwd: sb.root }) };
};

describe('the program ended while a tool runs', { ...posixOnly, concurrency: true }, () => {
  for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT', 'SIGPIPE', 'SIGQUIT', 'SIGUSR1']) {
    test(`${signal}, with no limit set: the tool and its child end too`, async (t) => {
      const { marker, run } = startStalledPoll(t);
      // The program, the stand-in and the stand-in's child.
      assert.ok(await until(() => processesWith(marker).length >= 3, 5000), 'the stalled tool never started');
      run.child.kill(signal);
      const res = await run.done;
      assert.equal(res.signal, signal, 'the program dies of the signal it was sent');
      assert.equal(res.out, '');
      await sleep(1000);
      assert.deepEqual(processesWith(marker), [], 'a process outlived its request');
    });
  }
});

// Under Wine a Windows program dies of a signal as of TerminateProcess: the
// program's own process is ended (not the runner in front of it), and what
// it ran must end with it.
describe('the program ended while a tool runs, under Wine', { skip: !platform.windows }, () => {
  for (const signal of ['SIGKILL', 'SIGTERM']) {
    test(`${signal}, with no limit set: the tool and its child end too`, async (t) => {
      const { marker, run } = startStalledPoll(t);
      const running = (name) => processesWith(marker).filter((pid) => startedAs(pid).endsWith(name));
      assert.ok(await until(() => running('fake-stall-child').length > 0, 10000), 'the stalled tool never started');
      const [program] = running('vellumgate.exe');
      assert.ok(program, 'the program is not running');
      process.kill(program, signal);
      const res = await run.done;
      assert.equal(res.out, '');
      await sleep(1000);
      assert.deepEqual(processesWith(marker).map(startedAs), [], 'a process outlived its request');
    });
  }
});

describe('no shell between the program and its tools', posixOnly, () => {
  test('every tool of a request is the program\'s own child', (t) => {
    const sb = new Sandbox(t);
    sb.write('.copilot/.credentials.json', TOKEN);
    sb.fake('refresh', { out: '{"access_token":"t"}' });
    const res = sb.run('action=refresh');
    assert.equal(res.code, 0, res.out);
    assert.deepEqual(sb.calls().map((c) => c[0]), ['refresh', 'login']);
    const parents = fs.readFileSync(path.join(sb.fakeDir, 'parents.log'), 'utf8').trim().split('\n').map(Number);
    assert.deepEqual(parents, [res.pid, res.pid]);
  });
});
