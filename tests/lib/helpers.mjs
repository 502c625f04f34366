// helpers.mjs: runs the built program as a CGI process in a scratch home and
// builds the exact answers it must give. `bins` (the built files) serves the
// page tests too.
//
// Environment:
//   VG_BIN           the program (required)
//   VG_FAKE_LOGIN    the stand-in login CLI (required)
//   VG_FAKE_REFRESH  the stand-in refresh CLI (required)
//   VG_RUNNER        optional command that runs a program, e.g. "wine"
//   VG_PLATFORM      "windows" for a Windows build; else taken from VG_BIN's ".exe"
//   VG_PASS_ENV      optional names of further variables to hand to the program
//   VG_VERSION       the version the build gives the program (CTest sets it
//                    from CMake's project(); by hand it is read from there)
//
// Everything that differs between platforms lives in `platform` below.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { checkCgiOutput } from './schema.mjs';

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must name the built file (CTest sets it: tests/CMakeLists.txt)`);
  return path.resolve(v);
}

export const bins = {
  vg: required('VG_BIN'),
  fakeLogin: required('VG_FAKE_LOGIN'),
  fakeRefresh: required('VG_FAKE_REFRESH'),
  runner: process.env.VG_RUNNER ? process.env.VG_RUNNER.split(' ').filter(Boolean) : [],
};

// The one place the version is set is project() in CMakeLists.txt.
function projectVersion() {
  const top = new URL('../../CMakeLists.txt', import.meta.url);
  const m = /project\(vellumgate\s+VERSION\s+([0-9.]+)/.exec(fs.readFileSync(top, 'utf8'));
  if (!m) throw new Error('no project(vellumgate VERSION ...) in CMakeLists.txt');
  return m[1];
}
export const VERSION = process.env.VG_VERSION || projectVersion();

const windows = process.env.VG_PLATFORM === 'windows' || /\.exe$/i.test(bins.vg);

// ---- Platform ---------------------------------------------------------------

export const platform = {
  windows,
  // The separator the program inserts between path pieces.
  sep: windows ? '\\' : '/',
  // A host path as the program sees it (wine maps / to drive Z:).
  native: (p) => (windows ? 'Z:' + p.replace(/\//g, '\\') : p),
  // The variables that give the program its home folder.
  homeEnv: (home) => (windows ? { USERPROFILE: platform.native(home) } : { HOME: home }),
  // POSIX-only cases: FIFOs, shell metacharacters in file names.
  posix: !windows,
};

// ---- Expected answers -------------------------------------------------------

export const JSON_HEADERS =
  'Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n';

export const REFUSAL =
  'Status: 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n' +
  'X-Content-Type-Options: nosniff\r\n\r\n' +
  '{"ok":false,"error":"invalid node password"}\n';

export const PAGE_HEADERS_START = 'Content-Type: text/html; charset=utf-8\r\n';

export const LOGIN_UNAVAILABLE = 'the login CLI is not on this node; install DREVALIN CODE or set COPILOT_LOGIN_BIN';
export const REFRESH_UNAVAILABLE =
  'the refresh CLI is not on this node; install DREVALIN CODE or set COPILOT_REFRESH_BIN';
export const REFRESH_FAILED = 'the refresh CLI did not produce a usable token; sign in again';
export const NO_CREDENTIALS = 'there is no credentials file on this node; start a login first';
export const DEFAULT_HINT = 'Open the link, enter the code, approve. This page checks automatically.';
export const DEFAULT_VERIFY_URL = 'https://github.com/login/device';

// A JSON string literal exactly as the program writes one. Works on "binary"
// strings (one char per byte): bytes from 0x80 up pass unchanged.
export function jstr(s) {
  let out = '"';
  for (const ch of s) {
    const c = ch.charCodeAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (c < 0x20) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += ch;
  }
  return out + '"';
}

// UTF-8 text as the binary string the program's output is compared in.
export const utf8 = (s) => Buffer.from(s, 'utf8').toString('latin1');

export function errorAnswer(status, reason, code, detail = '') {
  return (
    `Status: ${status} ${reason}\r\n` +
    JSON_HEADERS +
    `{"ok":false,"error":${jstr(code)}` +
    (detail ? `,"detail":${jstr(detail)}` : '') +
    '}\n'
  );
}

// The JSON body of an answer read as a strict reader reads it: UTF-8 with
// no byte that is not (TextDecoder's fatal mode throws on one), then JSON.
export function strictJson(res) {
  const split = res.stdout.indexOf('\r\n\r\n');
  assert.ok(split > 0, `no header block in ${JSON.stringify(res.out.slice(0, 200))}`);
  const text = new TextDecoder('utf-8', { fatal: true }).decode(res.stdout.subarray(split + 4));
  return JSON.parse(text);
}

// A failure the refresh action writes without a Status line.
export const refreshFailure = (code, detail) =>
  JSON_HEADERS + `{"ok":false,"error":${jstr(code)},"detail":${jstr(detail)}}\n`;

// A number the answer must hold, known only within [min, max].
export const between = (min, max) => ({ min, max });
const isRange = (v) => typeof v === 'object' && v !== null && 'min' in v;
const num = (v) => (isRange(v) ? v : String(v));

// An answer is a list of exact strings and ranges; concat flattens nested lists.
export const concat = (...parts) => parts.flat(Infinity);

const tf = (b) => (b ? 'true' : 'false');

export function accountObject(a) {
  return concat(
    `{"name":${jstr(a.name)},"logged_in":${tf(a.logged_in)},"expires_in_sec":`,
    num(a.expires_in_sec ?? 0),
    `,"expired":${tf(a.expired)}}`,
  );
}

function joinAccounts(list) {
  const parts = [];
  list.forEach((a, i) => {
    if (i) parts.push(',');
    parts.push(accountObject(a));
  });
  return parts;
}

// The member that follows a cut accounts list, and only a cut one.
const omitted = (n) => (n ? `,"accounts_omitted":${n}` : '');

// The status members, "logged_in" to the "]" closing "accounts" (and
// "accounts_omitted" after it when `f.accounts_omitted` is given).
export function statusFragment(f) {
  const accounts = f.accounts ?? [];
  return concat(
    `"logged_in":${tf(f.logged_in)},"user":${jstr(f.user ?? '')},"has_refresh":false,"account":${jstr(f.account ?? '')}`,
    `,"pending":${tf(f.pending)},"expires_in_sec":`,
    num(f.expires_in_sec ?? 0),
    `,"expired":${tf(f.expired)},"cache_present":${tf(f.cache_present)},"cli_present":${tf(f.cli_present ?? true)}`,
    `,"credentials_path":${jstr(f.credentials_path)},"scope":${jstr(f.scope ?? '')},"profile":${jstr(f.profile ?? '')}`,
    `,"profile_exists":${tf(f.profile_exists)},"named_accounts":${tf(accounts.length > 1)},"accounts":[`,
    joinAccounts(accounts),
    ']',
    omitted(f.accounts_omitted),
    f.cli_timeout ? ',"cli_timeout":true' : '',
  );
}

export const statusAnswer = (f) =>
  concat(
    JSON_HEADERS,
    `{"ok":true,"plugin":"vellumgate","version":${jstr(VERSION)},`,
    statusFragment(f),
    ',"flow":"device_code","protocol":"ZEDIRUD-IVOVUVE-V1"}\n',
  );
export const pollDoneAnswer = (f) => concat(JSON_HEADERS, '{"ok":true,"state":"done",', statusFragment(f), '}\n');
export const refreshAnswer = (f) => concat(JSON_HEADERS, '{"ok":true,"refreshed":true,', statusFragment(f), '}\n');
export const accountsAnswer = (list, active, accountsOmitted = 0) =>
  concat(
    JSON_HEADERS,
    '{"ok":true,"accounts":[',
    joinAccounts(list),
    ']',
    omitted(accountsOmitted),
    `,"count":${list.length},"active":${jstr(active)}}\n`,
  );
export const pendingAnswer = (interval) => JSON_HEADERS + `{"ok":true,"state":"pending","interval":${interval}}\n`;
export const CANCEL_ANSWER = JSON_HEADERS + '{"ok":true,"state":"cancelled","pending":false}\n';

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Checks the run's exit code and that its stdout is exactly `expected`
// (a string, or a list of strings and ranges).
export function expectOutput(res, expected, code = 0) {
  const parts = typeof expected === 'string' ? [expected] : concat(expected);
  const re = new RegExp('^' + parts.map((p) => (isRange(p) ? '(-?\\d+)' : escapeRe(p))).join('') + '$', 's');
  const m = re.exec(res.out);
  const ranges = parts.filter(isRange);
  let ok = !!m;
  let rendered;
  if (m) {
    let i = 0;
    rendered = parts
      .map((p) => {
        if (!isRange(p)) return p;
        const v = Number(m[++i]);
        if (v < p.min || v > p.max) ok = false;
        return v < p.min || v > p.max ? `<${p.min}..${p.max}>` : m[i];
      })
      .join('');
  } else {
    rendered = parts.map((p) => (isRange(p) ? String(p.min) : p)).join('');
  }
  if (!ok || res.code !== code) showStderr(res);
  if (!ok) assert.equal(res.out, rendered, ranges.length ? 'output differs (numbers shown as their lower bound)' : undefined);
  assert.equal(res.code, code, `exit code (stdout: ${JSON.stringify(res.out.slice(0, 300))})`);
}

// ---- Running ----------------------------------------------------------------

// Shows how a failed run ended and what it printed on its standard error: a
// runner such as Wine says there why a program did not start.
export function showStderr(res) {
  const how = `exit code ${res.code}, signal ${res.signal}`;
  process.stderr.write(res.stderr ? `stderr of the failed run (${how}):\n${res.stderr.slice(0, 2000)}\n` : `the failed run: ${how}, nothing on stderr\n`);
}

// Passed on from the test's own environment: what a runner such as wine
// needs (it finds its prefix through HOME; the Windows build reads
// USERPROFILE instead), plus any names listed in VG_PASS_ENV.
const PASS_ENV = [
  'PATH',
  'SYSTEMROOT',
  'WINEPREFIX',
  'WINEDEBUG',
  'WINEARCH',
  'WINEDLLOVERRIDES',
  ...(windows ? ['HOME'] : []),
  ...(process.env.VG_PASS_ENV ?? '').split(/[\s,]+/).filter(Boolean),
];

export const nowSec = () => Math.floor(Date.now() / 1000);

// A scratch home with a FAKE_DIR, removed after the test.
export class Sandbox {
  constructor(t) {
    this.root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vg-cgi-')));
    this.home = path.join(this.root, 'home');
    this.fakeDir = path.join(this.root, 'fake');
    fs.mkdirSync(this.home);
    fs.mkdirSync(this.fakeDir);
    if (t) t.after(() => this.remove());
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  // A path under the home, as the program prints it: home + sep + pieces.
  nat(...pieces) {
    return [platform.native(this.home), ...pieces].join(platform.sep);
  }

  get credsPath() {
    return this.nat('.copilot', '.credentials.json');
  }

  accountPath(name) {
    return this.nat('.copilot', 'accounts', name + '.json');
  }

  // Writes `text` at `rel` under the home (or at an absolute path), creating folders.
  write(rel, text) {
    const p = path.isAbsolute(rel) ? rel : path.join(this.home, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, typeof text === 'string' ? Buffer.from(text, 'latin1') : text);
    return p;
  }

  mkdir(rel) {
    const p = path.isAbsolute(rel) ? rel : path.join(this.home, rel);
    fs.mkdirSync(p, { recursive: true });
    return p;
  }

  // Writes the stand-ins' script files by their names (demo/README.md):
  // { 'status.out': {...}, 'poll.exit': '1' }. An object is written as one
  // line of JSON, a string as UTF-8, a Buffer as it is.
  script(files) {
    for (const [name, content] of Object.entries(files)) {
      const body = typeof content === 'string' || Buffer.isBuffer(content) ? content : JSON.stringify(content) + '\n';
      fs.writeFileSync(path.join(this.fakeDir, name), body);
    }
    return this;
  }

  // Scripts one verb of a fake ("poll", or "poll@NAME" for one account):
  // { out, err, exit, copy: [[src, dst], ...], sleep: ms, stall: true }.
  // `out` is a binary string (one char per byte).
  fake(verb, { out, err, exit, copy, sleep, stall } = {}) {
    const files = {};
    if (out !== undefined) files[`${verb}.out`] = Buffer.from(out, 'latin1');
    if (err !== undefined) files[`${verb}.err`] = err;
    if (exit !== undefined) files[`${verb}.exit`] = String(exit);
    if (sleep !== undefined) files[`${verb}.sleep`] = String(sleep);
    if (stall) files[`${verb}.stall`] = '';
    if (copy) files[`${verb}.copy`] = copy.map(([s, d]) => `${s}\t${d}\n`).join('');
    return this.script(files);
  }

  // The calls the fakes received, each an array [role, ...args].
  calls() {
    const log = path.join(this.fakeDir, 'calls.log');
    if (!fs.existsSync(log)) return [];
    return fs
      .readFileSync(log, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }

  // The environment of a request: scratch home, fakes, FAKE_DIR; `extra`
  // adds to it, and a value of undefined removes a variable.
  env(extra = {}) {
    const env = {};
    for (const k of PASS_ENV) if (process.env[k] !== undefined) env[k] = process.env[k];
    Object.assign(env, platform.homeEnv(this.home), {
      FAKE_DIR: platform.native(this.fakeDir),
      COPILOT_LOGIN_BIN: platform.native(bins.fakeLogin),
      COPILOT_REFRESH_BIN: platform.native(bins.fakeRefresh),
    });
    for (const [k, v] of Object.entries(extra)) {
      if (v === undefined) delete env[k];
      else env[k] = v;
    }
    return env;
  }

  // Runs the program; `query` null leaves QUERY_STRING unset. Without
  // arguments that is still a request, so GATEWAY_INTERFACE is set, as
  // every web server sets it (`env` may remove it: a run at a terminal);
  // with arguments and no query, a command at a terminal.
  run(query, { env = {}, args = [], cwd, timeout = 20000 } = {}) {
    const front = query !== null ? { QUERY_STRING: query } : args.length ? {} : { GATEWAY_INTERFACE: 'CGI/1.1' };
    const full = this.env({ ...front, ...env });
    return runProgram(args, full, { cwd: cwd ?? this.root, timeout });
  }
}

// Runs the program with exactly the environment `env`. Every JSON answer
// is held to its schema (schema.mjs).
export function runProgram(args, env, { cwd, timeout = 20000 } = {}) {
  const [cmd, ...pre] = bins.runner.length ? [...bins.runner, bins.vg] : [bins.vg];
  const r = spawnSync(cmd, [...pre, ...args], { env, cwd, timeout, maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  checkCgiOutput(env.QUERY_STRING, r.stdout);
  return {
    pid: r.pid,
    out: r.stdout.toString('latin1'),
    stdout: r.stdout,
    stderr: r.stderr.toString('latin1'),
    code: r.status,
    signal: r.signal,
  };
}

// Starts the program without waiting for it: the child, and a promise of
// { out, code, signal, ms } once it has ended.
export function startProgram(args, env, { cwd } = {}) {
  const [cmd, ...pre] = bins.runner.length ? [...bins.runner, bins.vg] : [bins.vg];
  const t0 = Date.now();
  const child = spawn(cmd, [...pre, ...args], { env, cwd, stdio: ['ignore', 'pipe', 'ignore'] });
  const chunks = [];
  child.stdout.on('data', (d) => chunks.push(d));
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      const stdout = Buffer.concat(chunks);
      try {
        checkCgiOutput(env.QUERY_STRING, stdout);
      } catch (e) {
        reject(e);
        return;
      }
      resolve({ out: stdout.toString('latin1'), code, signal, ms: Date.now() - t0 });
    });
  });
  return { child, done };
}

// A marker no other test uses, for FAKE_MARKER: every process the tools
// start inherits it, so the ones left over can be found (POSIX, /proc).
export const newMarker = () => `vg-${process.pid}-${Math.random().toString(36).slice(2)}`;

// The live processes whose environment holds FAKE_MARKER=`marker`.
export function processesWith(marker) {
  const needle = Buffer.from(`FAKE_MARKER=${marker}\0`);
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`).includes(needle)) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `check()` gives a true value, for at most `ms`; whether it did.
export async function until(check, ms) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) return false;
    await sleep(25);
  }
  return true;
}

// The files below `dir` whose bytes hold `text`.
export function filesHolding(dir, text) {
  const found = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const p = path.join(e.parentPath ?? e.path, e.name);
    if (e.isFile() && fs.readFileSync(p).includes(text)) found.push(p);
  }
  return found;
}

// Makes a named pipe at `p` (POSIX only).
export function mkfifo(p) {
  const r = spawnSync('mkfifo', [p]);
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `mkfifo ${p}: ${r.stderr}`);
  assert.ok(fs.statSync(p).isFIFO());
}
