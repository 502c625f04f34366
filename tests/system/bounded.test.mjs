// Requests bounded in time behind lighttpd: clients that give up before the
// answer leave no process of the program or its tools once the tools' limit
// has passed.
// needs: lighttpd
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Sandbox, bins, newMarker, platform, processesWith, sleep, until } from '../lib/helpers.mjs';
import { startLighttpd } from '../lib/webfront.mjs';

const posixOnly = { skip: platform.windows && 'the POSIX runner' };

describe('behind lighttpd, clients that give up early', posixOnly, () => {
  test('leave no process once the limit has passed', async (t) => {
    const sb = new Sandbox(t);
    const marker = newMarker();
    sb.fake('status', { stall: true });
    const server = await startLighttpd({
      program: bins.vg,
      env: sb.env({ VELLUMGATE_TOOL_TIMEOUT: '2', FAKE_MARKER: marker }),
    });
    t.after(() => server.stop());
    const t0 = Date.now();
    const asks = [0, 1, 2].map(async () => {
      const ctl = new AbortController();
      const timer = setTimeout(() => ctl.abort(), 500);
      await fetch(`${server.url}/vellumgate?format=json`, { signal: ctl.signal }).then(
        () => assert.fail('the stalled request answered before the client gave up'),
        (e) => assert.equal(e.name, 'AbortError'),
      );
      clearTimeout(timer);
    });
    await Promise.all(asks);
    // Each request's three processes (program, tool, the tool's child) live
    // for the 2 s limit from their own start; on a loaded machine the starts
    // spread out, so they are counted as they appear, not all at once.
    const seen = new Set();
    let lastNew = Date.now();
    const reached = await until(() => {
      for (const pid of processesWith(marker)) {
        if (seen.has(pid)) continue;
        seen.add(pid);
        lastNew = Date.now();
      }
      return seen.size >= 9;
    }, 3000);
    assert.ok(reached, `the requests never reached the tool (${seen.size} processes seen)`);
    // The last one started at most the limit and a margin ago.
    await sleep(Math.max(0, lastNew + 2000 - Date.now()) + 1000);
    assert.deepEqual(processesWith(marker), [], `left after ${Date.now() - t0} ms\n${server.log()}`);
  });
});
