#!/usr/bin/env bash
# A Mono host (mcs, mono) loads the library through DllImport("sqlr") mapped
# by Sqlr.dll.config, opens a database and runs a query.
#   run.sh LIBRARY WORK_DIR      (exit 77: skipped without mcs and mono)
set -euo pipefail
lib=${1:?usage: run.sh LIBRARY WORK_DIR}
work=${2:?usage: run.sh LIBRARY WORK_DIR}
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found, skipped"; exit 77; }
done
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")
rm -rf "$work"
mkdir -p "$work"
cd "$work"
mcs -nologo -target:library -out:Sqlr.dll "$here/Sqlr.cs"
mcs -nologo -out:Host.exe -r:Sqlr.dll "$here/Host.cs"
# The map belongs to the assembly that declares the imports: Sqlr.dll.
sed "s|@LIBRARY@|$lib|" "$here/Sqlr.dll.config.in" >Sqlr.dll.config
python3 -c '
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.executescript("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, \"café\"), (2, \"b\"), (3, \"c\");")
c.commit()' "$work/test.db"
mono Host.exe "$work/test.db" >out.txt
version=$(sed -n 's/^#define SQLR_VERSION_STRING "\([^"]*\)".*/\1/p' "$here/../../include/sqlr.h")
cat >expected.txt <<EOT
$version
{"columns":["id","name"],"rows":[{"id":1,"name":"café"},{"id":2,"name":"b"}],"offset":0,"limit":10,"returned":2,"more":false}
query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed (code 4)
EOT
diff -u expected.txt out.txt
echo "mono host: ok"
