#!/usr/bin/env bash
# Packs the Node package with the built shared object inside:
#   pack.sh LIBRARY OUT_DIR [STAGE_DIR]
# LIBRARY is libsqlr.so.0 (or the file it links to) from the CMake build. The
# package is staged in STAGE_DIR (default: OUT_DIR/stage), takes its version
# from include/sqlr.h, and OUT_DIR gets sqlr-VERSION.tgz; its path is printed.
set -euo pipefail
lib=${1:?usage: pack.sh LIBRARY OUT_DIR [STAGE_DIR]}
out=${2:?usage: pack.sh LIBRARY OUT_DIR [STAGE_DIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
top=$(cd "$here/../.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=${3:-$out/stage}

version=$(sed -n 's/^#define SQLR_VERSION_STRING "\([^"]*\)".*/\1/p' "$top/include/sqlr.h")
[ -n "$version" ] || { echo "pack.sh: no SQLR_VERSION_STRING in include/sqlr.h" >&2; exit 1; }
[ -f "$lib" ] || { echo "pack.sh: $lib not found; build the sqlr target first" >&2; exit 1; }

rm -rf "$stage"
mkdir -p "$stage/prebuilds/linux-x64"
cp "$here/package.json" "$here/index.js" "$here/index.d.ts" "$here/README.md" "$stage/"
cp -r "$here/lib" "$stage/"
# The real file under the SONAME: npm packs no symbolic links.
cp -L "$lib" "$stage/prebuilds/linux-x64/libsqlr.so.0"
if [ -f "$top/third_party/yyjson/LICENSE" ]; then
  cp "$top/third_party/yyjson/LICENSE" "$stage/prebuilds/linux-x64/LICENSE.yyjson"
fi
(cd "$stage" && npm pkg set "version=$version" >/dev/null)
rm -f "$out/sqlr-$version.tgz"
(cd "$stage" && npm pack --loglevel=error --pack-destination "$out" >/dev/null)
echo "$out/sqlr-$version.tgz"
