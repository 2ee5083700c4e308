// Every operation of the library on a fuzzed database file, through a
// read-only and a read-write handle, then a third one opened through
// sqlr_open_with (immutable unless the input asks otherwise) and a fourth
// through sqlr_open_options.
//
// Input layout:
//   byte 0    query offset (signed)
//   byte 1    query limit (signed; negative means the largest page); also
//             picks the params of sqlr_exec_params from kParams, whose last
//             entry stands for the query text itself; bytes 0 and 1 also give
//             both handles' busy timeout
//   byte 2    extra schema name: below 0x80 an entry of kNames, otherwise the
//             first (byte & 0x7f) bytes of the query text
//   bytes 3-4 length of the database file, little-endian; 0xffff stands
//             for the built-in database below, so that mutations spent on
//             SQL text are not lost to a broken file
//   then      the file, then the query text, a NUL, and the exec text (the
//             query text serves as both when there is no NUL); optionally a
//             second NUL, a byte whose low 6 bits are the page options of
//             sqlr_query_params (bits 0-4 as SQLR_PAGE_* number them, bit 5
//             stands for 256, no option: it is refused) and whose
//             top 2 bits pick the third handle's options from kOpenWith, and
//             its params text. Without them sqlr_query_params gets NULL and 0
//             (fuzz/page_fuzz.cpp holds it to sqlr_query's bytes: here a
//             query may be random()); the query text and its params also
//             open a cursor, paged with the limit and the options, left open
//             for the close when the offset is odd
// The length of that SQL part, modulo 72, is the buffer size at which each
// handle's outcome is also read back (cut, for most messages).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "bounds.h"
#include "startup.h"
#include "registry.h"
#include "yyjson.h"
#include "messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// An operation running longer than this is interrupted: a fuzzed recursive
// query would otherwise hold the run until the library's own 30 seconds.
constexpr auto kOpBudget = std::chrono::milliseconds(200);

// Longest string or BLOB SQLite may make on these connections: a fuzzed
// zeroblob(1e9) would otherwise use up the fuzzer's memory limit inside SQLite.
constexpr int kMaxValueBytes = 1 << 20;

constexpr uint16_t kBuiltinDb = 0xffff;

constexpr const char *kBuiltinScript = R"sql(
  CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
                     price REAL DEFAULT 0.5, data BLOB);
  CREATE TABLE orders(id INTEGER PRIMARY KEY,
                      item INTEGER REFERENCES items(id) ON DELETE CASCADE, qty INT);
  CREATE TABLE log(what TEXT, at INT);
  CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
  CREATE INDEX orders_item ON orders(item);
  CREATE VIEW v1 AS SELECT i.name, total(o.qty) AS n FROM items i JOIN orders o ON o.item = i.id
                    GROUP BY i.name;
  CREATE TRIGGER items_upd AFTER UPDATE ON items BEGIN
    INSERT INTO log VALUES ('update ' || new.name, 1);
  END;
  CREATE TRIGGER items_del BEFORE DELETE ON items BEGIN
    DELETE FROM kv WHERE k = old.name;
  END;
  CREATE VIRTUAL TABLE docs USING fts5(title, body);
  CREATE VIRTUAL TABLE notes USING fts4(body);
  CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);
  INSERT INTO items(name, price, data) VALUES
    ('apple', 1.25, x'00ff10'), ('pear', NULL, x''), ('big', 9.0e300, NULL), ('z', -0.0, x'ff');
  INSERT INTO orders(item, qty) VALUES (1, 3), (2, -1), (4, 9223372036854775807), (4, NULL);
  INSERT INTO kv VALUES ('apple', 1), ('b', 'two');
  INSERT INTO docs VALUES ('a', 'red fox'), ('b', 'blue sky');
  INSERT INTO notes VALUES ('first note'), ('second');
  INSERT INTO boxes VALUES (1, 0, 5), (2, 3, 9);
)sql";

constexpr const char *kParams[] = {nullptr, "", "[]", "[1]", "[\"x\", 2]",
                                   "{\"id\":1}", "[{\"base64\":\"AP8=\"}]", nullptr};

// The third handle's options: immutable first (the choice without a params
// segment), read-only, and two that are refused.
constexpr uint32_t kOpenWith[] = {SQLR_OPEN_IMMUTABLE, 0, SQLR_OPEN_IMMUTABLE | SQLR_OPEN_WRITABLE,
                                  SQLR_OPEN_IMMUTABLE | 4};

constexpr const char *kNames[] = {"t1",   "v1",  "items", "sqlite_master", "",
                                  "1abc", "a-b", "$x",    "missing_table"};

std::string g_dir;
std::string g_db;
std::vector<uint8_t> g_builtin;

using fuzz::fail;

// Interrupts the open handles whenever the current operation is over budget.
// Handles leave the list before they are closed, so none is interrupted
// while it closes.
class Watchdog {
 public:
  void start() {
    std::thread([this] { run(); }).detach();
  }
  void add(int32_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    handles_.push_back(h);
  }
  void remove(int32_t h) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(handles_, h);
  }
  void begin_op() {
    std::lock_guard<std::mutex> lock(mu_);
    deadline_ = Clock::now() + kOpBudget;
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> lock(mu_);
      if (Clock::now() < deadline_) continue;
      for (int32_t h : handles_) sqlr_interrupt(h);
    }
  }

  std::mutex mu_;
  std::vector<int32_t> handles_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Never destroyed: its thread outlives every static destructor.
Watchdog &g_watchdog = *new Watchdog;

bool valid_json(const char *text) {
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  yyjson_doc_free(doc);
  return doc != nullptr;
}

// The handle keeps what the call left on the thread: the same code and text,
// and at the fuzzed cap the longest start of it that ends between characters.
// A code goes with every message and only with a message.
int32_t g_cap = 0;

void check_outcome(int32_t h, const char *op) {
  const char *err = sqlr_last_error();
  const int32_t code = sqlr_last_error_code();
  if ((code == SQLR_OK) != (err[0] == '\0') || code < 0 || code > SQLR_ERR_OTHER) {
    fail(op, "code does not go with the text");
  }
  char whole[SQLR_ERR_CAP];
  if (sqlr_handle_error(h, whole, sizeof whole) != code || std::strcmp(whole, err) != 0) {
    fail(op, "handle kept another outcome");
  }
  char cut[SQLR_ERR_CAP + 1];
  std::memset(cut, 'z', sizeof cut);
  if (sqlr_handle_error(h, cut, g_cap) != code) fail(op, "code changed with the cap");
  if (g_cap == 0) {
    if (cut[0] != 'z') fail(op, "wrote into a buffer of no room");
    return;
  }
  // A start of the text, within the cap, whole when it fits; shorter than
  // the cap allows only by a character split there, dropped from its lead byte.
  const size_t len = std::strlen(err);
  const size_t room = std::min<size_t>(len, static_cast<size_t>(g_cap) - 1);
  const size_t got = strnlen(cut, sizeof cut);
  if (got > room || std::memcmp(cut, err, got) != 0 || cut[g_cap] != 'z') {
    fail(op, "cut copy is not a start of the text");
  }
  if (got < room && (room - got > 3 || static_cast<unsigned char>(err[got]) < 0xC0)) {
    fail(op, "cut copy shorter than a split character explains");
  }
}

// A returned text must be valid JSON with the error text cleared, a NULL
// must come with a message. Frees the text.
void check_text(char *text, const char *op) {
  const char *err = sqlr_last_error();
  if (text == nullptr) {
    if (err[0] == '\0') fail(op, "failed without a message");
    return;
  }
  if (err[0] != '\0') fail(op, "succeeded with a message");
  if (!valid_json(text)) fail(op, "returned text that is not JSON");
  sqlr_free_string(text);
}

// A description answers for a text of class 1 to 3 only, with that class.
void check_description(char *text, const std::string &sql) {
  const int32_t cls = sqlr_classify_sql(sql.c_str());
  if (text != nullptr) {
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (cls == SQLR_SQL_REJECT || yyjson_get_sint(yyjson_obj_get(root, "class")) != cls ||
        !yyjson_is_bool(yyjson_obj_get(root, "readonly")) ||
        !yyjson_is_arr(yyjson_obj_get(root, "columns")) ||
        !yyjson_is_arr(yyjson_obj_get(root, "params"))) {
      fail("describe", text);
    }
    yyjson_doc_free(doc);
  } else if (cls == SQLR_SQL_REJECT && !sql.empty() &&
             std::strcmp(sqlr_last_error(), MSG_DESCRIBE_REJECTED) != 0) {
    fail("describe", sqlr_last_error());
  }
  check_text(text, "describe");
}

// A catalog is an object whose tables and warnings are arrays and whose
// "complete" says whether every count is exact; every table's rows are null
// or labelled, exact or not.
void check_catalog(char *text) {
  if (text != nullptr) {
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *tables = yyjson_obj_get(root, "tables");
    if (!yyjson_is_obj(yyjson_obj_get(root, "file")) || !yyjson_is_arr(tables) ||
        !yyjson_is_arr(yyjson_obj_get(root, "warnings")) ||
        !yyjson_is_bool(yyjson_obj_get(root, "complete"))) {
      fail("catalog", text);
    }
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(tables, i, n, t) {
      yyjson_val *rows = yyjson_obj_get(t, "rows");
      if (!yyjson_is_null(rows) && (!yyjson_is_bool(yyjson_obj_get(rows, "exact")) ||
                                    (!yyjson_get_bool(yyjson_obj_get(rows, "exact")) &&
                                     !yyjson_is_str(yyjson_obj_get(rows, "kind"))))) {
        fail("catalog", "a count neither exact nor labelled");
      }
    }
    yyjson_doc_free(doc);
  }
  check_text(text, "catalog");
}

void check_page(char *text, int32_t offset, int32_t limit, uint32_t flags = 0) {
  if (text != nullptr) {
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const int64_t want_limit = limit < 0 ? SQLR_MAX_ROWS : limit;
    const size_t rows = yyjson_arr_size(yyjson_obj_get(root, "rows"));
    if (yyjson_get_sint(yyjson_obj_get(root, "offset")) != (offset < 0 ? 0 : offset) ||
        yyjson_get_sint(yyjson_obj_get(root, "limit")) != want_limit ||
        yyjson_get_sint(yyjson_obj_get(root, "returned")) != static_cast<int64_t>(rows) ||
        static_cast<int64_t>(rows) > want_limit ||
        yyjson_is_bool(yyjson_obj_get(root, "more")) != ((flags & SQLR_PAGE_MORE) != 0)) {
      fail("query", text);
    }
    // Each row an array of one value per column, or an object.
    const size_t columns = yyjson_arr_size(yyjson_obj_get(root, "columns"));
    const bool arrays = (flags & SQLR_PAGE_ROWS_AS_ARRAYS) != 0;
    yyjson_val *row;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "rows"));
    while ((row = yyjson_arr_iter_next(&it)) != nullptr) {
      if (arrays ? !yyjson_is_arr(row) || yyjson_arr_size(row) != columns : !yyjson_is_obj(row)) {
        fail("query", "a row of the wrong shape");
      }
    }
    yyjson_doc_free(doc);
  }
  check_text(text, "query");
}

void check_count(int32_t changed, const std::string &sql, bool writable, const char *op) {
  if (changed >= 0) {
    if (!writable) fail(op, "changed a read-only database");
    const int32_t cls = sqlr_classify_sql(sql.c_str());
    if (cls != SQLR_SQL_UPDATE && cls != SQLR_SQL_DELETE) fail(op, "ran a refused statement");
  } else if (changed != -1 || sqlr_last_error()[0] == '\0') {
    fail(op, "bad failure");
  }
}

// A handle of sqlr_open(writable), of sqlr_open_with(flags) when flags are
// given, or of sqlr_open_options(options) when they are, set up for the run.
int32_t open_db(int32_t writable, int64_t flags = -1, const char *options = nullptr) {
  const int32_t h = options != nullptr ? sqlr_open_options(g_db.c_str(), options)
                    : flags < 0        ? sqlr_open(g_db.c_str(), writable)
                                       : sqlr_open_with(g_db.c_str(), static_cast<uint32_t>(flags));
  if (h < 0) {
    if (sqlr_last_error()[0] == '\0') fail("open", "failed without a message");
    return h;
  }
  sqlr_conn *slot = nullptr;
  {
    sqlr::RegistryLock lock;
    slot = sqlr_conn_get(h);
  }
  if (slot == nullptr || slot->db == nullptr) fail("open", "handle without a database");
  sqlite3_limit(slot->db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  g_watchdog.add(h);
  return h;
}

void close_db(int32_t h) {
  if (h < 0) return;
  g_watchdog.remove(h);
  sqlr_close(h);
  if (sqlr_tables(h) != nullptr) fail("tables", "answered on a closed handle");
  if (sqlr_handle_error(h, nullptr, 0) != -1) fail("handle error", "read on a closed handle");
  if (sqlr_set_busy_timeout(h, 0) != -1) fail("busy timeout", "accepted a closed handle");
  if (sqlr_set_time_limit(h, 1000) != -1) fail("time limit", "accepted a closed handle");
  if (sqlr_last_stats(h) != nullptr) fail("last stats", "answered on a closed handle");
}

// Sets the handle's wait for locks from the input; values out of range are
// refused and leave the error text as it was.
void set_busy_timeout(int32_t h, int32_t ms) {
  const std::string before = sqlr_last_error();
  const int32_t want = ms >= 0 && ms <= SQLR_MAX_BUSY_TIMEOUT_MS ? 0 : -1;
  if (sqlr_set_busy_timeout(h, ms) != want) fail("busy timeout", "wrong answer");
  if (before != sqlr_last_error()) fail("busy timeout", "touched the error text");
}

// The same for the handle's time limit; the one left set is long enough for
// most inputs to run whole.
void set_time_limit(int32_t h, int32_t ms) {
  const std::string before = sqlr_last_error();
  const int32_t want = ms >= 1 && ms <= SQLR_OP_TIMEOUT_SECS * 1000 ? 0 : -1;
  if (sqlr_set_time_limit(h, ms) != want) fail("time limit", "wrong answer");
  if (before != sqlr_last_error()) fail("time limit", "touched the error text");
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// Compared as it is read: a copy of the whole file three times an input was
// a fifth of the target's time.
bool file_is(const uint8_t *bytes, size_t len) {
  FILE *f = std::fopen(g_db.c_str(), "rb");
  if (f == nullptr) return len == 0;
  static uint8_t buf[1 << 16];
  size_t at = 0;
  size_t n;
  bool same = true;
  while (same && (n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    same = n <= len - at && std::memcmp(buf, bytes + at, n) == 0;
    at += n;
  }
  std::fclose(f);
  return same && at == len;
}

// Made with the SQLite the library uses, once the library has configured it.
std::vector<uint8_t> make_builtin_db() {
  const std::string path = g_dir + "/builtin.db";
  sqlite3 *db = nullptr;
  char *err = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, kBuiltinScript, nullptr, nullptr, &err) != SQLITE_OK) {
    fail("built-in database", err != nullptr ? err : sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  std::vector<uint8_t> bytes = read_file(path);
  std::remove(path.c_str());
  if (bytes.empty()) fail("built-in database", "empty");
  return bytes;
}

void remove_files() {
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
    std::remove((g_db + suffix).c_str());
  }
}

void write_db(const uint8_t *file, size_t file_len) {
  remove_files();
  FILE *f = std::fopen(g_db.c_str(), "wb");
  if (f == nullptr) fail("fopen", g_db.c_str());
  if (file_len > 0 && std::fwrite(file, 1, file_len, f) != file_len) fail("fwrite");
  std::fclose(f);
}

// A few pages through a cursor, each one "offset" the rows handed out before
// it; once a page fails, every later call answers with its message. Left
// open when asked, for sqlr_close to end.
void read_cursor(int32_t h, bool writable, const std::string &query, const char *params,
                 int32_t limit, uint32_t flags, bool leave_open) {
  g_watchdog.begin_op();
  const int32_t cursor = sqlr_cursor_open(h, query.c_str(), params);
  if (cursor < 0) {
    if (sqlr_last_error()[0] == '\0') fail("cursor_open", "failed without a message");
    return;
  }
  if (sqlr_classify_sql(query.c_str()) != SQLR_SQL_READ) {
    fail("cursor_open", "opened a statement the classifier refuses");
  }
  // Refused while the cursor may read, on either kind of handle.
  if (writable && sqlr_exec(h, "DELETE FROM t") != -1) fail("cursor", "exec ran under it");
  int64_t handed_out = 0;
  for (int i = 0; i < 4; ++i) {
    g_watchdog.begin_op();
    char *page = sqlr_cursor_next(cursor, limit, flags);
    if (page == nullptr) {
      const std::string failed = sqlr_last_error();
      char *again = sqlr_cursor_next(cursor, limit, flags);
      if (again != nullptr || failed != sqlr_last_error()) fail("cursor_next", "ended, then not");
      sqlr_free_string(again);
      break;
    }
    yyjson_doc *doc = yyjson_read(page, std::strlen(page), 0);
    const int64_t returned = yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(doc), "returned"));
    yyjson_doc_free(doc);
    check_page(page, static_cast<int32_t>(handed_out), limit, flags);
    handed_out += returned;
  }
  if (leave_open) return;
  sqlr_cursor_close(cursor);
  sqlr_cursor_close(cursor);
  if (sqlr_cursor_next(cursor, limit, flags) != nullptr ||
      std::strcmp(sqlr_last_error(), MSG_INVALID_CURSOR) != 0) {
    fail("cursor_next", "answered on a closed cursor");
  }
}

// What sqlr_query_params gets: no params segment means NULL and 0.
struct ParamsInput {
  bool given = false;
  uint32_t flags = 0;
  std::string text;
};

// The last operation's statistics: a JSON object naming it, whatever came
// of it, read without touching the thread's text or the handle's outcome.
void check_stats(int32_t h, const char *op) {
  const std::string before = sqlr_last_error();
  char *text = sqlr_last_stats(h);
  if (text == nullptr) fail("last stats", "NULL on an open handle");
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  yyjson_val *name = yyjson_obj_get(yyjson_doc_get_root(doc), "op");
  if (!yyjson_is_str(name) || std::strcmp(yyjson_get_str(name), op) != 0) fail("last stats", text);
  yyjson_doc_free(doc);
  sqlr_free_string(text);
  if (before != sqlr_last_error()) fail("last stats", "touched the error text");
}

void exercise(int32_t h, bool writable, const uint8_t *file, size_t file_len,
              const std::string &query, const std::string &exec, const std::string &extra_name,
              int32_t offset, int32_t limit, const ParamsInput &params, const char *exec_params,
              int32_t busy_ms) {
  set_busy_timeout(h, busy_ms);
  set_time_limit(h, busy_ms);
  set_time_limit(h, 2000 + (busy_ms & 0x3fff));
  g_watchdog.begin_op();
  char *tables = sqlr_tables(h);
  check_outcome(h, "tables");
  check_stats(h, "tables");
  std::vector<std::string> names{extra_name};
  if (tables != nullptr) {
    yyjson_doc *doc = yyjson_read(tables, std::strlen(tables), 0);
    yyjson_val *arr = yyjson_doc_get_root(doc);
    if (!yyjson_is_arr(arr)) fail("tables", tables);
    // Whatever the file's encoding, the names come in the byte order of their UTF-8.
    const char *last = nullptr;
    for (size_t i = 0; i < yyjson_arr_size(arr); ++i) {
      const char *name = yyjson_get_str(yyjson_arr_get(arr, i));
      if (name == nullptr) fail("tables", tables);
      if (last != nullptr && std::strcmp(last, name) > 0) fail("tables", "names out of order");
      last = name;
      if (names.size() < 8) names.emplace_back(name);
    }
    yyjson_doc_free(doc);
  }
  check_text(tables, "tables");

  for (const std::string &name : names) {
    g_watchdog.begin_op();
    char *schema = sqlr_schema(h, name.c_str());
    check_outcome(h, "schema");
    check_text(schema, "schema");
  }

  g_watchdog.begin_op();
  char *page = sqlr_query(h, query.c_str(), offset, limit);
  check_outcome(h, "query");
  if (page != nullptr && sqlr_classify_sql(query.c_str()) != SQLR_SQL_READ) {
    fail("query", "ran a statement the classifier refuses");
  }
  check_page(page, offset, limit);
  // Nothing but an exec writes, on either kind of handle.
  if (!file_is(file, file_len)) fail("query", "changed the file");

  // Describing compiles and never runs, also an UPDATE on a writable handle.
  for (const std::string *sql : {&query, &exec}) {
    g_watchdog.begin_op();
    char *described = sqlr_describe(h, sql->c_str());
    check_outcome(h, "describe");
    check_description(described, *sql);
    if (!file_is(file, file_len)) fail("describe", "changed the file");
  }

  // The catalog reads the whole file and runs none of its code but the views
  // it is asked to count; the params segment doubles as its options.
  static constexpr const char *kCatalogOptions[] = {
      nullptr, "{\"budget_ms\":1}", "{\"counts\":\"none\"}",
      "{\"counts\":\"exact\",\"sizes\":true,\"check\":\"quick\",\"budget_ms\":50}"};
  g_watchdog.begin_op();
  char *catalog = sqlr_catalog(h, params.given && (busy_ms & 4) != 0 ? params.text.c_str()
                                                                     : kCatalogOptions[busy_ms & 3]);
  check_outcome(h, "catalog");
  check_stats(h, "catalog");
  check_catalog(catalog);
  if (!file_is(file, file_len)) fail("catalog", "changed the file");
  // Browsing a table the file lists, with the params segment as where
  // values: a page and its tokens, or a message, and the file as it was.
  if (!names.empty()) {
    const std::string table = names[static_cast<size_t>(offset & 0x7fffffff) % names.size()];
    yyjson_mut_doc *rd = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(rd);
    yyjson_mut_doc_set_root(rd, root);
    yyjson_mut_obj_add_strncpy(rd, root, "table", table.data(), table.size());
    yyjson_mut_obj_add_int(rd, root, "limit", limit > 0 && limit <= 100000 ? limit : 3);
    yyjson_mut_obj_add_uint(rd, root, "flags", params.flags & 31);
    yyjson_mut_obj_add_bool(rd, root, "count", (offset & 2) != 0);
    yyjson_mut_obj_add_int(rd, root, "budget_ms", 5);
    char *request = yyjson_mut_write(rd, 0, nullptr);
    yyjson_mut_doc_free(rd);
    g_watchdog.begin_op();
    char *browsed = sqlr_browse(h, request);
    check_outcome(h, "browse");
    check_text(browsed, "browse");
    free(request);
    g_watchdog.begin_op();
    char *raw = sqlr_browse(h, params.given ? params.text.c_str() : nullptr);
    check_outcome(h, "browse");
    check_text(raw, "browse");
    if (!file_is(file, file_len)) fail("browse", "changed the file");
  }

  g_watchdog.begin_op();
  char *with = sqlr_query_params(h, query.c_str(), params.given ? params.text.c_str() : nullptr,
                                 offset, limit, params.flags);
  check_outcome(h, "query_params");
  const bool admitted = sqlr_classify_sql(query.c_str()) == SQLR_SQL_READ;
  if (with != nullptr && !admitted) fail("query_params", "ran a statement the classifier refuses");
  // Unknown options are refused with the argument checks, after the SQL's own.
  if (const uint32_t unknown = params.flags & ~31u; unknown != 0 && admitted &&
      sqlr_last_error() != "unknown page flags: " + std::to_string(unknown)) {
    fail("query_params", "an unknown option not refused first");
  }
  check_page(with, offset, limit, params.flags);
  if (!file_is(file, file_len)) fail("query_params", "changed the file");

  // Leaves whatever the last call left.
  const std::string before = sqlr_last_error();
  if (std::strcmp(sqlr_version(), SQLR_VERSION_STRING) != 0) fail("version", sqlr_version());
  if (before != sqlr_last_error()) fail("version", "touched the error text");

  g_watchdog.begin_op();
  check_count(sqlr_exec(h, exec.c_str()), exec, writable, "exec");
  check_outcome(h, "exec");
  g_watchdog.begin_op();
  check_count(sqlr_exec_params(h, exec.c_str(), exec_params), exec, writable, "exec_params");
  check_outcome(h, "exec_params");

  read_cursor(h, writable, query, params.given ? params.text.c_str() : nullptr, limit,
              params.flags & 31, (offset & 1) != 0);
}

// Which of the file's companions exist, as bits.
unsigned sidecars() {
  unsigned bits = 0, bit = 1;
  for (const char *suffix : {"-journal", "-wal", "-shm"}) {
    if (std::filesystem::exists(g_db + suffix)) bits |= bit;
    bit <<= 1;
  }
  return bits;
}

// The third handle, on the file as the first two left it: a refused option
// with its message; an immutable handle is a read-only one that creates no
// file beside the database, and none of them changes it.
void exercise_open_with(uint32_t flags, const std::string &query, const std::string &exec,
                        const std::string &extra_name, int32_t offset, int32_t limit,
                        const ParamsInput &params, const char *exec_params, int32_t busy_ms) {
  const std::vector<uint8_t> now = read_file(g_db);
  const unsigned companions = sidecars();
  const int32_t h = open_db(0, flags);
  if ((flags & SQLR_OPEN_IMMUTABLE) != 0 && (flags & SQLR_OPEN_WRITABLE) != 0) {
    if (h != -1 || std::strcmp(sqlr_last_error(), MSG_IMMUTABLE_WRITABLE) != 0) {
      fail("open_with", "opened immutable for writing");
    }
  } else if (const uint32_t unknown = flags & ~3u; unknown != 0) {
    if (h != -1 || sqlr_last_error() != "unknown open flags: " + std::to_string(unknown)) {
      fail("open_with", "an unknown option not refused");
    }
  }
  if (h < 0) return;
  exercise(h, false, now.data(), now.size(), query, exec, extra_name, offset, limit, params,
           exec_params, busy_ms);
  close_db(h);
  if (!file_is(now.data(), now.size())) fail("open_with", "changed the file");
  if ((flags & SQLR_OPEN_IMMUTABLE) != 0 && sidecars() != companions) {
    fail("open_with", "an immutable handle made or removed a file beside the database");
  }
}

// The fourth handle, through sqlr_open_options: the third's options written
// as JSON with the input's busy timeout (refused, with nothing open, for
// immutable and writable together or a timeout out of range), or, for
// kOpenWith's unknown option, the query text itself read as options (almost
// always refused; a handle it opens is only listed and closed, as it may be
// writable). A read-only handle is exercised as the others.
void exercise_open_options(uint32_t flags, const std::string &query, const std::string &exec,
                           const std::string &extra_name, int32_t offset, int32_t limit,
                           const ParamsInput &params, const char *exec_params, int32_t busy_ms) {
  const bool fuzzed = (flags & ~3u) != 0;
  const bool immutable = (flags & SQLR_OPEN_IMMUTABLE) != 0;
  const bool writable = (flags & SQLR_OPEN_WRITABLE) != 0;
  std::string options = query;
  if (!fuzzed) {
    options = std::string("{\"immutable\":") + (immutable ? "true" : "false") +
              ",\"writable\":" + (writable ? "true" : "false") +
              ",\"busy_timeout_ms\":" + std::to_string(busy_ms) + "}";
  }
  const std::vector<uint8_t> now = read_file(g_db);
  const int32_t h = open_db(0, -1, options.c_str());
  if (!fuzzed && ((immutable && writable) || busy_ms < 0 || busy_ms > SQLR_MAX_BUSY_TIMEOUT_MS) &&
      (h != -1 || sqlr_last_error_code() != SQLR_ERR_ARGUMENT)) {
    fail("open_options", "refused options opened a handle");
  }
  if (h < 0) return;
  if (fuzzed || writable) {
    g_watchdog.begin_op();
    check_text(sqlr_tables(h), "tables");
    close_db(h);
    return;
  }
  exercise(h, false, now.data(), now.size(), query, exec, extra_name, offset, limit, params,
           exec_params, busy_ms);
  close_db(h);
  if (!file_is(now.data(), now.size())) fail("open_options", "changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqlr-fuzz-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  g_dir = tmpl;
  g_db = g_dir + "/fuzz.db";
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  // The library configures SQLite's allocator before SQLite's first use, and
  // this program shares that SQLite: configure it before making the file.
  if (sqlr::start_sqlite() != SQLITE_OK) fail("start_sqlite");
  g_builtin = make_builtin_db();
  // Every input would otherwise pass without reaching past the open.
  write_db(g_builtin.data(), g_builtin.size());
  const int32_t h = sqlr_open(g_db.c_str(), 1);
  if (h < 0) fail("the built-in database does not open", sqlr_last_error());
  sqlr_close(h);
  remove_files();
  g_watchdog.start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const int32_t offset = static_cast<int8_t>(data[0]);
  const int32_t limit = static_cast<int8_t>(data[1]);
  const uint8_t name_sel = data[2];
  const uint16_t len_field = static_cast<uint16_t>(data[3] | (data[4] << 8));
  const bool builtin = len_field == kBuiltinDb;
  const size_t file_len = builtin ? g_builtin.size() : std::min<size_t>(len_field, size - 5);
  const uint8_t *file = builtin ? g_builtin.data() : data + 5;
  const char *sql = reinterpret_cast<const char *>(data + 5 + (builtin ? 0 : file_len));
  const size_t sql_len = size - 5 - (builtin ? 0 : file_len);
  g_cap = static_cast<int32_t>(sql_len % 72);

  const void *nul = std::memchr(sql, 0, sql_len);
  const size_t query_len = nul != nullptr ? static_cast<const char *>(nul) - sql : sql_len;
  const std::string query(sql, query_len);
  std::string exec =
      nul != nullptr ? std::string(sql + query_len + 1, sql_len - query_len - 1) : query;
  const size_t params_sel = data[1] % std::size(kParams);
  const char *exec_params = params_sel + 1 == std::size(kParams) ? query.c_str() : kParams[params_sel];
  ParamsInput params;
  uint32_t open_flags = kOpenWith[0];
  if (const size_t second = nul != nullptr ? exec.find('\0') : std::string::npos;
      second != std::string::npos) {
    params.given = true;
    if (second + 1 < exec.size()) {
      const uint8_t options = static_cast<uint8_t>(exec[second + 1]);
      params.flags = (options & 31u) | ((options & 32u) != 0 ? 256u : 0u);
      open_flags = kOpenWith[static_cast<uint8_t>(exec[second + 1]) >> 6];
      params.text = exec.substr(second + 2);
    }
    exec.resize(second);
  }
  const std::string extra_name =
      name_sel < 0x80 ? kNames[name_sel % std::size(kNames)]
                      : query.substr(0, std::min<size_t>(name_sel & 0x7f, query.size()));

  write_db(file, file_len);

  // Spans the accepted range and both of its ends (-1, 0, 30000, 30001).
  const int32_t busy_ms = offset * 300 + limit % 2;
  const int32_t ro = open_db(0);
  if (ro >= 0) {
    exercise(ro, false, file, file_len, query, exec, extra_name, offset, limit, params, exec_params, busy_ms);
    if (!file_is(file, file_len)) fail("read-only handle", "changed the file");
  }
  const int32_t rw = open_db(1);
  if (rw >= 0) exercise(rw, true, file, file_len, query, exec, extra_name, offset, limit, params, exec_params, busy_ms);
  // What the writable handle changed is read back through the other one.
  if (ro >= 0 && rw >= 0) {
    g_watchdog.begin_op();
    check_page(sqlr_query(ro, query.c_str(), offset, limit), offset, limit);
  }
  close_db(rw);
  close_db(ro);
  exercise_open_with(open_flags, query, exec, extra_name, offset, limit, params, exec_params,
                     busy_ms);
  exercise_open_options(open_flags, query, exec, extra_name, offset, limit, params, exec_params,
                        busy_ms);
  remove_files();
  return 0;
}
