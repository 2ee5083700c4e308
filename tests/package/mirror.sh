# Sourced by the package checks: prints the mirror of the machine's own
# Debian entry (the first deb source of a release suite, not -security,
# -updates or -backports), one-line or deb822 form; nothing when there is none.
debian_mirror() {
  local f m=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    m=$(awk '
      /^[ \t]*$/ {u = ""; t = 0}
      /^Types:/ {for (i = 2; i <= NF; i++) if ($i == "deb") t = 1}
      /^URIs:/ {u = $2}
      u != "" && t && /^Suites:/ {for (i = 2; i <= NF; i++) if ($i !~ /-(security|updates|backports)$/) {print u; exit}}' "$f")
    [ -z "$m" ] || { echo "$m"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    m=$(awk '$1 == "deb" {for (i = 2; i < NF; i++) if ($i ~ /^[a-z+]+:\/\//) {
      if ($(i + 1) !~ /-(security|updates|backports)$/) {print $i; exit} else break}}' "$f")
    [ -z "$m" ] || { echo "$m"; return 0; }
  done
}
