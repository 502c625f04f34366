// server.mjs: the page tests' node. The built program behind a lighttpd of
// the tests' own (../cgi/webfront.mjs), at /vellumgate and at /plugins (the
// hub route), against a scratch home folder and the stand-in CLIs, with the
// means to set up and read back both between tests.
//
// Environment (set by tests/page/CMakeLists.txt):
//   VG_BIN           the program
//   VG_FAKE_LOGIN    the stand-in login CLI
//   VG_FAKE_REFRESH  the stand-in refresh CLI
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { bins } from '../lib/helpers.mjs';
import { startLighttpd } from '../lib/webfront.mjs';

export { bins };

// Starts the node. `demo` runs the stand-ins in demo mode (a whole device
// login); otherwise they answer from the files a test writes with `script`.
// `env` adds variables for the program and the CLIs (e.g. BOT_PASSWORD).
export async function startServer({ demo = false, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vg-page-'));
  const home = path.join(dir, 'home');
  const fakeDir = path.join(dir, 'fake');
  for (const d of [home, fakeDir]) fs.mkdirSync(d);
  let front;
  try {
    front = await startLighttpd({
      program: bins.vg,
      routes: ['/vellumgate', '/plugins'],
      env: {
        HOME: home,
        PATH: '/usr/local/bin:/usr/bin:/bin',
        COPILOT_LOGIN_BIN: bins.fakeLogin,
        COPILOT_REFRESH_BIN: bins.fakeRefresh,
        FAKE_DIR: fakeDir,
        ...(demo ? { FAKE_DEMO: '1' } : {}),
        ...env,
      },
    });
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  const server = {
    base: front.url,
    origin: front.url,
    home,
    fakeDir,
    // Empties the home folder and the stand-ins' folder between tests.
    reset() {
      for (const d of [home, fakeDir]) {
        for (const e of fs.readdirSync(d)) fs.rmSync(path.join(d, e), { recursive: true, force: true });
      }
    },
    // Writes files under the home folder: { '.copilot/.credentials.json': {...} }.
    writeHome(files) {
      for (const [rel, content] of Object.entries(files)) {
        const p = path.join(home, rel);
        fs.mkdirSync(path.dirname(p), { recursive: true });
        fs.writeFileSync(p, typeof content === 'string' ? content : JSON.stringify(content));
      }
    },
    // Scripts the stand-ins: { 'status.out': {...}, 'poll.exit': '1' }.
    script(files) {
      for (const [name, content] of Object.entries(files)) {
        const body = typeof content === 'string' ? content : JSON.stringify(content) + '\n';
        fs.writeFileSync(path.join(fakeDir, name), body);
      }
    },
    // The stand-ins' calls so far, each an array like ["login","--start","--force"].
    calls() {
      let text = '';
      try { text = fs.readFileSync(path.join(fakeDir, 'calls.log'), 'utf8'); } catch { return []; }
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      await front.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}
