// W9 with better-sqlite3: 10,000 lookups of distinct ids through one prepared
// statement, each answer made into the JSON text of a one-row page.
// Usage: node peer_lookups.js NODE_MODULES DATABASE ROWS REPS
// Prints "node <median us per lookup>".
'use strict';
const path = require('path');
const [modules, db, rowsText, repsText] = process.argv.slice(2);
const Database = require(path.resolve(modules, 'better-sqlite3'));
const con = new Database(db, { readonly: true });
const stmt = con.prepare('SELECT * FROM wide WHERE id = ?');
const columns = stmt.columns().map((c) => c.name);
const rows = Number(rowsText);
const per = [];
for (let r = 0; r < Number(repsText); r++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < 10000; i++) {
    const row = stmt.get(1 + ((i * 7919) % rows));
    for (const k of Object.keys(row)) {
      if (Buffer.isBuffer(row[k])) row[k] = row[k].toString('base64');
    }
    JSON.stringify({ columns, rows: [row], offset: 0, limit: 1, returned: 1 });
  }
  per.push(Number(process.hrtime.bigint() - start) / 10000 / 1e3);
}
per.sort((a, b) => a - b);
console.log(`node ${per[Math.floor(per.length / 2)].toFixed(2)}`);
