#!/usr/bin/env bash
# Runs examples/sqlr_demo.py against a built library and, when the C host is
# given too, requires both to print the same lines: the ctypes bindings then
# marshal every argument and result as the C declarations do. Exits 77 (a
# skip) when python3, or its ctypes or sqlite3 module, is missing, and for a
# library built with AddressSanitizer or ThreadSanitizer, whose runtime an
# uninstrumented interpreter cannot load.
#
#   run.sh DEMO_PY LIBRARY WORK_DIR [C_DEMO]
set -euo pipefail
demo=$1 lib=$2 work=$3 cdemo=${4:-}
python=${PYTHON:-python3}

if ! command -v "$python" >/dev/null || ! "$python" -c 'import ctypes, sqlite3' 2>/dev/null; then
  echo "python3 with ctypes and sqlite3 not found: skipped"
  exit 77
fi

if objdump -p "$lib" | grep NEEDED | grep -Eq 'lib(asan|tsan)\.'; then
  echo "sanitized library: skipped"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/py"
"$python" "$demo" "$lib" "$work/py" >"$work/py.out"
cat "$work/py.out"
if [ -n "$cdemo" ]; then
  mkdir -p "$work/c"
  "$cdemo" "$lib" "$work/c" >"$work/c.out"
  diff -u "$work/c.out" "$work/py.out"
fi
