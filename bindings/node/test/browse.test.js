'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {sqlr, makeDb} = require('./helper');

const TABLE = 'CREATE TABLE "order"(id INTEGER PRIMARY KEY, "a b" TEXT, n INT, data BLOB); ' +
  'CREATE INDEX order_n ON "order"(n); ' +
  'WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 250) ' +
  'INSERT INTO "order" SELECT i, CASE WHEN i % 5 = 0 THEN NULL ELSE \'v\' || (i % 7) END, i % 11, ' +
  'CASE WHEN i = 3 THEN x\'00ff\' END FROM c; ' +
  'CREATE VIEW evens AS SELECT id, n FROM "order" WHERE id % 2 = 0;';

test('browse pages forwards and back through the same rows query sorts', async () => {
  const db = sqlr.open(makeDb(TABLE));
  const want = db.query('SELECT id, "a b" FROM "order" WHERE n != 3 ORDER BY "a b" DESC, id').rows;
  const base = {table: 'order', columns: ['id', 'a b'], where: [['n', '!=', 3]], order: [['a b', 'desc']], limit: 17};
  const got = [];
  let page = db.browse(base);
  assert.equal(page.prev, null);
  assert.equal(page.paging, 'keyset');
  for (;;) {
    got.push(...page.rows);
    if (page.next === null) break;
    page = await db.browseAsync({...base, after: page.next});
  }
  assert.deepStrictEqual(got, want);
  let back = page.rows;
  for (let token = page.prev; token !== null;) {
    const p = db.browse({...base, before: token});
    back = p.rows.concat(back);
    token = p.prev;
  }
  assert.deepStrictEqual(back, want);
  db.close();
});

test('browse binds bytes and lists, counts, and pages a view by position', () => {
  const db = sqlr.open(makeDb(TABLE));
  const blob = db.browse({table: 'order', columns: ['id', 'data'], where: [['data', '=', Buffer.from([0, 255])]]});
  assert.deepStrictEqual(blob.rows, [[3, Buffer.from([0, 255])]]);
  const objects = db.browse({table: 'order', columns: ['id'], where: [['id', 'in', [4, 5, 6]], ['a b', 'is null']],
                             rowMode: 'object', count: true});
  assert.deepStrictEqual(objects.rows, [{id: 5}]);
  assert.deepStrictEqual(objects.count, {count: 1, exact: true});
  assert.equal(db.browse({table: 'evens', limit: 3}).paging, 'offset');
  db.close();
});

test('browse refuses another request\'s token and unknown names with the library\'s codes', () => {
  const db = sqlr.open(makeDb(TABLE));
  const first = db.browse({table: 'order', limit: 5});
  assert.throws(() => db.browse({table: 'order', order: ['n'], after: first.next}),
                (err) => err.code === 'SQLR_ERR_ARGUMENT' && /belongs to another request/.test(err.message));
  assert.throws(() => db.browse({table: 'order', columns: ['nope']}), /unknown column: nope/);
  assert.throws(() => db.browse({table: 'nope'}), (err) => err.code === 'SQLR_ERR_NOT_FOUND');
  assert.throws(() => db.browse({table: 'order', limit: 0}), RangeError);
  db.close();
});
