// Screenshots of the page in its main states, in both themes, at a desktop
// and a phone width, written to tests/page/screenshots for a person to look
// at. Each shot also checks that nothing runs past the viewport's width.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ENGINE, launch, openPage } from './browser.mjs';
import { startServer } from './server.mjs';

const OUT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'screenshots');

let browser;
let server;
before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  browser = await launch();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const now = () => Math.floor(Date.now() / 1000);
const CREDS = '.copilot/.credentials.json';
const CACHE = '.copilot/.copilot-token-cache.json';
const ACCOUNTS = {
  '.copilot/accounts/work.json': { github_token: 'gho_w' },
  '.copilot/accounts/a-rather-long-account-name-for-the-research-team-2026.json': { github_token: 'gho_r' },
  '.copilot/accounts/spare.json': { login: 'nobody' },
};

const STATES = {
  idle: { setup: () => {} },
  waiting: {
    setup: () => server.script({
      'start.out': { ok: true, user_code: 'WDJB-MJHT', verify_url: 'https://github.com/login/device', interval: 5 },
    }),
    after: async (h) => {
      await h.page.click('#btnStart');
      await h.until(() => document.getElementById('step2').classList.contains('on'));
    },
  },
  connected: {
    setup: () => server.writeHome({
      [CREDS]: { github_token: 'gho_c', login: 'octocat-the-second', scope: 'read:user' },
      [CACHE]: { expires_at: now() + 1500 },
      '.claude/drevalin-env/copilot.txt': 'MODEL=claude-sonnet-4\n',
      ...ACCOUNTS,
    }),
  },
  named: {
    setup: () => server.writeHome({
      '.copilot/accounts/work.json': { github_token: 'gho_w', login: 'wendy' },
      [CACHE]: { expires_at: now() + 1500 },
      ...ACCOUNTS,
    }),
    query: '&name=work',
  },
  retrying: {
    setup: () => server.script({ 'start.out': { ok: true, user_code: 'WDJB-MJHT', interval: 5 } }),
    after: async (h) => {
      await h.page.click('#btnStart');
      await h.until(() => document.getElementById('step2').classList.contains('on'));
      await h.route('**/vellumgate?action=poll*', (r) => r.fulfill({ status: 502, contentType: 'text/html', body: 'bad gateway' }));
      await h.advance(5000);
    },
  },
  'code-expired': {
    setup: () => server.script({ 'start.out': { ok: true, user_code: 'WDJB-MJHT', interval: 5, expires_in: 5 } }),
    after: async (h) => {
      await h.page.click('#btnStart');
      await h.until(() => document.getElementById('step2').classList.contains('on'));
      await h.route('**/vellumgate?action=poll*', (r) => r.abort());
      await h.advance(5000);
      await h.until(() => document.getElementById('step1').classList.contains('on'));
    },
  },
  'load-error': {
    setup: () => {},
    before: (h) => h.route('**/vellumgate?action=status*', (r) => r.fulfill({ status: 502, contentType: 'text/html', body: 'bad gateway' })),
  },
  expired: {
    setup: () => server.writeHome({
      [CREDS]: { github_token: 'gho_e', login: 'octocat', scope: 'read:user' },
      [CACHE]: { expires_at: now() - 3600 },
      ...ACCOUNTS,
    }),
  },
};

for (const [name, state] of Object.entries(STATES)) {
  for (const theme of ['dark', 'light']) {
    for (const width of [1024, 375]) {
      test(`${name}, ${theme}, ${width} px`, async () => {
        server.reset();
        state.setup();
        const h = await openPage(browser, server, {
          viewport: { width, height: 760 }, colorScheme: theme, allow: [/Failed to load resource/],
        });
        try {
          if (state.before) await state.before(h);
          await h.load(`?theme=${theme}${state.query || ''}`);
          if (state.after) await state.after(h);
          const fit = await h.page.evaluate(() => {
            const code = document.getElementById('userCode');
            return {
              page: document.documentElement.scrollWidth <= window.innerWidth,
              code: code.scrollWidth <= code.clientWidth,
              header: [...document.querySelectorAll('.top > *')].every((el) => el.getBoundingClientRect().right <= window.innerWidth),
            };
          });
          assert.deepEqual(fit, { page: true, code: true, header: true });
          await h.page.screenshot({ path: path.join(OUT, `${name}-${theme}-${width}-${ENGINE}.png`), fullPage: true });
          await h.assertClean();
        } finally {
          await h.close();
        }
      });
    }
  }
}
