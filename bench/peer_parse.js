// W10: how long Node's JSON.parse takes for the library's W1 page and for the
// same page with rows as arrays. Usage: node peer_parse.js W1_FILE W10_FILE
// REPS; prints "node <W1 ms> <W10 ms>", each the median of REPS parses of the
// text already in memory.
'use strict';
const fs = require('fs');
const [w1File, w10File, repsText] = process.argv.slice(2);
const reps = Number(repsText);

function parseMs(text) {
  const times = [];
  for (let r = 0; r < reps; r++) {
    const start = process.hrtime.bigint();
    const page = JSON.parse(text);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (page.returned !== page.rows.length) throw new Error('bad page');
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

const w1 = fs.readFileSync(w1File, 'utf8');
const w10 = fs.readFileSync(w10File, 'utf8');
console.log(`node ${parseMs(w1).toFixed(1)} ${parseMs(w10).toFixed(1)}`);
