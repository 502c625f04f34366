// installed.mjs: what a test needs of the machine beyond the built program
// and Node.js (a web server, a browser, Wine, a tool such as promtool), and
// what happens when one is missing.
//
// A plain ctest and scripts/test --quick skip such a test and say why.
// scripts/test installs everything and sets VG_REQUIRE_INSTALLED=1: there a
// missing one fails the test, so that a whole run cannot pass by skipping.
//
//   import { needs } from '../lib/installed.mjs';
//   describe('checked by promtool', needs('promtool'), () => { ... });
//
// A whole test file says what it needs in a line of its own near its top,
// "// needs: lighttpd curl", which run.mjs reads before it starts the file.
import fs from 'node:fs';
import path from 'node:path';

export const REQUIRED = process.env.VG_REQUIRE_INSTALLED === '1';

// The Debian package each command comes from, for the reason a skip gives.
const PACKAGES = {
  lighttpd: 'lighttpd',
  apache2: 'apache2',
  nginx: 'nginx',
  fcgiwrap: 'fcgiwrap',
  curl: 'curl',
  'fail2ban-regex': 'fail2ban',
  'fail2ban-client': 'fail2ban',
  prometheus: 'prometheus',
  promtool: 'prometheus',
  check_http: 'monitoring-plugins-basic',
  chromium: 'chromium',
  'firefox-esr': 'firefox-esr',
  wine: 'wine',
};

// Folders looked in besides PATH: the servers live in sbin folders, which an
// ordinary user's PATH may lack, and check_http in the monitoring plugins'.
const EXTRA_DIRS = ['/usr/sbin', '/sbin', '/usr/bin', '/bin', '/usr/lib/nagios/plugins'];

// The path of the executable `name` (a path is taken as it is), or null.
export function findCommand(name) {
  const dirs = name.includes('/') ? [''] : [...(process.env.PATH ?? '').split(':').filter(Boolean), ...EXTRA_DIRS];
  for (const d of dirs) {
    const p = d ? path.join(d, name) : name;
    try {
      fs.accessSync(p, fs.constants.X_OK);
      if (fs.statSync(p).isFile()) return p;
    } catch {
      // not here
    }
  }
  return null;
}

// Why the commands cannot run here ("" when all can): each missing one with
// the package that has it.
export function missing(commands) {
  const gone = commands.filter((c) => !findCommand(c));
  if (!gone.length) return '';
  const pkgs = [...new Set(gone.map((c) => PACKAGES[path.basename(c)] ?? path.basename(c)))];
  return `not installed: ${gone.map((c) => path.basename(c)).join(', ')} (Debian: ${pkgs.join(' ')})`;
}

// The options of a test or suite that needs the commands: a skip with the
// reason where one is missing, or a failure when every one is required.
export function needs(...commands) {
  const why = missing(commands);
  if (!why) return {};
  if (REQUIRED) throw new Error(`${why}; VG_REQUIRE_INSTALLED=1, so a missing one fails`);
  return { skip: why };
}
