#!/usr/bin/env bash
# Builds the wheel from a built library, checks its platform tag against the
# newest GLIBC version the shared object needs (as objdump reads it), installs
# it with pip into a fresh virtual environment, offline, and uses it from
# there: the package must find its own copy of the library. Exits 77 (a skip)
# without python3's venv and pip, and for a sanitized library.
#   wheel.sh LIBRARY WORK_DIR
set -euo pipefail
lib=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
python=${PYTHON:-python3}
if objdump -p "$lib" | grep NEEDED | grep -Eq 'lib(asan|tsan|ubsan)\.'; then
  echo "sanitized library: skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
if ! "$python" -m venv "$work/venv" >/dev/null 2>&1 || [ ! -x "$work/venv/bin/pip" ]; then
  echo "python3 -m venv with pip not available: skipped"
  exit 77
fi

wheel=$("$python" "$here/../build_wheel.py" "$lib" "$work/dist")
echo "built $wheel"
newest=$(objdump -p "$lib" | sed -n 's/.*GLIBC_\([0-9]*\)\.\([0-9]*\).*/\1 \2/p' | sort -n -k1,1 -k2,2 | tail -1)
want="manylinux_${newest% *}_${newest#* }_x86_64"
# glibc 2.17 is also manylinux2014, the name pip before 20.3 knows.
[ "$newest" != "2 17" ] || want="$want.manylinux2014_x86_64"
case "$(basename "$wheel")" in
  sqlr-*-py3-none-"$want".whl) echo "tag $want" ;;
  *) echo "wheel $(basename "$wheel") is not tagged $want"; exit 1 ;;
esac
"$python" - "$wheel" <<'PY'
import base64, hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = set(z.namelist())
record = [n for n in names if n.endswith(".dist-info/RECORD")][0]
listed = set()
for line in z.read(record).decode().splitlines():
    name, digest, size = line.rsplit(",", 2)
    listed.add(name)
    if name == record:
        continue
    data = z.read(name)
    want = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert digest == want and int(size) == len(data), name
assert listed == names, names ^ listed
assert {"sqlr/libsqlr.so.0", "sqlr/py.typed", "sqlr/__init__.py"} <= names, names
print("RECORD matches every file")
PY

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
"$work/venv/bin/pip" install --no-index --no-deps --quiet "$wheel"
unset SQLR_LIBRARY PYTHONPATH
cd "$work"
"$work/venv/bin/python" - <<'PY'
import os, sqlite3, sqlr
from sqlr import _native
lib = _native.native()
pkg = os.path.dirname(sqlr.__file__)
assert lib.path == os.path.join(pkg, "libsqlr.so.0"), lib.path
assert sqlr.__version__ == sqlr.library_version(), (sqlr.__version__, sqlr.library_version())
sqlite3.connect("w.db").close()
with sqlr.open("w.db") as db:
    page = db.query("SELECT 1 AS a, x'00ff' AS b, 9223372036854775807 AS c")
    assert page.rows == [(1, b"\x00\xff", 9223372036854775807)], page.rows
print("installed sqlr", sqlr.__version__, "from", pkg)
PY
