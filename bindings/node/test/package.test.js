'use strict';
// The packed tarball, installed as a host installs it: into an empty project,
// with npm taking koffi from its cache (or the registry the machine's npm is
// configured with), and nothing on PATH but node, npm and a shell, so that
// nothing could be compiled. Runs when tests/node/run.sh packed one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const {sqlr, scratch, makeDb} = require('./helper');

const tarball = process.env.SQLR_TARBALL;

function which(tool) {
  return execFileSync('sh', ['-c', `command -v ${tool}`], {encoding: 'utf8'}).trim();
}

test('the tarball installs without a compiler and runs a script', {skip: !tarball && 'no tarball packed'}, () => {
  const project = path.join(scratch, 'project');
  const bin = path.join(scratch, 'bin');
  fs.mkdirSync(project);
  fs.mkdirSync(bin);
  for (const tool of ['node', 'npm', 'sh']) fs.symlinkSync(fs.realpathSync(which(tool)), path.join(bin, tool));
  fs.writeFileSync(path.join(project, 'package.json'), '{"name":"host","private":true}\n');
  const env = {...process.env, PATH: bin, CC: '/nonexistent/cc', CXX: '/nonexistent/c++'};
  delete env.SQLR_LIBRARY;
  const npm = (mode) => execFileSync('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', mode, tarball],
                                     {cwd: project, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  try {
    npm('--offline');
  } catch (err) {
    npm('--prefer-offline');
  }
  const installed = path.join(project, 'node_modules', 'sqlr');
  assert.ok(fs.existsSync(path.join(installed, 'prebuilds', 'linux-x64', 'libsqlr.so.0')));
  assert.ok(fs.existsSync(path.join(installed, 'index.d.ts')));

  const db = makeDb('CREATE TABLE t(id INTEGER PRIMARY KEY, b); INSERT INTO t VALUES (1, x\'c0ffee\'), (9007199254740993, NULL);');
  const script = `
    const sqlr = require('sqlr');
    const db = sqlr.open(process.argv[1]);
    const rows = [...db.iterate('SELECT id, b FROM t ORDER BY id')];
    console.log(JSON.stringify({version: sqlr.version(), pkg: require('sqlr/package.json').version,
      tables: db.tables(), rows: rows.map(([id, b]) => [String(id), typeof id, b && b.toString('hex')])}));
    db.close();`;
  const out = JSON.parse(execFileSync('node', ['-e', script, db], {cwd: project, env, encoding: 'utf8'}));
  assert.deepStrictEqual(out, {
    version: sqlr.version(),
    pkg: sqlr.version(),
    tables: ['t'],
    rows: [['1', 'number', 'c0ffee'], ['9007199254740993', 'bigint', null]],
  });
});
