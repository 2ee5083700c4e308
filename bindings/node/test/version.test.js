'use strict';
// What the package asks of the library follows the library's version.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const {sqlr, packageDir, makeDb} = require('./helper');

const flags = require(path.join(packageDir, 'lib', 'flags.js'));

test('each version text and the page options it takes', () => {
  // version text, whether it takes rows as arrays
  const cases = [
    ['0.2.0', false], ['0.2.99', false], ['0.3.0', true], ['0.3.1', true],
    ['0.10.0', true], // a number, not a text: 10 > 3
    ['1.0.0', true], ['0.3.0-rc1', true],
    ['0.3', false], ['', false], ['sqlr', false], ['v0.3.0', false], // unread: the oldest library
  ];
  for (const [text, arrays] of cases) {
    assert.equal(flags.knowsPageFlag(text, flags.PAGE_ROWS_AS_ARRAYS), arrays, text);
    assert.ok(flags.knowsPageFlag(text, flags.PAGE_MORE), text);
    assert.ok(flags.knowsPageFlag(text, flags.PAGE_BLOB_OBJECTS), text);
  }
  assert.equal(flags.knowsPageFlag('9.0.0', 32), false, 'a bit no library has');
  assert.deepEqual(flags.versionParts('12.34.56'), [12, 34, 56]);
  assert.equal(flags.versionParts('0.x.0'), null);
});

test('this build takes rows as arrays by its version, so equal names stay two values', () => {
  assert.notEqual(flags.versionParts(sqlr.version()), null);
  assert.ok(flags.knowsPageFlag(sqlr.version(), flags.PAGE_ROWS_AS_ARRAYS));
  const db = sqlr.open(makeDb('CREATE TABLE t(x);'));
  try {
    assert.deepEqual(db.query('SELECT 1 AS a, 2 AS a').rows, [[1, 2]]);
  } finally {
    db.close();
  }
});
