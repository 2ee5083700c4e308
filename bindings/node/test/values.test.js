'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const {sqlr, packageDir, makeDb} = require('./helper');

// Each stored value and what every way of reading it gives. Values are read
// in one page, in id order, so a mistake in skipping one string (an escaped
// quote, a trailing backslash) shows up on the value after it.
const STORED = [
  ['0', 0],
  ['-1', -1],
  ['9007199254740991', 9007199254740991],
  ['-9007199254740991', -9007199254740991],
  ['1234567890123456', 1234567890123456],
  ['9007199254740992', 9007199254740992n],
  ['-9007199254740992', -9007199254740992n],
  ['9223372036854775807', 9223372036854775807n],
  ['-9223372036854775808', -9223372036854775808n],
  ['0.5', 0.5],
  ['-0.0', -0],
  ['1e20', 1e20],
  ['9007199254740993.0', 9007199254740992],
  ['12345678901234567.0e3', 12345678901234567e3],
  ["'12345678901234567890'", '12345678901234567890'],
  ["'9007199254740993'", '9007199254740993'],
  ["'\\'", '\\'],
  ['12345678901234567890123 / 1', 1.2345678901234568e22],
  ["'x\\\"12345678901234567890,'", 'x\\"12345678901234567890,'],
  ["'\"'", '"'],
  ['-12345678901234567', -12345678901234567n],
  ["''", ''],
  ["'café ☃ 𝄞'", 'café ☃ 𝄞'],
  ["'{\"base64\":\"AAAA\"}'", '{"base64":"AAAA"}'],
  ["'AP8='", 'AP8='],
  ["x''", Buffer.alloc(0)],
  ["x'00ff10'", Buffer.from([0x00, 0xff, 0x10])],
  ['NULL', null],
];

function fixture() {
  const inserts = STORED.map(([sql], i) => `INSERT INTO v VALUES (${i + 1}, ${sql});`).join('\n');
  return makeDb(`CREATE TABLE v(id INTEGER PRIMARY KEY, x);\n${inserts}`);
}

test('every storage class reads back with its JS type, by query, iterate and their async forms', async () => {
  const db = sqlr.open(fixture());
  const expected = STORED.map(([, v]) => [v]);
  const sql = 'SELECT x FROM v ORDER BY id';
  assert.deepStrictEqual(db.query(sql), {columns: ['x'], rows: expected, more: false});
  assert.deepStrictEqual([...db.iterate(sql, null, {pageSize: 3})], expected);
  assert.deepStrictEqual((await db.queryAsync(sql)).rows, expected);
  const got = [];
  for await (const row of db.iterateAsync(sql, null, {pageSize: 4})) got.push(row);
  assert.deepStrictEqual(got, expected);
  // Each value alone too, so no value is only right thanks to its neighbours.
  for (let i = 0; i < STORED.length; i++) {
    assert.deepStrictEqual(db.query('SELECT x FROM v WHERE id = ?', [i + 1]).rows, [expected[i]], STORED[i][0]);
  }
  db.close();
});

test('rowMode object keys each row by column name; the page says whether more rows follow', () => {
  const db = sqlr.open(fixture());
  const page = db.query('SELECT id, x AS value FROM v ORDER BY id', null, {limit: 2, rowMode: 'object'});
  assert.deepStrictEqual(page, {columns: ['id', 'value'], rows: [{id: 1, value: 0}, {id: 2, value: -1}], more: true});
  const last = db.query('SELECT id FROM v ORDER BY id', null, {offset: STORED.length - 1, limit: 5});
  assert.deepStrictEqual(last, {columns: ['id'], rows: [[STORED.length]], more: false});
  assert.deepStrictEqual([...db.iterate('SELECT id FROM v WHERE id < 3', null, {rowMode: 'object'})], [{id: 1}, {id: 2}]);
  assert.throws(() => db.query('SELECT 1', null, {rowMode: 'map'}), TypeError);
  db.close();
});

test('parameters bind as the value they are, and come back the same', () => {
  const db = sqlr.open(fixture());
  const cases = [
    [42, 42, 'integer'],
    [-1.5, -1.5, 'real'],
    [2 ** 60, 1152921504606846976n, 'integer'],
    [9223372036854775807n, 9223372036854775807n, 'integer'],
    [-9223372036854775808n, -9223372036854775808n, 'integer'],
    [-(2 ** 62) - 2048, -4611686018427389952n, 'integer'],
    [2 ** 63, 9223372036854775808, 'real'],
    [1e300, 1e300, 'real'],
    [12n, 12, 'integer'],
    ['text', 'text', 'text'],
    ['', '', 'text'],
    ['\'; DELETE FROM v; --', '\'; DELETE FROM v; --', 'text'],
    ['x"y\\z\n', 'x"y\\z\n', 'text'],
    [Buffer.from([0, 1, 2]), Buffer.from([0, 1, 2]), 'blob'],
    [new Uint8Array([9, 8]), Buffer.from([9, 8]), 'blob'],
    [new Uint16Array([0x0102]).subarray(0, 1), Buffer.from([0x02, 0x01]), 'blob'],
    [Buffer.alloc(0), Buffer.alloc(0), 'blob'],
    [true, 1, 'integer'],
    [false, 0, 'integer'],
    [null, null, 'null'],
    [undefined, null, 'null'],
  ];
  for (const [value, back, type] of cases) {
    assert.deepStrictEqual(db.query('SELECT ?1 AS v, typeof(?1) AS t', [value]).rows, [[back, type]], String(value));
  }
  assert.deepStrictEqual(db.query('SELECT :a AS a, @b AS b', {a: 1, '@b': 'two'}).rows, [[1, 'two']]);
  assert.deepStrictEqual(db.query('SELECT count(*) FROM v').rows, [[STORED.length]]);
  db.close();
});

test('values JSON cannot carry are refused before the call, values SQLite cannot hold by the library', () => {
  const db = sqlr.open(fixture());
  for (const bad of [NaN, Infinity, -Infinity, {}, [1], Symbol('s'), () => 1, new Date(0)]) {
    assert.throws(() => db.query('SELECT ?', [bad]), TypeError, String(bad));
  }
  assert.throws(() => db.query('SELECT ?', 'not params'), TypeError);
  assert.throws(() => db.query('SELECT ?', 7), TypeError);
  assert.throws(() => db.query('SELECT ?', [2n ** 63n]), (err) => err instanceof sqlr.SqlrError && err.errno > 0);
  assert.throws(() => db.query('SELECT ?', [1, 2]), sqlr.SqlrError);
  // A NUL would end the C string early: the library would run another statement.
  assert.throws(() => db.query('SELECT 1\0; garbage'), TypeError);
  assert.throws(() => db.schema('v\0x'), TypeError);
  assert.throws(() => sqlr.open(db.path + '\0.other'), TypeError);
  db.close();
});

test('the big-integer scan rewrites only integer literals outside strings', () => {
  const {markBigInts} = require(path.join(packageDir, 'lib', 'values.js'));
  const cases = [
    ['[1,2]', '[1,2]'],
    ['[9007199254740991]', '[9007199254740991]'],
    ['[9007199254740992]', '["\\ud8009007199254740992"]'],
    ['[-9007199254740992,1]', '["\\ud800-9007199254740992",1]'],
    ['[12345678901234567890.0,1e300,12345678901234567890e2]', '[12345678901234567890.0,1e300,12345678901234567890e2]'],
    ['["12345678901234567890"]', '["12345678901234567890"]'],
    ['["a\\"12345678901234567890"]', '["a\\"12345678901234567890"]'],
    ['["a\\\\",12345678901234567890]', '["a\\\\","\\ud80012345678901234567890"]'],
    ['{"12345678901234567890":1}', '{"12345678901234567890":1}'],
  ];
  for (const [text, want] of cases) assert.equal(markBigInts(text), want, text);
});

test('every value exactly: infinities as numbers, a text that is not UTF-8 as TextBytes', async () => {
  const file = makeDb(`CREATE TABLE v(id INTEGER PRIMARY KEY, x);
    INSERT INTO v(x) VALUES (1e999), (-1e999), (CAST(x'61ff62' AS TEXT)), (CAST(x'eda080' AS TEXT)),
      (9223372036854775807), (''), (x''), (NULL), ('{"real":"Infinity"}');`);
  const db = sqlr.open(file);
  const sql = 'SELECT x FROM v ORDER BY id';
  const reads = [db.query(sql).rows, [...db.iterate(sql, null, {pageSize: 2})]];
  const rows = [];
  for await (const row of db.iterateAsync(sql, null, {pageSize: 3})) rows.push(row);
  reads.push(rows, db.query(sql, null, {rowMode: 'object'}).rows.map((o) => [o.x]));
  for (const got of reads) {
    const values = got.map(([v]) => v);
    assert.deepStrictEqual(values.slice(0, 2), [Infinity, -Infinity]);
    assert.ok(values[2] instanceof sqlr.TextBytes && values[3] instanceof sqlr.TextBytes);
    assert.deepStrictEqual([values[2].bytes, values[3].bytes],
                           [Buffer.from([0x61, 0xff, 0x62]), Buffer.from([0xed, 0xa0, 0x80])]);
    assert.equal(String(values[2]), 'a\ufffdb');
    // A TEXT that looks like a tagged value stays the text it is.
    assert.deepStrictEqual(values.slice(4), [9223372036854775807n, '', Buffer.alloc(0), null,
                                             '{"real":"Infinity"}']);
  }
  db.close();
});

test('one default page: query() gives 1000 rows and says more follow', () => {
  const db = sqlr.open(makeDb('CREATE TABLE t(x);'));
  const page = db.query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) ' +
                        'SELECT x FROM c');
  assert.deepStrictEqual([page.rows.length, page.more, sqlr.DEFAULT_PAGE_ROWS], [1000, true, 1000]);
  db.close();
});
