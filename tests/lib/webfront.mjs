// webfront.mjs: every web front the tests start. Each serves the program on
// 127.0.0.1, on a port of its own, from a scratch folder removed at stop, and
// every server process started here is killed when the node process exits,
// so a failing test leaves none behind.
//
// startFront: lighttpd, Apache httpd or nginx + fcgiwrap, configured by the
// very files an operator installs from deploy/. For the web tests, the page
// tests through each server, and scripts/serve.
//
//   import { SERVERS, startFront } from './webfront.mjs';
//
//   const front = await startFront({
//     server: 'apache',                     // one of SERVERS
//     program: '/path/to/build/vellumgate', // the CGI program
//     env: { BOT_PASSWORD_FILE: '/tmp/pw', HOME: '/tmp/h', ... },
//     port: 0,                              // 0 (default): a free port
//     logDir: undefined,                    // where the logs go (kept at stop);
//                                           // default the scratch folder
//     rateLimit: true,                      // false: without the deploy file's
//                                           // per-address request limit
//     file: undefined,                      // another file of deploy/ for the
//                                           // server: WINDOWS_APACHE_FILE
//     wrap: undefined,                      // ([cmd, args]) => [cmd, args]: how
//                                           // each server process is started
//                                           // (the audit test's own /dev/log)
//     reqtimeout: false,                    // Apache only: true loads
//                                           // mod_reqtimeout with Debian's
//                                           // reqtimeout.conf, as Debian has it
//     tls: undefined,                       // Apache and nginx: { cert, key,
//                                           // ca } (PEM files) to serve https
//                                           // with, client certificates signed
//                                           // by `ca` asked for
//   });
//   front.logDir  // vellumgate-access.log (the program's requests),
//                 // access.log (every other request), error.log, ...
//
// What is taken from deploy/ and what is made here. The deploy files of the
// server are used whole, with these changes: the program's installed path
// (/usr/bin/vellumgate, or the Windows example's C:/vellumgate/vellumgate.exe)
// becomes `program`; each variable of `env` replaces
// the value on the line that sets it, or is added after the
// BOT_PASSWORD_FILE line when the file does not set it (a value of
// undefined removes the line); the log folder (/var/log/SERVER, Apache's
// APACHE_LOG_DIR, the Windows example's "logs/" under Apache's folder)
// becomes `logDir`; for nginx, fcgiwrap's socket moves into
// the scratch folder; with `rateLimit` false, nginx's limit_req line goes,
// for tests that send more requests from one address at once than a person
// does. Around them this module writes only what a system install has in its
// main configuration: the port, the scratch folder for pid files, the logs
// as Debian has them (an error log and an access log for every request, to
// which the README has Apache's CustomLog add env=!vellumgate), and the
// modules the deploy file names as prerequisites. fcgiwrap starts with the
// options of deploy/nginx/fcgiwrap.default.
//
// Run as root, Apache and nginx would hand their work to another user, who
// could not read the scratch folders; they are then started in a user
// namespace where this user is an ordinary one (unshare), and keep the
// files' real owner.
//
// startLighttpd: a lighttpd set up as no deploy file has it, for the tests
// that need the program at routes of their own or every variable handed
// over as they give it (the bounded and soak tests, the page tests' node).
//
//   const front = await startLighttpd({
//     program: '/path/to/build/vellumgate',
//     env: { HOME: '/tmp/h', BOT_PASSWORD: 'pw' }, // handed to every request
//                                            // (mod_setenv); PATH is added
//                                            // unless given
//     routes: ['/vellumgate'],               // URL paths mapped to the program
//                                            // (the default); a path below
//                                            // one runs it too
//   });
//
// Both resolve with the same record once the port accepts connections, and
// reject, with the server's logs, when it exits first or does not come up:
//   front.url       e.g. 'http://127.0.0.1:49152'
//   front.port, front.dir (the scratch folder)
//   front.children  the server's processes (for startLighttpd, lighttpd alone)
//   front.log()     the server's error log and output, for failure messages
//   await front.stop()   safe to call twice
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { findCommand } from './installed.mjs';

export const SERVERS = ['lighttpd', 'apache', 'nginx'];

const DEPLOY = path.resolve(new URL('../../deploy', import.meta.url).pathname);
export const DEPLOY_FILES = {
  lighttpd: path.join(DEPLOY, 'lighttpd', '50-vellumgate.conf'),
  apache: path.join(DEPLOY, 'apache', 'vellumgate.conf'),
  nginx: path.join(DEPLOY, 'nginx', 'vellumgate.conf'),
};
// The Windows example, for Apache httpd for Windows: run by Linux's Apache
// (mod_cgi, as on Windows) with its Windows paths made this machine's.
export const WINDOWS_APACHE_FILE = path.join(DEPLOY, 'windows', 'vellumgate.conf');
const WINDOWS_PROGRAM = 'C:/vellumgate/vellumgate.exe';
// nginx's part at the http { } level: the log format and the request zone.
const NGINX_HTTP_FILE = path.join(DEPLOY, 'nginx', 'vellumgate-http.conf');
// Where the deploy files put their logs on Debian.
const LOG_DIRS = { lighttpd: '/var/log/lighttpd', nginx: '/var/log/nginx' };
const FCGIWRAP_DEFAULT = path.join(DEPLOY, 'nginx', 'fcgiwrap.default');
const INSTALLED_PROGRAM = '/usr/bin/vellumgate';
const APACHE_MODULES = '/usr/lib/apache2/modules';

// Every process group started here ends when the node process does.
const groups = new Set();
process.on('exit', () => {
  for (const pid of groups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // gone already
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

// True once 127.0.0.1:`port` accepts a connection; false when one of the
// `children` (the server's processes) ends first or `deadline` passes.
async function waitForPort(port, children, deadline) {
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

// ---- Filling in a deploy file ------------------------------------------------

// How each server's file sets one variable, and how a value is written.
const SYNTAX = {
  lighttpd: {
    line: (k) => new RegExp(`^([ \\t]*)"${k}"[ \\t]*=>.*$`, 'm'),
    write: (k, v) => `"${k}" => "${v}",`,
  },
  apache: {
    line: (k) => new RegExp(`^([ \\t]*)SetEnv[ \\t]+${k}[ \\t].*$`, 'm'),
    write: (k, v) => `SetEnv ${k} "${v}"`,
  },
  nginx: {
    line: (k) => new RegExp(`^([ \\t]*)fastcgi_param[ \\t]+${k}[ \\t].*$`, 'm'),
    write: (k, v) => `fastcgi_param ${k} "${v}";`,
  },
};

// Values go into the servers' quoted strings as they are: nothing that one
// of them would read as an escape, a variable or the string's end.
function checkValue(k, v) {
  if (/["\\$\n\r]/.test(v)) throw new Error(`webfront: ${k} holds a byte a server config cannot carry as is: ${v}`);
}

export function fillDeployFile(server, text, { program, env = {}, logDir, rateLimit = true }) {
  const syntax = SYNTAX[server];
  let out = text.split(INSTALLED_PROGRAM).join(program).split(WINDOWS_PROGRAM).join(program);
  if (logDir && LOG_DIRS[server]) out = out.split(`${LOG_DIRS[server]}/`).join(`${logDir}/`);
  if (server === 'apache') out = out.split('"logs/').join('"${APACHE_LOG_DIR}/');
  if (!rateLimit) out = out.replace(/^[ \t]*limit_req[ \t].*\n/m, '');
  const anchor = syntax.line('BOT_PASSWORD_FILE');
  if (!anchor.test(out)) throw new Error(`webfront: the ${server} file sets no BOT_PASSWORD_FILE`);
  for (const [k, v] of Object.entries(env)) {
    if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(k)) throw new Error(`webfront: bad variable name ${k}`);
    const re = syntax.line(k);
    if (v === undefined) {
      out = out.replace(new RegExp(re.source + '\\n', 'm'), '');
      continue;
    }
    checkValue(k, String(v));
    if (re.test(out)) out = out.replace(re, (_, indent) => indent + syntax.write(k, v));
    else out = out.replace(anchor, (line, indent) => `${line}\n${indent}${syntax.write(k, v)}`);
  }
  return out;
}

// ---- The servers -------------------------------------------------------------

// Debian's lighttpd.conf with conf-available/10-accesslog.conf enabled.
function lighttpdConf({ dir, logDir, port, snippet }) {
  return `server.modules = ( "mod_alias", "mod_accesslog" )
server.bind = "127.0.0.1"
server.port = ${port}
server.document-root = "${dir}/www"
server.errorlog = "${logDir}/error.log"
server.breakagelog = "${logDir}/cgi-stderr.log"
server.pid-file = "${dir}/lighttpd.pid"
accesslog.filename = "${logDir}/access.log"
include "${snippet}"
`;
}

// With `tls`, served over TLS as a Debian site with mod_ssl may be, client
// certificates asked for and the TLS variables handed to CGI programs;
// with the request marks of Debian's setenvif.conf and mod_unique_id too.
function apacheTls({ cert, key, ca }) {
  return `LoadModule ssl_module ${APACHE_MODULES}/mod_ssl.so
LoadModule socache_shmcb_module ${APACHE_MODULES}/mod_socache_shmcb.so
LoadModule unique_id_module ${APACHE_MODULES}/mod_unique_id.so
LoadModule setenvif_module ${APACHE_MODULES}/mod_setenvif.so
Include /etc/apache2/mods-available/setenvif.conf
SSLEngine on
SSLCertificateFile "${cert}"
SSLCertificateKeyFile "${key}"
SSLCACertificateFile "${ca}"
SSLVerifyClient optional
SSLOptions +StdEnvVars +ExportCertData
`;
}

const apacheReqtimeout = () => `LoadModule reqtimeout_module ${APACHE_MODULES}/mod_reqtimeout.so
Include /etc/apache2/mods-available/reqtimeout.conf
`;

function apacheConf({ dir, logDir, port, snippet, cgi, tls, reqtimeout }) {
  const mods = [
    cgi === 'cgi' ? 'mpm_prefork' : 'mpm_event',
    'authz_core',
    'alias',
    'env',
    cgi === 'cgi' ? 'cgi' : 'cgid',
  ];
  return `ServerRoot "${dir}"
DefaultRuntimeDir "${dir}"
PidFile "${dir}/httpd.pid"
Listen 127.0.0.1:${port}
ServerName 127.0.0.1
Define APACHE_LOG_DIR "${logDir}"
ErrorLog "${logDir}/error.log"
LogLevel warn
${mods.map((m) => `LoadModule ${m}_module ${APACHE_MODULES}/mod_${m}.so`).join('\n')}
LogFormat "%h %l %u %t \\"%r\\" %>s %O \\"%{Referer}i\\" \\"%{User-Agent}i\\"" combined
CustomLog "${logDir}/access.log" combined env=!vellumgate
${cgi === 'cgi' ? '' : `ScriptSock "${dir}/cgid.sock"`}
${tls ? apacheTls(tls) : ''}
${reqtimeout ? apacheReqtimeout() : ''}
DocumentRoot "${dir}/www"
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "${dir}/www">
  Require all granted
</Directory>
Include "${snippet}"
`;
}

// With `tls`, served over TLS, client certificates asked for.
const nginxTls = ({ cert, key, ca }) => `
    ssl_certificate ${cert};
    ssl_certificate_key ${key};
    ssl_client_certificate ${ca};
    ssl_verify_client optional;`;

// The error log at Debian's level, "error".
function nginxConf({ dir, logDir, port, snippet, httpSnippet, tls }) {
  return `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${logDir}/error.log;
events { worker_connections 512; }
http {
  access_log ${logDir}/access.log;
  include ${httpSnippet};
  client_body_temp_path ${dir}/tmp-body;
  fastcgi_temp_path ${dir}/tmp-fastcgi;
  proxy_temp_path ${dir}/tmp-proxy;
  uwsgi_temp_path ${dir}/tmp-uwsgi;
  scgi_temp_path ${dir}/tmp-scgi;
  server {
    listen 127.0.0.1:${port}${tls ? ' ssl' : ''};${tls ? nginxTls(tls) : ''}
    server_name localhost;
    root ${dir}/www;
    include ${snippet};
  }
}
`;
}

// The options fcgiwrap gets from deploy/nginx/fcgiwrap.default.
export function fcgiwrapOptions() {
  const m = /^DAEMON_OPTS="([^"]*)"/m.exec(fs.readFileSync(FCGIWRAP_DEFAULT, 'utf8'));
  if (!m) throw new Error(`webfront: no DAEMON_OPTS in ${FCGIWRAP_DEFAULT}`);
  return m[1].split(/\s+/).filter(Boolean);
}

// The servers live in sbin folders, which an ordinary user's PATH may lack
// (installed.mjs looks there too). A name not found fails where it is run,
// with the name in the message.
const which = (name) => findCommand(name) ?? name;

// A command as this user may run it: Apache and nginx refuse to keep root's
// identity, so as root they run in a user namespace as an ordinary user.
function asOrdinaryUser(name, args) {
  const cmd = which(name);
  if (process.getuid?.() !== 0) return [cmd, args];
  return [which('unshare'), ['--user', '--map-user=1000', '--map-group=1000', cmd, ...args]];
}

// Starts `cmd` in a process group of its own, its output appended to
// `logFile`; the group is killed when node exits. For servers this module
// does not configure, too (the Prometheus test's).
export function startProcess(label, [cmd, args], logFile, env) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(cmd, args, { stdio: ['ignore', out, out], detached: true, env });
  fs.closeSync(out);
  groups.add(child.pid);
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  child.exited.then(() => groups.delete(child.pid));
  child.once('error', () => {});
  child.label = label;
  return child;
}

// Ends a process that startProcess started, its group with it: SIGTERM,
// then SIGKILL after 5 s.
export async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone
    }
  }, 5000);
  await child.exited;
  clearTimeout(timer);
}

async function socketThere(sock, children, deadline) {
  while (!fs.existsSync(sock)) {
    if (children.some((c) => c.exitCode !== null || c.signalCode !== null) || Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

function check(name, [cmd, args], what) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error) throw new Error(`cannot run ${cmd}: ${r.error.message} (${what})`);
  if (r.status !== 0) throw new Error(`${name} rejects the configuration:\n${r.stderr}${r.stdout}`);
}

// Starts one server. `cgi` chooses Apache's module: 'cgid' (default, as
// Debian's threaded MPM has it) or 'cgi' (under the prefork MPM).
export async function startFront(options) {
  const { server, program, env = {}, cgi = 'cgid', rateLimit = true, tls, reqtimeout } = options;
  const { file = DEPLOY_FILES[server], wrap = (command) => command } = options;
  let { port = 0, logDir } = options;
  if (!SERVERS.includes(server)) throw new Error(`webfront: unknown server ${server}`);
  if (reqtimeout && server !== 'apache') throw new Error('webfront: reqtimeout is for Apache');
  if (tls && server === 'lighttpd') throw new Error('webfront: lighttpd serves no TLS here');
  if (logDir) {
    fs.mkdirSync(logDir, { recursive: true });
    logDir = fs.realpathSync(logDir);
    checkValue('logDir', logDir);
    // nginx takes a path in its configuration as one unquoted word.
    if (/\s/.test(logDir)) throw new Error(`webfront: the log folder's path holds a blank: ${logDir}`);
  }
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `vg-${server}-`)));
  fs.mkdirSync(path.join(dir, 'www'));
  logDir = logDir ?? dir;
  port = port || (await freePort());
  const log = path.join(logDir, 'server.out');
  const snippet = path.join(dir, path.basename(DEPLOY_FILES[server]));
  let text = fillDeployFile(server, fs.readFileSync(file, 'utf8'), { program, env, logDir, rateLimit });
  const children = [];
  const sock = path.join(dir, 'fcgiwrap.sock');
  if (server === 'nginx') text = text.split('unix:/run/fcgiwrap.socket').join(`unix:${sock}`);
  fs.writeFileSync(snippet, text);

  const conf = path.join(dir, `${server}.conf`);
  try {
    if (server === 'lighttpd') {
      fs.writeFileSync(conf, lighttpdConf({ dir, logDir, port, snippet }));
      check('lighttpd', [which('lighttpd'), ['-tt', '-f', conf]], 'install the Debian package lighttpd');
      children.push(startProcess('lighttpd', wrap([which('lighttpd'), ['-D', '-f', conf]]), log));
    } else if (server === 'apache') {
      fs.writeFileSync(conf, apacheConf({ dir, logDir, port, snippet, cgi, tls, reqtimeout }));
      check('apache2', asOrdinaryUser('apache2', ['-t', '-f', conf]), 'install the Debian package apache2');
      children.push(startProcess('apache2', wrap(asOrdinaryUser('apache2', ['-f', conf, '-DFOREGROUND'])), log));
    } else {
      fs.copyFileSync('/etc/nginx/fastcgi_params', path.join(dir, 'fastcgi_params'));
      const httpSnippet = path.join(dir, path.basename(NGINX_HTTP_FILE));
      fs.copyFileSync(NGINX_HTTP_FILE, httpSnippet);
      fs.writeFileSync(conf, nginxConf({ dir, logDir, port, snippet, httpSnippet, tls }));
      check(
        'nginx',
        asOrdinaryUser('nginx', ['-t', '-q', '-e', path.join(logDir, 'error.log'), '-p', dir, '-c', conf]),
        'install the Debian package nginx',
      );
      // fcgiwrap as its service starts it: an environment of its own
      // (nothing of this process's), the deploy file's options.
      const fcgiwrap = ['fcgiwrap', [...fcgiwrapOptions(), '-s', `unix:${sock}`]];
      children.push(startProcess('fcgiwrap', wrap(asOrdinaryUser(...fcgiwrap)), log, { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' }));
      children.push(
        startProcess('nginx', wrap(asOrdinaryUser('nginx', ['-e', path.join(logDir, 'error.log'), '-p', dir, '-c', conf])), log),
      );
    }
  } catch (e) {
    for (const c of children) await stopProcess(c);
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  const ready = () => socketThere(sock, children, Date.now() + 15000);
  return served({ server, port, dir, logDir, children, ready: server === 'nginx' ? ready : null, tls });
}

// The record both launchers give (see the top of the file), once 127.0.0.1:
// `port` accepts connections and `ready`, when given, says so too; a server
// that does not come up is stopped, and its logs go into the error.
async function served({ server, port, dir, logDir, children, ready, tls }) {
  const front = {
    server,
    port,
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    dir,
    logDir,
    children,
    log: () =>
      ['error.log', 'cgi-stderr.log', 'server.out']
        .map((f) => path.join(logDir, f))
        .filter((f) => fs.existsSync(f))
        .map((f) => `--- ${path.basename(f)}\n${fs.readFileSync(f, 'utf8')}`)
        .join('\n'),
    stopped: false,
    stop: async () => {
      if (front.stopped) return;
      front.stopped = true;
      for (const c of [...children].reverse()) await stopProcess(c);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  const up = (await waitForPort(port, children, Date.now() + 15000)) && (!ready || (await ready()));
  if (!up) {
    const text = front.log();
    await front.stop();
    throw new Error(`${server} did not come up on port ${port}\n${text}`);
  }
  return front;
}

// ---- A lighttpd of the tests' own ---------------------------------------------

// A lighttpd config string literal. lighttpd knows one escape, \" for a
// quote, and keeps every other backslash as it is; a value ending in a
// backslash cannot be written.
function lighttpdString(s) {
  s = String(s);
  if (s.endsWith('\\')) throw new Error(`webfront: a lighttpd value cannot end in a backslash: ${s}`);
  return '"' + s.replace(/"/g, '\\"') + '"';
}

function ownLighttpdConf({ program, env, routes, port, dir }) {
  const q = lighttpdString;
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
server.document-root = ${q(path.join(dir, 'www'))}
server.errorlog = ${q(path.join(dir, 'error.log'))}
server.breakagelog = ${q(path.join(dir, 'cgi-stderr.log'))}
server.max-request-size = 64
alias.url = (
${aliases}
)
$HTTP["url"] =~ ${q(urlRe)} {
  cgi.assign = ( "" => "" )
}
setenv.add-environment = (
${setenv}
)
`;
}

export async function startLighttpd({ program, env = {}, routes = ['/vellumgate'] }) {
  if (!program) throw new Error('webfront: startLighttpd needs `program`');
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vg-lighttpd-')));
  fs.mkdirSync(path.join(dir, 'www'));
  const port = await freePort();
  const conf = path.join(dir, 'lighttpd.conf');
  env = { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env };
  fs.writeFileSync(conf, ownLighttpdConf({ program, env, routes, port, dir }));
  const children = [];
  try {
    check('lighttpd', [which('lighttpd'), ['-tt', '-f', conf]], 'install the Debian package lighttpd');
    children.push(startProcess('lighttpd', [which('lighttpd'), ['-D', '-f', conf]], path.join(dir, 'server.out')));
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return served({ server: 'lighttpd', port, dir, logDir: dir, children });
}

// ---- scripts/serve ---------------------------------------------------------------

// node webfront.mjs --server NAME --port N --program PATH --pass NAME,NAME... [--log-dir DIR]
// Serves until SIGINT or SIGTERM; each variable NAME named by --pass is
// handed to the program with the value of VG_ENV_NAME in this process's
// environment, or, when that is not set, taken out of the deploy file.
// Prints the server's URL on standard output once it serves: scripts/serve
// waits for that line.
async function serveMain(argv) {
  const opt = {};
  for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];
  const env = {};
  for (const k of (opt.pass ?? '').split(',').filter(Boolean)) env[k] = process.env[`VG_ENV_${k}`];
  const front = await startFront({
    server: opt.server,
    program: opt.program,
    env,
    port: Number(opt.port),
    logDir: opt['log-dir'] || undefined,
  });
  // Stopped on purpose (Ctrl-C, or scripts/serve ending): the servers' ends
  // that follow are the stop's own, not a failure to report.
  let stopping = null;
  const stop = () => {
    stopping ??= front.stop().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  process.stdout.write(`${front.url}\n`);
  // A server process that ends by itself: say so, with its logs.
  await Promise.race(front.children.map((c) => c.exited));
  if (stopping) return;
  process.stderr.write(`serve: ${opt.server} ended by itself\n${front.log()}\n`);
  await front.stop();
  process.exit(1);
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname))
  serveMain(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`serve: ${e.message}\n`);
    process.exit(2);
  });
