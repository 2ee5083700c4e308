'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {sqlr, scratch, makeDb} = require('./helper');

const FIXTURE = 'CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL); INSERT INTO t VALUES (1, \'a\'), (2, \'b\');';

function isSqlr(code, message) {
  return (err) => {
    assert.ok(err instanceof sqlr.SqlrError, `not a SqlrError: ${err}`);
    assert.ok(err instanceof Error);
    assert.equal(err.name, 'SqlrError');
    assert.equal(err.code, code);
    assert.equal(err.errno, sqlr.codes[code]);
    if (message instanceof RegExp) assert.match(err.message, message);
    else if (message !== undefined) assert.equal(err.message, message);
    return true;
  };
}

// Each failure, by the sync call and by its async form (whose text is read
// from the handle, not from the thread that ran it).
const FAILURES = [
  ['SELCT 1', 'SQLR_ERR_REJECTED', 'query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed'],
  ['SELECT * FROM nope', 'SQLR_ERR_SQL', 'prepare failed: no such table: nope'],
  ['SELECT ?', 'SQLR_ERR_ARGUMENT', /parameter/, [1, 2]],
  ['', 'SQLR_ERR_ARGUMENT', 'sql is required'],
];

test('failed queries throw SqlrError with the library\'s code and message, sync and async alike', async () => {
  const db = sqlr.open(makeDb(FIXTURE));
  for (const [sql, code, message, params] of FAILURES) {
    assert.throws(() => db.query(sql, params), isSqlr(code, message), sql);
    await assert.rejects(db.queryAsync(sql, params), isSqlr(code, message), sql);
    assert.throws(() => db.iterate(sql, params).next(), isSqlr(code, message), sql);
    await assert.rejects(db.iterateAsync(sql, params).next(), isSqlr(code, message), sql);
  }
  // The handle works after each of them.
  assert.deepStrictEqual(db.query('SELECT count(*) FROM t').rows, [[2]]);
  db.close();
});

test('writes: refused on a read-only handle, constraint failures, rows changed', async () => {
  const file = makeDb(FIXTURE);
  const ro = sqlr.open(file);
  assert.throws(() => ro.exec('DELETE FROM t'), isSqlr('SQLR_ERR_READONLY'));
  await assert.rejects(ro.execAsync('DELETE FROM t'), isSqlr('SQLR_ERR_READONLY'));
  ro.close();
  const rw = sqlr.open(file, {writable: true});
  assert.equal(rw.writable, true);
  assert.throws(() => rw.exec('UPDATE t SET name = NULL'), isSqlr('SQLR_ERR_CONSTRAINT'));
  assert.throws(() => rw.exec('INSERT INTO t VALUES (3, \'c\')'), isSqlr('SQLR_ERR_REJECTED'));
  assert.equal(rw.exec('UPDATE t SET name = ? WHERE id = ?', ['z', 2]), 1);
  assert.equal(await rw.execAsync('UPDATE t SET name = :n', {n: 'y'}), 2);
  assert.equal(rw.exec('DELETE FROM t WHERE id > 5'), 0);
  assert.deepStrictEqual(rw.query('SELECT name FROM t ORDER BY id').rows, [['y'], ['y']]);
  rw.close();
});

test('open, catalogue and handle failures', () => {
  assert.throws(() => sqlr.open(path.join(scratch, 'missing.db')), isSqlr('SQLR_ERR_CANNOT_OPEN'));
  const junk = path.join(scratch, 'junk.db');
  fs.writeFileSync(junk, Buffer.alloc(4096, 0x5a));
  assert.throws(() => sqlr.open(junk), isSqlr('SQLR_ERR_NOT_A_DATABASE'));
  assert.throws(() => sqlr.open(123), TypeError);
  assert.throws(() => sqlr.open(junk, {busyTimeoutMs: 30001}), RangeError);
  assert.throws(() => sqlr.open(junk, {busyTimeoutMs: 1.5}), RangeError);

  const db = sqlr.open(makeDb(FIXTURE));
  assert.deepStrictEqual(db.tables(), ['t']);
  assert.equal(db.schema('t').columns[1].name, 'name');
  assert.throws(() => db.schema('nope'), isSqlr('SQLR_ERR_NOT_FOUND'));
  assert.throws(() => db.schema('bad name'), isSqlr('SQLR_ERR_ARGUMENT'));
  assert.deepStrictEqual(db.describe('SELECT id FROM t WHERE id = :id').params, [':id']);
  assert.throws(() => db.query('SELECT 1', null, {limit: 100001}), RangeError);
  assert.throws(() => db.query('SELECT 1', null, {offset: -1}), RangeError);
  db.close();
  assert.equal(db.open, false);
  db.close();  // a second close does nothing
  // A closed database never reaches another handle that took its number.
  const other = sqlr.open(makeDb(FIXTURE));
  assert.throws(() => db.tables(), isSqlr('SQLR_ERR_HANDLE', 'invalid handle'));
  assert.equal(db.interrupt(), false);
  assert.deepStrictEqual(other.tables(), ['t']);
  other.close();
});

test('async failures on many handles at once each report their own message', async () => {
  // koffi runs these on several worker threads: a text read from a thread
  // (sqlr_last_error) would often be another call's.
  const dbs = [];
  for (let i = 0; i < 8; i++) dbs.push(sqlr.open(makeDb(`CREATE TABLE t${i}(x);`)));
  const rounds = [];
  for (let round = 0; round < 10; round++) {
    dbs.forEach((db, i) => {
      const missing = `missing_${i}_${round}`;
      rounds.push(assert.rejects(db.queryAsync(`SELECT * FROM t${i} JOIN ${missing}`),
                                 isSqlr('SQLR_ERR_SQL', `prepare failed: no such table: ${missing}`)));
      rounds.push(db.queryAsync(`SELECT ${round} AS r FROM t${i} UNION ALL SELECT ${i}`).then((page) => {
        assert.deepStrictEqual(page.rows, [[i]]);
      }));
    });
  }
  await Promise.all(rounds);
  for (const db of dbs) db.close();
});
