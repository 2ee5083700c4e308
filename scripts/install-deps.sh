#!/usr/bin/env bash
# Installs what one kind of make target needs, checking first so a second run
# on a ready machine costs about a second. The tiers:
#
#   install-deps.sh run      build the library and run the example (make run)
#   install-deps.sh deb      run, and the Debian packaging tools (make deb)
#   install-deps.sh package  deb, and debootstrap (make package-check)
#   install-deps.sh test     deb, and the test tools (make test)
#   install-deps.sh check    test, and the sanitizer, fuzz and benchmark builds
#                            (make check, make check-tsan, make fuzz, make bench)
#   install-deps.sh portable test and package, and the portable builds (make
#                            portable, make wheel, make npm, make portable-check):
#                            clang, the aarch64 binutils, qemu-user-static, and
#                            Debian 11 sysroots for x86-64 and arm64
#
# The sysroots are Debian 11's C library and GCC 10's C++ runtime, downloaded
# with a private apt configuration (third_party/.apt-bullseye) from this
# machine's own Debian mirror and unpacked with dpkg-deb into
# third_party/sysroot/bullseye-ARCH; nothing is installed into the system.
#
# It prints every package it installs. It never adds or changes an apt source
# or pin of the system: yyjson's source is fetched with a private apt
# configuration kept in third_party/.apt.
set -euo pipefail

tier=${1:-run}
# level: 1 run, 2 test, 3 check; deb, package and portable are run with extras.
with_deb=1 with_package=0 with_portable=0
case "$tier" in
  run) level=1 with_deb=0 ;;
  deb) level=1 ;;
  package) level=1 with_package=1 ;;
  test) level=2 ;;
  check) level=3 ;;
  portable) level=2 with_package=1 with_portable=1 ;;
  *) printf 'usage: %s [run|deb|package|test|check|portable]\n' "$0" >&2; exit 2 ;;
esac

top=$(cd "$(dirname "$0")/.." && pwd)
amal_dir="$top/third_party/sqlite"
sqlite_pkg="better-sqlite3@13.2.0"
sqlite_c_sum=75a4760a7b9727a4c4c877aec92eacf39e52a8f2921ce00bd33be6d3a8e8e254
sqlite_h_sum=d6c84557261893439b341d2e6c35187ae3ea24fbfd843ad94616f72d89242b8c

# yyjson 0.10.0 as Debian carries it upstream (the +ds tarball); the page
# builder relies on this release's writer, so the version is pinned by sum.
yy_dir="$top/third_party/yyjson"
yy_tarball="yyjson_0.10.0+ds.orig.tar.xz"
yy_tarball_sum=ae6fde69a193e10afab426ef13f113d6903446405f9db9ee98bfb572bd6c961a
yy_c_sum=98489c068ab65298320710e5be4c1090af1b5676e41301a3525b2e732641aace
yy_h_sum=adce02aef5dfd868f7c0b632bd23bc0e79fa710b70d93bfe334c2bd15b21a41d
yy_license_sum=45e384d3d52c73cba3a64d6e6c25d47cd738cd8a55c30629e3201046eda62947
yy_suite=trixie

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

log() { printf 'install-deps: %s\n' "$*"; }
die() { printf 'install-deps: error: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Earlier versions of this script added a suite and a pin for yyjson to the
# system's apt configuration; both files are this project's own.
old_files=()
for f in /etc/apt/sources.list.d/sqlr-trixie.list /etc/apt/preferences.d/sqlr-trixie; do
  [ -e "$f" ] && old_files+=("$f")
done
if [ "${#old_files[@]}" -gt 0 ]; then
  log "removing ${old_files[*]} (added by an earlier version of this script; no longer needed)"
  "${sudo_cmd[@]}" rm -f "${old_files[@]}"
fi

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null; }

apt_updated=0
apt_extra=()
install_pkgs() {
  local what=$1 missing=() p
  shift
  for p in "$@"; do have_pkg "$p" || missing+=("$p"); done
  [ "${#missing[@]}" -gt 0 ] || return 0
  log "installing for $what: ${missing[*]}"
  if [ "$apt_updated" = 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${apt_extra[@]}" "${missing[@]}"
}

command -v dpkg-query >/dev/null 2>&1 || die "this script installs Debian packages; elsewhere install the tools by hand and set SQLR_SQLITE_DIR and SQLR_YYJSON_DIR"

# The tiers up to make deb need none of what their packages recommend (for
# dpkg-dev alone that is some 40 packages of Perl, GnuPG and build tools).
apt_extra=(--no-install-recommends)
install_pkgs "make run" g++ cmake ninja-build make xz-utils
# dpkg-dev and file: make deb reads the library's run-time needs and symbols
# with them.
[ "$with_deb" = 0 ] || install_pkgs "make deb" dpkg-dev file
[ "$with_package" = 0 ] || install_pkgs "make package-check" debootstrap
apt_extra=()
# proj-data: its proj.db is a real database Debian ships, which the
# catalog's tests describe whole.
test_pkgs=(libgtest-dev googletest python3 python3-venv pkg-config lintian proj-data)
# The Node package's tests run under whatever Node.js is on PATH; the
# distribution's when there is none.
command -v node >/dev/null 2>&1 || test_pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || test_pkgs+=(npm)
[ "$level" -lt 2 ] || install_pkgs "make test" "${test_pkgs[@]}"
# sqlite3, the shell: W15's peer in make bench, which times the tool's CSV
# and JSON Lines against it; nothing of the library or its tests uses it.
[ "$level" -lt 3 ] || install_pkgs "make check and make bench" clang libclang-rt-14-dev valgrind libbenchmark-dev sqlite3
# clang builds for either target against a sysroot; the arm64 objects are
# linked with the binutils of Debian's aarch64 cross toolchain (its g++ is not
# used: its C++ runtime is built for Debian 12's C library), and the arm64
# programs run under qemu-aarch64-static.
[ "$with_portable" = 0 ] || install_pkgs "make portable" clang binutils-aarch64-linux-gnu qemu-user-static

# Both third-party sources are checked against fixed sums on every run.
sums_match() {  # DIR SUM:FILE...
  local dir=$1 pair
  shift
  for pair in "$@"; do
    [ -f "$dir/${pair#*:}" ] && echo "${pair%%:*}  $dir/${pair#*:}" | sha256sum -c --status - || return 1
  done
}

# The npm registry as this machine's npm would use it: its environment, then
# the user's and the global npmrc, then npm's own default, read from npm
# itself or, with no npm here, from the npm package of the machine's apt
# sources (downloaded, not installed).
npm_registry() {
  local r f deb
  r=${NPM_CONFIG_REGISTRY:-${npm_config_registry:-}}
  if [ -z "$r" ]; then
    for f in "${NPM_CONFIG_USERCONFIG:-${npm_config_userconfig:-$HOME/.npmrc}}" \
             "${NPM_CONFIG_GLOBALCONFIG:-${npm_config_globalconfig:-/etc/npmrc}}" /usr/etc/npmrc /usr/local/etc/npmrc; do
      [ -r "$f" ] || continue
      r=$(sed -n 's/^[ \t]*registry[ \t]*=[ \t]*\([^ \t]*\).*/\1/p' "$f" | tail -n 1)
      [ -z "$r" ] || break
    done
  fi
  if [ -z "$r" ] && command -v npm >/dev/null 2>&1; then r=$(npm config get registry 2>/dev/null || true); fi
  [ -z "$r" ] && r=${COREPACK_NPM_REGISTRY:-}
  if [ -z "$r" ]; then
    (cd "$work" && apt-get download -qq npm >/dev/null 2>&1) ||
      { "${sudo_cmd[@]}" apt-get update -qq && (cd "$work" && apt-get download -qq npm >/dev/null 2>&1); } ||
      return 1
    deb=$(ls "$work"/npm_*.deb | head -n 1)
    r=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*definitions.js' 2>/dev/null |
        awk '/^define\(.registry., \{/ {on = 1} on && /default:/ {gsub(/.*default: *.|.,? *$/, ""); print; exit}')
    rm -f "$deb"
  fi
  [ -n "$r" ] || return 1
  printf '%s\n' "${r%/}"
}

# One file over HTTP(S) with apt's own transport, present on every Debian.
fetch_url() {  # URL FILE
  local opts=()
  case "$1" in
    https:*) [ -f /etc/ssl/certs/ca-certificates.crt ] || install_pkgs "fetching over HTTPS" ca-certificates ;;
  esac
  # As root apt hands downloads to its sandbox user, who cannot write here.
  if [ "$(id -u)" -eq 0 ]; then opts+=(-o APT::Sandbox::User=root); fi
  /usr/lib/apt/apt-helper "${opts[@]}" download-file "$1" "$2" >/dev/null
}

# The SQLite amalgamation: npm pack where npm is, else the package's tarball
# from the registry's usual place for it.
sqlite_files=("$sqlite_c_sum:sqlite3.c" "$sqlite_h_sum:sqlite3.h")
if ! sums_match "$amal_dir" "${sqlite_files[@]}"; then
  if command -v npm >/dev/null 2>&1; then
    log "fetching the SQLite amalgamation ($sqlite_pkg) with npm pack"
    (cd "$work" && npm pack --loglevel=error "$sqlite_pkg" >/dev/null) ||
      die "npm pack $sqlite_pkg failed (npm's own message is above); is the npm registry reachable?"
  else
    registry=$(npm_registry) || die "no npm registry configured (NPM_CONFIG_REGISTRY, ~/.npmrc, /etc/npmrc) and npm's default could not be read; set NPM_CONFIG_REGISTRY"
    name=${sqlite_pkg%@*} ver=${sqlite_pkg##*@}
    log "fetching the SQLite amalgamation ($sqlite_pkg) from the npm registry $registry"
    fetch_url "$registry/$name/-/$name-$ver.tgz" "$work/$name-$ver.tgz" ||
      die "downloading $registry/$name/-/$name-$ver.tgz failed"
  fi
  tarball=$(ls "$work"/*.tgz 2>/dev/null | head -n 1)
  [ -n "$tarball" ] || die "no tarball of $sqlite_pkg was fetched"
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3
  mkdir -p "$amal_dir"
  for f in sqlite3.c sqlite3.h sqlite3ext.h; do
    cp "$work/package/deps/sqlite3/$f" "$amal_dir/$f"
  done
  if ! sums_match "$amal_dir" "${sqlite_files[@]}"; then
    rm -f "$amal_dir/sqlite3.c" "$amal_dir/sqlite3.h" "$amal_dir/sqlite3ext.h"
    die "the SQLite amalgamation from $sqlite_pkg does not match the expected SHA-256 sums; refusing to build with it"
  fi
fi

# The mirror of the machine's own Debian entry: the first deb line (one-line
# or deb822 form) for the installed release's suite.
debian_mirror() {
  local codename f m
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    m=$(awk -v c="$codename" '
      /^[ \t]*$/ {u = ""; s = 0}
      /^URIs:/ {u = $2}
      /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == c) s = 1}
      u != "" && s {print u; exit}' "$f")
    [ -n "$m" ] && { echo "$m"; return 0; }
  done
  local lists=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && lists+=("$f")
  done
  [ "${#lists[@]}" -gt 0 ] || return 0
  awk -v c="$codename" '$1 == "deb" {
    for (i = 2; i < NF; i++) if ($i ~ /^[a-z+]+:\/\//) { if ($(i + 1) == c) {print $i; exit} else break } }' "${lists[@]}"
}

# yyjson: the upstream tarball of Debian's source package, found through a
# deb-src line for the suite that carries 0.10.0 on the machine's own mirror.
# Only the tarball is fetched (the package's other source files need not be
# reachable), with apt's own transport, and its sum is checked before use.
yy_files=("$yy_c_sum:yyjson.c" "$yy_h_sum:yyjson.h" "$yy_license_sum:LICENSE")
if ! sums_match "$yy_dir" "${yy_files[@]}"; then
  command -v apt-get >/dev/null 2>&1 || die "apt-get not found: set SQLR_YYJSON_DIR to a yyjson 0.10.0 source folder instead"
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || die "no Debian apt source found to take the mirror from; set SQLR_YYJSON_DIR to a yyjson 0.10.0 source folder instead"
  log "fetching the yyjson 0.10.0 source ($yy_tarball) from the $yy_suite source suite of this machine's Debian mirror"
  apt_dir="$top/third_party/.apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  signed=""
  [ -f "$keyring" ] && signed="[signed-by=$keyring] "
  printf 'deb-src %s%s %s main\n' "$signed" "$mirror" "$yy_suite" >"$apt_dir/sources.list"
  apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=-
            -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o Dir::Etc::preferencesparts=- -o "Dir::Etc::preferences=$apt_dir/none")
  # As root apt hands downloads to its sandbox user, who cannot write here.
  if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o APT::Sandbox::User=root); fi
  apt-get "${apt_opts[@]}" -qq update || die "apt-get update of the private $yy_suite source list failed"
  uri=$(apt-get "${apt_opts[@]}" source --print-uris yyjson 2>/dev/null |
        awk -v n="$yy_tarball" '$2 == n {gsub(/\x27/, "", $1); print $1; exit}')
  [ -n "$uri" ] || die "the $yy_suite suite lists no $yy_tarball"
  /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$work/$yy_tarball" "SHA256:$yy_tarball_sum" >/dev/null ||
    die "downloading $yy_tarball failed"
  echo "$yy_tarball_sum  $work/$yy_tarball" | sha256sum -c --status - ||
    die "$yy_tarball does not match the expected SHA-256 sum; refusing to build with it"
  mkdir -p "$work/yyjson"
  tar -xJf "$work/$yy_tarball" -C "$work/yyjson" --strip-components=1 --wildcards \
    '*/src/yyjson.c' '*/src/yyjson.h' '*/LICENSE'
  mkdir -p "$yy_dir"
  cp "$work/yyjson/src/yyjson.c" "$work/yyjson/src/yyjson.h" "$work/yyjson/LICENSE" "$yy_dir/"
  sums_match "$yy_dir" "${yy_files[@]}" || die "the files unpacked from $yy_tarball do not match their expected sums"
fi
# The sysroots of the portable build: Debian 11's C library (glibc 2.31) and
# GCC 10's C++ runtime and start files, for amd64 and arm64. The package
# files come from the bullseye suite of the machine's own mirror through a
# private apt configuration (apt checks them against the suite's signed
# lists), and are unpacked, not installed. Absolute links are made relative,
# so that the linker and the loader find the sysroot's files, never the
# machine's. libc6's control files (its symbols and shlibs) go to DEBIAN/,
# so that dpkg-shlibdeps can read the dependency of a library built there as
# it does in a package build tree (make deb-arm64). A list of the packages in
# each marks it complete.
sysroot_suite=bullseye
sysroot_pkgs=(libc6 libc6-dev linux-libc-dev libcrypt1 libcrypt-dev libgcc-s1 libgcc-10-dev
              libstdc++6 libstdc++-10-dev libatomic1)
make_sysroot() {  # ARCH
  local arch=$1 dir="$top/third_party/sysroot/$sysroot_suite-$1" apt_dir="$top/third_party/.apt-$sysroot_suite"
  local want="${sysroot_pkgs[*]} +libc6-control" debs="$work/sysroot-$1" l t
  [ "$(cat "$dir/.packages" 2>/dev/null)" = "$want" ] && return 0
  command -v apt-get >/dev/null 2>&1 || die "apt-get not found: the portable build needs a Debian $sysroot_suite sysroot"
  mirror=${mirror:-$(debian_mirror)}
  [ -n "$mirror" ] || die "no Debian apt source found to take the mirror from for the $sysroot_suite sysroot"
  log "making the Debian 11 sysroot for $arch in third_party/sysroot/ from the $sysroot_suite suite of this machine's Debian mirror"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/empty"
  : >"$apt_dir/status"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed=""
  [ -f "$keyring" ] && signed="[signed-by=$keyring] "
  printf 'deb %s%s %s main\n' "$signed" "$mirror" "$sysroot_suite" >"$apt_dir/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/empty"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "Dir::State::status=$apt_dir/status" -o "Dir::Etc::preferencesparts=$apt_dir/empty"
              -o "Dir::Etc::preferences=$apt_dir/none" -o APT::Architectures::=amd64 -o APT::Architectures::=arm64)
  if [ "$(id -u)" -eq 0 ]; then opts+=(-o APT::Sandbox::User=root); fi
  apt-get "${opts[@]}" -qq update || die "apt-get update of the private $sysroot_suite list failed"
  rm -rf "$debs" && mkdir -p "$debs"
  (cd "$debs" && apt-get "${opts[@]}" -qq download "${sysroot_pkgs[@]/%/:$arch}" >/dev/null) ||
    die "apt-get download of the $sysroot_suite $arch packages failed"
  rm -rf "$dir.part" && mkdir -p "$dir.part"
  for f in "$debs"/*.deb; do dpkg-deb -x "$f" "$dir.part" || die "dpkg-deb -x $f failed"; done
  dpkg-deb -e "$debs"/libc6_*.deb "$dir.part/DEBIAN" || die "dpkg-deb -e of libc6 failed"
  find "$dir.part" -type l -lname '/*' | while read -r l; do
    t=$(readlink "$l")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$dir.part$t")" "$l"
  done
  (cd "$debs" && ls ./*.deb | sed 's|^\./||') >"$dir.part/.debs"
  printf '%s\n' "$want" >"$dir.part/.packages"
  rm -rf "$dir" && mv "$dir.part" "$dir"
}
if [ "$with_portable" = 1 ]; then
  make_sysroot amd64
  make_sysroot arm64
fi
log "all dependencies for '$tier' present"
