#!/usr/bin/env bash
# Holds the header, the README's API table, docs/API.md (its function table,
# its sections and its list of the calls that clear the error text), the
# header's own such list, the fuzz targets and the stress test to the one
# list of host functions (src/host_functions.h, printed by LIST_PROGRAM).
#
#   check_host_functions.sh LIST_PROGRAM SOURCE_DIR
set -euo pipefail
list=$1 top=$2
fail=0
say() { echo "$*"; fail=1; }

header="$top/include/sqlr.h"
readme="$top/README.md"
api="$top/docs/API.md"
stress="$top/tests/unit/stress_test.cpp"

rows=$("$list")
names=$(awk '$2 != "internal" {print $1}' <<<"$rows")

# The header declares exactly the listed functions.
declared=$(grep -oE '^SQLR_API [^(]*\bsqlr_[a-z0-9_]+\(' "$header" | grep -oE 'sqlr_[a-z0-9_]+\($' |
           tr -d '(' | sort)
[ "$declared" = "$(sort <<<"$names")" ] ||
  say "include/sqlr.h declares: $(echo $declared); the list: $(echo $(sort <<<"$names"))"

# The header's opening comment, up to its first "*/", names the functions
# that clear the error text, and docs/API.md's Conventions item does too.
header_intro=$(sed -n '1,/\*\//p' "$header" | tr '\n' ' ')
api_clear=$(sed -n '/^- \*\*Error text\.\*\*/,/^- \*\*/p' "$api" | sed '$d' | tr '\n' ' ')
clear_part=${api_clear%%clear it*}
keep_part=${api_clear#*clear it}
header_clear=${header_intro%%clear the error text*}
header_clear=${header_clear##*. }

while read -r name clears since fuzz; do
  [ "$clears" = internal ] && continue
  grep -q "^| \`[^|]*\b$name\b" "$readme" || say "README's API table lacks $name"
  grep -q "^### $name\$" "$api" || say "docs/API.md has no section ### $name"
  row=$(grep -E "^\| \`$name\(" "$api" || true)
  [ -n "$row" ] || say "docs/API.md's function table lacks $name"
  want=no
  [ "$clears" = 1 ] && want=yes
  got=$(awk -F'|' '{gsub(/ /, "", $4); print $4}' <<<"$row")
  [ -z "$row" ] || [ "$got" = "$want" ] || say "docs/API.md's table: $name clears error text '$got', list '$want'"
  if [ "$clears" = 1 ]; then
    grep -qw "$name" <<<"$header_clear" || say "include/sqlr.h's opening comment does not say $name clears the error text"
    grep -qw "\`$name\`" <<<"$clear_part" || say "docs/API.md's Error text item does not say $name clears it"
  else
    grep -qw "$name" <<<"$header_clear" && say "include/sqlr.h's opening comment says $name clears the error text"
    grep -qw "\`$name\`" <<<"$clear_part" && say "docs/API.md's Error text item says $name clears it"
    grep -qw "\`$name\`" <<<"$keep_part" || say "docs/API.md's Error text item does not say $name leaves it alone"
  fi
  grep -q "\b$name(" "$top/fuzz/${fuzz}_fuzz.cpp" || say "fuzz/${fuzz}_fuzz.cpp does not call $name"
  grep -q "\b$name(" "$stress" || say "tests/unit/stress_test.cpp does not call $name"
done <<<"$rows"

[ "$fail" = 0 ] && echo "$(wc -l <<<"$names") host functions: header, README, docs/API.md, fuzz targets and stress test agree"
exit "$fail"
