#!/usr/bin/env bash
# Fails when a shared object needs a glibc symbol version newer than the
# baseline the packages promise, or a private one; prints the versions it
# needs and, on failure, the symbols that need too much. Reads the ELF
# version needs with readelf, which reads an object of any architecture.
#
#   check.sh LIBRARY BASELINE       e.g. check.sh build-portable-x86_64/libsqlr.so.0 2.17
set -euo pipefail
lib=${1:?usage: check.sh LIBRARY BASELINE} baseline=${2:?usage: check.sh LIBRARY BASELINE}
fail() { printf 'glibc baseline: FAIL: %s\n' "$*" >&2; exit 1; }
command -v readelf >/dev/null || { echo "glibc baseline: readelf not found (binutils); skipped"; exit 77; }
[ -f "$lib" ] || fail "$lib not found"

# Version x.y[.z] as a number that sorts: 2.3.2 is 2003002.
key() { awk -F. '{printf "%d\n", $1 * 1000000 + $2 * 1000 + $3}' <<<"$1"; }

needs=$(readelf -V -W "$lib" | awk '/Version needs section/ {on = 1} on && $2 == "Name:" {print $3}' | sort -u)
glibc=$(grep '^GLIBC_[0-9]' <<<"$needs" | sed 's/^GLIBC_//' | sort -t. -k1,1n -k2,2n -k3,3n || true)
[ -n "$glibc" ] || fail "$lib needs no GLIBC_ version: not a glibc shared object?"
private=$(grep '^GLIBC_PRIVATE' <<<"$needs" || true)
[ -z "$private" ] || fail "$lib needs $(tr '\n' ' ' <<<"$private")"
newest=$(tail -n 1 <<<"$glibc")
if [ "$(key "$newest")" -gt "$(key "$baseline")" ]; then
  over=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 ~ /@GLIBC_[0-9]/ {print $8}' |
         while IFS=@ read -r sym ver; do
           v=${ver#GLIBC_}
           [ "$(key "$v")" -gt "$(key "$baseline")" ] && echo "  $sym@$ver"
         done || true)
  fail "$lib needs glibc $newest, newer than the baseline $baseline:"$'\n'"$over"
fi
echo "glibc baseline ok: $(basename "$lib") needs glibc $newest at most (baseline $baseline; versions: $(tr '\n' ' ' <<<"$glibc"))"
