#!/usr/bin/env bash
# Packs the Node package with the built shared objects inside:
#   pack.sh LIBRARY OUT_DIR [STAGE_DIR [LIBRARY...]]
# Each LIBRARY is libsqlr.so.0 (or the file it links to) from a CMake build,
# one per architecture: it goes to prebuilds/linux-x64 or linux-arm64 by its
# ELF machine, and the package's cpu field lists those. The package is staged
# in STAGE_DIR (default: OUT_DIR/stage), takes its version from
# include/sqlr.h, and OUT_DIR gets sqlr-VERSION.tgz; its path is printed.
set -euo pipefail
usage="usage: pack.sh LIBRARY OUT_DIR [STAGE_DIR [LIBRARY...]]"
lib=${1:?$usage}
out=${2:?$usage}
here=$(cd "$(dirname "$0")/.." && pwd)
top=$(cd "$here/../.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=${3:-$out/stage}
libs=("$lib" "${@:4}")

version=$(sed -n 's/^#define SQLR_VERSION_STRING "\([^"]*\)".*/\1/p' "$top/include/sqlr.h")
[ -n "$version" ] || { echo "pack.sh: no SQLR_VERSION_STRING in include/sqlr.h" >&2; exit 1; }

rm -rf "$stage"
mkdir -p "$stage"
cp "$here/package.json" "$here/index.js" "$here/index.d.ts" "$here/README.md" "$stage/"
cp -r "$here/lib" "$stage/"
cpus=()
for l in "${libs[@]}"; do
  [ -f "$l" ] || { echo "pack.sh: $l not found; build the sqlr target first" >&2; exit 1; }
  # e_machine, the 16-bit field at byte 18 of the ELF header; the folder is
  # named as Node names the architecture (process.arch).
  machine=$(od -An -tu2 -j18 -N2 "$l" | tr -d ' ')
  case "$machine" in
    62) cpu=x64 ;;
    183) cpu=arm64 ;;
    *) echo "pack.sh: $l is not an x86-64 or aarch64 object (ELF machine $machine)" >&2; exit 1 ;;
  esac
  case " ${cpus[*]} " in *" $cpu "*) echo "pack.sh: two libraries for $cpu" >&2; exit 1 ;; esac
  cpus+=("$cpu")
  mkdir -p "$stage/prebuilds/linux-$cpu"
  # The real file under the SONAME: npm packs no symbolic links.
  cp -L "$l" "$stage/prebuilds/linux-$cpu/libsqlr.so.0"
  if [ -f "$top/third_party/yyjson/LICENSE" ]; then
    cp "$top/third_party/yyjson/LICENSE" "$stage/prebuilds/linux-$cpu/LICENSE.yyjson"
  fi
done
(cd "$stage" && npm pkg delete cpu && npm pkg set "version=$version" "${cpus[@]/#/cpu[]=}" >/dev/null)
rm -f "$out/sqlr-$version.tgz"
(cd "$stage" && npm pack --loglevel=error --pack-destination "$out" >/dev/null)
echo "$out/sqlr-$version.tgz"
