'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const {sqlr, packageDir, makeDb, holdLock} = require('./helper');

const native = require(path.join(packageDir, 'lib', 'native.js'));

const FIXTURE = 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 10);';

function isBusy(err) {
  return err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_BUSY' && err.errno === 8;
}

test('a database another process holds locked: busy at once, or waited for with busyTimeoutMs', async () => {
  const file = makeDb(FIXTURE);
  const now = sqlr.open(file, {writable: true});
  const waits = sqlr.open(file, {busyTimeoutMs: 20000});
  const lock = await holdLock(file, 60);
  try {
    assert.throws(() => now.query('SELECT v FROM t'), isBusy);
    await assert.rejects(now.queryAsync('SELECT v FROM t'), isBusy);
    await assert.rejects(now.execAsync('UPDATE t SET v = 11'), isBusy);
    assert.throws(() => now.exec('UPDATE t SET v = 11'), isBusy);

    // The wait runs on a worker: the lock is released from this thread's loop.
    const started = Date.now();
    const page = waits.queryAsync('SELECT v FROM t');
    setTimeout(() => lock.release(), 300);
    assert.deepStrictEqual((await page).rows, [[10]]);
    assert.ok(Date.now() - started >= 250, 'answered before the lock was released');
  } finally {
    await lock.release();
  }
  assert.equal(now.exec('UPDATE t SET v = 12'), 1);
  now.close();
  waits.close();
});

test('an AbortSignal ends a wait for a lock', async () => {
  const file = makeDb(FIXTURE);
  const db = sqlr.open(file, {busyTimeoutMs: 30000});
  const lock = await holdLock(file, 60);
  try {
    const ac = new AbortController();
    setTimeout(() => ac.abort(), 200);
    const started = Date.now();
    await assert.rejects(db.queryAsync('SELECT v FROM t', null, {signal: ac.signal}),
                         (err) => err.code === 'SQLR_ERR_CANCELLED');
    assert.ok(Date.now() - started < 10000);
  } finally {
    await lock.release();
  }
  assert.deepStrictEqual(db.query('SELECT v FROM t').rows, [[10]]);
  db.close();
});

test('busyTimeoutMs covers the open too', {skip: !native.sqlr_open_options}, async () => {
  const file = makeDb(FIXTURE);
  const lock = await holdLock(file, 60);
  try {
    assert.throws(() => sqlr.open(file),
                  (err) => isBusy(err) && err.message === `database is locked: ${file} (waited 0 ms)`);
  } finally {
    await lock.release();
  }
  // A lock the other process lets go of by itself: the synchronous open waits for it.
  const brief = await holdLock(file, 0.4);
  const db = sqlr.open(file, {busyTimeoutMs: 20000});
  assert.deepStrictEqual(db.query('SELECT v FROM t').rows, [[10]]);
  db.close();
  await brief.release();
});
