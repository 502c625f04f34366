// server.mjs: the page tests' node. The built program behind a lighttpd of
// the tests' own (../lib/webfront.mjs), at /vellumgate and at /plugins (the
// hub route), against the scratch home folder and the stand-in CLIs of a
// Sandbox (../lib/helpers.mjs), which sets up and reads back both between
// tests as it does for the CGI tests.
//
// Environment (set by tests/CMakeLists.txt):
//   VG_BIN           the program
//   VG_FAKE_LOGIN    the stand-in login CLI
//   VG_FAKE_REFRESH  the stand-in refresh CLI
import fs from 'node:fs';
import path from 'node:path';

import { Sandbox, bins } from '../lib/helpers.mjs';
import { startLighttpd } from '../lib/webfront.mjs';

export { bins };

// Starts the node. `demo` runs the stand-ins in demo mode (a whole device
// login); otherwise they answer from the files a test writes with `script`.
// `env` adds variables for the program and the CLIs (e.g. BOT_PASSWORD).
export async function startServer({ demo = false, env = {} } = {}) {
  const sb = new Sandbox();
  let front;
  try {
    front = await startLighttpd({
      program: bins.vg,
      routes: ['/vellumgate', '/plugins'],
      env: sb.env({ PATH: '/usr/local/bin:/usr/bin:/bin', ...(demo ? { FAKE_DEMO: '1' } : {}), ...env }),
    });
  } catch (e) {
    sb.remove();
    throw e;
  }

  return {
    base: front.url,
    origin: front.url,
    home: sb.home,
    fakeDir: sb.fakeDir,
    // Empties the home folder and the stand-ins' folder between tests.
    reset() {
      for (const d of [sb.home, sb.fakeDir]) {
        for (const e of fs.readdirSync(d)) fs.rmSync(path.join(d, e), { recursive: true, force: true });
      }
    },
    // Writes files under the home folder: { '.copilot/.credentials.json': {...} }
    // (an object as JSON, a string as UTF-8).
    writeHome(files) {
      for (const [rel, content] of Object.entries(files)) {
        sb.write(rel, Buffer.from(typeof content === 'string' ? content : JSON.stringify(content)));
      }
    },
    // Scripts the stand-ins by their files' names: { 'status.out': {...}, 'poll.exit': '1' }.
    script: (files) => sb.script(files),
    // The stand-ins' calls so far, each an array like ["login","--start","--force"].
    calls: () => sb.calls(),
    async stop() {
      await front.stop();
      sb.remove();
    },
  };
}
