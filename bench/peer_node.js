// W1 with better-sqlite3 and JSON.stringify: one page of 100000 rows as JSON
// text. Usage: node peer_node.js MODULE_DIR DATABASE REPS; prints
// "node <median ms> <bytes>". Integers beyond 2^53 come back as doubles, so
// the text is close to the library's but not byte-identical.
'use strict';
const path = require('path');
const [moduleDir, dbPath, repsText] = process.argv.slice(2);
const Database = require(path.resolve(moduleDir, 'better-sqlite3'));

function page(db, sql, offset, limit) {
  const stmt = db.prepare(sql).raw(true);
  const columns = stmt.columns().map((c) => c.name);
  const rows = [];
  let skipped = 0;
  for (const values of stmt.iterate()) {
    if (skipped < offset) {
      skipped++;
      continue;
    }
    if (rows.length >= limit) break;  // leaving the loop ends the statement
    const row = {};
    for (let i = 0; i < columns.length; i++) {
      const v = values[i];
      row[columns[i]] = Buffer.isBuffer(v) ? v.toString('base64') : v;
    }
    rows.push(row);
  }
  return JSON.stringify({columns, rows, offset, limit, returned: rows.length});
}

const db = new Database(dbPath, {readonly: true});
const times = [];
let size = 0;
for (let r = 0; r < Number(repsText); r++) {
  const start = process.hrtime.bigint();
  const text = page(db, 'SELECT * FROM wide', 0, 100000);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  size = Buffer.byteLength(text);
}
times.sort((a, b) => a - b);
console.log(`node ${times[times.length >> 1].toFixed(1)} ${size}`);
db.close();
