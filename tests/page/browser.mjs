// browser.mjs: Debian's chromium driven by playwright-core, with every page
// watched for console errors, script errors and content security policy
// violations, and kept off the network beyond the test server.
import assert from 'node:assert/strict';
import fs from 'node:fs';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  throw new Error('playwright-core is missing: run "npm ci" in tests/page');
}

// Page time starts here in every test; it only moves when a test says so.
export const CLOCK_START = Date.UTC(2026, 0, 1);

export const CHROMIUM = process.env.VG_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} not found (apt-get install chromium)`);
  // launch() gives every run a fresh, throw-away user-data-dir.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// What the verification link may lead to in the tests: a stub, never GitHub.
export const VERIFY_STUB = '<!doctype html><title>verify</title><p>device login stub</p>';

// A new context and page on `server`. Options:
//   viewport, colorScheme, reducedMotion  passed to the context;
//   init        a function (or [function, arg]) run in every document before its scripts;
//   clock       install the page clock before the first navigation (default true);
//   allow       console error texts that are expected (regexes).
export async function openPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1024, height: 800 },
    colorScheme: opts.colorScheme || 'dark',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  // Only the test server is reachable; the verification page is a stub.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + '/')) return route.continue();
    if (url.startsWith('https://github.com/')) {
      return route.fulfill({ status: 200, contentType: 'text/html', body: VERIFY_STUB });
    }
    return route.abort();
  });
  await context.addInitScript(() => {
    // Counted in the page as each call starts, so a test knows exactly how
    // many requests the timers it ran have started.
    window.__fetches = 0;
    const realFetch = window.fetch;
    window.fetch = function (...args) { window.__fetches++; return realFetch.apply(this, args); };
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (opts.init) {
    const [fn, arg] = Array.isArray(opts.init) ? opts.init : [opts.init, undefined];
    await context.addInitScript(fn, arg);
  }
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  const allow = opts.allow || [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error' && msg.type() !== 'warning') return;
    const text = msg.text();
    if (allow.some((re) => re.test(text))) return;
    problems.push(`console ${msg.type()}: ${text}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  let inflight = 0;
  page.on('request', (req) => {
    if (req.resourceType() !== 'fetch') return;
    inflight++;
    requests.push({ url: req.url(), path: req.url().slice(server.origin.length), headers: req.headers(), method: req.method() });
  });
  // Requests seen before the current document started; its own count of
  // started fetches is on top of this.
  let navBase = 0;
  page.on('framenavigated', (frame) => { if (frame === page.mainFrame()) navBase = requests.length; });
  const settled = (req) => { if (req.resourceType() === 'fetch') inflight--; };
  page.on('requestfinished', settled);
  page.on('requestfailed', settled);
  if (opts.clock !== false) {
    // Page time stands still from here on; only advance() moves it.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }

  const h = {
    context,
    page,
    requests,
    // The fetch calls to one action, in order.
    calls: (action) => requests.filter((r) => new URL(r.url).searchParams.get('action') === action),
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
    visible: (sel) => page.$eval(sel, (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length)),
    cls: (sel) => page.$eval(sel, (el) => el.className),
    // The key/value rows of the session grid, as { key: value }.
    rows: () => page.$$eval('#session > div', (cells) => {
      const out = {};
      for (let i = 0; i + 1 < cells.length; i += 2) out[cells[i].textContent] = cells[i + 1].textContent;
      return out;
    }),
    // Loads the page and waits for its first status answer to be rendered.
    async load(query = '', route = '/vellumgate') {
      const answered = page.waitForResponse((r) => r.url().includes('action=status'));
      await page.goto(server.base + route + query);
      await answered;
      await h.until(() => document.getElementById('pillText').textContent !== 'Checking'
        || document.getElementById('toast').classList.contains('show'), undefined, 'the first status');
    },
    // Advances the page clock by `ms` and returns the fetches that the timers
    // started, once they have come back.
    async advance(ms) {
      const before = requests.length;
      const started = await page.evaluate(() => window.__fetches);
      await page.clock.runFor(ms);
      const count = (await page.evaluate(() => window.__fetches)) - started;
      await h.settle(before + count);
      return requests.slice(before);
    },
    // Waits until `total` fetches have been seen (default: those the page has
    // started) and none is under way any more.
    async settle(total) {
      if (total === undefined) total = navBase + await page.evaluate(() => window.__fetches);
      const deadline = Date.now() + 10000;
      while ((requests.length < total || inflight > 0) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 20));
      }
      await page.evaluate(() => 0);
    },
    // No console error, script error, dialog or policy violation so far.
    async assertClean() {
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
