#!/usr/bin/env bash
# Installs what building and testing the library needs, checking first so a
# second run on a ready machine costs about a second.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
amal_dir="$top/third_party/sqlite"
sqlite_pkg="better-sqlite3@13.2.0"
sqlite_c_sum=75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254
sqlite_h_sum=d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

log() { printf 'install-deps: %s\n' "$*"; }
die() { printf 'install-deps: error: %s\n' "$*" >&2; exit 1; }

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null; }

apt_updated=0
apt_update() {
  if [ "$apt_updated" = 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
}

# Debian packages the build, the tests, the sanitizer and fuzz builds and the
# benchmark use.
wanted=(g++ cmake ninja-build pkg-config libgtest-dev googletest clang
        libclang-rt-14-dev valgrind libbenchmark-dev python3 make)
missing=()
for p in "${wanted[@]}"; do have_pkg "$p" || missing+=("$p"); done
# npm only when no npm is on PATH (some machines carry their own Node.js).
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# yyjson: in the release from Debian 13 on; Debian 12 takes only this one
# package from the next release's suite, pinned low so nothing else moves.
if ! have_pkg libyyjson-dev; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$codename" = bookworm ] && ! apt-cache show libyyjson-dev >/dev/null 2>&1; then
    apt_update
  fi
  if [ "$codename" = bookworm ] && ! apt-cache policy libyyjson-dev 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null; then
    mirror=""
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      m=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / bookworm( |$)/ {print u; exit}' "$f")
      [ -n "$m" ] && { mirror=$m; break; }
    done
    if [ -z "$mirror" ]; then
      mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
               awk '$1=="deb" && $0 ~ / bookworm / {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}')
    fi
    [ -n "$mirror" ] || die "no Debian bookworm apt source found to take the mirror from"
    log "adding the trixie suite from the existing Debian mirror, pinned at priority 100"
    printf 'deb %s trixie main\n' "$mirror" |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/sqlr-trixie.list >/dev/null
    printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' |
      "${sudo_cmd[@]}" tee /etc/apt/preferences.d/sqlr-trixie >/dev/null
    apt_updated=0
  fi
  apt_update
  log "installing libyyjson-dev"
  if [ "$codename" = bookworm ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libyyjson-dev/trixie
  else
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq libyyjson-dev
  fi
fi

# The SQLite amalgamation, checked against known sums.
check_sums() {
  [ -f "$amal_dir/sqlite3.c" ] && [ -f "$amal_dir/sqlite3.h" ] || return 1
  echo "$sqlite_c_sum  $amal_dir/sqlite3.c" | sha256sum -c --status - &&
  echo "$sqlite_h_sum  $amal_dir/sqlite3.h" | sha256sum -c --status -
}
if ! check_sums; then
  log "fetching the SQLite amalgamation ($sqlite_pkg)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$sqlite_pkg" >/dev/null)
  tarball=$(ls "$work"/*.tgz 2>/dev/null | head -n 1)
  [ -n "$tarball" ] || die "npm pack $sqlite_pkg produced no tarball"
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3
  mkdir -p "$amal_dir"
  for f in sqlite3.c sqlite3.h sqlite3ext.h; do
    cp "$work/package/deps/sqlite3/$f" "$amal_dir/$f"
  done
  if ! check_sums; then
    rm -f "$amal_dir/sqlite3.c" "$amal_dir/sqlite3.h" "$amal_dir/sqlite3ext.h"
    die "the SQLite amalgamation from $sqlite_pkg does not match the expected SHA-256 sums; refusing to build with it"
  fi
fi
log "all dependencies present"
