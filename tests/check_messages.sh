#!/usr/bin/env bash
# Fails when src/messages.h and its SQLR_MESSAGES list disagree (a message
# missing from the list is missing from the tests' catalogue), or when a file
# in src/ sets a message from a literal of its own instead of the list.
set -euo pipefail
src=$1
defined=$(grep -oE '^#define MSG_[A-Z0-9_]+' "$src/messages.h" | awk '{print $2}' | sort)
listed=$(grep -oE '^ *X\(MSG_[A-Z0-9_]+' "$src/messages.h" | sed 's/.*X(//' | sort)
if [ "$defined" != "$listed" ]; then
  echo "messages defined and listed differ:"
  diff <(echo "$defined") <(echo "$listed") || true
  exit 1
fi
dups=$(echo "$listed" | uniq -d)
[ -z "$dups" ] || { echo "listed twice: $dups"; exit 1; }
# A format handed to the error text or to an exit of the frame.
literal=$(grep -nE '(sqlr_set_error|fail|fail_sqlite|refuse)\((error, )?"|fail_step\([^,]*, "' \
            "$src"/*.cpp "$src"/*.h | grep -v "^$src/messages.h:" || true)
if [ -n "$literal" ]; then
  echo "message set from a literal outside messages.h:"; echo "$literal"; exit 1
fi
echo "messages ok: $(echo "$listed" | wc -l) listed"
