'use strict';
// The shared object and its functions, declared once. Every text the library
// hands out is declared as SqlrText: koffi turns it into a JS string and then
// passes the original pointer to sqlr_free_string, so no text is kept or
// leaked, whichever thread (worker or main) made the call.
const path = require('path');
const fs = require('fs');
const koffi = require('koffi');

function libraryPath() {
  const override = process.env.SQLR_LIBRARY;
  if (override) return override;
  const dir = path.join(__dirname, '..', 'prebuilds', `${process.platform}-${process.arch}`);
  const file = path.join(dir, 'libsqlr.so.0');
  if (!fs.existsSync(file)) {
    throw new Error(`sqlr: no prebuilt library for ${process.platform}-${process.arch} (looked for ${file}); ` +
                    'set SQLR_LIBRARY to the path of libsqlr.so.0');
  }
  return file;
}

const file = libraryPath();
const lib = koffi.load(file);

const sqlr_free_string = lib.func('void sqlr_free_string(void *text)');
koffi.disposable('SqlrText', 'str', sqlr_free_string);

// Functions a library older than 0.3 (or 0.4) lacks; null when missing, so the
// binding can say which option needs a newer library instead of failing to load.
function optional(decl) {
  try {
    return lib.func(decl);
  } catch (err) {
    return null;
  }
}

const native = {
  file,
  sqlr_open: lib.func('int32_t sqlr_open(const char *path, int32_t writable)'),
  sqlr_open_with: optional('int32_t sqlr_open_with(const char *path, uint32_t flags)'),
  sqlr_open_options: optional('int32_t sqlr_open_options(const char *path, const char *options)'),
  sqlr_close: lib.func('void sqlr_close(int32_t handle)'),
  sqlr_tables: lib.func('SqlrText sqlr_tables(int32_t handle)'),
  sqlr_schema: lib.func('SqlrText sqlr_schema(int32_t handle, const char *table)'),
  sqlr_describe: lib.func('SqlrText sqlr_describe(int32_t handle, const char *sql)'),
  sqlr_query_params: lib.func('SqlrText sqlr_query_params(int32_t handle, const char *sql, const char *params, ' +
                              'int32_t offset, int32_t limit, uint32_t flags)'),
  sqlr_exec_params: lib.func('int32_t sqlr_exec_params(int32_t handle, const char *sql, const char *params)'),
  sqlr_cursor_open: lib.func('int32_t sqlr_cursor_open(int32_t handle, const char *sql, const char *params)'),
  sqlr_cursor_next: lib.func('SqlrText sqlr_cursor_next(int32_t cursor, int32_t limit, uint32_t flags)'),
  sqlr_cursor_close: lib.func('void sqlr_cursor_close(int32_t cursor)'),
  sqlr_interrupt: lib.func('int32_t sqlr_interrupt(int32_t handle)'),
  sqlr_set_busy_timeout: lib.func('int32_t sqlr_set_busy_timeout(int32_t handle, int32_t ms)'),
  sqlr_set_time_limit: optional('int32_t sqlr_set_time_limit(int32_t handle, int32_t ms)'),
  sqlr_last_stats: optional('SqlrText sqlr_last_stats(int32_t handle)'),
  sqlr_catalog: optional('SqlrText sqlr_catalog(int32_t handle, const char *options)'),
  sqlr_browse: optional('SqlrText sqlr_browse(int32_t handle, const char *request)'),
  sqlr_last_error: lib.func('const char *sqlr_last_error(void)'),
  sqlr_last_error_code: lib.func('int32_t sqlr_last_error_code(void)'),
  sqlr_handle_error: lib.func('int32_t sqlr_handle_error(int32_t handle, void *buf, int32_t cap)'),
  sqlr_version: lib.func('const char *sqlr_version(void)'),
};

module.exports = native;
