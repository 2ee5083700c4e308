#!/usr/bin/env bash
# W1 (100000 rows as JSON text) with Python's sqlite3 + json and with Node's
# better-sqlite3 + JSON.stringify, next to the floor and the library measured
# by sqlr_bench; then W10, the time Python's json.loads and Node's JSON.parse
# take to read W1's page and the same page with rows as arrays. A missing
# peer is skipped, never an error.
#   bench/peers.sh BUILD_DIR [--install] [REPS]
# --install fetches better-sqlite3@12 with npm into BUILD_DIR/peers (only
# there) and compiles it against the installed Node headers.
# W12 then reads every row of the table in Node, with the sqlr package's
# iterate() (packed around BUILD_DIR's library and installed into
# BUILD_DIR/peers-sqlr on every run) against better-sqlite3's iterate().
# W15 exports a 3,000,000-row table with the sqlr tool as CSV and as JSON
# Lines, against the sqlite3 shell's -csv and -json (the target: at most
# 0.80 of its time each).
set -u
build=${1:?usage: peers.sh BUILD_DIR [--install] [REPS]}
shift
install=0
if [ "${1:-}" = "--install" ]; then
  install=1
  shift
fi
reps=${1:-7}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/sqlr_bench"
modules="$build/peers/node_modules"

if [ ! -x "$bench" ]; then
  echo "peers: $bench not built; run make bench first"
  exit 0
fi
db=$("$bench" --dir "$build" --make-db) || exit 0

if [ "$install" = 1 ] && [ ! -e "$modules/better-sqlite3/build/Release/better_sqlite3.node" ]; then
  if command -v npm >/dev/null && command -v node >/dev/null; then
    mkdir -p "$build/peers"
    # npm does not run the package's build script, so it is compiled here,
    # from source against the local Node headers.
    npm install --no-audit --no-fund --no-save --ignore-scripts --prefix "$build/peers" \
      better-sqlite3@12 >/dev/null 2>&1 || echo "peers: npm install of better-sqlite3@12 failed"
    gyp=$(dirname "$(command -v npm)")/../lib/node_modules/npm/node_modules/node-gyp/bin/node-gyp.js
    if [ -d "$modules/better-sqlite3" ] && [ -f "$gyp" ]; then
      (cd "$modules/better-sqlite3" && node "$gyp" rebuild --release --nodedir=/usr >/dev/null 2>&1) ||
        echo "peers: building better-sqlite3 failed"
    fi
  else
    echo "peers: npm or node missing, Node peer skipped"
  fi
fi

echo "W1 peers (separate processes, $reps repetitions each, medians, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
floor_ms=""
line=$("$bench" --dir "$build" --profile W1 floor --reps "$reps" | tail -1)
floor_ms=$(echo "$line" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p')
lib_line=$("$bench" --dir "$build" --profile W1 library --reps "$reps" | tail -1)
lib_ms=$(echo "$lib_line" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p')
report() {  # name ms
  if [ -n "$floor_ms" ]; then
    awk -v n="$1" -v t="$2" -v f="$floor_ms" 'BEGIN { printf "  %-34s %9.1f ms   %5.2f x floor\n", n, t, t / f }'
  else
    printf "  %-34s %9.1f ms\n" "$1" "$2"
  fi
}
[ -n "$floor_ms" ] && report "floor (yyjson, straightforward)" "$floor_ms"
[ -n "$lib_ms" ] && report "library (sqlr_query)" "$lib_ms"
if command -v python3 >/dev/null; then
  out=$(python3 "$here/peer_python.py" "$db" "$reps" 2>/dev/null) && report "python sqlite3 + json" "$(echo "$out" | cut -d' ' -f2)" ||
    echo "  python peer failed"
else
  echo "  python3 missing, skipped"
fi
if command -v node >/dev/null && [ -e "$modules/better-sqlite3/build/Release/better_sqlite3.node" ]; then
  out=$(node "$here/peer_node.js" "$modules" "$db" "$reps" 2>/dev/null) && report "node better-sqlite3 + JSON.stringify" "$(echo "$out" | cut -d' ' -f2)" ||
    echo "  node peer failed"
else
  echo "  node better-sqlite3 not installed, skipped (make bench-peers installs it)"
fi

# W9: 10,000 lookups of distinct ids, the library through sqlr_query_params
# (its kept statement), Python's sqlite3 (its statement cache) and
# better-sqlite3 (one prepared statement), each answer as a page's JSON text.
rows=$(sqlite3_rows=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT max(id) FROM wide').fetchone()[0])" "$db" 2>/dev/null) && echo "$sqlite3_rows")
lib_us=$("$bench" --dir "$build" --reps "$reps" --profile W9 library | sed -n 's/^W9 \([0-9.]*\) us.*/\1/p')
if [ -n "$lib_us" ] && [ -n "$rows" ]; then
  echo "W9 10000 lookups of distinct ids, microseconds per lookup (medians of $reps):"
  printf "  %-34s %9.2f us\n" "library (sqlr_query_params)" "$lib_us"
  py_us=$(python3 "$here/peer_lookups.py" "$db" "$rows" "$reps" 2>/dev/null | sed -n 's/^python //p')
  [ -n "$py_us" ] && awk -v n="python sqlite3 + json" -v t="$py_us" -v l="$lib_us" \
    'BEGIN { printf "  %-34s %9.2f us   library %.2f x its time\n", n, t, l / t }'
  if command -v node >/dev/null && [ -e "$modules/better-sqlite3/build/Release/better_sqlite3.node" ]; then
    node_us=$(node "$here/peer_lookups.js" "$modules" "$db" "$rows" "$reps" 2>/dev/null | sed -n 's/^node //p')
    [ -n "$node_us" ] && awk -v n="node better-sqlite3 + JSON.stringify" -v t="$node_us" -v l="$lib_us" \
      'BEGIN { printf "  %-34s %9.2f us   library %.2f x its time\n", n, t, l / t }'
  else
    echo "  node better-sqlite3 missing, skipped (make bench-peers installs it)"
  fi
else
  echo "  W9 failed"
fi

# W11: every row of 1,000,000 mixed rows as Python values, through the Python
# package's db.rows() and through Python's sqlite3, in one run, interleaved.
if command -v python3 >/dev/null && [ -e "$build/libsqlr.so.0" ]; then
  out=$(SQLR_LIBRARY="$build/libsqlr.so.0" python3 "$here/../bindings/python/bench_rows.py" \
    --dir "$build" --reps "$reps" 2>/dev/null)
  if [ -n "$out" ]; then
    a=$(echo "$out" | sed -n 's/^sqlite3 \([0-9.]*\) ms.*/\1/p')
    b=$(echo "$out" | sed -n 's/^sqlr \([0-9.]*\) ms.*/\1/p')
    r=$(echo "$out" | sed -n 's/^ratio \([0-9.]*\)$/\1/p')
    echo "W11 1000000 mixed rows to Python values ($reps repetitions, medians):"
    printf "  %-34s %9.1f ms\n" "python sqlite3 (for row in execute)" "$a"
    printf "  %-34s %9.1f ms   %5.2f x sqlite3\n" "python sqlr db.rows()" "$b" "$r"
  else
    echo "  W11 python rows benchmark failed"
  fi
else
  echo "  W11: python3 or $build/libsqlr.so.0 missing, skipped"
fi

# W12: the Node package's iterate() against better-sqlite3's, same file, same
# process, interleaved repetitions.
sqlr_modules="$build/peers-sqlr/node_modules"
if command -v node >/dev/null && command -v npm >/dev/null && [ -e "$build/libsqlr.so.0" ]; then
  mkdir -p "$build/peers-sqlr"
  tarball=$(bash "$here/../bindings/node/scripts/pack.sh" "$build/libsqlr.so.0" "$build/peers-sqlr/dist" \
            "$build/peers-sqlr/stage" 2>/dev/null) &&
    (cd "$build/peers-sqlr" && npm install --no-audit --no-fund --loglevel=error --prefer-offline --no-save \
       "$tarball" >/dev/null 2>&1) || echo "  W12: packing or installing the sqlr Node package failed"
fi
if [ -e "$sqlr_modules/sqlr" ] && [ -e "$modules/better-sqlite3/build/Release/better_sqlite3.node" ]; then
  out=$(node "$here/peer_node_iterate.js" "$modules" "$sqlr_modules" "$db" "$reps" 2>/dev/null)
  ours=$(echo "$out" | awk '$1 == "sqlr" {print $2}')
  theirs=$(echo "$out" | awk '$1 == "better-sqlite3" {print $2}')
  exact=$(echo "$out" | awk '$1 == "better-sqlite3-bigint" {print $2}')
  if [ -n "$ours" ] && [ -n "$theirs" ]; then
    echo "W12 every row of the 1,000,000 through iterate() in Node, rows as arrays, medians of $reps:"
    awk -v o="$ours" -v t="$theirs" -v e="$exact" 'BEGIN {
      printf "  %-34s %9.1f ms\n", "sqlr package iterate()", o
      printf "  %-34s %9.1f ms   sqlr %.2f x its time (target <= 2.00)\n", "better-sqlite3 iterate()", t, o / t
      if (e != "") printf "  %-34s %9.1f ms   sqlr %.2f x its time\n", "better-sqlite3, safeIntegers", e, o / e }'
  else
    echo "  W12 failed"
  fi
else
  echo "  W12 skipped: the sqlr Node package or better-sqlite3 is not installed (make bench-peers installs both)"
fi

# W15: every row of a 3,000,000-row table to a file (here /dev/null) with the
# tool, which writes the library's CSV and JSON Lines pages as they come,
# against the sqlite3 shell; both read the same file, in turn, medians of up
# to 3 runs. The table (integers, texts some of which CSV must quote, REALs,
# NULLs) is made once in BUILD_DIR with Python's sqlite3.
tool="$build/cli/sqlr"
w15_db="$build/w15.db"
if [ -x "$tool" ] && command -v sqlite3 >/dev/null && command -v python3 >/dev/null; then
  if [ ! -s "$w15_db" ]; then
    python3 - "$w15_db" <<'PY' || rm -f "$w15_db"
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executescript("""
PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
CREATE TABLE big(id INTEGER PRIMARY KEY, name TEXT, value REAL, note TEXT, flag INTEGER);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000)
INSERT INTO big SELECT x, 'row number ' || x, x * 0.25 + 0.125,
  CASE WHEN x % 7 = 0 THEN NULL WHEN x % 11 = 0 THEN 'a, "quoted" note'
       ELSE printf('%08x', (x * 2654435761) % 4294967296) END,
  x % 3 FROM c;
""")
con.close()
PY
  fi
  w15_reps=$(( reps < 3 ? reps : 3 ))
  w15() {  # COMMAND...: the median seconds of w15_reps runs, output to /dev/null
    local times=() i start
    for ((i = 0; i < w15_reps; i++)); do
      start=$(date +%s%N)
      "$@" >/dev/null 2>&1 || { echo "failed"; return; }
      times+=("$(( $(date +%s%N) - start ))")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f", t[int((NR + 1) / 2)] / 1e9 }'
  }
  q="SELECT * FROM big"
  ours_csv=$(w15 "$tool" query "$w15_db" "$q" --all --format csv)
  theirs_csv=$(w15 sqlite3 -csv -header "$w15_db" "$q")
  ours_jsonl=$(w15 "$tool" query "$w15_db" "$q" --all --format jsonl)
  theirs_json=$(w15 sqlite3 -json "$w15_db" "$q")
  echo "W15 a 3,000,000-row table exported by the sqlr tool and by the sqlite3 shell ($(sqlite3 --version | cut -d' ' -f1)), medians of $w15_reps:"
  awk -v a="$ours_csv" -v b="$theirs_csv" -v c="$ours_jsonl" -v d="$theirs_json" 'BEGIN {
    printf "  %-34s %9.3f s\n", "sqlite3 -csv -header", b
    printf "  %-34s %9.3f s   %.2f x sqlite3 (target <= 0.80)\n", "sqlr query --all --format csv", a, a / b
    printf "  %-34s %9.3f s\n", "sqlite3 -json", d
    printf "  %-34s %9.3f s   %.2f x sqlite3 (target <= 0.80)\n", "sqlr query --all --format jsonl", c, c / d }'
else
  echo "  W15 skipped: the tool ($tool), the sqlite3 shell or python3 is missing" \
    "(scripts/install-deps.sh check installs sqlite3)"
fi

# W10: the host's side of a page, parsing it, for W1's page and for the same
# page with rows as arrays (the library's own texts, written to files).
w1_json="$build/w1-page.json" w10_json="$build/w10-page.json"
w1_bytes=$("$bench" --dir "$build" --dump W1 "$w1_json") &&
  w10_bytes=$("$bench" --dir "$build" --dump W10 "$w10_json") || {
  echo "W10 parsers: the pages could not be written"
  exit 0
}
echo "W10 parsers (median of $reps parses each): W1 page $w1_bytes bytes, rows as arrays $w10_bytes bytes" \
  "($(awk -v a="$w10_bytes" -v b="$w1_bytes" 'BEGIN { printf "%.2f", a / b }')x)"
parsed() {  # name W1-ms W10-ms
  awk -v n="$1" -v a="$2" -v b="$3" \
    'BEGIN { printf "  %-34s W1 %8.1f ms   arrays %8.1f ms   %5.2f x\n", n, a, b, b / a }'
}
if command -v python3 >/dev/null; then
  out=$(python3 "$here/peer_parse.py" "$w1_json" "$w10_json" "$reps") &&
    parsed "python json.loads" "$(echo "$out" | cut -d' ' -f2)" "$(echo "$out" | cut -d' ' -f3)" ||
    echo "  python parser failed"
else
  echo "  python3 missing, skipped"
fi
if command -v node >/dev/null; then
  out=$(node "$here/peer_parse.js" "$w1_json" "$w10_json" "$reps") &&
    parsed "node JSON.parse" "$(echo "$out" | cut -d' ' -f2)" "$(echo "$out" | cut -d' ' -f3)" ||
    echo "  node parser failed"
else
  echo "  node missing, skipped"
fi
rm -f "$w1_json" "$w10_json"
exit 0
