// The npm tarball, installed into a fresh folder: pages, iterates, binds and
// cancels on a real database (proj.db of Debian's proj-data).
//
//   node smoke.js DATABASE
'use strict';
const assert = require('node:assert');
const sqlr = require('sqlr');

const LONG = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c';

async function main() {
  const db = sqlr.open(process.argv[2]);
  assert.ok(db.tables().includes('metadata'));
  const page = db.query('SELECT key, value FROM metadata ORDER BY key', [], { limit: 2 });
  assert.deepStrictEqual(page.columns, ['key', 'value']);
  assert.strictEqual(page.rows.length, 2);
  assert.strictEqual(page.more, true);
  const total = Number(db.query('SELECT count(*) FROM unit_of_measure').rows[0][0]);
  let seen = 0;
  for (const row of db.iterate('SELECT name FROM unit_of_measure', [], { pageSize: 10 })) {
    assert.ok(row !== undefined);
    seen++;
  }
  assert.ok(total > 10 && seen === total, `${seen} of ${total}`);
  assert.deepStrictEqual(db.query('SELECT ?1 + 1, ?2', [41, 'x']).rows[0], [42, 'x']);

  const ac = new AbortController();
  setTimeout(() => ac.abort(), 200);
  const started = Date.now();
  await assert.rejects(db.queryAsync(LONG, [], { signal: ac.signal }),
                       (e) => e.code === 'SQLR_ERR_CANCELLED');
  assert.ok(Date.now() - started < 10000);
  db.close();
  console.log(`node package ok: ${total} units of measure, paged, iterated, bound and cancelled`);
}

main().catch((e) => { console.error(e); process.exit(1); });
