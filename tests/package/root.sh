# Sourced by the package checks after mirror.sh: make_root LABEL unpacks a
# bare Debian root of $suite into $work/root (made with debootstrap from
# $mirror once, kept as $work/minbase-$suite.tar), mounts /proc and /dev in
# it, copies the name servers and the certificates this machine's
# administrator added (the root goes out through this machine's network),
# and removes it again at exit, once nothing is mounted inside. in_root runs
# a command in it with a clean environment, npm pointed at $registry when
# that is set. Needs say and fail.
make_root() {
  local label=$1
  root=$work/root
  mounted=()
  trap cleanup_root EXIT
  local base=$work/minbase-$suite.tar
  if [ ! -f "$base" ]; then
    say "making a $label minbase root with debootstrap from $mirror (once; kept in $base)"
    rm -rf "$root"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$root"
  fi
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" -xf "$base"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  if [ -d /dev/pts ]; then mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts"); fi
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
}

cleanup_root() {
  local m i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "could not unmount $m"
  done
  mounted=()
  # Only once nothing is mounted inside it.
  if ! grep -qF " $root/" /proc/mounts; then rm -rf "$root"; fi
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive ${registry:+NPM_CONFIG_REGISTRY=$registry} "$@"
}

# Debian's proj.db (of proj-data, fetched in the root once and kept as
# $work/proj.db), copied to the root's /tmp/proj.db: a real database for the
# checks to read.
root_proj_db() {
  db=$work/proj.db
  if [ ! -s "$db" ]; then
    in_root sh -c 'cd /tmp && apt-get download -qq proj-data' >>"$work/apt.log" 2>&1 ||
      fail "apt-get download proj-data"
    dpkg-deb --fsys-tarfile "$root"/tmp/proj-data_*.deb | tar -xO ./usr/share/proj/proj.db >"$db.part"
    mv "$db.part" "$db"
    rm -f "$root"/tmp/proj-data_*.deb
  fi
  cp "$db" "$root/tmp/proj.db"
}
