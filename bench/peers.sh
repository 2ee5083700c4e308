#!/usr/bin/env bash
# W1 (100000 rows as JSON text) with Python's sqlite3 + json and with Node's
# better-sqlite3 + JSON.stringify, next to the floor and the library measured
# by sqlr_bench. A missing peer is skipped, never an error.
#   bench/peers.sh BUILD_DIR [--install] [REPS]
# --install fetches better-sqlite3@12 with npm into BUILD_DIR/peers (only
# there) and compiles it against the installed Node headers.
# W12 then reads every row of the table in Node, with the sqlr package's
# iterate() (packed around BUILD_DIR's library and installed into
# BUILD_DIR/peers-sqlr on every run) against better-sqlite3's iterate().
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
exit 0
