// run.mjs: runs test files with node's test runner, as CTest registers
// every JavaScript test file (one a test) and scripts/test-glibc runs them:
//
//   node tests/lib/run.mjs [--needs COMMAND]... FILE...
//
// What a file needs of the machine is its "// needs:" line and every
// --needs (installed.mjs). A file whose needs are missing is not run: the
// reason is printed, and where no file is left to run the exit code is 77,
// CTest's SKIP_RETURN_CODE. Under VG_REQUIRE_INSTALLED=1 (scripts/test) a
// missing one is a failure instead: exit code 1. Else the exit code is the
// test runner's, two files at a time.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { REQUIRED, missing } from './installed.mjs';

const SKIPPED = 77;

const args = process.argv.slice(2);
const wanted = [];
while (args[0] === '--needs' && args.length > 2) wanted.push(args.splice(0, 2)[1]);
if (!args.length || args.some((a) => a.startsWith('-'))) {
  process.stderr.write('usage: node run.mjs [--needs COMMAND]... FILE...\n');
  process.exit(2);
}

// A file's own list: one line "// needs: a b c" among its first comments.
function needsOf(file) {
  const own = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n', 40)) {
    const m = /^\/\/ needs: (.+)$/.exec(line);
    if (m) own.push(...m[1].trim().split(/\s+/));
  }
  return [...wanted, ...own];
}

const runnable = [];
let failed = false;
for (const file of args) {
  const why = missing(needsOf(file));
  if (!why) runnable.push(file);
  else if (REQUIRED) {
    process.stderr.write(`${file}: ${why}; VG_REQUIRE_INSTALLED=1, so a missing one fails\n`);
    failed = true;
  } else process.stdout.write(`${file}: skipped, ${why}\n`);
}
if (failed) process.exit(1);
if (!runnable.length) process.exit(SKIPPED);

const runner = ['--test', '--test-reporter=spec', '--test-concurrency=2', ...runnable];
const child = spawn(process.execPath, runner, { stdio: 'inherit' });
// CTest ends a test past its time limit with a signal: the runner goes too.
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => child.kill(sig));
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 128 : 1)));
