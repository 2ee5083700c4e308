// Every operation of the library on a fuzzed database file, through a
// read-only and a read-write handle.
//
// Input layout:
//   byte 0    query offset (signed)
//   byte 1    query limit (signed; negative means the largest page)
//   byte 2    extra schema name: below 0x80 an entry of kNames, otherwise the
//             first (byte & 0x7f) bytes of the query text
//   bytes 3-4 length of the database file, little-endian; 0xffff stands
//             for the built-in database below, so that mutations spent on
//             SQL text are not lost to a broken file
//   then      the file, then the query text, a NUL, and the exec text (the
//             query text serves as both when there is no NUL)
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
#include "internal.h"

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

void check_page(char *text, int32_t offset, int32_t limit) {
  if (text != nullptr) {
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const int64_t want_limit = limit < 0 ? SQLR_MAX_ROWS : limit;
    const size_t rows = yyjson_arr_size(yyjson_obj_get(root, "rows"));
    if (yyjson_get_sint(yyjson_obj_get(root, "offset")) != (offset < 0 ? 0 : offset) ||
        yyjson_get_sint(yyjson_obj_get(root, "limit")) != want_limit ||
        yyjson_get_sint(yyjson_obj_get(root, "returned")) != static_cast<int64_t>(rows) ||
        static_cast<int64_t>(rows) > want_limit) {
      fail("query", text);
    }
    yyjson_doc_free(doc);
  }
  check_text(text, "query");
}

int32_t open_db(int32_t writable) {
  const int32_t h = sqlr_open(g_db.c_str(), writable);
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

bool file_is(const uint8_t *bytes, size_t len) {
  const std::vector<uint8_t> got = read_file(g_db);
  return got.size() == len && (len == 0 || std::memcmp(got.data(), bytes, len) == 0);
}

// Made with the target's own SQLite, before the library opens anything.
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

void exercise(int32_t h, bool writable, const uint8_t *file, size_t file_len,
              const std::string &query, const std::string &exec, const std::string &extra_name,
              int32_t offset, int32_t limit) {
  g_watchdog.begin_op();
  char *tables = sqlr_tables(h);
  check_outcome(h, "tables");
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

  g_watchdog.begin_op();
  const int32_t changed = sqlr_exec(h, exec.c_str());
  check_outcome(h, "exec");
  if (changed >= 0) {
    if (!writable) fail("exec", "changed a read-only database");
    const int32_t cls = sqlr_classify_sql(exec.c_str());
    if (cls != SQLR_SQL_UPDATE && cls != SQLR_SQL_DELETE) fail("exec", "ran a refused statement");
  } else if (changed != -1 || sqlr_last_error()[0] == '\0') {
    fail("exec", "bad failure");
  }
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
  g_builtin = make_builtin_db();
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
  const std::string exec =
      nul != nullptr ? std::string(sql + query_len + 1, sql_len - query_len - 1) : query;
  const std::string extra_name =
      name_sel < 0x80 ? kNames[name_sel % std::size(kNames)]
                      : query.substr(0, std::min<size_t>(name_sel & 0x7f, query.size()));

  remove_files();
  FILE *f = std::fopen(g_db.c_str(), "wb");
  if (f == nullptr) fail("fopen", g_db.c_str());
  if (file_len > 0 && std::fwrite(file, 1, file_len, f) != file_len) fail("fwrite");
  std::fclose(f);

  const int32_t ro = open_db(0);
  if (ro >= 0) {
    exercise(ro, false, file, file_len, query, exec, extra_name, offset, limit);
    if (!file_is(file, file_len)) fail("read-only handle", "changed the file");
  }
  const int32_t rw = open_db(1);
  if (rw >= 0) exercise(rw, true, file, file_len, query, exec, extra_name, offset, limit);
  // What the writable handle changed is read back through the other one.
  if (ro >= 0 && rw >= 0) {
    g_watchdog.begin_op();
    check_page(sqlr_query(ro, query.c_str(), offset, limit), offset, limit);
  }
  close_db(rw);
  close_db(ro);
  remove_files();
  return 0;
}
