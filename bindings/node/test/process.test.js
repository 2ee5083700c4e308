'use strict';
// The package in a process that ends without closing what it opened: the
// library unloads with handles open and must not take the process down.
const test = require('node:test');
const assert = require('node:assert');
const {spawnSync} = require('child_process');
const {packageDir, makeDb} = require('./helper');

test('a process that ends with a handle open exits cleanly, every time', () => {
  const file = makeDb('CREATE TABLE t(a); INSERT INTO t VALUES (1);');
  const script = 'const db = require(process.env.SQLR_PACKAGE).open(process.argv[1]);' +
    'db.query("SELECT a FROM t");';
  const runs = 50;
  const failures = [];
  for (let i = 0; i < runs; i++) {
    const r = spawnSync(process.execPath, ['-e', script, file],
      {env: {...process.env, SQLR_PACKAGE: packageDir}, encoding: 'utf8'});
    if (r.status !== 0) failures.push(`run ${i}: status ${r.status} signal ${r.signal} ${r.stderr}`);
  }
  assert.deepStrictEqual(failures, [], `${failures.length} of ${runs} runs failed`);
});
