// W12: every row of the wide table read one at a time in Node, by the sqlr
// package's iterate() (a cursor, pages of JSON rows as arrays, BLOBs as
// Buffer, integers past 2^53 as BigInt) and by better-sqlite3's iterate() on
// the same file, rows as arrays too (raw), its integers as numbers (the
// default, which rounds those past 2^53) and as BigInt (safeIntegers).
// Usage: node peer_node_iterate.js PEER_MODULES SQLR_MODULES DATABASE REPS
// [PAGE_SIZE] (the node_modules folders holding better-sqlite3 and sqlr);
// prints one line per side: "NAME <median ms> <rows>". A side whose module
// is missing is left out.
'use strict';
const path = require('path');
const [peerDir, sqlrDir, dbPath, repsText, pageText] = process.argv.slice(2);
const reps = Number(repsText);
const pageSize = Number(pageText || 1000);
const SQL = 'SELECT * FROM wide';

function load(dir, name) {
  try {
    return require(path.resolve(dir, name));
  } catch (err) {
    return null;
  }
}

// Touches every value, so no side is timed for rows it never built.
function drain(rows) {
  let n = 0;
  let width = 0;
  for (const row of rows) {
    n++;
    width += row.length;
  }
  if (width === 0 && n > 0) throw new Error('empty rows');
  return n;
}


const sqlr = load(sqlrDir, 'sqlr');
const Better = load(peerDir, 'better-sqlite3');
const sides = [];
if (sqlr) {
  const db = sqlr.open(dbPath);
  sides.push(['sqlr', () => drain(db.iterate(SQL, null, {pageSize}))]);
}
if (Better) {
  const db = new Better(dbPath, {readonly: true});
  const plain = db.prepare(SQL).raw(true);
  const exact = db.prepare(SQL).raw(true).safeIntegers(true);
  sides.push(['better-sqlite3', () => drain(plain.iterate())]);
  sides.push(['better-sqlite3-bigint', () => drain(exact.iterate())]);
}
// Interleaved, one repetition of each side in turn.
const results = sides.map(() => []);
for (let r = 0; r < reps; r++) {
  sides.forEach(([, run], i) => {
    const start = process.hrtime.bigint();
    const rows = run();
    results[i].push({ms: Number(process.hrtime.bigint() - start) / 1e6, rows});
  });
}
sides.forEach(([name], i) => {
  const ms = results[i].map((x) => x.ms).sort((a, b) => a - b);
  console.log(`${name} ${ms[ms.length >> 1].toFixed(1)} ${results[i][0].rows}`);
});
