'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {sqlr, makeDb, runNode} = require('./helper');

const SEQ = 'CREATE TABLE seq(x INTEGER PRIMARY KEY, y TEXT); ' +
  'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) ' +
  'INSERT INTO seq SELECT x, printf(\'row %d\', x) FROM c;';

// sqlr_exec is refused while a cursor of the handle has not ended, which
// tells from outside whether an iterator left its cursor open.
function cursorOpen(db) {
  try {
    db.exec('UPDATE seq SET y = y WHERE x = 0');
    return false;
  } catch (err) {
    if (/a cursor is reading/.test(err.message)) return true;
    throw err;
  }
}

test('iterate hands out every row once, across page boundaries, as query does', async () => {
  const db = sqlr.open(makeDb(SEQ), {writable: true});
  const all = db.query('SELECT x, y FROM seq ORDER BY x').rows;
  assert.equal(all.length, 250);
  for (const pageSize of [1, 7, 250, 1000]) {
    const it = db.iterate('SELECT x, y FROM seq ORDER BY x', null, {pageSize});
    assert.deepStrictEqual([...it], all, `pageSize ${pageSize}`);
    assert.deepStrictEqual(it.columns, ['x', 'y']);
    assert.equal(cursorOpen(db), false, `pageSize ${pageSize}: cursor left open at the end`);
    const rows = [];
    for await (const row of db.iterateAsync('SELECT x, y FROM seq ORDER BY x', null, {pageSize})) rows.push(row);
    assert.deepStrictEqual(rows, all, `async pageSize ${pageSize}`);
    assert.equal(cursorOpen(db), false, `async pageSize ${pageSize}: cursor left open at the end`);
  }
  assert.deepStrictEqual([...db.iterate('SELECT x FROM seq WHERE x > ?', [1000])], []);
  assert.throws(() => db.iterate('SELECT 1', null, {pageSize: 0}), RangeError);
  db.close();
});

test('leaving a loop early, by break or by a throw, closes the cursor', async () => {
  const db = sqlr.open(makeDb(SEQ), {writable: true});
  const it = db.iterate('SELECT x FROM seq ORDER BY x', null, {pageSize: 10});
  assert.deepStrictEqual(it.next().value, [1]);
  assert.equal(cursorOpen(db), true);
  for (const [x] of it) if (x === 15) break;
  assert.equal(cursorOpen(db), false);
  assert.deepStrictEqual(it.next(), {done: true, value: undefined});

  assert.throws(() => {
    for (const [x] of db.iterate('SELECT x FROM seq', null, {pageSize: 10})) if (x === 3) throw new Error('stop');
  }, /stop/);
  assert.equal(cursorOpen(db), false);

  for await (const [x] of db.iterateAsync('SELECT x FROM seq', null, {pageSize: 10})) if (x === 12) break;
  assert.equal(cursorOpen(db), false);
  // More loops than the library has cursors (64), each left early.
  for (let i = 0; i < 100; i++) {
    for (const row of db.iterate('SELECT x FROM seq', null, {pageSize: 5})) break;
  }
  assert.equal(cursorOpen(db), false);
  db.close();
});

test('a failing row ends the iteration with the error and closes the cursor', async () => {
  const db = sqlr.open(makeDb(SEQ), {writable: true});
  const sql = 'SELECT CASE WHEN x = 23 THEN abs(-9223372036854775807 - 1) ELSE x END FROM seq ORDER BY x';
  for (const iterate of [(s, o) => db.iterate(s, null, o), (s, o) => db.iterateAsync(s, null, o)]) {
    const seen = [];
    await assert.rejects(async () => {
      for await (const [x] of iterate(sql, {pageSize: 5})) seen.push(x);
    }, (err) => err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_SQL' && /integer overflow/.test(err.message));
    assert.deepStrictEqual(seen, Array.from({length: seen.length}, (_, i) => i + 1));
    assert.ok(seen.length >= 20 && seen.length <= 22, `rows before the failure: ${seen.length}`);
    assert.equal(cursorOpen(db), false);
  }
  db.close();
});

test('closing the database ends its iterators, which never read another handle\'s cursor', () => {
  const file = makeDb(SEQ);
  const a = sqlr.open(file);
  const it = a.iterate('SELECT x FROM seq ORDER BY x', null, {pageSize: 2});
  assert.deepStrictEqual(it.next().value, [1]);
  a.close();
  // b's cursor takes the number a's had.
  const b = sqlr.open(file);
  const other = b.iterate('SELECT -x FROM seq ORDER BY x', null, {pageSize: 2});
  assert.deepStrictEqual(other.next().value, [-1]);
  assert.deepStrictEqual(it.next().value, [2]);  // the rows of its page already read
  assert.throws(() => it.next(), (err) => err.code === 'SQLR_ERR_HANDLE');
  assert.deepStrictEqual([...other].length, 249);
  b.close();
});

test('iterators dropped half-way have their cursors closed when collected', () => {
  const file = makeDb(SEQ);
  const out = runNode(['--expose-gc'], `
    const sqlr = require(process.env.SQLR_PACKAGE);
    const db = sqlr.open(process.env.DB, {writable: true});
    function drop() {
      for (let i = 0; i < 40; i++) db.iterate('SELECT x FROM seq', null, {pageSize: 3}).next();
    }
    (async () => {
      let refused = 0;
      for (let round = 0; round < 5; round++) {
        drop();
        for (let i = 0; i < 3; i++) {
          global.gc();
          await new Promise((r) => setTimeout(r, 20));
        }
        try { db.exec('UPDATE seq SET y = y WHERE x = 0'); } catch (err) { refused++; console.error(err.message); }
      }
      console.log(JSON.stringify({refused}));
      db.close();
    })();
  `, {DB: file});
  // 5 rounds of 40 dropped cursors are more than the 64 there are: without
  // the finalizer the third round could not open its cursors at all.
  assert.deepStrictEqual(JSON.parse(out), {refused: 0});
});

test('next() calls of an async iterator made together take the rows in turn', async () => {
  const db = sqlr.open(makeDb(SEQ));
  const it = db.iterateAsync('SELECT x FROM seq WHERE x <= 10 ORDER BY x', null, {pageSize: 3});
  const results = await Promise.all(Array.from({length: 12}, () => it.next()));
  assert.deepStrictEqual(results.map((r) => (r.done ? null : r.value[0])),
                         [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, null, null]);
  db.close();
});

test('interrupt() stops an iteration at its next page, even between pages', async () => {
  const db = sqlr.open(makeDb(SEQ), {writable: true});
  const isCancelled = (err) => err instanceof sqlr.SqlrError && err.code === 'SQLR_ERR_CANCELLED';
  // Between two pages nothing runs in the library: the package's own mark stops the next.
  const it = db.iterate('SELECT x FROM seq ORDER BY x', null, {pageSize: 10});
  for (let i = 0; i < 15; i++) it.next();
  assert.equal(db.interrupt(), true);
  const rest = [];
  assert.throws(() => {
    for (const row of it) rest.push(row);
  }, isCancelled);
  assert.equal(rest.length, 5, 'the page in hand, then no other');
  assert.equal(cursorOpen(db), false);

  const got = [];
  const iter = db.iterateAsync('SELECT x FROM seq ORDER BY x', null, {pageSize: 10});
  await assert.rejects((async () => {
    for await (const [x] of iter) {
      got.push(x);
      if (x === 25) db.interrupt();
    }
  })(), isCancelled);
  assert.equal(got.length, 30);
  // Only the iterations open when it came: later ones read every row.
  db.interrupt();
  assert.equal([...db.iterate('SELECT x FROM seq', null, {pageSize: 10})].length, 250);
  const all = [];
  for await (const row of db.iterateAsync('SELECT x FROM seq', null, {pageSize: 10})) all.push(row);
  assert.equal(all.length, 250);
  db.close();
});
