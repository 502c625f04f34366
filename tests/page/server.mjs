// server.mjs: serves the built program with lighttpd on 127.0.0.1, at
// /vellumgate and at /plugins (the hub route), against a scratch home folder
// and the stand-in CLIs.
//
// Environment (set by tests/page/CMakeLists.txt):
//   VG_BIN           the program
//   VG_FAKE_LOGIN    the stand-in login CLI
//   VG_FAKE_REFRESH  the stand-in refresh CLI
//   VG_LIGHTTPD      optional path of lighttpd
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { bins } from '../cgi/helpers.mjs';
import { freePort, waitForPort } from '../cgi/lighttpd.mjs';

export { bins };

function findLighttpd() {
  if (process.env.VG_LIGHTTPD) return process.env.VG_LIGHTTPD;
  const dirs = ['/usr/sbin', '/usr/local/sbin', ...(process.env.PATH || '').split(':').filter(Boolean)];
  for (const d of dirs) {
    const p = path.join(d, 'lighttpd');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('lighttpd is not installed (apt-get install lighttpd)');
}

const q = (s) => '"' + String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';

// Starts lighttpd. `demo` runs the stand-ins in demo mode (a whole device
// login); otherwise they answer from the files a test writes with `script`.
// `env` adds variables for the program and the CLIs (e.g. BOT_PASSWORD).
export async function startServer({ demo = false, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vg-page-'));
  const www = path.join(dir, 'www');
  const home = path.join(dir, 'home');
  const fakeDir = path.join(dir, 'fake');
  for (const d of [www, home, fakeDir]) fs.mkdirSync(d);
  fs.symlinkSync(bins.vg, path.join(www, 'vellumgate'));
  fs.symlinkSync(bins.vg, path.join(www, 'plugins'));

  const cgiEnv = {
    HOME: home,
    PATH: '/usr/local/bin:/usr/bin:/bin',
    COPILOT_LOGIN_BIN: bins.fakeLogin,
    COPILOT_REFRESH_BIN: bins.fakeRefresh,
    FAKE_DIR: fakeDir,
    ...(demo ? { FAKE_DEMO: '1' } : {}),
    ...env,
  };
  const port = await freePort();
  const conf = [
    'server.modules = ("mod_access", "mod_setenv", "mod_cgi")',
    `server.document-root = ${q(www)}`,
    'server.bind = "127.0.0.1"',
    `server.port = ${port}`,
    `server.errorlog = ${q(path.join(dir, 'error.log'))}`,
    'server.follow-symlink = "enable"',
    '$HTTP["url"] =~ "^/(vellumgate|plugins)$" {',
    '  cgi.assign = ("" => "")',
    '}',
    'setenv.add-environment = (',
    ...Object.entries(cgiEnv).map(([k, v]) => `  ${q(k)} => ${q(v)},`),
    ')',
    '',
  ].join('\n');
  const confPath = path.join(dir, 'lighttpd.conf');
  fs.writeFileSync(confPath, conf);

  const child = spawn(findLighttpd(), ['-D', '-f', confPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  if (!(await waitForPort(port, [child], Date.now() + 10000))) {
    child.kill();
    let log = '';
    try { log = fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch { /* none */ }
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`lighttpd did not start: ${stderr}${log}`);
  }

  const server = {
    base: `http://127.0.0.1:${port}`,
    origin: `http://127.0.0.1:${port}`,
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
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}
