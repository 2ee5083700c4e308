#!/usr/bin/env bash
# The Node package as a host gets it: packed around the built library,
# installed from its tarball into a scratch project (npm takes koffi from its
# cache, or else from the registry the machine's npm is configured with), and
# the package's tests run against that install.
#   run.sh LIBRARY WORK_DIR
set -euo pipefail
lib=${1:?usage: run.sh LIBRARY WORK_DIR}
work=${2:?usage: run.sh LIBRARY WORK_DIR}
src=$(cd "$(dirname "$0")/../../bindings/node" && pwd)
for tool in node npm python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found (scripts/install-deps.sh test installs it)" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work/project"
tarball=$(bash "$src/scripts/pack.sh" "$lib" "$work/dist" "$work/stage")
cd "$work/project"
printf '{"name":"sqlr-consumer","private":true}\n' >package.json
npm_opts=(--no-audit --no-fund --loglevel=error)
if ! npm install "${npm_opts[@]}" --offline "$tarball" >"$work/npm-offline.log" 2>&1; then
  echo "run.sh: koffi is not in npm's cache; installing with the registry"
  npm install "${npm_opts[@]}" --prefer-offline "$tarball"
fi

export SQLR_PACKAGE="$work/project/node_modules/sqlr" SQLR_TARBALL="$tarball" SQLR_TEST_WORK="$work"
cd "$src"
node --test "$src"/test/*.test.js
