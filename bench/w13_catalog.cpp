// W13: the catalog of a file of about 2 GB (20 tables from 10 to 50,000,000
// rows, rowid and WITHOUT ROWID, a few indexes, an FTS5 table, a view) with
// the default budget and with the largest, against Python's sqlite3 counting
// every table itself; a schema of 10,000 tables; and hostile files, each
// against its budget. The files are made once in the bench's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sqlite3.h"
#include "sqlr.h"
#include "yyjson.h"

namespace {

int64_t w13_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ms_since(int64_t t0) { return static_cast<double>(w13_now_ns() - t0) / 1e6; }

struct Shape {
  const char *name;
  int64_t rows;
  bool without_rowid;
  const char *index;  // an index on the table, or NULL
};

// From 10 rows to 50 million, about 2 GB in all. Each row is an id, a
// number and a short text; the WITHOUT ROWID ones key on the text.
constexpr Shape kShapes[] = {
    {"t00_10", 10, false, nullptr},
    {"t01_30", 30, true, nullptr},
    {"t02_100", 100, false, nullptr},
    {"t03_300", 300, false, nullptr},
    {"t04_1k", 1000, true, nullptr},
    {"t05_3k", 3000, false, nullptr},
    {"t06_10k", 10000, false, "a"},
    {"t07_30k", 30000, false, nullptr},
    {"t08_100k", 100000, true, nullptr},
    {"t09_300k", 300000, false, "b"},
    {"t10_500k", 500000, false, nullptr},
    {"t11_1m", 1000000, false, "a"},
    {"t12_1m_wr", 1000000, true, nullptr},
    {"t13_2m", 2000000, false, nullptr},
    {"t14_3m", 3000000, false, nullptr},
    {"t15_4m_wr", 4000000, true, nullptr},
    {"t16_5m", 5000000, false, "a"},
    {"t17_8m", 8000000, false, nullptr},
    {"t18_12m", 12000000, false, nullptr},
    {"t19_50m", 50000000, false, nullptr},
};

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int64_t file_bytes(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void exec_or_die(sqlite3 *db, const std::string &sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "W13: %s: %s\n", sql.substr(0, 80).c_str(), err != nullptr ? err : "?");
    std::exit(1);
  }
}

// The numbers 1..n as a subquery of one column, value.
std::string series(int64_t n) {
  return "(WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
         std::to_string(n) + ") SELECT value FROM n)";
}

// Made under a temporary name and renamed once whole, so a run cut short
// leaves nothing that a later run would take for the file.
std::string make_big(const std::string &dir, bool *made) {
  const std::string path = dir + "/w13_catalog.db";
  *made = false;
  if (exists(path)) return path;
  const std::string part = path + ".part";
  std::remove(part.c_str());
  sqlite3 *db = nullptr;
  sqlite3_open(part.c_str(), &db);
  exec_or_die(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144");
  for (const Shape &s : kShapes) {
    const std::string name = s.name;
    exec_or_die(db, "BEGIN");
    if (s.without_rowid) {
      exec_or_die(db, "CREATE TABLE " + name + "(k TEXT PRIMARY KEY, a INTEGER, b TEXT) WITHOUT ROWID");
      // Keys in order, as an import writes them.
      exec_or_die(db, "INSERT INTO " + name +
                          " SELECT printf('k%010d', value), value * 7919 % 1000003, "
                          "printf('%x', value * 2654435761 % 4294967296) FROM " + series(s.rows));
    } else {
      exec_or_die(db, "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
      exec_or_die(db, "INSERT INTO " + name +
                          " SELECT value, value * 7919 % 1000003, "
                          "printf('%x', value * 2654435761 % 4294967296) FROM " + series(s.rows));
    }
    if (s.index != nullptr) {
      exec_or_die(db, "CREATE INDEX " + name + "_" + s.index + " ON " + name + "(" + s.index + ")");
    }
    exec_or_die(db, "COMMIT");
  }
  exec_or_die(db, "CREATE VIRTUAL TABLE notes USING fts5(body);"
                  "INSERT INTO notes SELECT 'note ' || value || ' about ' || (value % 97) "
                  "FROM (WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n "
                  "WHERE value < 20000) SELECT value FROM n);"
                  "CREATE VIEW big_numbers AS SELECT id, a FROM t19_50m WHERE a > 1000000");
  sqlite3_close(db);
  std::rename(part.c_str(), path.c_str());
  *made = true;
  return path;
}

std::string make_wide_schema(const std::string &dir) {
  const std::string path = dir + "/w13_schema.db";
  if (exists(path)) return path;
  const std::string part = path + ".part";
  std::remove(part.c_str());
  sqlite3 *db = nullptr;
  sqlite3_open(part.c_str(), &db);
  exec_or_die(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  for (int i = 0; i < 10000; ++i) {
    const std::string n = "t" + std::to_string(i);
    exec_or_die(db, "CREATE TABLE " + n + "(id INTEGER PRIMARY KEY, name TEXT NOT NULL, v REAL, "
                    "parent INTEGER REFERENCES " + n + "(id)); CREATE INDEX " + n + "_name ON " + n +
                    "(name); INSERT INTO " + n + "(name) VALUES ('x')");
  }
  exec_or_die(db, "COMMIT");
  sqlite3_close(db);
  std::rename(part.c_str(), path.c_str());
  return path;
}

// The hostile files: a b-tree whose interior pages name the page below 402
// times (402^5 pages to walk), a view whose one row runs ten LIKEs of 0.4 s
// each, a view that never ends.
std::string make_repeated_child(const std::string &dir) {
  const std::string path = dir + "/w13_repeated.db";
  constexpr int kPage = 4096, kCells = 401, kLevels = 5;
  const std::string seed = path + ".seed";
  std::remove(seed.c_str());
  sqlite3 *db = nullptr;
  sqlite3_open(seed.c_str(), &db);
  exec_or_die(db, "PRAGMA page_size=4096; CREATE TABLE t(x)");
  sqlite3_close(db);
  std::string bytes;
  {
    std::ifstream in(seed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(seed.c_str());
  bytes.resize(kPage);
  const auto put32 = [](std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  const auto put16 = [](std::string &s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
  };
  put32(bytes, 28, kLevels + 2);
  for (int level = 0; level < kLevels; ++level) {
    std::string page(kPage, '\0');
    const uint32_t child = static_cast<uint32_t>(level + 3);
    page[0] = 0x05;
    put16(page, 3, kCells);
    const int content = kPage - kCells * 5;
    put16(page, 5, content);
    put32(page, 8, child);
    for (int i = 0; i < kCells; ++i) {
      const int at = content + i * 5;
      put16(page, 12 + 2 * i, at);
      put32(page, at, child);
      page[at + 4] = static_cast<char>(i + 1 < 127 ? i + 1 : 127);
    }
    bytes += page;
  }
  std::string leaf(kPage, '\0');
  leaf[0] = 0x0d;
  put16(leaf, 3, 1);
  put16(leaf, 5, kPage - 4);
  put16(leaf, 8, kPage - 4);
  leaf[kPage - 4] = 0x02;
  leaf[kPage - 3] = 0x01;
  leaf[kPage - 2] = 0x02;
  leaf[kPage - 1] = 0x09;
  bytes += leaf;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string make_view_file(const std::string &dir, const std::string &name, const std::string &script) {
  const std::string path = dir + "/" + name;
  std::remove(path.c_str());
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec_or_die(db, script);
  sqlite3_close(db);
  return path;
}

struct Answer {
  std::string text;
  double ms = 0;
};

Answer catalog(const std::string &path, const char *options) {
  const int32_t h = sqlr_open(path.c_str(), 0);
  if (h < 0) {
    std::fprintf(stderr, "W13: %s\n", sqlr_last_error());
    std::exit(1);
  }
  const int64_t t0 = w13_now_ns();
  char *text = sqlr_catalog(h, options);
  Answer a;
  a.ms = ms_since(t0);
  a.text = text != nullptr ? text : std::string("<failed: ") + sqlr_last_error() + ">";
  sqlr_free_string(text);
  sqlr_close(h);
  return a;
}

struct Counted {
  int64_t truth;
  int64_t count;
  std::string kind;  // "exact", "at_least", "estimate", "null"
};

// Each of the big file's tables as the answer counted it.
std::vector<Counted> counts_of(const std::string &text) {
  std::vector<Counted> out;
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *tables = yyjson_obj_get(yyjson_doc_get_root(doc), "tables");
  for (const Shape &s : kShapes) {
    Counted c{s.rows, 0, "missing"};
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(tables, i, n, t) {
      if (std::strcmp(yyjson_get_str(yyjson_obj_get(t, "name")), s.name) != 0) continue;
      yyjson_val *rows = yyjson_obj_get(t, "rows");
      if (yyjson_is_null(rows)) {
        c.kind = "null";
      } else {
        c.count = yyjson_get_sint(yyjson_obj_get(rows, "count"));
        c.kind = yyjson_get_bool(yyjson_obj_get(rows, "exact"))
                     ? "exact"
                     : yyjson_get_str(yyjson_obj_get(rows, "kind"));
      }
    }
    out.push_back(c);
  }
  yyjson_doc_free(doc);
  return out;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Python's sqlite3 counting every table with count(*), as a host would; the
// seconds it took, or a negative number without python3.
// With check, the connection checks every cell of a page against the page's
// bounds as it loads it, as the library's connections do.
double python_counts_s(const std::string &path, bool check) {
  std::string script =
      "import sqlite3, sys, time\n"
      "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "db.execute('PRAGMA cell_size_check=" + std::string(check ? "ON" : "OFF") + "')\n"
      "names = [r[0] for r in db.execute(\"SELECT name FROM sqlite_schema WHERE type='table' "
      "AND name LIKE 't%'\")]\n"
      "t0 = time.perf_counter()\n"
      "for n in names: db.execute('SELECT count(*) FROM \"%s\"' % n).fetchone()\n"
      "print(time.perf_counter() - t0)\n";
  const std::string file = path + ".count.py";
  std::ofstream(file) << script;
  const std::string cmd = "python3 '" + file + "' '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double s = -1;
  if (std::fscanf(p, "%lf", &s) != 1) s = -1;
  pclose(p);
  std::remove(file.c_str());
  return s;
}

}  // namespace

int run_w13(const std::string &dir, int reps) {
  bool made = false;
  const int64_t g0 = w13_now_ns();
  const std::string big = make_big(dir, &made);
  std::printf("W13  catalog of %s: %.2f GB, %zu tables from 10 to 50000000 rows, %s\n", big.c_str(),
              static_cast<double>(file_bytes(big)) / 1e9, std::size(kShapes),
              made ? ("generated in " + std::to_string(static_cast<int>(ms_since(g0) / 1000)) + " s").c_str()
                   : "reused");
  // A first read brings the file into the page cache, as a host that just
  // opened it finds it only the second time; both are shown.
  const Answer cold = catalog(big, nullptr);
  std::vector<double> times;
  double worst_error = 0;
  int64_t largest_exact = 0;
  int64_t smallest_inexact = INT64_MAX;
  bool all_labelled = true;
  Answer last;
  for (int r = 0; r < reps; ++r) {
    last = catalog(big, nullptr);
    times.push_back(last.ms);
    for (const Counted &c : counts_of(last.text)) {
      if (c.kind == "exact") {
        largest_exact = std::max(largest_exact, c.truth);
        if (c.count != c.truth) all_labelled = false;
      } else {
        smallest_inexact = std::min(smallest_inexact, c.truth);
        if (c.kind == "estimate") {
          worst_error = std::max(worst_error, std::fabs(static_cast<double>(c.count - c.truth)) / c.truth);
        } else if (c.kind != "at_least" || c.count > c.truth) {
          all_labelled = false;
        }
      }
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("     default budget (100 ms): median %.1f ms, worst %.1f ms over %d runs (first, cold: %.1f ms)\n",
              median_of(times), times.back(), reps, cold.ms);
  std::printf("     exact up to %lld rows, inexact from %lld rows, worst estimate error %.1f %%\n",
              static_cast<long long>(largest_exact),
              static_cast<long long>(smallest_inexact == INT64_MAX ? 0 : smallest_inexact),
              worst_error * 100);
  std::printf("     last run's counts:");
  for (const Counted &c : counts_of(last.text)) {
    std::printf(" %lld%s", static_cast<long long>(c.count),
                c.kind == "exact" ? "" : c.kind == "estimate" ? "~" : c.kind == "at_least" ? "+" : "?");
  }
  std::printf("\n");

  std::vector<double> whole;
  bool all_exact = true;
  for (int r = 0; r < std::max(1, reps / 2); ++r) {
    const Answer a = catalog(big, "{\"budget_ms\":30000}");
    whole.push_back(a.ms);
    for (const Counted &c : counts_of(a.text)) all_exact = all_exact && c.kind == "exact" && c.count == c.truth;
  }
  std::vector<double> py, py_checked;
  for (int r = 0; r < std::max(1, reps / 2); ++r) {
    py.push_back(python_counts_s(big, false) * 1000);
    py_checked.push_back(python_counts_s(big, true) * 1000);
  }
  const double lib_ms = median_of(whole), py_ms = median_of(py), pyc_ms = median_of(py_checked);
  std::printf("     budget 30000 ms: %.0f ms, every count exact: %s; Python's sqlite3 count(*) of every "
              "table %.0f ms (ratio %.2f),\n     with cell_size_check on as the library has it %.0f ms "
              "(ratio %.2f)\n",
              lib_ms, all_exact ? "yes" : "NO", py_ms, py_ms > 0 ? lib_ms / py_ms : 0.0, pyc_ms,
              pyc_ms > 0 ? lib_ms / pyc_ms : 0.0);

  const std::string wide = make_wide_schema(dir);
  const Answer w = catalog(wide, nullptr);
  const Answer w_plain = catalog(wide, "{\"counts\":\"none\"}");
  std::printf("     10000 tables: %s, %.0f ms (%.0f ms without counting), %zu bytes of answer\n",
              w.text[0] == '<' ? w.text.c_str() : "answered", w.ms, w_plain.ms, w.text.size());

  struct Hostile {
    const char *what;
    std::string path;
    const char *options;
  };
  std::string like_view = "CREATE TABLE t(a TEXT, b TEXT); INSERT INTO t VALUES(printf('%.*c', 900000, 'a'),"
                          " '%' || printf('%.*cb', 254, 'a')); CREATE VIEW v AS SELECT 1 FROM t WHERE ";
  for (int i = 0; i < 10; ++i) like_view += "(a LIKE b)+";
  like_view += "0 >= 0";
  const Hostile hostile[] = {
      {"crafted b-tree (402^5 pages)", make_repeated_child(dir), nullptr},
      {"crafted b-tree, sizes", dir + "/w13_repeated.db", "{\"sizes\":true,\"check\":\"quick\"}"},
      {"view of ten 0.4 s LIKEs", make_view_file(dir, "w13_like.db", like_view), "{\"counts\":\"exact\"}"},
      {"endless view", make_view_file(dir, "w13_endless.db",
                                      "CREATE VIEW v AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                      "SELECT x+1 FROM c) SELECT x FROM c"),
       "{\"counts\":\"exact\"}"},
      {"10000 tables, counts exact", wide, "{\"counts\":\"exact\",\"sizes\":true}"},
  };
  double worst_over = 0;
  std::printf("     hostile files, budget 100 ms (over = time past the budget):\n");
  for (const Hostile &h : hostile) {
    const Answer a = catalog(h.path, h.options);
    const bool failed = a.text[0] == '<';
    const double over = a.ms - 100;
    worst_over = std::max(worst_over, over);
    std::printf("       %-30s %7.1f ms  over %6.1f ms  %s\n", h.what, a.ms, std::max(0.0, over),
                failed ? a.text.c_str() : "answered");
  }
  std::printf("  W13  default budget answers within 120 ms: worst %.1f ms   %s\n", times.back(),
              times.back() <= 120 ? "met" : "MISSED");
  std::printf("  W13  exact to at least 1000000 rows: %lld   %s\n", static_cast<long long>(largest_exact),
              largest_exact >= 1000000 ? "met" : "MISSED");
  std::printf("  W13  every inexact count labelled, estimates within 25 %%: worst %.1f %%   %s\n",
              worst_error * 100, all_labelled && worst_error <= 0.25 ? "met" : "MISSED");
  std::printf("  W13  budget 30000 no slower than Python's count(*): %.2f (%.2f against the same cell "
              "checks)   %s\n",
              py_ms > 0 ? lib_ms / py_ms : 0.0, pyc_ms > 0 ? lib_ms / pyc_ms : 0.0,
              all_exact && py_ms > 0 && lib_ms <= py_ms ? "met" : "MISSED");
  std::printf("  W13  hostile files within the budget + 100 ms: worst over %.1f ms   %s\n", worst_over,
              worst_over <= 100 ? "met" : "MISSED");
  return 0;
}
