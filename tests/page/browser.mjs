// browser.mjs: Debian's chromium (DevTools protocol) or Debian's firefox-esr
// (WebDriver BiDi), both driven by puppeteer-core, with every page watched
// for console errors, script errors and content security policy violations,
// and kept off the network beyond the test server.
//
// VG_BROWSER picks the engine: "chromium" (default) or "firefox".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, beforeEach } from 'node:test';

import { startServer } from './server.mjs';

import { actionOf, checkAnswerBody } from '../lib/schema.mjs';

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  throw new Error('puppeteer-core is missing: run "npm ci" in tests/page');
}
const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const ENGINE = process.env.VG_BROWSER || 'chromium';
export const FIREFOX = ENGINE === 'firefox';
if (!['chromium', 'firefox'].includes(ENGINE)) throw new Error(`VG_BROWSER must be chromium or firefox, not ${ENGINE}`);

// Page time starts here in every document; it only moves when a test says so.
export const CLOCK_START = Date.UTC(2026, 0, 1) + 1000;

const EXECUTABLE = FIREFOX
  ? process.env.VG_FIREFOX || '/usr/bin/firefox-esr'
  : process.env.VG_CHROMIUM || '/usr/bin/chromium';

// The message of a fetch that failed in transport, as each engine words it.
export const FETCH_FAILED = FIREFOX ? 'NetworkError when attempting to fetch resource.' : 'Failed to fetch';

// `reducedMotion` asks for reduced motion in the whole browser: Firefox has
// no per-page switch for it over BiDi (chromium emulates it per page).
export async function launch({ reducedMotion = false } = {}) {
  if (!fs.existsSync(EXECUTABLE)) {
    throw new Error(`${EXECUTABLE} not found (apt-get install ${FIREFOX ? 'firefox-esr' : 'chromium'})`);
  }
  if (FIREFOX) {
    return puppeteer.launch({
      browser: 'firefox',
      protocol: 'webDriverBiDi',
      executablePath: EXECUTABLE,
      headless: true,
      extraPrefsFirefox: {
        // Nothing but the test server: no update, telemetry or portal checks.
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        'app.update.enabled': false,
        'browser.safebrowsing.malware.enabled': false,
        'browser.safebrowsing.phishing.enabled': false,
        'dom.disable_open_during_load': false,
        ...(reducedMotion ? { 'ui.prefersReducedMotion': 1 } : {}),
      },
    });
  }
  return puppeteer.launch({
    browser: 'chrome',
    executablePath: EXECUTABLE,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// What the verification link may lead to in the tests: a stub, never GitHub.
export const VERIFY_STUB = '<!doctype html><title>verify</title><p>device login stub</p>';

// Runs in every document before its own scripts: counts the page's fetch
// calls as they start and as they settle, records window.open, collects
// policy violations, and replaces the timers and the clock with a paused one
// that only __clock.runFor moves (timers fire in time order, one at a time).
function instrument(start) {
  window.__fetches = 0;
  window.__fetchesDone = 0;
  const realFetch = window.fetch;
  window.fetch = function (...args) {
    window.__fetches++;
    const done = () => { window.__fetchesDone++; };
    const p = realFetch.apply(this, args);
    p.then(done, done);
    return p;
  };
  // A fetch settles when the headers are in; the page reads the body after
  // that, in as many tasks as the body takes to arrive. Those reads count
  // too, or a loaded machine shows the page between the two.
  window.__reads = 0;
  window.__readsDone = 0;
  for (const method of ['json', 'text']) {
    const realRead = Response.prototype[method];
    Response.prototype[method] = function (...args) {
      window.__reads++;
      const read = () => { window.__readsDone++; };
      const p = realRead.apply(this, args);
      p.then(read, read);
      return p;
    };
  }
  window.__opened = [];
  window.open = (url, target, features) => { window.__opened.push([String(url), target, features]); return null; };
  window.__csp = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const real = { setTimeout: window.setTimeout, clearTimeout: window.clearTimeout, Date: window.Date };
  window.__real = real;
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const clock = { passthrough: false };
  window.setTimeout = function (fn, ms, ...args) {
    if (clock.passthrough) return real.setTimeout.call(window, fn, ms, ...args);
    let delay = Number(ms) || 0;
    if (delay < 0 || delay > 2147483647) delay = 0;
    const id = nextId++;
    timers.set(id, { at: now + delay, fn, args });
    return id;
  };
  window.clearTimeout = function (id) {
    if (!timers.delete(id)) real.clearTimeout.call(window, id);
  };
  clock.runFor = (ms) => {
    const end = now + ms;
    for (;;) {
      let best = null;
      for (const [id, t] of timers) if (t.at <= end && (!best || t.at < best[1].at)) best = [id, t];
      if (!best) break;
      timers.delete(best[0]);
      now = best[1].at;
      if (typeof best[1].fn === 'function') best[1].fn(...best[1].args);
    }
    now = end;
  };
  clock.pending = () => timers.size;
  window.__clock = clock;
  class FakeDate extends real.Date {
    constructor(...a) { if (a.length) super(...a); else super(now); }
    static now() { return now; }
  }
  window.Date = FakeDate;
}

function globToRegExp(glob) {
  let re = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') { re += '.*'; i++; } else if (c === '*') re += '[^/]*';
    else re += c.replace(/[.+?^${}()|[\]\\]/g, '\\$&');
  }
  return new RegExp(`^${re}$`);
}

// A new isolated context and page on `server`. Options:
//   viewport      { width, height }, default 1024 x 800;
//   colorScheme   the system preference, "dark" (default) or "light";
//   reducedMotion "reduce" to ask for reduced motion (chromium only);
//   init          a function (or [function, arg]) run in every document before its scripts;
//   allow         console error texts that are expected (regexes).
export async function openPage(browser, server, opts = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport(opts.viewport || { width: 1024, height: 800 });
  const scheme = opts.colorScheme || 'dark';
  if (FIREFOX) {
    // No per-page media emulation over BiDi: the page's one reader of the
    // system preference, matchMedia, answers for the chosen scheme instead.
    await page.evaluateOnNewDocument((s) => {
      const realMatch = window.matchMedia.bind(window);
      window.matchMedia = (q) => {
        const m = /^\(prefers-color-scheme: (light|dark)\)$/.exec(String(q));
        if (!m) return realMatch(q);
        return { matches: m[1] === s, media: q, addEventListener() {}, removeEventListener() {} };
      };
    }, scheme);
  } else {
    await page.emulateMediaFeatures([
      { name: 'prefers-color-scheme', value: scheme },
      { name: 'prefers-reduced-motion', value: opts.reducedMotion || 'no-preference' },
    ]);
  }
  await page.evaluateOnNewDocument(instrument, CLOCK_START);
  if (opts.init) {
    const [fn, arg] = Array.isArray(opts.init) ? opts.init : [opts.init, undefined];
    await page.evaluateOnNewDocument(fn, arg);
  }

  const problems = [];
  const requests = [];
  // The requests that reached the program (not answered by a test's route),
  // and the schema checks of their JSON answers, awaited by assertClean.
  const relayed = new WeakSet();
  const answerChecks = [];
  const allow = opts.allow || [];
  // Tests' routes, newest first; each { re, handler, times }.
  const routes = [];
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.isInterceptResolutionHandled()) return;
    const url = req.url();
    if (url.startsWith(server.origin + '/') && new URL(url).searchParams.has('action')) {
      requests.push({ url, path: url.slice(server.origin.length), headers: req.headers(), method: req.method() });
    }
    const route = {
      request: () => req,
      continue: (o = {}) => {
        relayed.add(req);
        return req.continue(o.headers ? { headers: o.headers } : {});
      },
      fulfill: (o) => req.respond({ status: o.status || 200, contentType: o.contentType, body: o.body }),
      abort: () => req.abort('failed'),
    };
    for (const r of routes) {
      if (r.times === 0 || !r.re.test(url)) continue;
      if (r.times > 0) r.times--;
      Promise.resolve(r.handler(route)).catch(() => {});
      return;
    }
    if (url.startsWith(server.origin + '/')) {
      relayed.add(req);
      return void req.continue().catch(() => {});
    }
    if (url.startsWith('https://github.com/')) {
      return void req.respond({ status: 200, contentType: 'text/html', body: VERIFY_STUB }).catch(() => {});
    }
    req.abort('failed').catch(() => {});
  });
  page.on('console', (msg) => {
    const type = msg.type();
    if (type !== 'error' && type !== 'warn' && type !== 'warning') return;
    const text = msg.text();
    if (allow.some((re) => re.test(text))) return;
    problems.push(`console ${type}: ${text}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  // Every JSON answer of the program the page received is held to its schema.
  page.on('response', (res) => {
    const req = res.request();
    if (!relayed.has(req) || !/^application\/json/.test(res.headers()['content-type'] ?? '')) return;
    const action = actionOf(new URL(req.url()).search.slice(1));
    answerChecks.push(
      res.text().then(
        (body) => {
          try {
            checkAnswerBody(action, body);
          } catch (e) {
            problems.push(`answer: ${e.message}`);
          }
        },
        (e) => problems.push(`answer to action=${action} unreadable: ${e.message}`),
      ),
    );
  });
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });

  const h = {
    context,
    page,
    requests,
    engine: ENGINE,
    // The fetch calls to one action, in order, as far as they have been
    // recorded: a call the page has just made may not be yet (callsReach).
    calls: (action) => requests.filter((r) => new URL(r.url).searchParams.get('action') === action),
    // Waits (in real time) until `n` calls to `action` are recorded, then
    // until the page has handled every answer: a count taken after it holds
    // each call made so far.
    async callsReach(action, n) {
      const deadline = Date.now() + 10000;
      while (h.calls(action).length < n) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${n} calls to ${action}`);
        await new Promise((r) => setTimeout(r, 25));
      }
      await h.settle();
    },
    // Answers the requests whose URL matches the glob `pattern` (** any
    // text, * any text without a slash) with `handler(route)`, where route
    // has continue({headers}), fulfill({status, contentType, body}), abort()
    // and request(); `times` limits how often.
    async route(pattern, handler, { times = -1 } = {}) {
      routes.unshift({ re: globToRegExp(pattern), handler, times });
    },
    // Waits (in real time) until `fn` evaluated in the page is truthy.
    async until(fn, arg, what = String(fn)) {
      const deadline = Date.now() + 10000;
      for (;;) {
        const v = await page.evaluate(fn, arg);
        if (v) return v;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    text: (sel) => page.$eval(sel, (el) => el.textContent),
    attr: (sel, name) => page.$eval(sel, (el, n) => el.getAttribute(n), name),
    visible: (sel) => page.$eval(sel, (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length)),
    cls: (sel) => page.$eval(sel, (el) => el.className),
    // The id (or tag) of the element that has the focus.
    focused: () => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName)),
    // The key/value rows of the session grid, as { key: value }.
    rows: () => page.$$eval('#session > div', (cells) => {
      const out = {};
      for (let i = 0; i + 1 < cells.length; i += 2) out[cells[i].textContent] = cells[i + 1].textContent;
      return out;
    }),
    // What the page asked window.open to open, as [url, target, features].
    opened: () => page.evaluate(() => window.__opened),
    // Loads the page and waits for its first status answer to be handled.
    async load(query = '', route = '/vellumgate') {
      await page.goto(server.base + route + query);
      await h.until(() => window.__fetches > 0, undefined, 'the status call');
      await h.settle();
    },
    // Moves the page clock by `ms` without waiting for what it started.
    runFor: (ms) => page.evaluate((n) => window.__clock.runFor(n), ms),
    // Advances the page clock by `ms` and returns the requests that the
    // timers started, once they have come back and been handled.
    async advance(ms) {
      const before = requests.length;
      await h.runFor(ms);
      await h.settle();
      return requests.slice(before);
    },
    // Waits until every fetch the page has started has settled, its body has
    // been read, and the answer has been handled.
    async settle() {
      await h.until(
        () => window.__fetchesDone >= window.__fetches && window.__readsDone >= window.__reads,
        undefined,
        'the page\'s requests to settle',
      );
      // The answer's own handlers run in later tasks of the page.
      await page.evaluate(() => new Promise((r) => window.__real.setTimeout.call(window, r, 0)));
      await page.evaluate(() => new Promise((r) => window.__real.setTimeout.call(window, r, 0)));
    },
    // axe-core's violations on the page as it stands: [{ id, targets }].
    async axe() {
      // Colours are judged once every fade (the toast's) has ended.
      await h.until(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)), undefined, 'transitions to end');
      // Evaluated by the driver, so the page's policy (no eval) does not apply.
      if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE_SOURCE);
      const found = await page.evaluate(async () => {
        window.__clock.passthrough = true;
        try {
          const r = await window.axe.run(document, { resultTypes: ['violations'] });
          return r.violations.map((v) => ({ id: v.id, targets: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary}`) }));
        } finally {
          window.__clock.passthrough = false;
        }
      });
      return found;
    },
    // No console error, script error, dialog or policy violation so far.
    async assertClean() {
      await Promise.all(answerChecks);
      const csp = await page.evaluate(() => window.__csp || []).catch(() => []);
      assert.deepEqual([...problems, ...csp.map((c) => `csp: ${c}`)], []);
    },
    close: () => context.close(),
  };
  return h;
}

// Opens the page, runs `fn` with its handle, then checks that the page logged
// no error or policy violation (unless `clean` is false) and closes it.
export async function withOpenPage(browser, server, opts, fn, clean = true) {
  const h = await openPage(browser, server, opts);
  try {
    await fn(h);
    if (clean) await h.assertClean();
  } finally {
    await h.close();
  }
}

// One browser and one served program for the tests of a file: started before
// them and stopped after them; with `reset` the server's scratch state is put
// back before each test. `take(browser, server)` receives both once started.
export function shareBrowserAndServer({ server: serverOptions = {}, reset = true } = {}, take) {
  let browser;
  let server;
  before(async () => {
    browser = await launch();
    server = await startServer(serverOptions);
    take(browser, server);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });
  if (reset) beforeEach(() => server.reset());
}
