#!/usr/bin/env bash
# Builds the libFuzzer targets under AddressSanitizer and UndefinedBehavior-
# Sanitizer and runs each for a bounded time, starting from a scratch copy of
# the committed seeds in fuzz/corpus (which is never written to). Fails when a
# target crashes, leaks or trips a sanitizer; the reproducer is kept in
# $FUZZ_BUILD/artifacts.
#
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_TARGETS  targets to run (default: classify base64 api page params)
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

cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSQLR_FUZZ=ON -DSQLR_BUILD_TESTS=OFF -DSQLR_BUILD_EXAMPLES=OFF \
  -DSQLR_SANITIZE=address,undefined >/dev/null
targets=()
for t in $FUZZ_TARGETS; do targets+=("${t}_fuzz"); done
cmake --build "$FUZZ_BUILD" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/sqlr-fuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$FUZZ_BUILD/artifacts"
mkdir -p "$artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

max_len() {
  case "$1" in
    api) echo 32768 ;;
    *) echo 4096 ;;
  esac
}

failed=()
for t in $FUZZ_TARGETS; do
  cp -r "fuzz/corpus/$t" "$work/$t"
  log "$t: fuzzing for ${FUZZ_SECONDS}s"
  status=0
  "$FUZZ_BUILD/fuzz/${t}_fuzz" "$work/$t" \
    -max_total_time="$FUZZ_SECONDS" -timeout=20 -rss_limit_mb=2048 \
    -max_len="$(max_len "$t")" -dict=fuzz/sql.dict \
    -artifact_prefix="$artifacts/$t-" -print_final_stats=1 \
    >"$work/$t.log" 2>&1 || status=$?
  runs=$(grep -o 'Done [0-9]* runs' "$work/$t.log" | grep -o '[0-9]*' || true)
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$t.log"
    log "$t: FAILED (exit $status); reproduce with: $FUZZ_BUILD/fuzz/${t}_fuzz $artifacts/$t-*"
    failed+=("$t")
  else
    log "$t: ${runs:-?} runs, no crash"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  log "crashed: ${failed[*]}"
  exit 1
fi
