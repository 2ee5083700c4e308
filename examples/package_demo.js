// A Node host through the sqlr package (bindings/node; npm install the
// tarball `make npm` builds): rows as arrays of JavaScript values, BLOBs as
// Buffers, errors as SqlrError, and a long query cancelled with an
// AbortSignal while the event loop goes on.
//
//   node package_demo.js DATABASE     (the sample.db that `make run` makes)
'use strict';
const sqlr = require('sqlr');

async function main(path) {
  const db = sqlr.open(path, { timeLimitMs: 5000 });
  try {
    console.log('tables:', db.tables());
    const page = db.query('SELECT id, total, receipt FROM orders WHERE total > ? ORDER BY id', [50],
                          { limit: 2 });
    console.log('first page:', page.columns, page.rows, 'more:', page.more);
    for (const row of db.iterate('SELECT id, note FROM orders ORDER BY id', [], { pageSize: 2 })) {
      console.log('row:', row);
    }
    try {
      db.exec('UPDATE orders SET total = 0');
    } catch (e) {
      console.log('refused:', e.code, e.message);
    }
    const abort = new AbortController();
    setTimeout(() => abort.abort(), 100);
    try {
      await db.queryAsync('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ' +
                          'SELECT count(*) FROM c', [], { signal: abort.signal });
    } catch (e) {
      console.log('cancelled:', e.code, e.message);
    }
  } finally {
    db.close();
  }
}

main(process.argv[2]).catch((e) => {
  console.error(e);
  process.exit(1);
});
