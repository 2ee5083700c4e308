'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {sqlr, makeDb} = require('./helper');

const SCHEMA = 'CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL);' +
  'CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id));' +
  'CREATE VIEW named AS SELECT upper(name) AS n FROM customers;' +
  "INSERT INTO customers VALUES (1, 'Ada'), (2, 'Linus'); INSERT INTO orders VALUES (1, 1), (2, 2), (3, 2);";
const ENDLESS_VIEW = 'CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ' +
  'SELECT x FROM c;';

test('catalog(): tables with their rows, sizes, the check and the warnings', () => {
  const db = sqlr.open(makeDb(SCHEMA));
  const cat = db.catalog({budgetMs: 30000, sizes: true, check: 'quick'});
  db.close();
  assert.deepStrictEqual(cat.tables.map((t) => t.name), ['customers', 'named', 'orders']);
  const orders = cat.tables[2];
  assert.deepStrictEqual(orders.rows, {count: 3, exact: true});
  assert.equal(orders.foreign_keys[0].table, 'customers');
  assert.deepStrictEqual(cat.tables[0].size, {bytes: 4096, exact: true});
  assert.equal(cat.tables[1].rows, null);
  assert.deepStrictEqual(cat.warnings, [{kind: 'functions', object: 'named', type: 'view', functions: ['upper']}]);
  assert.deepStrictEqual(cat.check, {kind: 'quick', finished: true, ok: true, problems: []});
  assert.equal(cat.complete, true);
});

test('catalog(): a bad option is the library\'s argument error', () => {
  const db = sqlr.open(makeDb(SCHEMA));
  assert.throws(() => db.catalog({budgetMs: 0}), (err) => err instanceof sqlr.SqlrError &&
    err.code === 'SQLR_ERR_ARGUMENT' && err.message === 'catalog option budget_ms must be an integer from 1 to 30000');
  assert.throws(() => db.catalog({check: 'full'}), /catalog option check must be "none" or "quick"/);
  db.close();
});

test('catalogAsync(): the budget ends an endless count; an AbortSignal cancels', async () => {
  const db = sqlr.open(makeDb(SCHEMA + ENDLESS_VIEW));
  const cut = await db.catalogAsync({budgetMs: 20, counts: 'exact'});
  const endless = cut.tables.find((t) => t.name === 'endless');
  assert.equal(endless.rows.kind, 'at_least');
  assert.equal(cut.complete, false);
  const ac = new AbortController();
  setTimeout(() => ac.abort(), 100);
  await assert.rejects(db.catalogAsync({budgetMs: 30000, counts: 'exact', signal: ac.signal}),
                       (err) => err.code === 'SQLR_ERR_CANCELLED');
  assert.equal((await db.catalogAsync()).complete, true);
  db.close();
});
