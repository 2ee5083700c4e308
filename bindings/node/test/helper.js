'use strict';
// What every test file shares: the package under test (the installed tarball
// when run by tests/node/run.sh, this source folder otherwise), scratch
// databases made with Python's sqlite3, and a child process runner.
const fs = require('fs');
const os = require('os');
const path = require('path');
const {execFileSync, spawn} = require('child_process');

const packageDir = process.env.SQLR_PACKAGE || path.join(__dirname, '..');
const sqlr = require(packageDir);

const scratch = fs.mkdtempSync(path.join(process.env.SQLR_TEST_WORK || os.tmpdir(), 'sqlr-node-'));
process.on('exit', () => fs.rmSync(scratch, {recursive: true, force: true}));

let counter = 0;
// A new database file made by the script (SQL), in a folder removed at exit.
function makeDb(script) {
  const file = path.join(scratch, `db${counter++}.sqlite`);
  execFileSync('python3', ['-c',
    'import sqlite3, sys\n' +
    'c = sqlite3.connect(sys.argv[1])\n' +
    'c.executescript(sys.stdin.read())\n' +
    'c.commit()\n' +
    'c.close()\n', file], {input: script});
  return file;
}

// A Python process holding the database's write lock (BEGIN EXCLUSIVE) until
// release() or its own time-out; resolves once the lock is held.
function holdLock(file, seconds) {
  const child = spawn('python3', ['-c',
    'import sqlite3, sys, select\n' +
    'c = sqlite3.connect(sys.argv[1], isolation_level=None)\n' +
    'c.execute("BEGIN EXCLUSIVE")\n' +
    'print("locked", flush=True)\n' +
    'select.select([sys.stdin], [], [], float(sys.argv[2]))\n' +
    'c.execute("ROLLBACK")\n', file, String(seconds)], {stdio: ['pipe', 'pipe', 'inherit']});
  const exited = new Promise((done) => child.once('exit', done));
  // A holder whose own time ran out has closed its end: release() then writes to no one.
  child.stdin.on('error', () => {});
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.stdout.once('data', () => resolve({
      release() {
        child.stdin.end('\n');
        return exited;
      },
    }));
  });
}

// Runs a Node script in a child process (with extra flags), the package's
// directory in SQLR_PACKAGE; resolves to its stdout, rejects on failure.
function runNode(flags, script, env) {
  return execFileSync(process.execPath, [...flags, '-e', script], {
    env: {...process.env, SQLR_PACKAGE: packageDir, ...env},
    encoding: 'utf8',
  });
}

// A statement that runs until it is stopped.
const ENDLESS = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c';

module.exports = {sqlr, packageDir, scratch, makeDb, holdLock, runNode, ENDLESS};
