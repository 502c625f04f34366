// Reading the audit trail's lines (tests/cgi/audit.test.mjs and
// tests/system/audit.test.mjs): logfmt pairs in a fixed order.
import assert from 'node:assert/strict';

import { bins } from './helpers.mjs';

// The pairs of one audit line, in order, values decoded; throws on anything
// that is not key=value pairs separated by single blanks.
export function parse(line) {
  const pairs = [];
  const re = /([a-z_]+)=(?:"((?:[^"\\]|\\.)*)"|([^ "\\]+))(?: |$)/y;
  while (re.lastIndex < line.length) {
    const at = re.lastIndex;
    const m = re.exec(line);
    if (!m) throw new Error(`not an audit line at ${at}: ${JSON.stringify(line)}`);
    const value =
      m[3] ??
      m[2].replace(/\\(x[0-9a-f]{2}|.)/g, (_, e) =>
        e[0] === 'x' && e.length === 3 ? String.fromCharCode(parseInt(e.slice(1), 16)) : { n: '\n', r: '\r', t: '\t' }[e] ?? e,
      );
    pairs.push([m[1], value]);
  }
  return pairs;
}

// The audit lines on a run's standard error, which holds nothing else (but
// under a runner such as Wine, which may say things of its own).
export const stderrLines = (res) =>
  res.stderr
    .split(/\r?\n/)
    .filter((l) => l && (!bins.runner.length || l.startsWith('vellumgate: ')))
    .map((l) => {
      assert.match(l, /^vellumgate: /);
      return l.slice('vellumgate: '.length);
    });

export const fields = (line) => Object.fromEntries(parse(line));
