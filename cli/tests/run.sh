#!/usr/bin/env bash
# The sqlr tool: a table of commands with their exact output and exit
# status, then a SIGINT cancel and an --all export in bounded memory.
#   run.sh SQLR_TOOL WORK_DIR [sanitized]
# The sample database is the one `make run` makes, written here with
# Python's sqlite3 (no library of this project is loaded for it).
# "sanitized" leaves out the memory bound, which a sanitizer's own
# bookkeeping would break.
set -uo pipefail
tool=$1 work=$2 sanitized=${3:-}
rm -rf "$work"
mkdir -p "$work"
python3 - "$work/sample.db" <<'PY' || { echo "sample not made"; exit 1; }
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executescript("""
CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT DEFAULT 'Oslo');
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id),
 total REAL, note TEXT, receipt BLOB);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
INSERT INTO customers VALUES (1,'Ada','London'),(2,'Linus','Helsinki'),(3,'Grace',NULL);
INSERT INTO orders VALUES (1,1,25.5,'first',x'00ff10'),(2,1,140.0,NULL,NULL),
 (3,2,99.99,'caf\u00e9 "quoted"',x''),(4,3,310.25,'tab\there',x'cafe');
""")
con.close()
PY
db=$work/sample.db
: >"$work/empty.db"
empty=$work/empty.db
cp "$db" "$work/rw.db"
failed=0 passed=0

# check NAME STATUS EXPECTED_STDOUT [STDERR_PATTERN] -- ARGS...
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=""
  shift 3
  if [ "$1" != "--" ]; then want_err=$1; shift; fi
  shift
  local out err status
  out=$("$tool" "$@" 2>"$work/stderr"; echo "~$?")
  status=${out##*~}
  out=${out%~*}
  out=${out%$'\n'}
  err=$(cat "$work/stderr")
  if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] ||
     { [ -n "$want_err" ] && ! grep -qF -- "$want_err" <<<"$err"; }; then
    echo "FAIL $name: exit $status (want $want_status)"
    diff <(printf '%s\n' "$want_out") <(printf '%s\n' "$out") | head -20 | sed 's/^/  /'
    [ -n "$want_err" ] && echo "  stderr: $err (want: $want_err)"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

VALUES="SELECT 1 AS i, -9223372036854775808 AS big, 1.5 AS r, 140.0 AS w, NULL AS n, 'a,b \"c\"' AS t, x'00ff' AS b, '' AS e"
CR=$'\r'

check "tables" 0 $'big_orders\ncustomers\norders' -- tables "$db"
check "tables json" 0 '["big_orders","customers","orders"]' -- tables "$db" --format json
check "schema table" 0 "table customers
cid | name | type    | notnull | dflt_value | pk
----+------+---------+---------+------------+---
  0 | id   | INTEGER |       0 | NULL       |  1
  1 | name | TEXT    |       1 | NULL       |  0
  2 | city | TEXT    |       0 | 'Oslo'     |  0" -- schema "$db" customers
check "schema json" 0 '{"name":"big_orders","type":"view","columns":[{"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0},{"cid":1,"name":"customer","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0},{"cid":2,"name":"total","type":"REAL","notnull":0,"dflt_value":null,"pk":0},{"cid":3,"name":"note","type":"TEXT","notnull":0,"dflt_value":null,"pk":0},{"cid":4,"name":"receipt","type":"BLOB","notnull":0,"dflt_value":null,"pk":0}]}' -- schema "$db" big_orders --format json
check "schema missing" 23 "" "table or view not found: nope" -- schema "$db" nope
check "catalog" 0 "kind  | name       | rows | columns | indexes
------+------------+------+---------+--------
view  | big_orders |      |       5 |       0
table | customers  | 3    |       3 |       0
table | orders     | 4    |       5 |       0" -- catalog "$db"
check "catalog with sizes and the check" 0 "kind  | name       | rows | bytes | columns | indexes
------+------------+------+-------+---------+--------
view  | big_orders |      |       |       5 |       0
table | customers  | 3    | 4096  |       3 |       0
table | orders     | 4    | 4096  |       5 |       0
quick check: ok" -- catalog "$db" --sizes --check --budget-ms 30000
# The library's answer as it is: only its elapsed time differs from run to run.
json=$("$tool" catalog "$db" --format json | sed 's/"elapsed_ms":[0-9]*/"elapsed_ms":0/')
if [[ "$json" == '{"file":{"page_size":4096,'*'"warnings":[],"check":null,"budget_ms":100,"elapsed_ms":0,"complete":true}' ]]; then
  passed=$((passed + 1))
else
  echo "FAIL catalog json: $json"
  failed=$((failed + 1))
fi
check "catalog budget range" 2 "" "--budget-ms needs a number 1..30000" -- catalog "$db" --budget-ms 0
check "sizes only for catalog" 2 "" "--sizes and --check are for catalog" -- tables "$db" --sizes
check "budget only for counting" 2 "" "--budget-ms is for catalog and tables --counts" -- tables "$db" --budget-ms 5
check "tables with counts" 0 $'big_orders\t\ncustomers\t3\norders\t4' -- tables "$db" --counts
check "tables with counts as json" 0 '[{"name":"big_orders","rows":null},{"name":"customers","rows":{"count":3,"exact":true}},{"name":"orders","rows":{"count":4,"exact":true}}]' -- tables "$db" --counts --format json
check "describe" 0 '{"class":1,"readonly":true,"columns":[{"name":"id","decltype":"INTEGER","database":"main","table":"customers","column":"id"}],"params":[":c"]}' -- describe "$db" "SELECT id FROM customers WHERE city = :c"

# A pipe gets JSON Lines by default; every value keeps its type.
check "query jsonl default" 0 '{"i":1,"big":-9223372036854775808,"r":1.5,"w":140.0,"n":null,"t":"a,b \"c\"","b":{"base64":"AP8="},"e":""}' -- query "$empty" "$VALUES"
# CSV: NULL is the one empty field, an empty text is "".
check "query csv" 0 "i,big,r,w,n,t,b,e$CR
1,-9223372036854775808,1.5,140.0,,\"a,b \"\"c\"\"\",00ff,\"\"$CR" -- query "$empty" "$VALUES" --format csv
check "query table" 0 "i | big                  | r   | w     | n    | t       | b       | e
--+----------------------+-----+-------+------+---------+---------+--
1 | -9223372036854775808 | 1.5 | 140.0 | NULL | a,b \"c\" | x'00ff' | 
(1 row)" -- query "$empty" "$VALUES" --format table
check "query json" 0 '{"columns":["a","a"],"rows":[{"a":1,"a":2}]}' -- query "$empty" "SELECT 1 AS a, 2 AS a" --format json
check "query json, one page" 0 '{"columns":["a","a"],"rows":[{"a":1,"a":2}],"offset":0,"limit":100,"returned":1,"more":false}' -- query "$empty" "SELECT 1 AS a, 2 AS a" --format json --limit 100
check "duplicate names in csv" 0 "a,a$CR
1,2$CR" -- query "$empty" "SELECT 1 AS a, 2 AS a" --format csv
check "csv quoting" 0 "\"x,y\"$CR
\"line
break\"$CR
\"say \"\"hi\"\"\"$CR
plain$CR" -- query "$empty" "SELECT 'line' || char(10) || 'break' AS \"x,y\" UNION ALL SELECT 'say \"hi\"' UNION ALL SELECT 'plain'" --format csv
check "table escapes control characters" 0 "v
-------------
a\\nb\\tc\\x01\\\\
(1 row)" -- query "$empty" "SELECT 'a' || char(10) || 'b' || char(9) || 'c' || char(1) || '\\' AS v" --format table
check "params by position" 0 '{"?1":7,"?2":"x","?3":{"base64":"AQ=="}}' -- query "$empty" "SELECT ?1, ?2, ?3" --params '[7,"x",{"base64":"AQ=="}]'
check "offset and limit" 0 $'{"id":2}\n{"id":3}' -- query "$db" "SELECT id FROM orders ORDER BY id" --offset 1 --limit 2
check "more rows hinted" 0 "id
--
 1
(1 row)" "more rows follow: --offset 1, or --all" -- query "$db" "SELECT id FROM orders ORDER BY id" --limit 1 --format table
check "all rows" 0 "$(seq -f '{"i":%g}' 1 2500)" -- query "$empty" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) SELECT i FROM n" --all

# No silent cut: a pipe gets every row by default, in every format, and a
# --limit that leaves rows says so on standard error, in every format; one
# that leaves none says nothing.
N2500="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) SELECT i FROM n"
check "every row by default" 0 "$(seq -f '{"i":%g}' 1 2500)" -- query "$empty" "$N2500"
check "every row as csv" 0 "$(printf 'i\r\n'; seq -f '%g'$'\r' 1 2500)" -- query "$empty" "$N2500" --format csv
check "every row from an offset" 0 "$(seq -f '{"i":%g}' 1001 2500)" -- query "$empty" "$N2500" --offset 1000
check "every row from an offset as csv" 0 "$(printf 'i\r\n'; seq -f '%g'$'\r' 2499 2500)" -- query "$empty" "$N2500" --offset 2498 --format csv
for fmt in jsonl csv json table; do
  check "a cut says so ($fmt)" 0 "$("$tool" query "$empty" "$N2500" --limit 1200 --offset 100 --format "$fmt" 2>/dev/null)" \
    "more rows follow: --offset 1300, or --all" -- query "$empty" "$N2500" --limit 1200 --offset 100 --format "$fmt"
done
check "a cut of 1200 rows" 0 "$(seq -f '{"i":%g}' 101 1300)" -- query "$empty" "$N2500" --limit 1200 --offset 100
check "csv of --limit 0" 0 "i$CR" "more rows follow: --offset 0, or --all" -- query "$empty" "$N2500" --limit 0 --format csv
quiet() {  # NAME ARGS...: exit 0 and nothing on standard error
  local name=$1
  shift
  if "$tool" "$@" >/dev/null 2>"$work/quiet.err" && [ ! -s "$work/quiet.err" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: $(cat "$work/quiet.err")"
    failed=$((failed + 1))
  fi
}
for fmt in jsonl csv json table; do
  quiet "a limit that leaves nothing ($fmt)" query "$empty" "$N2500" --limit 500 --offset 2000 --format "$fmt"
done
quiet "every row, nothing to say" query "$empty" "$N2500" --format csv

# Every value as the file holds it: in CSV as the sqlite3 shell writes it
# (the bytes, Inf), in JSON kept exactly, in a table escaped.
EXACT="SELECT 1e999 AS inf, -1e999 AS ninf, CAST(x'61ff62' AS TEXT) AS bad, 9223372036854775807 AS big, '' AS e, NULL AS n, x'' AS eb"
check "exact csv" 0 "inf,ninf,bad,big,e,n,eb$CR
Inf,-Inf,a"$'\xff'"b,9223372036854775807,\"\",,\"\"$CR" -- query "$empty" "$EXACT" --format csv
check "exact jsonl" 0 '{"inf":{"real":"Infinity"},"ninf":{"real":"-Infinity"},"bad":{"text_base64":"Yf9i"},"big":9223372036854775807,"e":"","n":null,"eb":{"base64":""}}' -- query "$empty" "$EXACT"
check "exact json" 0 '{"columns":["inf","ninf","bad","big","e","n","eb"],"rows":[{"inf":{"real":"Infinity"},"ninf":{"real":"-Infinity"},"bad":{"text_base64":"Yf9i"},"big":9223372036854775807,"e":"","n":null,"eb":{"base64":""}}]}' -- query "$empty" "$EXACT" --format json
check "exact table" 0 "inf | ninf | bad    | big                 | e | n    | eb
----+------+--------+---------------------+---+------+----
Inf | -Inf | a\\xffb | 9223372036854775807 |   | NULL | x''
(1 row)" -- query "$empty" "$EXACT" --format table
check "exact csv, one page" 0 "inf,bad$CR
-Inf,a"$'\xff'"b$CR" -- query "$empty" "SELECT -1e999 AS inf, CAST(x'61ff62' AS TEXT) AS bad" --format csv --limit 1
check "all as json" 0 '{"columns":["i"],"rows":[{"i":1},{"i":2}]}' -- query "$empty" "SELECT 1 AS i UNION ALL SELECT 2" --all --format json
check "exec" 0 "2" -- exec "$work/rw.db" "UPDATE customers SET city = :c WHERE id < :n" --params '{"c":"Rome","n":3}'
check "exec changed the file" 0 $'{"city":"Rome"}\n{"city":"Rome"}' -- query "$work/rw.db" "SELECT city FROM customers WHERE id < 3"

# rows: a table without SQL, page by page; the next page's token on stderr.
check "rows table" 0 "id | name  | city
---+-------+---------
 2 | Linus | Helsinki
 3 | Grace | NULL
(2 rows)" "next page: --after " -- rows "$db" customers --order name:desc --limit 2 --format table
next=$("$tool" rows "$db" customers --order name:desc --limit 2 2>&1 >/dev/null | sed -n 's/.*--after //p')
check "rows after a token" 0 '{"id":1,"name":"Ada","city":"London"}' -- rows "$db" customers --order name:desc --limit 2 --after "$next"
check "rows where and count" 0 '{"id":2,"customer":1,"total":140.0,"note":null,"receipt":null}' "1 row match" -- rows "$db" orders --where 'total > 100' --where 'note is null' --order total --count --format jsonl
check "rows in and text values" 0 '{"id":1,"name":"Ada","city":"London"}' -- rows "$db" customers --where 'id in [1,3]' --where 'city = London'
check "rows of a view by position" 0 '{"id":2,"customer":1,"total":140.0,"note":null,"receipt":null}' -- rows "$db" big_orders --limit 1 --format jsonl
check "rows all" 0 $'{"id":3,"name":"Grace","city":null}\n{"id":2,"name":"Linus","city":"Helsinki"}\n{"id":1,"name":"Ada","city":"London"}' -- rows "$db" customers --order id:desc --all
check "rows bad filter" 2 "" "--where needs 'COLUMN OP VALUE'" -- rows "$db" orders --where 'total ~ 3'
check "rows unknown column" 11 "" "unknown column: nope" -- rows "$db" orders --order nope
check "rows bad token" 11 "" "invalid browse token" -- rows "$db" orders --after '!!'
check "rows other request's token" 11 "" "browse token belongs to another request" -- rows "$db" customers --after "$next"
check "rows options for rows only" 2 "" "are for rows" -- query "$db" "SELECT 1" --count

# Failures: the status is 10 + the library's code; usage is 2.
check "rejected write" 14 "" "query rejected" -- query "$db" "DELETE FROM orders"
check "sql error" 17 "" "prepare failed: no such table: nope" -- query "$db" "SELECT * FROM nope"
check "bad params" 11 "" "invalid parameters" -- query "$db" "SELECT ?" --params '[1'
check "constraint" 19 "" "FOREIGN KEY constraint failed" -- exec "$work/rw.db" "DELETE FROM customers WHERE id = 1"
check "exec rejects a read" 14 "" "exec rejected" -- exec "$work/rw.db" "SELECT 1"
check "missing file" 15 "" "cannot open database" -- tables "$work/missing.db"
check "not a database" 16 "" "file is not a database" -- tables "$0"
check "unknown command" 2 "" "unknown command: drop" -- drop "$db"
check "unknown option" 2 "" "unknown option: --nope" -- query "$db" "SELECT 1" --nope
check "limit and all" 2 "" "exclude each other" -- query "$db" "SELECT 1" --limit 5 --all
check "limit range" 2 "" "--limit needs a number" -- query "$db" "SELECT 1" --limit 100001
check "bad format" 2 "" "unknown format: xml" -- query "$db" "SELECT 1" --format xml
check "busy timeout range" 2 "" "--busy-timeout-ms needs a number" -- tables "$db" --busy-timeout-ms 30001
check "missing argument" 2 "" "query takes 2 arguments" -- query "$db"
check "sql from stdin" 0 '{"x":5}' -- query "$empty" - <<<"SELECT 5 AS x"

# --immutable: a WAL file read as immutable media, nothing made beside it
# (a plain read-only open makes -wal and -shm); not for exec.
python3 - "$work/wal.db" <<'PY' || { echo "wal file not made"; exit 1; }
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("PRAGMA journal_mode=WAL")
con.execute("CREATE TABLE w(x)")
con.execute("INSERT INTO w VALUES (1), (2)")
con.commit()
con.close()
PY
rm -f "$work/wal.db-wal" "$work/wal.db-shm"
check "immutable" 0 '{"n":2}' -- query "$work/wal.db" "SELECT count(*) AS n FROM w" --immutable
if [ -e "$work/wal.db-shm" ] || [ -e "$work/wal.db-wal" ]; then
  echo "FAIL immutable: a file was made beside the database"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
check "immutable exec" 2 "" "--immutable opens read-only" -- exec "$work/wal.db" "DELETE FROM w" --immutable

# --busy-timeout-ms covers the open: a writer's lock is waited for, and
# without a timeout the open fails at once with the busy code (10 + 8).
lock() {  # PATH SECONDS: holds PATH locked from another process that long
  python3 -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))' "$1" "$2" >"$work/lock.out" &
  lock_pid=$!
  for _ in $(seq 100); do grep -q locked "$work/lock.out" 2>/dev/null && return; sleep 0.05; done
}
cp "$db" "$work/locked.db"
lock "$work/locked.db" 0.5
check "open waits for a lock" 0 '{"n":3}' -- query "$work/locked.db" "SELECT count(*) AS n FROM customers" --busy-timeout-ms 20000
wait "$lock_pid"
lock "$work/locked.db" 30
check "open refused by a lock" 18 "" "database is locked: $work/locked.db (waited 0 ms)" -- tables "$work/locked.db"
kill "$lock_pid"
wait "$lock_pid" 2>/dev/null

# --time-limit-ms needs sqlr_set_time_limit (libsqlr 0.3): without it the
# option is refused as usage, with it the operation times out (10 + 12).
ENDLESS="WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n"
if "$tool" --version | grep -q 'libsqlr 0\.[0-2]\.'; then
  check "time limit needs 0.3" 2 "" "needs libsqlr 0.3" -- query "$empty" "$ENDLESS" --time-limit-ms 200
else
  check "time limit" 22 "" "operation timed out after 200 ms" -- query "$empty" "$ENDLESS" --time-limit-ms 200
fi

# Ctrl-C: the running operation is cancelled and the tool exits 130 at once.
ROWS="WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x, 'row ' || x FROM n"
interrupt() {  # NAME ARGS...: SIGINT half a second in must end the tool with 130 at once
  local name=$1
  shift
  "$tool" "$@" >/dev/null 2>"$work/sigint.err" &
  local pid=$!
  sleep 0.5
  local start
  start=$(date +%s%N)
  kill -INT "$pid"
  wait "$pid"
  local status=$?
  local ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ "$status" = 130 ] && [ "$ms" -lt 5000 ]; then
    passed=$((passed + 1))
  else
    echo "FAIL SIGINT $name: exit $status after $ms ms: $(cat "$work/sigint.err")"
    failed=$((failed + 1))
  fi
}
interrupt "one page" query "$empty" "$ENDLESS"
interrupt "--all" query "$empty" "$ROWS" --all
interrupt "--all to a table" query "$empty" "$ROWS" --all --format table
interrupt "every row as csv" query "$empty" "$ROWS" --format csv
# No cancel reaches an open, which has no handle yet: the tool leaves.
lock "$work/locked.db" 30
interrupt "an open waiting for a lock" tables "$work/locked.db" --busy-timeout-ms 20000
kill "$lock_pid"
wait "$lock_pid" 2>/dev/null

# --all holds one page at a time: 3,000,000 rows (some 80 MB of CSV) in a
# small, fixed resident size, sampled while it runs.
if [ -z "$sanitized" ]; then
  BIG="WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000000) SELECT x, 'row number ' || x, x * 0.25 FROM n"
  "$tool" query "$empty" "$BIG" --all --format csv >"$work/big.csv" &
  pid=$!
  peak=0
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
    [ -n "$rss" ] && [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  wait "$pid"
  status=$?
  lines=$(wc -l <"$work/big.csv")
  if [ "$status" = 0 ] && [ "$lines" = 3000001 ] && [ "$peak" -gt 0 ] && [ "$peak" -lt 32768 ]; then
    passed=$((passed + 1))
  else
    echo "FAIL --all memory: exit $status, $lines lines, peak RSS $peak kB"
    failed=$((failed + 1))
  fi
  rm -f "$work/big.csv"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
