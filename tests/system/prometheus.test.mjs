// The monitoring set-up with the real tools: the files of deploy/prometheus
// pass promtool; Debian's Prometheus, configured by that very scrape file,
// scrapes three nodes behind lighttpd (signed in with two named accounts,
// signed out, a login CLI that stalls) with the node password as a Bearer
// token, and what it stored is read back through its HTTP API; check_http
// of the monitoring plugins reads the health answer.
// needs: lighttpd prometheus promtool check_http
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { Sandbox, bins, nowSec, platform, sleep } from '../lib/helpers.mjs';
import { freePort, startFront, startProcess, stopProcess } from '../lib/webfront.mjs';

const run = promisify(execFile);
const DEPLOY = path.resolve(new URL('../../deploy/prometheus', import.meta.url).pathname);
const CONFIG = path.join(DEPLOY, 'prometheus.yml');
const RULES = path.join(DEPLOY, 'vellumgate.rules.yml');
const RULES_TEST = path.join(DEPLOY, 'vellumgate.rules.test.yml');
const CHECK_HTTP = '/usr/lib/nagios/plugins/check_http';
const PW = 'scrape-pw';
const posixOnly = { skip: platform.windows && 'the web servers run the POSIX build' };

// promtool with `args`; fails the test with its output unless it succeeds.
function promtool(...args) {
  const r = spawnSync('promtool', args, { encoding: 'utf8' });
  if (r.error) throw new Error(`cannot run promtool: ${r.error.message} (install the Debian package prometheus)`);
  assert.equal(r.status, 0, `promtool ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

describe('deploy/prometheus', () => {
  test('the scrape configuration, the rules and their tests pass promtool', () => {
    promtool('check', 'config', '--syntax-only', CONFIG);
    assert.match(promtool('check', 'rules', RULES), /SUCCESS: 5 rules found/);
    assert.match(promtool('test', 'rules', RULES_TEST), /SUCCESS/);
  });
});

// The deploy file with what differs on this machine: the targets, the
// password file and the scrape timing. Each change must find its line.
function fillScrapeConfig(text, { targets, credentialsFile, interval, timeout }) {
  const edits = [
    [/^(\s*scrape_interval:).*$/m, `$1 ${interval}`],
    [/^(\s*evaluation_interval:).*$/m, '$1 1s'],
    [/^(\s*scrape_timeout:).*$/m, `$1 ${timeout}`],
    [/^(\s*credentials_file:).*$/m, `$1 ${credentialsFile}`],
    [/^(\s*- targets:\n)(?:\s*- \S+\n)+/m, `$1${targets.map((t) => `          - ${t}\n`).join('')}`],
  ];
  for (const [re, to] of edits) {
    assert.match(text, re, `${CONFIG} has no line for ${re}`);
    text = text.replace(re, to);
  }
  return text;
}

// Waits for `check` (async) to give a true value, for at most `ms`; on
// timeout the error says `what` (a text, or an async function giving one).
async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${typeof what === 'function' ? await what() : what}`);
    await sleep(200);
  }
}

describe('Prometheus scraping nodes behind lighttpd', posixOnly, () => {
  const nodes = {};
  let prom;
  let dir;
  // A derived token as the refresh CLI writes it: 25 minutes to live.
  const at = nowSec() + 1500;
  const promLog = () => {
    const log = dir && path.join(dir, 'prometheus.log');
    return log && fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  };

  async function node(key, setup, env = {}) {
    const sb = new Sandbox();
    setup(sb);
    const front = await startFront({ server: 'lighttpd', program: bins.vg, env: sb.env({ BOT_PASSWORD: PW, ...env }) });
    nodes[key] = { sb, front, instance: `127.0.0.1:${front.port}` };
  }

  const api = async (query) => {
    const res = await fetch(`${prom.url}/api/v1/query?query=${encodeURIComponent(query)}`);
    const body = await res.json();
    assert.equal(body.status, 'success', JSON.stringify(body));
    return body.data.result;
  };
  // The query's samples of `key`'s node, as { account label or "": value }.
  const valuesOf = async (query, key) =>
    Object.fromEntries(
      (await api(query))
        .filter((r) => r.metric.instance === nodes[key].instance)
        .map((r) => [r.metric.account ?? '', r.value[1]]),
    );

  before(async () => {
    const TOKEN = '{"github_token":"gho_x","login":"octo"}';
    await node('in', (sb) => {
      sb.write('.copilot/.credentials.json', TOKEN);
      sb.write('.copilot/accounts/work.team.json', TOKEN);
      sb.write('.copilot/accounts/spare.json', '{}');
      sb.write('.copilot/.copilot-token-cache.json', `{"token":"tid=x","expires_at":${at}}`);
    });
    await node('out', () => {});
    // A 1 s tool limit: the stalled CLI's answer comes well within the
    // scrape timeout below.
    await node(
      'stalled',
      (sb) => {
        sb.write('.copilot/.credentials.json', TOKEN);
        sb.fake('status', { stall: true });
      },
      { VELLUMGATE_TOOL_TIMEOUT: '1' },
    );

    dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vg-prometheus-')));
    const password = path.join(dir, 'vellumgate.password');
    fs.writeFileSync(password, `${PW}\n`, { mode: 0o600 });
    fs.copyFileSync(RULES, path.join(dir, path.basename(RULES)));
    const config = path.join(dir, 'prometheus.yml');
    const targets = Object.values(nodes).map((n) => n.instance);
    // Short, to keep the test short; the timeout is the interval, the
    // longest Prometheus allows.
    const filled = fillScrapeConfig(fs.readFileSync(CONFIG, 'utf8'), {
      targets,
      credentialsFile: password,
      interval: '4s',
      timeout: '4s',
    });
    fs.writeFileSync(config, filled);
    promtool('check', 'config', config);

    const port = await freePort();
    const flags = [
      `--config.file=${config}`,
      `--storage.tsdb.path=${path.join(dir, 'data')}`,
      `--web.listen-address=127.0.0.1:${port}`,
    ];
    const child = startProcess('prometheus', ['prometheus', flags], path.join(dir, 'prometheus.log'));
    prom = { child, url: `http://127.0.0.1:${port}` };
    await until(
      async () => {
        if (child.exitCode !== null) throw new Error(`prometheus ended (exit ${child.exitCode}):\n${promLog()}`);
        return (await fetch(`${prom.url}/-/ready`).catch(() => null))?.ok;
      },
      30000,
      'prometheus to be ready',
    );
  });

  after(async () => {
    if (prom) await stopProcess(prom.child);
    for (const n of Object.values(nodes)) {
      await n.front.stop();
      n.sb.remove();
    }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('every node is scraped with the Bearer password', async () => {
    // up is 0 for a scrape the gate refuses (401) or that times out.
    await until(
      async () =>
        (await api('up{job="vellumgate"}')).length === 3 && (await api('up{job="vellumgate"} == 1')).length === 3,
      60000,
      async () => {
        const targets = await fetch(`${prom.url}/api/v1/targets`).then((r) => r.json(), () => null);
        return `three nodes up; the targets:\n${JSON.stringify(targets?.data?.activeTargets, null, 1)}\n${promLog()}`;
      },
    );
  });

  test('vellumgate_logged_in, the expiry and the stalled CLI, as Prometheus stored them', async () => {
    await until(async () => (await api('vellumgate_logged_in')).length === 5, 60000, 'the samples of every node');
    assert.deepEqual(await valuesOf('vellumgate_logged_in', 'in'), { '': '1', 'work.team': '1', spare: '0' });
    assert.deepEqual(await valuesOf('vellumgate_logged_in', 'out'), { '': '0' });
    assert.deepEqual(await valuesOf('vellumgate_logged_in', 'stalled'), { '': '1' });
    // The expiry as the token cache has it; only the signed-in node with a cache has one.
    const expiry = await api('vellumgate_token_expiry_timestamp_seconds');
    assert.deepEqual(
      expiry.map((r) => [r.metric.instance, r.value[1]]),
      [[nodes.in.instance, String(at)]],
    );
    assert.deepEqual(await valuesOf('vellumgate_login_cli_timeout', 'stalled'), { '': '1' });
    assert.deepEqual(await valuesOf('vellumgate_login_cli_timeout', 'in'), { '': '0' });
    assert.deepEqual(await valuesOf('vellumgate_named_accounts', 'in'), { '': '2' });
  });

  test('the rules see the signed-out accounts and the stalled CLI', async () => {
    // Pending: the rules' five minutes do not pass during the test.
    const pending = async (alert) =>
      (await api(`ALERTS{alertname="${alert}",alertstate="pending"}`))
        .map((r) => [r.metric.instance, r.metric.account ?? ''])
        .sort();
    const want = [
      [nodes.in.instance, 'spare'],
      [nodes.out.instance, ''],
    ].sort();
    const sessionLost = async () => JSON.stringify(await pending('VellumgateSessionLost')) === JSON.stringify(want);
    await until(sessionLost, 30000, 'the session alerts');
    await until(async () => (await pending('VellumgateLoginCliTimeout')).length === 1, 30000, 'the CLI timeout alert');
    assert.deepEqual(await pending('VellumgateLoginCliTimeout'), [[nodes.stalled.instance, '']]);
    assert.deepEqual(await pending('VellumgateNodeDown'), []);
  });

  // As the README runs it: a min_valid below what a healthy node's token
  // has left, and a timeout above two tool runs.
  test('check_http on the health answer: 0 signed in, 2 signed out or stalled, 1 refused', async () => {
    const check = async (key, query, pw = PW) => {
      const args = ['-H', '127.0.0.1', '-p', String(nodes[key].front.port), '-u', `/vellumgate?action=health${query}`];
      args.push('-k', `Authorization: Bearer ${pw}`, '-t', '75');
      try {
        const { stdout } = await run(CHECK_HTTP, args);
        return { code: 0, stdout };
      } catch (e) {
        if (e.code === 'ENOENT')
          throw new Error(`no ${CHECK_HTTP} (install the Debian package monitoring-plugins-basic)`);
        return { code: e.code, stdout: e.stdout };
      }
    };
    const rows = [
      ['in', '', 0, /HTTP OK: HTTP\/1\.1 200 OK/],
      ['in', '&min_valid=120', 0, /200 OK/],
      ['in', '&name=work.team', 0, /200 OK/],
      ['in', '&name=spare', 2, /HTTP CRITICAL: HTTP\/1\.1 503 Service Unavailable/],
      // More than a 25-minute token ever has left: critical on a healthy node.
      ['in', '&min_valid=1500', 2, /503 Service Unavailable/],
      ['out', '', 2, /503 Service Unavailable/],
      ['stalled', '', 2, /503 Service Unavailable/],
      ['in', '', 1, /HTTP WARNING: HTTP\/1\.1 401 Unauthorized/, 'wrong'],
    ];
    for (const [key, query, code, line, pw] of rows) {
      const res = await check(key, query, pw);
      assert.equal(res.code, code, `${key}${query}: ${res.stdout}`);
      assert.match(res.stdout, line);
    }
  });
});
