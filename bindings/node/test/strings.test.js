'use strict';
// Every text bound for the library must be well-formed UTF-16: koffi writes
// U+FFFD for a lone surrogate, so the library would see another statement,
// value, name or file than the host wrote. Such texts are refused with
// SQLR_ERR_ARGUMENT before any call.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {sqlr, packageDir, scratch, makeDb, runNode} = require('./helper');

const native = require(path.join(packageDir, 'lib', 'native.js'));

// [label, text, index of the first lone half or null]
const TEXTS = [
  ['lone high', 'a\uD800b', 1],
  ['lone low', 'a\uDC00b', 1],
  ['reversed pair', '\uDC00\uD800', 0],
  ['high at the end', 'ab\uDBFF', 2],
  ['high before a pair', '\uD800\uD83D\uDE00', 0],
  ['low after a pair', '\uD83D\uDE00\uDFFF', 2],
  ['valid pair', 'a\uD83D\uDE00b', null],
];

// What koffi would have made of a text: each lone half as U+FFFD.
function replaced(text) {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

// A table named, and a value stored, with each text (its U+FFFD form for the
// ill-formed ones, which is what a call that got through would find).
function fixture() {
  let script = 'CREATE TABLE w(x TEXT); INSERT INTO w VALUES (NULL);';
  for (const [, text] of TEXTS) script += `CREATE TABLE IF NOT EXISTS "t${replaced(text)}"(c);`;
  return makeDb(script);
}

// [what the message names, where the text starts in the string it is put
// into, call(db, rw, text, good)]: each call hands the text to the library in
// one place, its other texts well-formed, so a refusal can only be for the
// text under test.
const CALLS = [
  ['name', 1, (db, rw, t) => db.schema(`t${t}`).columns.map((c) => c.name)],
  ['sql', 8, (db, rw, t) => db.describe(`SELECT '${t}' AS v`).columns.map((c) => c.name)],
  ['sql', 8, (db, rw, t) => db.query(`SELECT '${t}' AS v`).rows],
  ['sql', 8, (db, rw, t) => db.queryAsync(`SELECT '${t}' AS v`).then((p) => p.rows)],
  ['parameter 1', 0, (db, rw, t) => db.query('SELECT ? AS v', [t]).rows],
  ['parameter 2', 0, (db, rw, t) => db.queryAsync('SELECT ?2 AS v', [1, t]).then((p) => p.rows)],
  ['parameter v', 0, (db, rw, t) => db.query('SELECT :v AS v', {v: t}).rows],
  ['parameter name', 2, (db, rw, t, good) => db.query(`SELECT :k${good ? t : ''} AS v`, {[`:k${t}`]: 1}).rows],
  ['sql', 18, (db, rw, t) => rw.exec(`UPDATE w SET x = '${t}'`)],
  ['parameter name', 2, (db, rw, t, good) => rw.execAsync(`UPDATE w SET x = :k${good ? t : ''}`, {[`:k${t}`]: 1})],
  ['sql', 18, (db, rw, t) => rw.execAsync(`UPDATE w SET x = '${t}'`)],
  ['parameter 1', 0, (db, rw, t) => rw.exec('UPDATE w SET x = ?', [t])],
  ['sql', 8, (db, rw, t) => [...db.iterate(`SELECT '${t}' AS v`)]],
  ['parameter 1', 0, (db, rw, t) => [...db.iterate('SELECT ? AS v', [t])]],
  ['sql', 8, async (db, rw, t) => {
    const rows = [];
    for await (const row of db.iterateAsync(`SELECT '${t}' AS v`)) rows.push(row);
    return rows;
  }],
  ['parameter v', 0, async (db, rw, t) => {
    const rows = [];
    for await (const row of db.iterateAsync('SELECT :v AS v', {v: t})) rows.push(row);
    return rows;
  }],
];

// What each call gives for the valid text, in CALLS order.
function wanted(t) {
  return [['c'], ['v'], [[t]], [[t]], [[t]], [[t]], [[t]], [[1]], 1, 1, 1, 1, [[t]], [[t]], [[t]], [[t]]];
}

// The handle's kept outcome: a refused call must leave it as the marker
// failure set it, which shows that nothing reached the library.
function outcome(db) {
  const buf = Buffer.alloc(256);
  const code = native.sqlr_handle_error(db._handle, buf, buf.length);
  return [code, buf.toString('utf8', 0, buf.indexOf(0))];
}

function refused(what, at) {
  return (err) => {
    assert.ok(err instanceof sqlr.SqlrError, `not a SqlrError: ${err}`);
    assert.equal(err.code, 'SQLR_ERR_ARGUMENT');
    assert.equal(err.errno, 1);
    assert.ok(err.message.startsWith(what), err.message);
    assert.match(err.message, new RegExp(` is not valid UTF-8 text \\(a lone surrogate at index ${at}\\)$`));
    return true;
  };
}

test('texts with a lone surrogate are refused before any call, well-formed ones go through', async () => {
  const file = fixture();
  const db = sqlr.open(file);
  const rw = sqlr.open(file, {writable: true});
  for (const [label, text, at] of TEXTS) {
    const good = at === null;
    const want = good ? wanted(text) : null;
    for (let i = 0; i < CALLS.length; i++) {
      const [what, offset, call] = CALLS[i];
      const name = `${label}, call ${i} (${what})`;
      for (const d of [db, rw]) assert.throws(() => d.query('SELECT * FROM marker'), sqlr.SqlrError);
      const before = [outcome(db), outcome(rw)];
      let result;
      try {
        result = {value: await call(db, rw, text, good)};
      } catch (err) {
        result = {err};
      }
      if (good) {
        assert.ok(!result.err, `${name}: ${result.err}`);
        assert.deepStrictEqual(result.value, want[i], name);
      } else {
        assert.ok(result.err, `${name}: went through`);
        refused(what, offset + at)(result.err);
        assert.deepStrictEqual([outcome(db), outcome(rw)], before, `${name}: reached the library`);
      }
    }
  }
  // The last write was the valid text's, stored whole.
  assert.deepStrictEqual(db.query('SELECT x FROM w').rows, [[TEXTS[TEXTS.length - 1][1]]]);
  rw.close();
  db.close();
});

test('a path with a lone surrogate is refused, not opened as the file with U+FFFD in its place', () => {
  const source = makeDb('CREATE TABLE here(x);');
  const dir = fs.mkdtempSync(path.join(scratch, 'paths-'));
  for (const [label, text, at] of TEXTS) {
    const name = path.join(dir, `x${text}.db`);
    // The file a U+FFFD in place of each lone half names exists beside.
    const other = path.join(dir, `x${replaced(text)}.db`);
    fs.copyFileSync(source, other);
    const beside = sqlr.open(other);
    assert.deepStrictEqual(beside.tables(), ['here'], label);
    beside.close();
    const opens = [
      () => sqlr.open(name),
      () => sqlr.open(name, {writable: true}),
      () => sqlr.open(name, {immutable: true}),
    ];
    for (const open of opens) {
      if (at === null) {
        const db = open();
        assert.deepStrictEqual(db.tables(), ['here'], label);
        assert.equal(db.path, name);
        db.close();
      } else {
        assert.throws(open, refused('path', at + dir.length + 2), label);
      }
    }
  }
});

test('the check without String.prototype.isWellFormed (Node 18) finds the same lone halves', () => {
  const texts = [
    ...TEXTS.map(([, text, at]) => [text, at]),
    ['', null], ['plain', null], ['\uD800', 0], ['\uDFFF', 0], ['\uDBFF\uDFFF', null],
    ['\uD800\uD800\uDC00', 0], ['\uD800\uDC00\uDC00', 2], ['x'.repeat(1000) + '\uDC00', 1000],
  ];
  const check = `
    const {wellFormed} = require(require('path').join(process.env.SQLR_PACKAGE, 'lib', 'values.js'));
    const out = JSON.parse(process.env.TEXTS).map((t) => {
      try {
        wellFormed(t, 'text');
        return null;
      } catch (err) {
        return [err.name, err.errno, err.message];
      }
    });
    process.stdout.write(JSON.stringify({native: typeof ''.isWellFormed === 'function', out}));`;
  const want = texts.map(([, at]) => at === null ? null
    : ['SqlrError', 1, `text is not valid UTF-8 text (a lone surrogate at index ${at})`]);
  const env = {TEXTS: JSON.stringify(texts.map(([t]) => t))};
  const fallback = JSON.parse(runNode([], `delete String.prototype.isWellFormed;${check}`, env));
  assert.equal(fallback.native, false);
  assert.deepStrictEqual(fallback.out, want);
  if (typeof ''.isWellFormed === 'function') {
    const own = JSON.parse(runNode([], check, env));
    assert.equal(own.native, true);
    assert.deepStrictEqual(own.out, want);
  }
});
