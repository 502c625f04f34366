// lighttpd.mjs: a throw-away lighttpd that serves the program over CGI on
// 127.0.0.1, for the CGI tests that need a server set up as no deploy file
// has it (bounded, soak). freePort and waitForPort serve every launcher of
// the tests (webfront.mjs, tests/page/server.mjs).
//
//   import { start, stop, freePort } from './lighttpd.mjs';
//
//   const server = await start({
//     program: '/path/to/build/vellumgate',  // required: the CGI program
//     env: { HOME: '/tmp/h', BOT_PASSWORD: 'pw' }, // handed to every request
//                                            // (mod_setenv); PATH is added
//                                            // unless given
//     routes: ['/vellumgate'],               // URL paths mapped to the program
//                                            // (default ['/vellumgate']); a
//                                            // path below one runs it too
//     port: 0,                               // 0 (default): a free port
//     runner: '',                            // optional interpreter, e.g. "/usr/bin/wine"
//     docRoot: undefined,                    // static files; default an empty folder
//     lighttpd: 'lighttpd',                  // the server binary (or $LIGHTTPD)
//   });
//   server.port, server.url   // e.g. 49152, 'http://127.0.0.1:49152'
//   server.dir                // scratch folder: lighttpd.conf, error.log, cgi-stderr.log
//   server.log()              // error log and CGI stderr, for failure messages
//   await stop(server);       // or server.stop(); safe to call twice
//
// start() resolves once the port accepts connections and rejects (with the
// error log) when lighttpd exits early. Every server started here is also
// killed when the node process exits, so a failing test leaves none behind.
// The program sees QUERY_STRING, REQUEST_METHOD, HTTP_* request headers
// (HTTP_X_BOT_PASSWORD, HTTP_AUTHORIZATION) and the `env` given here.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {
      // already gone
    }
  }
});

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A lighttpd config string literal. lighttpd knows one escape, \" for a
// quote, and keeps every other backslash as it is; a value ending in a
// backslash cannot be written.
function q(s) {
  s = String(s);
  if (s.endsWith('\\')) throw new Error(`lighttpd config: a value cannot end in a backslash: ${s}`);
  return '"' + s.replace(/"/g, '\\"') + '"';
}

export function config({ program, env = {}, routes = ['/vellumgate'], port, runner = '', docRoot, dir }) {
  const aliases = routes.map((r) => `  ${q(r)} => ${q(program)}`).join(',\n');
  // A route with a path after it ("/vellumgate/x") runs the program too, with
  // PATH_INFO, as alias.url maps it; it must never be served as a file.
  const urlRe = '^(' + routes.map((r) => r.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|') + ')(/|$)';
  const setenv = Object.entries(env)
    .map(([k, v]) => `  ${q(k)} => ${q(v)}`)
    .join(',\n');
  return `server.modules = ( "mod_alias", "mod_setenv", "mod_cgi" )
server.bind = "127.0.0.1"
server.port = ${port}
server.document-root = ${q(docRoot)}
server.errorlog = ${q(path.join(dir, 'error.log'))}
server.breakagelog = ${q(path.join(dir, 'cgi-stderr.log'))}
server.max-request-size = 64
alias.url = (
${aliases}
)
$HTTP["url"] =~ ${q(urlRe)} {
  cgi.assign = ( "" => ${q(runner)} )
}
setenv.add-environment = (
${setenv}
)
`;
}

// True once 127.0.0.1:`port` accepts a connection; false when one of the
// `children` (the server's processes) ends first or `deadline` passes. Every
// launcher of the tests waits for its server with this.
export async function waitForPort(port, children, deadline) {
  for (;;) {
    if (children.some((c) => c.exitCode !== null || c.signalCode !== null)) return false;
    const ok = await new Promise((resolve) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => {
        sock.destroy();
        resolve(true);
      });
      sock.once('error', () => resolve(false));
    });
    if (ok) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function start(opts) {
  if (!opts || !opts.program) throw new Error('lighttpd start: `program` is required');
  const bin = opts.lighttpd ?? process.env.LIGHTTPD ?? 'lighttpd';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vg-lighttpd-'));
  let docRoot = opts.docRoot;
  if (!docRoot) {
    docRoot = path.join(dir, 'www');
    fs.mkdirSync(docRoot);
  }
  const port = opts.port || (await freePort());
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', ...(opts.env ?? {}) };
  const conf = path.join(dir, 'lighttpd.conf');
  fs.writeFileSync(conf, config({ ...opts, env, port, docRoot, dir }));

  const check = spawnSync(bin, ['-tt', '-f', conf], { encoding: 'utf8' });
  if (check.error) throw new Error(`cannot run ${bin}: ${check.error.message} (install the Debian package lighttpd)`);
  if (check.status !== 0) throw new Error(`lighttpd rejects its config:\n${check.stderr}${check.stdout}`);

  const child = spawn(bin, ['-D', '-f', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  running.add(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  exited.then(() => running.delete(child));

  const server = {
    port,
    url: `http://127.0.0.1:${port}`,
    dir,
    child,
    log: () =>
      ['error.log', 'cgi-stderr.log']
        .map((f) => path.join(dir, f))
        .filter((f) => fs.existsSync(f))
        .map((f) => `--- ${path.basename(f)}\n${fs.readFileSync(f, 'utf8')}`)
        .join('\n') + (stderr ? `\n--- stderr\n${stderr}` : ''),
    stopped: false,
    stop: () => stop(server),
    exited,
  };
  if (!(await waitForPort(port, [child], Date.now() + 10000))) {
    const log = server.log();
    await stop(server);
    throw new Error(`lighttpd did not come up on port ${port}\n${log}`);
  }
  return server;
}

export async function stop(server) {
  if (!server || server.stopped) return;
  server.stopped = true;
  const { child } = server;
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await server.exited;
    clearTimeout(timer);
  }
  fs.rmSync(server.dir, { recursive: true, force: true });
}
