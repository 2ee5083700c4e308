#!/usr/bin/env bash
# Builds the libFuzzer targets under AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for a bounded time on several worker processes at
# once (libFuzzer's -jobs), starting from a scratch copy of the committed seeds
# in fuzz/corpus (which is never written to); the workers share that copy, so
# what one finds the others pick up. Prints the runs of every target, summed
# over its workers. Fails when any worker crashes, leaks or trips a sanitizer;
# the reproducer and that worker's log are kept in $FUZZ_BUILD/artifacts.
#
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_TARGETS  targets to run (default: classify base64 api page params)
#   FUZZ_WORKERS  worker processes per target (default: one per core, less
#                 one for the rest of the machine where there are more than 2)
set -euo pipefail

FUZZ_SECONDS=${FUZZ_SECONDS:-45}
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
FUZZ_TARGETS=${FUZZ_TARGETS:-classify base64 api page params}

log() { printf 'run-fuzz: %s\n' "$*"; }

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  log "clang/clang++ not found; skipping the fuzz run"
  exit 0
fi

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cores=$(nproc)
if [ -z "${FUZZ_WORKERS:-}" ]; then
  FUZZ_WORKERS=$cores
  [ "$cores" -gt 2 ] && FUZZ_WORKERS=$((cores - 1))
fi

cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSQLR_FUZZ=ON -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF \
  -DSQLR_SANITIZE=address,undefined >/dev/null
targets=()
for t in $FUZZ_TARGETS; do targets+=("${t}_fuzz"); done
cmake --build "$FUZZ_BUILD" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/sqlr-fuzz-run-XXXXXX")
# The targets' own scratch files (the databases the whole-API target writes,
# syncs and removes on every input) go to a memory file system where there is
# one, in a folder removed with the rest even when a worker crashed.
scratch=$work
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d /dev/shm/sqlr-fuzz-run-XXXXXX)
fi
trap 'rm -rf "$work" "$scratch"' EXIT
mkdir -p "$FUZZ_BUILD/artifacts"
# The workers run in a folder of their own (each writes fuzz-N.log there).
artifacts=$(cd "$FUZZ_BUILD/artifacts" && pwd)
bin=$(cd "$FUZZ_BUILD/fuzz" && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

max_len() {
  case "$1" in
    api) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

# The runs a target's workers made, from the line each prints as it ends.
runs_of() {
  cat "$1"/fuzz-*.log 2>/dev/null | sed -n 's/^Done \([0-9]*\) runs.*/\1/p' |
    awk '{ n += $1 } END { print n + 0 }'
}

failed=()
total=0
for t in $FUZZ_TARGETS; do
  cp -r "fuzz/corpus/$t" "$work/$t"
  mkdir "$work/$t-logs"
  log "$t: fuzzing for ${FUZZ_SECONDS}s on $FUZZ_WORKERS workers"
  status=0
  (cd "$work/$t-logs" && TMPDIR=$scratch \
    "$bin/${t}_fuzz" "$work/$t" -jobs="$FUZZ_WORKERS" -workers="$FUZZ_WORKERS" \
      -max_total_time="$FUZZ_SECONDS" -timeout=20 -rss_limit_mb=2048 \
      -max_len="$(max_len "$t")" -dict="$top/fuzz/sql.dict" \
      -artifact_prefix="$artifacts/$t-" -print_final_stats=1) \
    >"$work/$t.log" 2>&1 || status=$?
  runs=$(runs_of "$work/$t-logs")
  total=$((total + runs))
  # A worker that failed says so in its exit code (a leak found at exit comes
  # after its closing line); one without an exit code or a closing line was
  # killed.
  broken=()
  for f in "$work/$t-logs"/fuzz-*.log; do
    n=$(basename "$f" .log)
    n=${n#fuzz-}
    if ! grep -q "^=* Job $n exited with exit code 0 =*$" "$work/$t.log" ||
      ! grep -q '^Done [0-9]* runs' "$f"; then
      broken+=("$f")
    fi
  done
  if [ "$status" -ne 0 ] || [ "${#broken[@]}" -ne 0 ]; then
    mkdir -p "$artifacts/logs"
    for f in "${broken[@]}"; do
      tail -n 60 "$f"
      cp "$f" "$artifacts/logs/$t-$(basename "$f")"
    done
    [ "${#broken[@]}" -ne 0 ] || tail -n 60 "$work/$t.log"
    units=$(cat "${broken[@]}" /dev/null | sed -n 's/.*Test unit written to \(.*\)$/\1/p' | sort -u |
      tr '\n' ' ')
    log "$t: FAILED (exit $status; logs in $artifacts/logs); reproduce with:" \
      "$FUZZ_BUILD/fuzz/${t}_fuzz ${units:-$artifacts/$t-*}"
    failed+=("$t")
  else
    log "$t: $runs runs, no crash"
  fi
done
log "$total runs in all"

if [ "${#failed[@]}" -ne 0 ]; then
  log "crashed: ${failed[*]}"
  exit 1
fi
