// schema.mjs: holds every JSON answer the tests see to its JSON Schema in
// docs/schema, with ajv (draft 2020-12). helpers.mjs calls it for every run
// of the program; the page tests' server for every answer it relays.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import Ajv2020 from 'ajv/dist/2020.js';

const SCHEMA_DIR = new URL('../../docs/schema/', import.meta.url);

const ajv = new Ajv2020({ allErrors: true, strict: true });
for (const file of fs.readdirSync(SCHEMA_DIR).filter((f) => f.endsWith('.schema.json')).sort())
  ajv.addSchema(JSON.parse(fs.readFileSync(new URL(file, SCHEMA_DIR), 'utf8')));

// The schema of each action's success answer; a new action is one row. An
// answer with "ok":false is an error answer whatever its action.
const ACTION_SCHEMAS = {
  '': 'status',
  status: 'status',
  start: 'start',
  poll: 'poll',
  cancel: 'cancel',
  refresh: 'refresh',
  accounts: 'accounts',
  health: 'health',
};

// The action as the program reads it: the first "action=" pair, raw.
export function actionOf(query) {
  for (const pair of (query ?? '').split('&')) if (pair.startsWith('action=')) return pair.slice(7);
  return '';
}

// The schema an answer is held to, by its action and its shape.
function schemaNameFor(action, answer) {
  if (answer && answer.ok === false) return 'error';
  const name = ACTION_SCHEMAS[action];
  assert.ok(name, `a success answer to action=${JSON.stringify(action)}, which has no schema`);
  return name;
}

// Checks one JSON body (a string) given for `action` against its schema.
export function checkAnswerBody(action, body) {
  let answer;
  try {
    answer = JSON.parse(body);
  } catch (e) {
    assert.fail(`a JSON answer that does not parse (${e.message}): ${JSON.stringify(body.slice(0, 300))}`);
  }
  const name = schemaNameFor(action, answer);
  const validate = ajv.getSchema(`${name}.schema.json`);
  assert.ok(validate, `no docs/schema/${name}.schema.json for action=${JSON.stringify(action)}`);
  if (!validate(answer))
    assert.fail(
      `answer to action=${JSON.stringify(action)} breaks ${name}.schema.json: ` +
        `${ajv.errorsText(validate.errors)}\n${JSON.stringify(body.slice(0, 600))}`,
    );
}

// Checks a whole CGI output (header lines, an empty line, the body; bytes
// as a Buffer) when its Content-Type says JSON. Anything else, the page or a
// run-mode line, is no JSON answer; an output that ended before its headers
// did (a program killed mid-run) has no answer to check.
export function checkCgiOutput(query, stdout) {
  const text = stdout.toString('utf8');
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return;
  if (!/^Content-Type: application\/json/im.test(text.slice(0, end))) return;
  checkAnswerBody(actionOf(query), text.slice(end + 4));
}
