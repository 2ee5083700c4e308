'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {sqlr, makeDb, ENDLESS} = require('./helper');

const FIXTURE = 'CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);';

function isCancelled(err) {
  return err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_CANCELLED' && err.message === 'operation cancelled';
}

// Resolves with the ms the promise took to settle after abort() and the
// number of timer ticks seen meanwhile: a call that blocked the event loop
// would let none through.
async function abortAfter(ms, start) {
  const ac = new AbortController();
  let ticks = 0;
  const ticker = setInterval(() => ticks++, 10);
  let abortedAt = 0;
  setTimeout(() => {
    abortedAt = Date.now();
    ac.abort();
  }, ms);
  try {
    await assert.rejects(start(ac.signal), isCancelled);
  } finally {
    clearInterval(ticker);
  }
  return {late: Date.now() - abortedAt, ticks, aborted: abortedAt > 0};
}

test('an AbortSignal stops a long query, exec or page on its worker; the loop runs meanwhile', async () => {
  const db = sqlr.open(makeDb(FIXTURE), {writable: true});
  const runs = {
    queryAsync: (signal) => db.queryAsync(ENDLESS, null, {signal}),
    execAsync: (signal) => db.execAsync(`UPDATE t SET v = (${ENDLESS}) WHERE id = 1`, null, {signal}),
    iterateAsync: async (signal) => {
      for await (const row of db.iterateAsync(`SELECT id FROM t UNION ALL SELECT * FROM (${ENDLESS})`, null,
                                              {pageSize: 2, signal})) {
        assert.ok(row);
      }
    },
  };
  for (const [name, start] of Object.entries(runs)) {
    const {late, ticks, aborted} = await abortAfter(300, start);
    assert.ok(aborted, `${name} ended before the abort`);
    assert.ok(late < 5000, `${name} took ${late} ms to stop`);
    assert.ok(ticks >= 10, `${name}: only ${ticks} timer ticks while it ran`);
    // The handle is usable at once, and nothing was written.
    assert.deepStrictEqual((await db.queryAsync('SELECT v FROM t WHERE id = 1')).rows, [[10]], name);
    assert.equal(db.exec('UPDATE t SET v = v WHERE id = 1'), 1, name);
  }
  db.close();
});

test('interrupt() stops a running async call', async () => {
  const db = sqlr.open(makeDb(FIXTURE));
  const running = db.queryAsync(ENDLESS);
  // A cancel that arrives before the worker starts the call is cleared as it
  // starts, so it is sent until the call ends.
  const timer = setInterval(() => assert.equal(db.interrupt(), true), 50);
  try {
    await assert.rejects(running, isCancelled);
  } finally {
    clearInterval(timer);
  }
  assert.deepStrictEqual(db.query('SELECT count(*) FROM t').rows, [[3]]);
  db.close();
});

test('calls on one handle run one at a time, in order; an aborted queued call never runs', async () => {
  const db = sqlr.open(makeDb(FIXTURE), {writable: true});
  const order = [];
  const calls = [];
  for (let i = 0; i < 40; i++) {
    calls.push(db.queryAsync('SELECT ? AS i, (SELECT sum(v) FROM t) AS s', [i]).then((page) => {
      order.push(page.rows[0][0]);
      return page.rows[0][1];
    }));
    if (i === 20) calls.push(db.execAsync('UPDATE t SET v = v + 1'));
  }
  const sums = await Promise.all(calls);
  assert.deepStrictEqual(order, Array.from({length: 40}, (_, i) => i));
  assert.deepStrictEqual(sums.slice(0, 21), Array(21).fill(60));
  assert.equal(sums[21], 3);
  assert.deepStrictEqual(sums.slice(22), Array(19).fill(63));

  // A call queued behind a long one and aborted there is dropped unrun.
  const first = new AbortController();
  const second = new AbortController();
  const long = db.queryAsync(ENDLESS, null, {signal: first.signal});
  const queued = db.execAsync('UPDATE t SET v = 0', null, {signal: second.signal});
  second.abort();
  await assert.rejects(queued, isCancelled);
  first.abort();
  await assert.rejects(long, isCancelled);
  assert.deepStrictEqual(db.query('SELECT sum(v) FROM t').rows, [[63]]);

  // An already aborted signal: nothing starts.
  await assert.rejects(db.execAsync('UPDATE t SET v = 0', null, {signal: AbortSignal.abort()}), isCancelled);
  assert.deepStrictEqual(db.query('SELECT sum(v) FROM t').rows, [[63]]);
  db.close();
});

test('sync calls and close are refused while an async call holds the handle', async () => {
  const db = sqlr.open(makeDb(FIXTURE));
  const ac = new AbortController();
  const long = db.queryAsync(ENDLESS, null, {signal: ac.signal});
  const inUse = (err) => err.code === 'ERR_SQLR_IN_USE';
  assert.throws(() => db.query('SELECT 1'), inUse);
  assert.throws(() => db.tables(), inUse);
  assert.throws(() => db.iterate('SELECT 1'), inUse);
  assert.throws(() => db.close(), inUse);
  assert.equal(db.interrupt(), true);  // any time
  ac.abort();
  // The interrupt may land while the statement still compiles, which the
  // library reports as the compile's failure ("prepare failed: interrupted"),
  // coded as the cancel it was.
  await assert.rejects(long, (err) => err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_CANCELLED');
  assert.deepStrictEqual(db.query('SELECT 1 AS one').rows, [[1]]);
  db.close();
});
