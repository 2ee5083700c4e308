'use strict';
// The per-handle time limit, the last call's figures and immutable opens:
// functions of libsqlr 0.3.0; with an older library these tests are skipped.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const {sqlr, packageDir, makeDb, holdLock, ENDLESS} = require('./helper');

const native = require(path.join(packageDir, 'lib', 'native.js'));
const FIXTURE = 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); ' +
  'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) INSERT INTO t SELECT x, x FROM c;';

test('timeLimitMs stops each call after that long, sync and async', {skip: !native.sqlr_set_time_limit}, async () => {
  const db = sqlr.open(makeDb(FIXTURE), {timeLimitMs: 250});
  const timedOut = (err) => err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_TIMEOUT' &&
    err.message === 'operation timed out after 250 ms';
  let started = Date.now();
  assert.throws(() => db.query(ENDLESS), timedOut);
  assert.ok(Date.now() - started < 5000);
  started = Date.now();
  await assert.rejects(db.queryAsync(ENDLESS), timedOut);
  assert.ok(Date.now() - started < 5000);
  assert.equal(db.query('SELECT count(*) FROM t').rows[0][0], 100);
  db.close();
  for (const bad of [0, -1, 30001, 2.5, '100']) {
    assert.throws(() => sqlr.open(db.path, {timeLimitMs: bad}), RangeError, String(bad));
  }
});

test('stats() describes the last finished call, sync or async', {skip: !native.sqlr_last_stats}, async () => {
  const db = sqlr.open(makeDb(FIXTURE));
  db.query('SELECT v FROM t', null, {limit: 40});
  let s = db.stats();
  assert.equal(s.op, 'query_params');
  assert.equal(s.ok, true);
  assert.equal(s.rows, 40);
  assert.ok(s.bytes > 40 && typeof s.ms === 'number', JSON.stringify(s));
  await db.queryAsync('SELECT v FROM t WHERE v < 8');
  assert.deepStrictEqual([db.stats().op, db.stats().rows], ['query_params', 7]);
  assert.equal([...db.iterate('SELECT v FROM t', null, {pageSize: 30})].length, 100);
  assert.equal(db.stats().op, 'cursor_next');
  assert.throws(() => db.query('SELECT * FROM nope'), sqlr.SqlrError);
  assert.equal(db.stats().ok, false);
  db.close();
  assert.throws(() => db.stats(), (err) => err.code === 'SQLR_ERR_HANDLE');
});

test('an immutable open reads without taking locks', {skip: !native.sqlr_open_with}, async () => {
  const file = makeDb(FIXTURE);
  assert.throws(() => sqlr.open(file, {immutable: true, writable: true}), TypeError);
  const lock = await holdLock(file, 60);
  try {
    // A plain open reads the file to check it, and meets the lock there.
    assert.throws(() => sqlr.open(file).close(), (err) => err.code === 'SQLR_ERR_BUSY');
    const db = sqlr.open(file, {immutable: true});
    assert.equal(db.query('SELECT count(*) FROM t').rows[0][0], 100);
    db.close();
  } finally {
    await lock.release();
  }
});
