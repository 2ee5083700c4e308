#!/usr/bin/env bash
# Fails when the shared object exports anything but the functions of the one
# list of host functions and the ones the library's own files share, lacks one
# of them, lacks its
# SONAME, or needs anything at run time but the C library, libm and the
# loader: the C++ runtime, yyjson and SQLite are all inside it. A sanitized
# build (third argument "sanitized") may also need the sanitizer runtimes,
# and its references to them are not checked.
#
#   check_exports.sh LIBRARY LIST_PROGRAM [sanitized]
#
# LIST_PROGRAM prints the one list of host functions (src/host_functions.h);
# SQLR_EMULATOR, when set, is the command that runs it (a cross build's).
set -euo pipefail
lib=$1 list=$2 sanitized=${3:-}
fail() { echo "$*"; exit 1; }

exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
bad=$(printf '%s\n' "$exports" | grep -v '^sqlr_' | grep -v '^$' || true)
[ -z "$bad" ] || fail "unexpected exported symbols:"$'\n'"$bad"

# Every function of the list, and the ones the library's own files share
# (docs/API.md lists them); nothing else.
wanted=$(${SQLR_EMULATOR:-} "$list" | awk '{print $1}' | sort -u)
for f in $wanted; do
  grep -qx "$f" <<<"$exports" || fail "missing export: $f"
done
extra=$(comm -13 <(printf '%s\n' "$wanted") <(printf '%s\n' "$exports" | grep -v '^$') || true)
[ -z "$extra" ] || fail "exported but not in the list:"$'\n'"$extra"
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = libsqlr.so.0 ] || fail "SONAME is '$soname', expected libsqlr.so.0"

# libpthread is its own object before glibc 2.34, which a build against an
# older C library then needs; the loader is named for its architecture.
base='libc\.so\.6|libm\.so\.6|libpthread\.so\.0|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1'
allowed="^($base)\$"
[ "$sanitized" != sanitized ] || allowed="^($base|lib(a|ub|t)san\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1)\$"
needed=$(objdump -p "$lib" | awk '$1 == "NEEDED" {print $2}')
bad=$(printf '%s\n' "$needed" | grep -Ev "$allowed" || true)
[ -z "$bad" ] || fail "unexpected run-time needs (NEEDED):"$'\n'"$bad"

# Every symbol taken from outside comes from the C library (a versioned
# GLIBC_ reference), apart from the toolchain's weak start-up hooks.
undefined=0
if [ "$sanitized" != sanitized ]; then
  bad=$(objdump -T "$lib" | awk '$0 ~ /\*UND\*/ {print $(NF-1), $NF}' |
        grep -Ev '^\(GLIBC_[0-9.]+\) ' |
        grep -Ev '^[^ ]+ (__gmon_start__|_ITM_registerTMCloneTable|_ITM_deregisterTMCloneTable)$' || true)
  [ -z "$bad" ] || fail "symbols taken from outside the C library:"$'\n'"$bad"
  undefined=$(objdump -T "$lib" | grep -c '\*UND\*' || true)
fi
echo "exports ok: $(printf '%s\n' "$exports" | wc -l) sqlr_ symbols" \
     "($(printf '%s\n' "$declared" | wc -l) declared in sqlr.h), SONAME $soname," \
     "needs $(printf '%s\n' "$needed" | tr '\n' ' ')($undefined imported symbols checked)"
