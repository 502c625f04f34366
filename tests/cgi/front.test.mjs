// The request front: run modes, the node password gate, the account name and
// force parameters, and routing to an action or the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import {
  PAGE_HEADERS_START,
  REFUSAL,
  Sandbox,
  errorAnswer,
  expectOutput,
  showStderr,
  statusAnswer,
  accountsAnswer,
  JSON_HEADERS,
  VERSION,
  platform,
} from '../lib/helpers.mjs';

const DISCOVERY = '{"name":"copilot","desc":"Copilot login"}\n';
const VERSION_LINE = `vellumgate ${VERSION}\n`;
const BAD_NAME = errorAnswer(400, 'Bad Request', 'bad_name', 'account names use letters, digits, - _ . (max 64)');

// The status answer of an empty home with a login CLI that says nothing.
const emptyStatus = (sb, f = {}) => statusAnswer({ credentials_path: sb.credsPath, ...f });

function expectPage(res) {
  if (!res.out.startsWith(PAGE_HEADERS_START) || res.code !== 0) showStderr(res);
  assert.ok(res.out.startsWith(PAGE_HEADERS_START), `page expected, got ${JSON.stringify(res.out.slice(0, 120))}`);
  assert.equal(res.code, 0);
}

describe('run modes', () => {
  const cases = [
    { name: '--meta', args: ['--meta'], out: DISCOVERY },
    { name: '--meta with further arguments', args: ['--meta', '--version', 'x'], out: DISCOVERY },
    { name: 'DV_PLUGIN_META set, even empty', args: [], env: { DV_PLUGIN_META: '' }, out: DISCOVERY },
    { name: 'DV_PLUGIN_META wins over --version', args: ['--version'], env: { DV_PLUGIN_META: '1' }, out: DISCOVERY },
    { name: '--version', args: ['--version'], out: VERSION_LINE },
    { name: '-v', args: ['-v'], out: VERSION_LINE },
    { name: '--version with further arguments', args: ['--version', '--meta'], out: VERSION_LINE },
  ];
  for (const c of cases)
    test(c.name, (t) => {
      const sb = new Sandbox(t);
      // The gate is on and no password is given: run modes answer anyway.
      const res = sb.run('action=start', { args: c.args, env: { BOT_PASSWORD: 'pw', ...c.env } });
      expectOutput(res, c.out, 0);
      assert.deepEqual(sb.calls(), [], 'no tool runs in a run mode');
    });

  // CGI's old search form: a query without "=" reaches the program as its
  // arguments under some servers (Apache), so they are the client's words.
  const searchForms = [
    ['--meta', ['--meta']],
    ['--version', ['--version']],
    ['-v', ['-v']],
    ['--meta+--version', ['--meta', '--version']],
  ];
  for (const [query, args] of searchForms)
    test(`the search form ?${query} selects no run mode: it meets the gate`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(sb.run(query, { args, env: { BOT_PASSWORD: 'pw' } }), REFUSAL, 0);
      // With the password it is a request like any other: the page.
      expectPage(sb.run(query, { args, env: { BOT_PASSWORD: 'pw', HTTP_X_BOT_PASSWORD: 'pw' } }));
    });

  test('a query with "=" or an empty one leaves the arguments their run mode', (t) => {
    const sb = new Sandbox(t);
    for (const query of ['', 'x=--meta', null])
      expectOutput(sb.run(query, { args: ['--meta'], env: { BOT_PASSWORD: 'pw' } }), DISCOVERY, 0);
    // DV_PLUGIN_META is the caller's own, search form or not.
    expectOutput(sb.run('--version', { args: ['--version'], env: { DV_PLUGIN_META: '' } }), DISCOVERY, 0);
  });

  for (const arg of ['--META', '--meta=1', '-meta', '--versions', '-V', 'meta'])
    test(`first argument ${arg} is a CGI request`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(sb.run('format', { args: [arg] }), emptyStatus(sb), 0);
    });
});

describe('node password gate', () => {
  const PW = 's3cret';
  // Each case: environment of the request, query, and whether it passes.
  const cases = [
    ['no password configured', {}, '', true, { BOT_PASSWORD: undefined }],
    ['empty password configured', {}, '', true, { BOT_PASSWORD: '' }],
    ['nothing given', {}, '', false],
    ['header right', { HTTP_X_BOT_PASSWORD: PW }, '', true],
    ['header right, Bearer and pwd wrong', { HTTP_X_BOT_PASSWORD: PW, HTTP_AUTHORIZATION: 'Bearer x' }, '&pwd=x', true],
    ['header wrong, pwd right', { HTTP_X_BOT_PASSWORD: 'x' }, `&pwd=${PW}`, true],
    ['header empty, pwd right', { HTTP_X_BOT_PASSWORD: '' }, `&pwd=${PW}`, true],
    ['header differs in case', { HTTP_X_BOT_PASSWORD: 'S3cret' }, '', false],
    ['header with a trailing blank', { HTTP_X_BOT_PASSWORD: PW + ' ' }, '', false],
    ['header a prefix of the password', { HTTP_X_BOT_PASSWORD: 's3cre' }, '', false],
    ['header longer than the password', { HTTP_X_BOT_PASSWORD: PW + 'x' }, '', false],
    ['Bearer', { HTTP_AUTHORIZATION: `Bearer ${PW}` }, '', true],
    ['Bearer: leading blanks, lower case, several blanks', { HTTP_AUTHORIZATION: `   bearer    ${PW}` }, '', true],
    ['Bearer in upper case', { HTTP_AUTHORIZATION: `BEARER ${PW}` }, '', true],
    ['a bare token without scheme', { HTTP_AUTHORIZATION: PW }, '', true],
    ['Bearer glued to the token', { HTTP_AUTHORIZATION: `Bearer${PW}` }, '', false],
    ['Bearer token followed by a blank', { HTTP_AUTHORIZATION: `Bearer ${PW} ` }, '', false],
    ['Bearer preceded by a tab', { HTTP_AUTHORIZATION: `\tBearer ${PW}` }, '', false],
    ['Bearer then a tab', { HTTP_AUTHORIZATION: `Bearer\t${PW}` }, '', false],
    ['Basic scheme', { HTTP_AUTHORIZATION: `Basic ${PW}` }, '', false],
    ['Bearer wrong, pwd right', { HTTP_AUTHORIZATION: 'Bearer x' }, `&pwd=${PW}`, true],
    ['pwd right', {}, `&pwd=${PW}`, true],
    ['pwd first in the query', {}, `pwd=${PW}`, true, {}, `pwd=${PW}&action=status`],
    ['pwd in other case', {}, '&pwd=S3CRET', false],
    ['pwd key inside a longer key', {}, `&xpwd=${PW}`, false],
    ['pwd key without "="', {}, '&pwd', false],
    ['first pwd pair wins (wrong first)', {}, `&pwd=x&pwd=${PW}`, false],
    ['first pwd pair wins (right first)', {}, `&pwd=${PW}&pwd=x`, true],
  ];
  for (const [name, env, q, passes, cfg = {}, query] of cases)
    test(name, (t) => {
      const sb = new Sandbox(t);
      const res = sb.run(query ?? 'action=status' + q, { env: { BOT_PASSWORD: PW, ...cfg, ...env } });
      if (passes) expectOutput(res, emptyStatus(sb), 0);
      else {
        expectOutput(res, REFUSAL, 0);
        assert.deepEqual(sb.calls(), [], 'a refused request runs nothing');
      }
    });

  test('the refusal is 178 bytes, the same for every refused request', (t) => {
    const sb = new Sandbox(t);
    assert.equal(Buffer.byteLength(REFUSAL), 178);
    for (const q of [null, '', 'action=start&force=1', 'name=.bad', 'action=nope', 'format'])
      expectOutput(sb.run(q, { env: { BOT_PASSWORD: 'pw', HTTP_X_BOT_PASSWORD: 'no' } }), REFUSAL, 0);
    assert.deepEqual(sb.calls(), []);
  });

  // A password that holds what a URL must escape passes through pwd in the
  // forms clients write it: encodeURIComponent (the page's own calls),
  // a form's encoding (URLSearchParams: a blank as "+"), and a browser's
  // address bar (a blank as %20, the rest as typed where the query allows).
  test('a password with @ # & + % / = and a blank passes percent-encoded', (t) => {
    const sb = new Sandbox(t);
    const pw = 'p@ss #1&2+3%4/5=6 ';
    const env = { BOT_PASSWORD: pw };
    const forms = [
      encodeURIComponent(pw),
      new URLSearchParams({ pwd: pw }).toString().slice('pwd='.length),
      'p@ss%20%231%262+3%254/5=6%20',
    ];
    for (const inQuery of forms) {
      expectOutput(sb.run(`action=status&pwd=${inQuery}`, { env }), emptyStatus(sb), 0);
      expectPage(sb.run(`pwd=${inQuery}&node=n1`, { env }));
    }
    // One byte more, in any of the forms, is refused.
    for (const inQuery of forms.map((f) => f + 'x'))
      expectOutput(sb.run(`action=status&pwd=${inQuery}`, { env }), REFUSAL, 0);
  });

  // Passwords the pwd parameter cannot carry, which the headers still do.
  const special = [
    ['an ampersand not escaped', 'a&b', 'a&b'],
    ['a byte escaped as %00', 'a', 'a%00'],
  ];
  for (const [name, pw, inQuery] of special)
    test(`password with ${name}`, (t) => {
      const sb = new Sandbox(t);
      const env = { BOT_PASSWORD: pw };
      expectOutput(sb.run(`action=status&pwd=${inQuery}`, { env }), REFUSAL, 0);
      expectOutput(sb.run('action=status', { env: { ...env, HTTP_X_BOT_PASSWORD: pw } }), emptyStatus(sb), 0);
      expectOutput(sb.run('action=status', { env: { ...env, HTTP_AUTHORIZATION: 'Bearer ' + pw } }), emptyStatus(sb), 0);
    });

  test('pwd is compared whole, whatever its length', (t) => {
    const sb = new Sandbox(t);
    for (const n of [255, 256, 4000]) {
      const pw = 'q'.repeat(n);
      const env = { BOT_PASSWORD: pw };
      expectOutput(sb.run(`action=status&pwd=${pw}`, { env }), emptyStatus(sb), 0);
      expectOutput(sb.run(`action=status&pwd=${pw}JUNK`, { env }), REFUSAL, 0);
      expectOutput(sb.run(`action=status&pwd=${encodeURIComponent(pw)}%4A`, { env }), REFUSAL, 0);
    }
  });

  test('the page stands behind the gate too', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run(null, { env: { BOT_PASSWORD: 'pw' } }), REFUSAL, 0);
    expectPage(sb.run('pwd=pw', { env: { BOT_PASSWORD: 'pw' } }));
  });
});

// A browser that asks for the page without the password gets a page it can
// read; everything else keeps the JSON refusal byte for byte.
describe('the refusal a browser reads', () => {
  const BROWSER = 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8';
  const HTML_HEADERS =
    'Status: 401 Unauthorized\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n' +
    'X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n' +
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; " +
    "form-action 'self'; frame-ancestors *\r\n\r\n";
  // The source file, whose marker line the build replaces by the page's
  // palette: one style element on one line.
  const source = fs.readFileSync(new URL('../../src/page/refusal.html', import.meta.url), 'latin1');
  const [before, after] = source.split('<!--#theme-style-->');

  function expectHtmlRefusal(res) {
    if (!res.out.startsWith(HTML_HEADERS) || res.code !== 0) showStderr(res);
    assert.equal(res.code, 0);
    assert.ok(res.out.startsWith(HTML_HEADERS), JSON.stringify(res.out.slice(0, 400)));
    const body = res.out.slice(HTML_HEADERS.length);
    assert.ok(body.startsWith(before) && body.endsWith(after), 'the document is the source file');
    const style = body.slice(before.length, body.length - after.length);
    assert.match(style, /^<style>[^\n]*--bg-card: var\(--if-dark, #1c1c1e\) var\(--if-light, #ffffff\);[^\n]*<\/style>$/);
    assert.doesNotMatch(body, /<script/i);
    assert.match(body, /<form method="get">/);
    assert.match(body, /<input type="password" id="pwd" name="pwd"/);
  }

  // Each case: query (null: unset), Accept header (undefined: unset), HTML or JSON.
  const cases = [
    ['a browser asking for the page', null, BROWSER, true],
    ['a browser, empty query', '', BROWSER, true],
    ['a browser on a named account, wrong pwd', 'name=work&pwd=wrong', BROWSER, true],
    ['curl -H "Accept: text/html"', '', 'text/html', true],
    ['text/* with a lower */*', '', 'text/*;q=0.9, */*;q=0.1', true],
    ['upper case and blanks', '', ' TEXT/HTML ; q=1.0 , application/json;q=0.5', true],
    ['a browser asking for an action', 'action=status', BROWSER, false],
    ['a browser asking for JSON with format', 'format', BROWSER, false],
    ['a browser asking for the empty action', 'action=', BROWSER, false],
    ['no Accept header', '', undefined, false],
    ['fetch\'s */*', '', '*/*', false],
    ['JSON asked for', '', 'application/json', false],
    ['JSON and HTML alike', '', 'application/json, text/html', false],
    ['HTML refused with q=0', '', 'text/html;q=0, */*;q=0.1', false],
    ['HTML below JSON', '', 'text/html;q=0.5, application/json', false],
    ['JSON through application/* above HTML', '', 'text/html;q=0.4, application/*;q=0.5', false],
    ['a q that is no number is no range', '', 'text/html;q=x', false],
    ['a q above 1 is no range', '', 'text/html;q=1.5', false],
    ['text/htmlx is another type', '', 'text/htmlx', false],
  ];
  for (const [name, query, accept, html] of cases)
    test(name, (t) => {
      const sb = new Sandbox(t);
      const res = sb.run(query, { env: { BOT_PASSWORD: 'pw', HTTP_ACCEPT: accept } });
      if (html) expectHtmlRefusal(res);
      else expectOutput(res, REFUSAL, 0);
      assert.deepEqual(sb.calls(), [], 'a refused request runs nothing');
    });

  test('with the password, or without a gate, a browser gets the page', (t) => {
    const sb = new Sandbox(t);
    expectPage(sb.run('pwd=pw', { env: { BOT_PASSWORD: 'pw', HTTP_ACCEPT: BROWSER } }));
    expectPage(sb.run('', { env: { BOT_PASSWORD: 'pw', HTTP_ACCEPT: BROWSER, HTTP_X_BOT_PASSWORD: 'pw' } }));
    expectPage(sb.run('', { env: { BOT_PASSWORD: '', HTTP_ACCEPT: BROWSER } }));
  });
});

describe('node password from a file', () => {
  // The 503 names why the file gives no password, never its path or content.
  const unconfigured = (why) =>
    errorAnswer(
      503,
      'Service Unavailable',
      'gate_unconfigured',
      `BOT_PASSWORD_FILE names no usable node password (the file ${why}); every request is refused until it does`,
    );

  const usable = [
    ['without a line end', 'from-file'],
    ['ended by LF', 'from-file\n'],
    ['ended by CR LF', 'from-file\r\n'],
  ];
  for (const [name, content] of usable)
    test(`a file ${name} gives its content`, (t) => {
      const sb = new Sandbox(t);
      const file = platform.native(sb.write(sb.root + '/password', content));
      const env = { BOT_PASSWORD_FILE: file };
      expectOutput(sb.run('action=status&pwd=from-file', { env }), emptyStatus(sb), 0);
      expectOutput(sb.run('action=status', { env: { ...env, HTTP_X_BOT_PASSWORD: 'from-file' } }), emptyStatus(sb), 0);
      expectOutput(sb.run('action=status&pwd=from-file%0A', { env }), REFUSAL, 0);
      expectOutput(sb.run(null, { env }), REFUSAL, 0);
      // BOT_PASSWORD comes first; the file is then not the password.
      expectOutput(sb.run('action=status&pwd=from-file', { env: { ...env, BOT_PASSWORD: 'env' } }), REFUSAL, 0);
    });

  const unusable = [
    ['missing', (sb) => sb.root + '/none', 'is missing'],
    ['empty', (sb) => sb.write(sb.root + '/password', ''), 'is empty'],
    ['only a line end', (sb) => sb.write(sb.root + '/password', '\r\n'), 'is empty'],
    ['of blanks only', (sb) => sb.write(sb.root + '/password', ' \t\r\n'), 'holds only blanks'],
    ['a folder', (sb) => sb.mkdir(sb.root + '/folder'), 'is a folder'],
    ['over 4 KiB', (sb) => sb.write(sb.root + '/password', 'p'.repeat(4097)), 'is larger than 4 KiB'],
    ['holding a NUL', (sb) => sb.write(sb.root + '/password', 'p\0w'), 'holds a NUL byte'],
    ...(platform.posix && process.getuid() !== 0
      ? [['unreadable', (sb) => { const p = sb.write(sb.root + '/password', 'pw'); fs.chmodSync(p, 0); return p; }, 'is not a regular file this user can read']]
      : []),
  ];
  for (const [name, make, why] of unusable)
    test(`a file ${name} shuts the gate: 503 for every request, the page too`, (t) => {
      const sb = new Sandbox(t);
      const env = { BOT_PASSWORD_FILE: platform.native(make(sb)) };
      for (const q of [null, 'action=status', 'action=start&pwd=', 'format&pwd=pw'])
        expectOutput(sb.run(q, { env: { ...env, HTTP_X_BOT_PASSWORD: 'pw' } }), unconfigured(why), 1);
      assert.deepEqual(sb.calls(), [], 'nothing runs');
      // BOT_PASSWORD still opens it, and the run modes answer as before.
      expectOutput(sb.run('action=status&pwd=pw', { env: { ...env, BOT_PASSWORD: 'pw' } }), emptyStatus(sb), 0);
      expectOutput(sb.run(null, { env, args: ['--version'] }), VERSION_LINE, 0);
    });

  test('a file of blanks is no password: "?pwd=%0A" does not pass', (t) => {
    const sb = new Sandbox(t);
    const env = { BOT_PASSWORD_FILE: platform.native(sb.write(sb.root + '/password', '\n\n')) };
    expectOutput(sb.run('action=status&pwd=%0A', { env }), unconfigured('holds only blanks'), 1);
  });
});

describe('account name', () => {
  const good = ['a', 'A-_9', 'a.b', 'a.', 'x'.repeat(64), 'default', '9lives', 'CONS', 'icon', 'COM10', 'x.nul'];
  const bad = ['.a', '.', '-a', '--force', 'x'.repeat(65), 'x'.repeat(100), 'a%20b', 'a b', 'a/b', 'a\\b', 'a"b', 'a$b',
    'a;b', '\xc3\xa9', 'a+b',
    // Names Windows keeps for devices, refused on every node alike.
    'CON', 'nul', 'Prn.x', 'aux.json', 'nul.work', 'Com1.x', 'LPT9', 'com0'];
  for (const name of good)
    test(`accepts ${JSON.stringify(name.length > 20 ? name.length + ' chars' : name)}`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(
        sb.run(`action=status&name=${name}`),
        statusAnswer({ account: name, credentials_path: sb.accountPath(name) }),
        0,
      );
      assert.deepEqual(sb.calls(), [['login', '--status', '--name', name]]);
    });
  for (const name of bad)
    test(`rejects ${JSON.stringify(name.length > 20 ? name.length + ' chars' : name)}`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(sb.run(`action=start&force=1&name=${name}`), BAD_NAME, 1);
      assert.deepEqual(sb.calls(), [], 'no tool runs for a bad name');
    });

  test('a bad name gets the 400 answer instead of the page', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('name=.hidden'), BAD_NAME, 1);
  });

  test('an empty name is the default account', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=status&name='), emptyStatus(sb), 0);
    assert.deepEqual(sb.calls(), [['login', '--status']]);
  });
});

describe('routing', () => {
  test('no query string, an empty one, or one without action and format gives the page', (t) => {
    const sb = new Sandbox(t);
    for (const q of [null, '', 'name=work', 'foo=bar&force=1', 'Action=start', 'actions=start', 'xaction=start',
      'formats', 'Format=json'])
      expectPage(sb.run(q));
    assert.deepEqual(sb.calls(), [], 'the page runs no tool');
  });

  for (const q of ['format', 'format=json', 'format=html', 'format=', 'action', 'action=', 'action=&format=json',
    'xaction=start&format', 'action=status', 'action=status&format=json', 'format=x&action=status'])
    test(`${JSON.stringify(q)} gives the status answer`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(sb.run(q), emptyStatus(sb), 0);
      assert.deepEqual(sb.calls(), [['login', '--status']]);
    });

  test('the first action pair decides', (t) => {
    const sb = new Sandbox(t);
    expectOutput(sb.run('action=accounts&action=status'), accountsAnswer([], ''), 0);
    expectOutput(sb.run('action&action=accounts'), accountsAnswer([], ''), 0);
    expectOutput(sb.run('action=&action=accounts'), emptyStatus(sb), 0);
  });

  const unknown = [
    ['Status', 'Status'],
    ['POLL', 'POLL'],
    ['statuss', 'statuss'],
    ['status=x', 'status=x'],
    ['status%20', 'status%20'],
    ['a"b\\c', 'a"b\\c'],
    ['tab\there', 'tab\there'],
    ['\x01', '\x01'],
    ['s'.repeat(70), 's'.repeat(63)],
  ];
  for (const [action, detail] of unknown)
    test(`unknown action ${JSON.stringify(action.slice(0, 20))} gives 404`, (t) => {
      const sb = new Sandbox(t);
      expectOutput(sb.run(`action=${action}&format=json`), errorAnswer(404, 'Not Found', 'unknown_action', detail), 1);
      assert.deepEqual(sb.calls(), []);
    });

  test('a cut action value that would match is still unknown', (t) => {
    const sb = new Sandbox(t);
    // 63 bytes are kept; "status" padded to 64 never equals "status".
    const res = sb.run(`action=${'status'.padEnd(64, 'x')}`);
    expectOutput(res, errorAnswer(404, 'Not Found', 'unknown_action', 'status'.padEnd(63, 'x')), 1);
  });

  test('the request method and body play no part', (t) => {
    const sb = new Sandbox(t);
    const res = sb.run('format', { env: { REQUEST_METHOD: 'POST', CONTENT_LENGTH: '11', CONTENT_TYPE: 'text/plain' } });
    expectOutput(res, emptyStatus(sb), 0);
  });

  test('the page answer', (t) => {
    const sb = new Sandbox(t);
    const res = sb.run(null);
    expectPage(res);
    const head = res.out.slice(0, res.out.indexOf('\r\n\r\n') + 4);
    assert.ok(!/^Status:/m.test(head), 'the page has no Status line');
    assert.ok(head.includes('\r\nContent-Security-Policy: '), 'the page carries its content security policy');
    assert.ok(!res.out.startsWith(JSON_HEADERS));
  });
});

describe('force flag', () => {
  const ON = ['1', 'y', 't', 'T', 'yes', 'true', 'True', 'TRUE', '1x'];
  const OFF = ['Y', 'Yes', '0', 'n', 'no', 'false', 'f', 'F', '', null];
  for (const v of [...ON, ...OFF])
    test(`force ${v === null ? 'without "="' : JSON.stringify(v)}`, (t) => {
      const sb = new Sandbox(t);
      sb.fake('start', { out: '{"ok":true,"user_code":"C"}\n' });
      const res = sb.run(`action=start&${v === null ? 'force' : 'force=' + v}`);
      assert.equal(res.code, 0);
      assert.deepEqual(sb.calls(), [ON.includes(v) ? ['login', '--start', '--force'] : ['login', '--start']]);
    });
});
