#!/usr/bin/env bash
# Fails when the shared object exports anything but sqlr_ functions, or lacks
# its SONAME.
set -euo pipefail
lib=$1
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
bad=$(printf '%s\n' "$exports" | grep -v '^sqlr_' | grep -v '^$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
for f in sqlr_open sqlr_close sqlr_tables sqlr_schema sqlr_query sqlr_exec sqlr_interrupt \
         sqlr_last_error sqlr_free_string sqlr_conn_lock sqlr_conn_unlock sqlr_conn_get \
         sqlr_alloc_handle sqlr_release_handle sqlr_progress_cb sqlr_set_error sqlr_clear_error \
         sqlr_set_interrupt_error sqlr_strdup_json sqlr_b64_encode sqlr_skip_noise sqlr_classify_sql; do
  grep -qx "$f" <<<"$exports" || { echo "missing export: $f"; exit 1; }
done
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = libsqlr.so.0 ] || { echo "SONAME is '$soname', expected libsqlr.so.0"; exit 1; }
echo "exports ok: $(printf '%s\n' "$exports" | wc -l) sqlr_ symbols, SONAME $soname"
