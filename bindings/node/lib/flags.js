'use strict';
// The page options the package asks for, and the version each came in, as
// SQLR_VERSION_NUMBER counts (MAJOR * 10000 + MINOR * 100 + PATCH): a library
// older than an option refuses it, and so the whole call.

const PAGE_MORE = 1;
const PAGE_BLOB_OBJECTS = 2;
const PAGE_ROWS_AS_ARRAYS = 16;

const PAGE_FLAG_SINCE = Object.freeze({
  [PAGE_MORE]: 200,
  [PAGE_BLOB_OBJECTS]: 200,
  [PAGE_ROWS_AS_ARRAYS]: 300,
});

// The oldest library the package loads: the first with every function it
// cannot do without (sqlr_query_params, sqlr_version).
const OLDEST_LIBRARY = 200;

// [major, minor, patch] of a version text such as "0.3.0"; null for a text
// that does not begin with three numbers.
function versionParts(text) {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(String(text));
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

function numberParts(number) {
  return [Math.floor(number / 10000), Math.floor(number / 100) % 100, number % 100];
}

// Whether a library of this version (its sqlr_version text) takes the page
// option. A text the package cannot read counts as the oldest library it
// loads, which takes the options that came with sqlr_query_params.
function knowsPageFlag(version, flag) {
  const since = PAGE_FLAG_SINCE[flag];
  if (since === undefined) return false;
  const have = versionParts(version) || numberParts(OLDEST_LIBRARY);
  const need = numberParts(since);
  for (let i = 0; i < 3; i++) {
    if (have[i] !== need[i]) return have[i] > need[i];
  }
  return true;
}

module.exports = {
  PAGE_MORE, PAGE_BLOB_OBJECTS, PAGE_ROWS_AS_ARRAYS, PAGE_FLAG_SINCE, OLDEST_LIBRARY,
  versionParts, knowsPageFlag,
};
