#!/usr/bin/env bash
# The Python package's unit tests against a built library. Exits 77 (a skip)
# when python3 is missing and for a library built with a sanitizer, whose
# runtime an uninstrumented interpreter cannot load.
#   run.sh LIBRARY
set -euo pipefail
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
python=${PYTHON:-python3}
if ! command -v "$python" >/dev/null || ! "$python" -c 'import ctypes, sqlite3' 2>/dev/null; then
  echo "python3 with ctypes and sqlite3 not found: skipped"
  exit 77
fi
if objdump -p "$lib" | grep NEEDED | grep -Eq 'lib(asan|tsan|ubsan)\.'; then
  echo "sanitized library: skipped"
  exit 77
fi
export SQLR_LIBRARY=$lib PYTHONPATH="$here/.." PYTHONDONTWRITEBYTECODE=1
exec "$python" -W error::ResourceWarning -m unittest discover -s "$here" -t "$here" -v
