#!/usr/bin/env bash
# W1 (100000 rows as JSON text) with Python's sqlite3 + json and with Node's
# better-sqlite3 + JSON.stringify, next to the floor and the library measured
# by sqlr_bench; then W10, the time Python's json.loads and Node's JSON.parse
# take to read W1's page and the same page with rows as arrays. A missing
# peer is skipped, never an error.
#   bench/peers.sh BUILD_DIR [--install] [REPS]
# --install fetches better-sqlite3@12 with npm into BUILD_DIR/peers (only
# there) and compiles it against the installed Node headers.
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
