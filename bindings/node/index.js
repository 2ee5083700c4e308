'use strict';
// sqlr for Node.js: the library's calls in Node's idiom, over koffi.
const native = require('./lib/native');
const {CODES, SqlrError} = require('./lib/errors');
const {encodeParams, encodeValue, parsePage, toObjects, wellFormed, TextBytes} = require('./lib/values');
const {PAGE_MORE, PAGE_BLOB_OBJECTS, PAGE_ROWS_AS_ARRAYS, PAGE_EXACT_VALUES, knowsPageFlag} = require('./lib/flags');

const ERR_HANDLE = 2;
const ERR_CANCELLED = 11;
const ERR_CAP = 1024;

const OPEN_WRITABLE = 1;
const OPEN_IMMUTABLE = 2;
const MAX_ROWS = 100000;
// Rows a page when the caller names none: query()'s limit and iterate()'s
// page size, the same as the Python package's and the sqlr tool's.
const DEFAULT_PAGE_ROWS = 1000;

// The error text is the calling thread's: right after a call on this thread.
function lastError() {
  return new SqlrError(native.sqlr_last_error(), native.sqlr_last_error_code());
}

// After a call koffi ran on a worker thread, the thread's text belongs to
// that worker; the handle keeps the outcome of its last call for any thread,
// and no other call on the handle ran since (one operation at a time).
function handleError(handle) {
  const buf = Buffer.alloc(ERR_CAP);
  const code = native.sqlr_handle_error(handle, buf, ERR_CAP);
  if (code < 0) return new SqlrError('invalid handle', ERR_HANDLE);
  const end = buf.indexOf(0);
  return new SqlrError(buf.toString('utf8', 0, end < 0 ? ERR_CAP : end), code);
}

function cancelled() {
  return new SqlrError('operation cancelled', ERR_CANCELLED);
}

// A JS string may hold NUL, which a C string cannot: the library would see a
// shorter path or statement than the host wrote. Nor may it hold a lone
// surrogate, which has no UTF-8 form (see wellFormed).
function cText(value, what) {
  if (typeof value !== 'string') throw new TypeError(`sqlr: ${what} must be a string`);
  if (value.includes('\0')) throw new TypeError(`sqlr: ${what} must not contain NUL characters`);
  return wellFormed(value, what);
}

function intOption(value, what, min, max, fallback) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new RangeError(`sqlr: ${what} must be an integer from ${min} to ${max}`);
  }
  return value;
}

function rowMode(options) {
  const mode = options && options.rowMode;
  if (mode === undefined || mode === 'array') return false;
  if (mode === 'object') return true;
  throw new TypeError("sqlr: rowMode must be 'array' or 'object'");
}

// Row arrays came with 0.3, every value kept exactly with 0.4: the library's
// version tells.
let flagsKnown = null;
function pageFlags() {
  if (flagsKnown === null) {
    const version = native.sqlr_version();
    flagsKnown = PAGE_MORE | PAGE_BLOB_OBJECTS |
                 (knowsPageFlag(version, PAGE_ROWS_AS_ARRAYS) ? PAGE_ROWS_AS_ARRAYS : 0) |
                 (knowsPageFlag(version, PAGE_EXACT_VALUES) ? PAGE_EXACT_VALUES : 0);
  }
  return flagsKnown;
}

function cancelledIteration(cursor) {
  return cursor.cancelled === true;
}

function shapeRows(page, objects) {
  return objects ? toObjects(page.columns, page.rows) : page.rows;
}

// Handles the host dropped without close(): closed when collected. Nothing
// runs on a collected database, as every queued call holds it.
const openHandles = new FinalizationRegistry((state) => {
  if (state.handle >= 0) native.sqlr_close(state.handle);
  state.handle = -1;
});

// Cursors of iterators dropped before their end or return().
const openCursors = new FinalizationRegistry((cursor) => {
  cursor.db._closeCursor(cursor);
});

class Database {
  constructor(handle, path, writable) {
    // state is what the finalizer keeps; it must not reach this object.
    this._state = {handle};
    this._cursors = new Set();
    this._queue = [];
    this._active = null;
    this.path = path;
    this.writable = writable;
    openHandles.register(this, this._state, this);
  }

  get open() {
    return this._state.handle >= 0;
  }

  get _handle() {
    return this._state.handle;
  }

  // A call made here runs now, on this thread, so no queued or running
  // asynchronous call may hold the handle.
  _idle() {
    if (this._active || this._queue.length) {
      const err = new Error('sqlr: an asynchronous call is running on this database; await it first');
      err.code = 'ERR_SQLR_IN_USE';
      throw err;
    }
    return this._state.handle;
  }

  // Runs one asynchronous call after those before it. run(done) starts it
  // and calls done(err, value) once; a signal's abort drops a call not yet
  // started, and interrupts a started one until it returns (a cancel that
  // reaches the library before the call has begun is cleared as it begins).
  _schedule(run, signal) {
    return new Promise((resolve, reject) => {
      if (signal && signal.aborted) {
        reject(cancelled());
        return;
      }
      const task = {run, resolve, reject, signal, started: false, onAbort: null, timer: null};
      if (signal) {
        task.onAbort = () => {
          if (!task.started) {
            const at = this._queue.indexOf(task);
            if (at >= 0) this._queue.splice(at, 1);
            reject(cancelled());
            return;
          }
          const h = this._state.handle;
          if (h < 0) return;
          native.sqlr_interrupt(h);
          if (!task.timer) task.timer = setInterval(() => native.sqlr_interrupt(h), 5);
        };
        signal.addEventListener('abort', task.onAbort, {once: true});
      }
      this._queue.push(task);
      this._pump();
    });
  }

  _pump() {
    if (this._active || this._queue.length === 0) return;
    const task = this._queue.shift();
    this._active = task;
    task.started = true;
    let finished = false;
    const done = (err, value) => {
      if (finished) return;
      finished = true;
      if (task.timer) clearInterval(task.timer);
      if (task.signal) task.signal.removeEventListener('abort', task.onAbort);
      this._active = null;
      if (err) task.reject(err);
      else task.resolve(value);
      this._pump();
    };
    try {
      task.run(done);
    } catch (err) {
      done(err);
    }
  }

  // One native call on a worker thread: result is the native return value
  // (null or -1 on failure), read into the handle's outcome when it failed.
  _async(fn, args, failed, signal) {
    return this._schedule((done) => {
      const h = this._state.handle;
      fn.async(h, ...args, (err, res) => {
        if (err) done(err);
        else if (failed(res)) done(h >= 0 ? handleError(h) : new SqlrError('invalid handle', 2));
        else done(null, res);
      });
    }, signal);
  }

  tables() {
    const text = native.sqlr_tables(this._idle());
    if (text === null) throw lastError();
    return JSON.parse(text);
  }

  schema(name) {
    const text = native.sqlr_schema(this._idle(), cText(name, 'name'));
    if (text === null) throw lastError();
    return JSON.parse(text);
  }

  describe(sql) {
    const text = native.sqlr_describe(this._idle(), cText(sql, 'sql'));
    if (text === null) throw lastError();
    return JSON.parse(text);
  }

  catalog(options) {
    const text = native.sqlr_catalog(this._idle(), catalogOptions(options));
    if (text === null) throw lastError();
    return JSON.parse(text);
  }

  async catalogAsync(options) {
    const text = await this._async(native.sqlr_catalog, [catalogOptions(options)], (r) => r === null,
                                   options && options.signal);
    return JSON.parse(text);
  }

  query(sql, params, options) {
    const args = queryArgs(sql, params, options);
    const text = native.sqlr_query_params(this._idle(), args.sql, args.params, args.offset, args.limit, args.flags);
    if (text === null) throw lastError();
    return queryResult(text, args);
  }

  async queryAsync(sql, params, options) {
    const args = queryArgs(sql, params, options);
    const text = await this._async(native.sqlr_query_params, [args.sql, args.params, args.offset, args.limit, args.flags],
                                   (r) => r === null, options && options.signal);
    return queryResult(text, args);
  }

  browse(options) {
    const args = browseArgs(options);
    const text = native.sqlr_browse(this._idle(), args.request);
    if (text === null) throw lastError();
    return browseResult(text, args);
  }

  async browseAsync(options) {
    const args = browseArgs(options);
    const text = await this._async(native.sqlr_browse, [args.request], (r) => r === null,
                                   options && options.signal);
    return browseResult(text, args);
  }

  exec(sql, params) {
    const n = native.sqlr_exec_params(this._idle(), cText(sql, 'sql'), encodeParams(params));
    if (n < 0) throw lastError();
    return n;
  }

  async execAsync(sql, params, options) {
    const args = [cText(sql, 'sql'), encodeParams(params)];
    return this._async(native.sqlr_exec_params, args, (n) => n < 0, options && options.signal);
  }

  iterate(sql, params, options) {
    const args = iterateArgs(sql, params, options);
    const c = native.sqlr_cursor_open(this._idle(), args.sql, args.params);
    if (c < 0) throw lastError();
    return new RowIterator(this._adopt(c), args);
  }

  iterateAsync(sql, params, options) {
    return new AsyncRowIterator(this, iterateArgs(sql, params, options), options && options.signal);
  }

  // Cancels what runs on the database, and stops every iterator open on it
  // at its next page, even one between two pages (the package's own mark:
  // the library forgets a cancel that comes while nothing runs). A running
  // asynchronous call is interrupted again every 5 ms until it returns, as
  // a cancel that reaches the library before the worker began is cleared.
  interrupt() {
    const h = this._state.handle;
    if (h < 0) return false;
    for (const cursor of this._cursors) cursor.cancelled = true;
    const task = this._active;
    if (task && task.started && !task.timer) {
      task.timer = setInterval(() => native.sqlr_interrupt(h), 5);
    }
    return native.sqlr_interrupt(h) === 0;
  }

  stats() {
    if (!native.sqlr_last_stats) throw new Error(`sqlr: stats() needs libsqlr 0.3.0 or later (loaded ${native.sqlr_version()})`);
    // The library keeps the figures under a lock of their own: readable
    // while an async call runs too.
    const text = native.sqlr_last_stats(this._state.handle);
    if (text === null) throw lastError();
    return JSON.parse(text);
  }

  close() {
    const h = this._idle();
    if (h < 0) return;
    // The library closes the handle's cursors with it; their numbers are
    // then free for other handles, so no iterator may close them again.
    for (const cursor of this._cursors) {
      cursor.open = false;
      cursor.closedWithHandle = true;
    }
    this._cursors.clear();
    this._state.handle = -1;
    openHandles.unregister(this);
    native.sqlr_close(h);
  }

  _adopt(number) {
    const cursor = {db: this, number, open: true};
    this._cursors.add(cursor);
    return cursor;
  }

  // Closes a cursor now when the handle is free, else after what runs on it.
  _closeCursor(cursor) {
    if (!cursor.open) return;
    if (this._active || this._queue.length) {
      this._schedule((done) => {
        this._closeCursorNow(cursor);
        done(null);
      }).catch(() => {});
      return;
    }
    this._closeCursorNow(cursor);
  }

  _closeCursorNow(cursor) {
    if (!cursor.open) return;
    cursor.open = false;
    this._cursors.delete(cursor);
    native.sqlr_cursor_close(cursor.number);
  }
}

// The catalog's options as the library reads them; the library judges the
// values and names the one it refuses.
function catalogOptions(options) {
  if (!native.sqlr_catalog) {
    throw new Error(`sqlr: catalog() needs libsqlr 0.4.0 or later (loaded ${native.sqlr_version()})`);
  }
  const o = options || {};
  const out = {budget_ms: o.budgetMs === undefined ? 100 : o.budgetMs};
  if (o.sizes !== undefined) out.sizes = o.sizes;
  if (o.check !== undefined) out.check = o.check;
  if (o.counts !== undefined) out.counts = o.counts;
  return JSON.stringify(out);
}

function queryArgs(sql, params, options) {
  const o = options || {};
  return {
    sql: cText(sql, 'sql'),
    params: encodeParams(params),
    offset: intOption(o.offset, 'offset', 0, 0x7fffffff, 0),
    limit: intOption(o.limit, 'limit', 0, MAX_ROWS, DEFAULT_PAGE_ROWS),
    flags: pageFlags(),
    objects: rowMode(o),
  };
}

function queryResult(text, args) {
  const page = parsePage(text, (args.flags & PAGE_ROWS_AS_ARRAYS) === 0);
  return {columns: page.columns, rows: shapeRows(page, args.objects), more: page.more};
}

// The request's JSON text: names as JSON strings, values as a params text
// writes them (bytes as {"base64":...}, big integers exact).
function browseArgs(options) {
  if (!native.sqlr_browse) {
    throw new Error(`sqlr: browse() needs libsqlr 0.4.0 or later (loaded ${native.sqlr_version()})`);
  }
  const o = options || {};
  const name = (v, what) => JSON.stringify(wellFormed(cTextString(v, what), what));
  let request = `{"table":${name(o.table, 'table')}`;
  if (o.columns !== undefined && o.columns !== null) {
    if (!Array.isArray(o.columns)) throw new TypeError('sqlr: columns must be an array of names');
    request += `,"columns":[${o.columns.map((c) => name(c, 'column')).join(',')}]`;
  }
  if (o.where !== undefined && o.where !== null) {
    if (!Array.isArray(o.where)) throw new TypeError('sqlr: where must be an array of [column, op, value]');
    const filters = o.where.map((f) => {
      if (!Array.isArray(f) || f.length < 2) throw new TypeError('sqlr: a filter is [column, op, value] or [column, "is null"]');
      let text = `[${name(f[0], 'column')},${name(f[1], 'op')}`;
      if (f.length > 2) {
        const v = f[2];
        text += ',' + (Array.isArray(v) ? `[${v.map((x) => encodeValue(x, `value of ${f[0]}`)).join(',')}]`
                                        : encodeValue(v, `value of ${f[0]}`));
      }
      return text + ']';
    });
    request += `,"where":[${filters.join(',')}]`;
  }
  if (o.order !== undefined && o.order !== null) {
    if (!Array.isArray(o.order)) throw new TypeError('sqlr: order must be an array');
    const terms = o.order.map((t) => Array.isArray(t) ? `[${t.map((x) => name(x, 'order')).join(',')}]`
                                                      : `[${name(t, 'order')}]`);
    request += `,"order":[${terms.join(',')}]`;
  }
  request += `,"limit":${intOption(o.limit, 'limit', 1, MAX_ROWS, 100)},"flags":${pageFlags()}`;
  if (o.after !== undefined && o.after !== null) request += `,"after":${name(o.after, 'after')}`;
  if (o.before !== undefined && o.before !== null) request += `,"before":${name(o.before, 'before')}`;
  if (o.count) request += ',"count":true';
  if (o.budgetMs !== undefined) request += `,"budget_ms":${intOption(o.budgetMs, 'budgetMs', 1, 30000, 1000)}`;
  return {request: request + '}', flags: pageFlags(), objects: rowMode(o)};
}

function cTextString(v, what) {
  if (typeof v !== 'string') throw new TypeError(`sqlr: ${what} must be a string`);
  return v;
}

function browseResult(text, args) {
  const page = parsePage(text, (args.flags & PAGE_ROWS_AS_ARRAYS) === 0);
  // The browse members follow the page's own: the last ,"next": at the top
  // level (a string's quotes are escaped, so only a key can match).
  const tail = JSON.parse('{' + text.slice(text.lastIndexOf(',"next":') + 1));
  const out = {columns: page.columns, rows: shapeRows(page, args.objects), more: page.more,
               next: tail.next, prev: tail.prev, sql: tail.sql, params: tail.params, paging: tail.paging};
  if (tail.count !== undefined) out.count = tail.count;
  return out;
}

function iterateArgs(sql, params, options) {
  const o = options || {};
  return {
    sql: cText(sql, 'sql'),
    params: encodeParams(params),
    pageSize: intOption(o.pageSize, 'pageSize', 1, MAX_ROWS, DEFAULT_PAGE_ROWS),
    flags: pageFlags(),
    objects: rowMode(o),
  };
}

// Rows through a cursor, a page at a time. The cursor is closed at the last
// row, on return() (a for...of left early), on a failure, and, for an
// iterator dropped half-way, when it is collected.
class RowIterator {
  constructor(cursor, args) {
    this._cursor = cursor;
    this._args = args;
    this._rows = [];
    this._at = 0;
    this._more = true;
    this.columns = null;
    openCursors.register(this, cursor, this);
  }

  [Symbol.iterator]() {
    return this;
  }

  next() {
    while (this._at >= this._rows.length) {
      if (!this._more || !this._cursor.open) return this._end();
      this._cursor.db._idle();
      this._checkCancelled();
      const text = native.sqlr_cursor_next(this._cursor.number, this._args.pageSize, this._args.flags);
      if (text === null) {
        const err = lastError();
        this._finish();
        throw err;
      }
      this._checkCancelled();
      this._take(text);
    }
    return {done: false, value: this._rows[this._at++]};
  }

  // An interrupt() of the database since the last page: the iteration ends
  // as a cancelled call does, its cursor closed.
  _checkCancelled() {
    if (!cancelledIteration(this._cursor)) return;
    this._rows = [];
    this._finish();
    throw cancelled();
  }

  return(value) {
    this._rows = [];
    this._finish();
    return {done: true, value};
  }

  // Rows left unread when the database closed are not an end of the rows.
  _end() {
    const cut = this._more && this._cursor.closedWithHandle;
    this._finish();
    if (cut) throw new SqlrError('invalid handle', 2);
    return {done: true, value: undefined};
  }

  _take(text) {
    const page = parsePage(text, (this._args.flags & PAGE_ROWS_AS_ARRAYS) === 0);
    if (this.columns === null) this.columns = page.columns;
    this._rows = shapeRows(page, this._args.objects);
    this._at = 0;
    this._more = page.more;
    // The library ends the statement at the last row; the number goes back now.
    if (!page.more) this._finish();
  }

  _finish() {
    if (this._cursor.open) {
      this._cursor.db._closeCursor(this._cursor);
      openCursors.unregister(this);
    }
    this._more = false;
  }
}

// The same, each cursor call queued on the database and run on a worker.
class AsyncRowIterator extends RowIterator {
  constructor(db, args, signal) {
    super({db, number: -1, open: false}, args);
    this._db = db;
    this._signal = signal;
    this._started = false;
    this._last = Promise.resolve();
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  // Calls of next() not awaited one by one still take rows in turn.
  next() {
    const result = this._last.then(() => this._next());
    this._last = result.catch(() => {});
    return result;
  }

  async _next() {
    while (this._at >= this._rows.length) {
      if (!this._started) {
        this._started = true;
        await this._openCursor();
      }
      if (!this._more || !this._cursor.open) return this._end();
      const cursor = this._cursor;
      this._checkCancelled();
      let text;
      try {
        text = await this._db._schedule((done) => {
          if (!cursor.open) return done(cursor.closedWithHandle ? new SqlrError('invalid handle', 2) : null, null);
          native.sqlr_cursor_next.async(cursor.number, this._args.pageSize, this._args.flags, (err, res) => {
            if (err) done(err);
            else if (res === null) done(handleError(this._db._handle));
            else done(null, res);
          });
        }, this._signal);
      } catch (err) {
        this._finish();
        throw err;
      }
      if (text === null) {
        this._finish();
        return {done: true, value: undefined};
      }
      this._checkCancelled();
      this._take(text);
    }
    return {done: false, value: this._rows[this._at++]};
  }

  async return(value) {
    this._started = true;
    this._rows = [];
    this._finish();
    return {done: true, value};
  }

  async _openCursor() {
    const db = this._db;
    const number = await db._schedule((done) => {
      const h = db._handle;
      native.sqlr_cursor_open.async(h, this._args.sql, this._args.params, (err, c) => {
        if (err) done(err);
        else if (c < 0) done(h >= 0 ? handleError(h) : new SqlrError('invalid handle', 2));
        else done(null, c);
      });
    }, this._signal);
    openCursors.unregister(this);
    this._cursor = db._adopt(number);
    openCursors.register(this, this._cursor, this);
  }
}

function open(path, options) {
  const o = options || {};
  const file = cText(path, 'path');
  const writable = o.writable === true;
  const busy = intOption(o.busyTimeoutMs, 'busyTimeoutMs', 0, 30000, undefined);
  const limit = intOption(o.timeLimitMs, 'timeLimitMs', 1, 30000, undefined);
  if (o.immutable && writable) throw new TypeError('sqlr: immutable opens are read-only; drop writable');
  if (native.sqlr_open_options) {
    // One call with every option: the open itself waits up to the busy
    // timeout for a file another process holds locked.
    const json = JSON.stringify({writable, immutable: o.immutable === true, busy_timeout_ms: busy || 0,
                                 time_limit_ms: limit || 30000});
    const handle = native.sqlr_open_options(file, json);
    if (handle < 0) throw lastError();
    return new Database(handle, file, writable);
  }
  if (limit !== undefined && !native.sqlr_set_time_limit) {
    throw new Error(`sqlr: timeLimitMs needs libsqlr 0.3.0 or later (loaded ${native.sqlr_version()})`);
  }
  let h;
  if (o.immutable) {
    if (writable) throw new TypeError('sqlr: immutable opens are read-only; drop writable');
    if (!native.sqlr_open_with) {
      throw new Error(`sqlr: immutable needs libsqlr 0.3.0 or later (loaded ${native.sqlr_version()})`);
    }
    h = native.sqlr_open_with(file, OPEN_IMMUTABLE);
  } else {
    h = native.sqlr_open(file, writable ? OPEN_WRITABLE : 0);
  }
  if (h < 0) throw lastError();
  if (busy !== undefined) native.sqlr_set_busy_timeout(h, busy);
  if (limit !== undefined) native.sqlr_set_time_limit(h, limit);
  return new Database(h, file, writable);
}

module.exports = {
  open,
  Database,
  SqlrError,
  TextBytes,
  DEFAULT_PAGE_ROWS,
  version: () => native.sqlr_version(),
  libraryPath: native.file,
  codes: Object.freeze(Object.fromEntries(CODES.map((name, i) => [name, i]))),
};
