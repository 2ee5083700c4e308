// The library's versions of the built-in functions that could run unbounded
// in one call: the same answers as SQLite's own over generated inputs, the
// same flags (the planner's LIKE prefix optimization included), and, through
// the public interface, an end within a second of a cancel or of the limit.
//
// The differential half runs register_functions on the tests' own copy of
// SQLite, beside a connection of the same copy that keeps the built-ins,
// both to files of each encoding (a UTF-16 file converts what the functions
// read); the stop those connections see is the flag below.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "functions.h"
#include "sqlite3.h"
#include "sqlite_functions.h"
#include "stop.h"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

bool sqlr::operation_stopped() { return g_stop.load(std::memory_order_relaxed); }

namespace {

using fixture::take;

// The encodings a database file can have. The functions read their
// arguments as UTF-8, so in a UTF-16 file every text is converted on its
// way in, and a blob read as text is taken for UTF-16 of the file's byte
// order (an odd byte left over is dropped).
constexpr const char *kEncodings[] = {"UTF-8", "UTF-16le", "UTF-16be"};

// A connection of the tests' SQLite, closed at the end of the scope: to a
// database in memory, or to a fresh file of the given encoding.
struct Conn {
  sqlite3 *db = nullptr;
  explicit Conn(bool ours, const char *encoding = nullptr) {
    if (encoding == nullptr) {
      EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    } else {
      // The encoding holds only when it is chosen before the file has a schema.
      const std::string path =
          fixture::make_db(std::string(ours ? "ours-" : "ref-") + encoding + ".db",
                           std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE t(x);");
      EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_stmt *st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &st, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), encoding);
      sqlite3_finalize(st);
    }
    if (ours) {
      EXPECT_EQ(sqlr::register_functions(db), SQLITE_OK);
    }
  }
  ~Conn() { sqlite3_close(db); }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
};

// One result or error of a statement, comparable across connections.
struct Outcome {
  int rc = 0;
  int type = 0;
  std::string bytes;
  std::string text;  // the error message, or the text/hex of the value
  bool operator==(const Outcome &o) const {
    return rc == o.rc && type == o.type && bytes == o.bytes && text == o.text;
  }
};

std::string show(const std::string &s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A bound argument: NULL, text, blob, integer or real.
struct Arg {
  int type = SQLITE_NULL;
  std::string bytes;
  std::string describe() const {
    switch (type) {
      case SQLITE_NULL: return "NULL";
      case SQLITE_BLOB: return "x'" + show(bytes) + "'";
      case SQLITE_INTEGER: return "int " + bytes;
      case SQLITE_FLOAT: return "real " + bytes;
      default: return "'" + show(bytes) + "'";
    }
  }
};

void bind(sqlite3_stmt *st, int i, const Arg &a) {
  switch (a.type) {
    case SQLITE_NULL: sqlite3_bind_null(st, i); break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(st, i, a.bytes.data(), static_cast<int>(a.bytes.size()), SQLITE_TRANSIENT);
      break;
    case SQLITE_INTEGER: sqlite3_bind_int64(st, i, std::stoll(a.bytes)); break;
    case SQLITE_FLOAT: sqlite3_bind_double(st, i, std::stod(a.bytes)); break;
    default:
      sqlite3_bind_text(st, i, a.bytes.data(), static_cast<int>(a.bytes.size()), SQLITE_TRANSIENT);
  }
}

Outcome run(sqlite3 *db, sqlite3_stmt *st, const std::vector<Arg> &args) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  for (size_t i = 0; i < args.size(); ++i) bind(st, static_cast<int>(i) + 1, args[i]);
  Outcome o;
  o.rc = sqlite3_step(st);
  if (o.rc == SQLITE_ROW) {
    o.type = sqlite3_column_type(st, 0);
    const void *p = sqlite3_column_blob(st, 0);
    o.bytes.assign(static_cast<const char *>(p ? p : ""),
                   static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  } else {
    o.text = sqlite3_errmsg(db);
  }
  sqlite3_reset(st);
  return o;
}

// Pieces the generated strings are made of: wildcards and escapes of both
// pattern languages, case pairs, multibyte characters, and the invalid UTF-8
// SQLite's readers meet (a lone lead byte, a lone continuation byte, a lead
// with too many continuations, bytes never in UTF-8).
const char *const kPieces[] = {
    "a",  "A",  "b",  "B",  "%",  "_",  "*",  "?",  "[",        "]",    "^",    "-",
    "\\", "x",  " ",  "0",  "9",  "f",  "F",  "g",  "ab",       "aa",   "é",    "É",
    "ß",  "中", "😀", "\xc3", "\xa9", "\x80", "\xff", "\xc3\x80\x80", "\xe4\xb8", "[a-c]", "[^a]", "\t"};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string text(int max_pieces) {
    std::string s;
    const int n = below(max_pieces + 1);
    for (int i = 0; i < n; ++i) s += kPieces[below(sizeof kPieces / sizeof kPieces[0])];
    return s;
  }
  Arg arg(int max_pieces) {
    Arg a;
    const int k = below(100);
    if (k < 4) return a;
    if (k < 8) {
      a.type = SQLITE_INTEGER;
      a.bytes = std::to_string(below(200) - 20);
      return a;
    }
    if (k < 10) {
      a.type = SQLITE_FLOAT;
      a.bytes = std::to_string(below(1000) / 8.0);
      return a;
    }
    a.bytes = text(max_pieces);
    if (k < 25) {
      a.type = SQLITE_BLOB;
      if (below(4) == 0) a.bytes.insert(a.bytes.begin() + below(static_cast<int>(a.bytes.size()) + 1), '\0');
    } else {
      a.type = SQLITE_TEXT;
    }
    return a;
  }
  // A short escape: mostly one character, sometimes none or two.
  Arg escape() {
    Arg a;
    a.type = SQLITE_TEXT;
    const int k = below(20);
    if (k == 0) return Arg{};
    if (k == 1) return a;  // empty
    a.bytes = kPieces[below(sizeof kPieces / sizeof kPieces[0])];
    if (k == 2) a.bytes += "b";
    return a;
  }
  // JSON text: nested objects with repeated, escaped and multibyte keys,
  // nulls (which delete), arrays, JSON5, and now and then a broken one.
  std::string json(int depth) {
    const int k = below(depth > 0 ? 10 : 6);
    switch (k) {
      case 0: return "null";
      case 1: return std::to_string(below(50));
      case 2: return "\"s" + std::to_string(below(5)) + "\"";
      case 3: return below(2) ? "true" : "[1,{\"a\":null}]";
      case 4: return "\"\\u00e9\"";
      case 5: return "{}";
      default: {
        static const char *const keys[] = {"\"a\"", "\"b\"", "\"c\"", "\"\\u0061\"", "\"é\"", "c", "'b'"};
        std::string s = "{";
        const int n = below(5);
        for (int i = 0; i < n; ++i) {
          if (i) s += ",";
          s += keys[below(sizeof keys / sizeof keys[0])];
          s += ":" + json(depth - 1);
        }
        return s + "}";
      }
    }
  }
  // Paths into what json() makes: labels, quoted labels, indexes, counts
  // from the end, appends, and broken ones; now and then NULL or a number.
  Arg path() {
    static const char *const steps[] = {".a", ".b", ".c", ".\"é\"", ".\"a b\"", "[0]", "[1]", "[#-1]", "[#]", ".", "[x"};
    Arg a;
    const int k = below(40);
    if (k == 0) return a;
    if (k == 1) {
      a.type = SQLITE_INTEGER;
      a.bytes = "1";
      return a;
    }
    a.type = SQLITE_TEXT;
    std::vector<const char *> parts = {k == 2 ? "a" : "$"};
    const int n = below(4);
    for (int i = 0; i < n; ++i) parts.push_back(steps[below(sizeof steps / sizeof steps[0] - (k < 6 ? 0 : 2))]);
    for (const char *part : parts) a.bytes.append(part, std::strlen(part));
    return a;
  }
  // A value json_set stores: SQL values, and JSON with its subtype.
  Arg json_value() {
    Arg a = arg(3);
    if (below(3) == 0) a = json_arg();
    return a;
  }
  Arg json_arg() {
    Arg a;
    a.type = SQLITE_TEXT;
    a.bytes = json(3);
    if (below(30) == 0) a.bytes.resize(a.bytes.size() / 2);
    if (below(30) == 0) a = Arg{};
    return a;
  }

 private:
  std::mt19937 rng_;
};

// A statement and what each of its parameters is bound from: 's' a
// generated string or other value, 'e' an ESCAPE, 'j' JSON text, 'p' a JSON
// path, 'v' a value to store in JSON.
struct Statement {
  const char *sql;
  const char *args;
};

// Every function replaced, as SQL calls it.
constexpr Statement kStrings[] = {
    {"SELECT ?2 LIKE ?1", "ss"},
    {"SELECT like(?1, ?2, ?3)", "sse"},
    {"SELECT ?2 NOT LIKE ?1 ESCAPE ?3", "sse"},
    {"SELECT ?2 GLOB ?1", "ss"},
    {"SELECT instr(?1, ?2)", "ss"},
    {"SELECT replace(?1, ?2, ?3)", "sss"},
    {"SELECT ltrim(?1, ?2)", "ss"},
    {"SELECT rtrim(?1, ?2)", "ss"},
    {"SELECT trim(?1, ?2)", "ss"},
    {"SELECT unhex(?1, ?2)", "ss"},
    {"SELECT unhex(?1, ' -' || ?2)", "ss"},
};

constexpr Statement kJson[] = {
    {"SELECT json_patch(?1, ?2)", "jj"},
    {"SELECT json_array(json_patch(?1, ?2))", "jj"},  // the result's subtype
    {"SELECT json_patch(jsonb(?1), jsonb(?2))", "jj"},
    {"SELECT hex(jsonb_patch(?1, ?2))", "jj"},
    {"SELECT jsonb_patch(json_patch(?1, '{}'), ?2) -> '$'", "jj"},
    {"SELECT json_extract(?1, ?2)", "jp"},
    {"SELECT json_array(json_extract(?1, ?2))", "jp"},
    {"SELECT json_extract(?1, ?2, ?3, ?4)", "jppp"},
    {"SELECT hex(jsonb_extract(jsonb(?1), ?2, ?3))", "jpp"},
    {"SELECT json_remove(?1, ?2, ?3)", "jpp"},
    {"SELECT hex(jsonb_remove(?1, ?2))", "jp"},
    {"SELECT json_set(?1, ?2, ?3, ?4, ?5)", "jpvpv"},
    {"SELECT json_set(?1, ?2)", "jp"},  // an even count: the argument error
    {"SELECT hex(jsonb_set(?1, ?2, ?3))", "jpv"},
    {"SELECT json_insert(?1, ?2, ?3, ?4, ?5)", "jpvpv"},
    {"SELECT hex(jsonb_insert(?1, ?2, ?3))", "jpv"},
    {"SELECT json_replace(?1, ?2, ?3, ?4, ?5)", "jpvpv"},
    {"SELECT hex(jsonb_replace(?1, ?2, ?3))", "jpv"},
    {"SELECT json_array_insert(?1, ?2, ?3)", "jpv"},
    {"SELECT hex(jsonb_array_insert(?1, ?2, ?3))", "jpv"},
};

struct Pair {
  Conn ref;
  Conn ours;
  // Small calls go to the built-ins themselves; these tests compare the
  // library's own code on every input.
  long long direct = sqlr_sqlite_set_direct_work(0);
  ~Pair() { sqlr_sqlite_set_direct_work(direct); }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  explicit Pair(const char *encoding = nullptr) : ref(false, encoding), ours(true, encoding) {
    // A small limit, so that generated patterns also meet its error.
    sqlite3_limit(ref.db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 24);
    sqlite3_limit(ours.db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 24);
  }
};

// Runs each statement over `cases` generated argument lists on both
// connections to files of the encoding; returns the number of comparisons
// and fails at each difference (showing the first few of a statement).
// Counts results by kind so that the generator shows its reach, and the
// calls that differ.
template <size_t N>
int differ(const Statement (&stmts)[N], const char *encoding, int cases, uint32_t seed, int *errors, int *rows,
           int *differing) {
  Pair p(encoding);
  int compared = 0;
  for (const Statement &s : stmts) {
    sqlite3_stmt *a = nullptr;
    sqlite3_stmt *b = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(p.ref.db, s.sql, -1, &a, nullptr), SQLITE_OK) << s.sql;
    EXPECT_EQ(sqlite3_prepare_v2(p.ours.db, s.sql, -1, &b, nullptr), SQLITE_OK) << s.sql;
    Gen g(seed);
    int shown = 0;
    for (int i = 0; i < cases; ++i) {
      std::vector<Arg> args;
      for (int k = 0; s.args[k] != 0; ++k) {
        switch (s.args[k]) {
          case 'j': args.push_back(g.json_arg()); break;
          case 'p': args.push_back(g.path()); break;
          case 'v': args.push_back(g.json_value()); break;
          case 'e': args.push_back(g.escape()); break;
          default: args.push_back(g.arg(k == 0 ? 9 : 4));
        }
      }
      const Outcome want = run(p.ref.db, a, args);
      const Outcome got = run(p.ours.db, b, args);
      ++compared;
      if (want.rc == SQLITE_ROW) ++*rows; else ++*errors;
      if (!(want == got)) {
        ++*differing;
        if (shown++ == 3) ADD_FAILURE() << s.sql << ": more differences not shown";
        if (shown > 3) continue;
        std::string desc;
        for (const Arg &x : args) {
          desc += ' ';
          desc += x.describe();
        }
        ADD_FAILURE() << encoding << ": " << s.sql << " with" << desc << ": built-in rc " << want.rc << " type "
                      << want.type << " '" << show(want.bytes) << "' " << want.text << "; ours rc " << got.rc
                      << " type " << got.type << " '" << show(got.bytes) << "' " << got.text;
      }
    }
    sqlite3_finalize(a);
    sqlite3_finalize(b);
  }
  return compared;
}

TEST(BoundedFunctions, SameAnswersAsTheBuiltInsOnGeneratedStrings) {
  for (const char *encoding : kEncodings) {
    int errors = 0, rows = 0, differing = 0;
    const int n = differ(kStrings, encoding, 6000, 20261225, &errors, &rows, &differing);
    EXPECT_EQ(n, 6000 * static_cast<int>(sizeof kStrings / sizeof kStrings[0]));
    // Both the answers and the errors (pattern too complex, bad ESCAPE) are met.
    EXPECT_GT(errors, 500) << encoding;
    EXPECT_GT(rows, n / 2) << encoding;
    EXPECT_EQ(differing, 0) << encoding;
    std::printf("string functions, %s: %d cases compared (%d errors, %d differ)\n", encoding, n, errors,
                differing);
  }
}

TEST(BoundedFunctions, SameAnswersAsTheBuiltInsOnGeneratedJson) {
  for (const char *encoding : kEncodings) {
    int errors = 0, rows = 0, differing = 0;
    const int n = differ(kJson, encoding, 3000, 7, &errors, &rows, &differing);
    EXPECT_GT(errors, 50) << encoding;
    EXPECT_GT(rows, n / 2) << encoding;
    EXPECT_EQ(differing, 0) << encoding;
    std::printf("json functions, %s: %d cases compared (%d errors, %d differ)\n", encoding, n, errors, differing);
  }
}

// Calls whose answer depends on the file's encoding, pinned for each: a
// blob beside a text or number is read as text of that encoding, so one
// byte (or any odd one at the end) of it is lost in UTF-16, and two bytes
// make one character in either byte order.
TEST(BoundedFunctions, SameAnswersInEveryEncoding) {
  struct Row {
    const char *sql;
    const char *want[3];  // in UTF-8, UTF-16le, UTF-16be
  };
  const Row rows[] = {
      // A needle that becomes empty: "found" at the haystack's first NUL.
      {"SELECT instr(12345, X'62')", {"0", "6", "6"}},
      {"SELECT instr(printf('%.*c', 70000, 'q') || 'ab', X'62')", {"70002", "70003", "70003"}},
      {"SELECT instr('a' || char(0) || 'b', X'62')", {"3", "2", "2"}},
      {"SELECT instr('é中b', X'62')", {"3", "4", "4"}},
      {"SELECT instr('', X'62')", {"0", "1", "1"}},
      {"SELECT instr(X'', X'62')", {"0", "0", "0"}},
      {"SELECT instr(X'626262', X'62')", {"1", "1", "1"}},
      // Two bytes, one character in each byte order.
      {"SELECT instr('abc', X'6200')", {"0", "2", "0"}},
      {"SELECT instr(X'0062', 'b')", {"2", "0", "1"}},
      {"SELECT instr(X'00620063', 'c')", {"4", "0", "2"}},
      {"SELECT instr(X'0031003900', 19)", {"0", "0", "1"}},
      // The other functions convert a blob the same way; hex() shows a
      // text's bytes in the file's encoding. Read as UTF-8, a text ends at
      // its first NUL for the pattern matchers.
      {"SELECT hex(replace(X'6100620063', 'b', 'c'))", {"6100630063", "61006300", "61006200"}},
      {"SELECT X'6100' LIKE 'a'", {"1", "1", "0"}},
      {"SELECT X'0061' GLOB 'a'", {"0", "0", "1"}},
      {"SELECT hex(trim(X'20006100200020', ' '))", {"0061002000", "6100", "200061002000"}},
      {"SELECT quote(unhex(X'3100320033', '3'))", {"NULL", "X'12'", "NULL"}},
  };
  for (int e = 0; e < 3; ++e) {
    Pair p(kEncodings[e]);
    for (const Row &r : rows) {
      auto answer = [&r](sqlite3 *db) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, r.sql, -1, &st, nullptr), SQLITE_OK) << r.sql;
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char *t = sqlite3_column_text(st, 0);
          out = t ? reinterpret_cast<const char *>(t) : "NULL";
        } else {
          out = sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
        return out;
      };
      const std::string want = answer(p.ref.db);
      EXPECT_EQ(answer(p.ours.db), want) << kEncodings[e] << ": " << r.sql;
      EXPECT_EQ(want, r.want[e]) << kEncodings[e] << ": " << r.sql;
    }
  }
}

// Matches the generator rarely makes: long runs, a match at the very end,
// and the search windows' seams (a needle that starts in one span and ends
// in the next), between texts and between blobs. A text and a blob needle
// meet in some of them, in every encoding: in a UTF-16 file the needle's
// own text in that encoding (read back as the same text, so that the seams
// stay where they are), and a needle of one byte, which reads as no text
// there ("found" at the haystack's first NUL: in the last case past the
// first span). Two texts in UTF-16 meet as they do in UTF-8 once converted,
// and two blobs are not converted at all.
TEST(BoundedFunctions, SameAnswersOnLongSearches) {
  const char *const sql[] = {
      "SELECT instr(?1, ?2)",
      "SELECT length(replace(?1, ?2, 'xyz')), hex(substr(replace(?1, ?2, 'é'), -20))",
      "SELECT ?1 LIKE '%' || ?2",
  };
  struct Case {
    std::string hay, needle;
    bool blob_needle;
  };
  const size_t span = size_t{8} << 20;
  std::vector<Case> cases = {
      {std::string(span - 3, 'a') + "bcdef", "bcdef", true},
      {std::string(span + 100, 'a') + "b", std::string(200, 'a') + "b", false},
      {std::string(3 * span, 'a'), std::string(span + 7, 'a'), false},
      {"é" + std::string(span, 'a') + "é", "\xa9", true},
      {std::string(1000, 'a') + "é" + std::string(span, 'b') + "é", "é" + std::string(10, 'b'), true},
      {std::string(span + 10, 'a') + std::string(1, '\0') + "ab", "b", true},
  };
  for (const char *encoding : kEncodings) {
    const bool utf8 = std::strcmp(encoding, "UTF-8") == 0;
    Pair p(encoding);
    sqlite3_stmt *cast = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(p.ref.db, "SELECT CAST(?1 AS BLOB)", -1, &cast, nullptr), SQLITE_OK);
    for (const Case &c : cases) {
      if (!utf8 && !c.blob_needle) continue;
      std::vector<std::pair<const char *, std::vector<Arg>>> tries;
      if (utf8) {
        tries.push_back({"texts", {{SQLITE_TEXT, c.hay}, {SQLITE_TEXT, c.needle}}});
        tries.push_back({"blobs", {{SQLITE_BLOB, c.hay}, {SQLITE_BLOB, c.needle}}});
      }
      if (c.blob_needle) {
        const std::string own = run(p.ref.db, cast, {{SQLITE_TEXT, c.needle}}).bytes;
        tries.push_back({"the needle's text as a blob", {{SQLITE_TEXT, c.hay}, {SQLITE_BLOB, own}}});
        if (c.needle.size() == 1 && own != c.needle) {
          tries.push_back({"a blob of one byte", {{SQLITE_TEXT, c.hay}, {SQLITE_BLOB, c.needle}}});
        }
      }
      for (const char *s : sql) {
        sqlite3_stmt *a = nullptr, *b = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(p.ref.db, s, -1, &a, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(p.ours.db, s, -1, &b, nullptr), SQLITE_OK);
        for (const auto &t : tries) {
          EXPECT_EQ(run(p.ref.db, a, t.second).bytes, run(p.ours.db, b, t.second).bytes)
              << encoding << ": " << s << " (" << t.first << ")";
        }
        sqlite3_finalize(a);
        sqlite3_finalize(b);
      }
    }
    sqlite3_finalize(cast);
  }
}

// FTS5's snippet() over generated rows: the windows it picks, the sentence
// starts it prefers, every column choice and window size, in files of each
// encoding.
TEST(BoundedFunctions, SameSnippetsAsTheBuiltIn) {
  static const char *const words[] = {"a", "b", "c", "a.", "b,", "d", "e", "A", "é", "x"};
  Gen g(99);
  std::string script = "BEGIN; CREATE VIRTUAL TABLE f USING fts5(x, y);";
  for (int r = 0; r < 200; ++r) {
    std::string cols[2];
    for (std::string &c : cols) {
      const int n = g.below(r < 190 ? 40 : 1000);
      for (int i = 0; i < n; ++i) {
        c += words[g.below(sizeof words / sizeof words[0])];
        c += ' ';
      }
    }
    script += "INSERT INTO f VALUES ('" + cols[0] + "', '" + cols[1] + "');";
  }
  script += "COMMIT;";
  int compared = 0;
  for (const char *encoding : kEncodings) {
    Conn ref(false, encoding), ours(true, encoding);
    ASSERT_EQ(sqlite3_exec(ref.db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(ours.db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char *match : {"a", "a b", "\"a b\"", "a OR c", "x:a", "e NOT a", "b*"}) {
      for (const char *args : {"-1, '[', ']', '...', 10", "0, '<', '>', '', 64", "1, '', '', '~', 1",
                               "-1, NULL, ']', NULL, 0", "5, '[', ']', '...', 100", "-1, '[', ']', '...', -3"}) {
        const std::string q = std::string("SELECT rowid, snippet(f, ") + args + ") FROM f WHERE f MATCH '" + match +
                              "' ORDER BY rowid";
        auto rows = [&q](sqlite3 *db) {
          std::string out;
          sqlite3_stmt *st = nullptr;
          EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q;
          int rc;
          while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st, 1);
            out += std::to_string(sqlite3_column_int64(st, 0)) + ":" +
                   (t ? reinterpret_cast<const char *>(t) : "NULL");
            out += '\n';
          }
          out += sqlite3_errmsg(db);
          sqlite3_finalize(st);
          return out;
        };
        EXPECT_EQ(rows(ours.db), rows(ref.db)) << encoding << ": " << q;
        ++compared;
      }
    }
  }
  std::printf("snippet: %d queries compared over 200 rows, in each encoding\n", compared);
}

// Each replacement keeps the built-in's flags (pragma_function_list shows
// them) and its place in the planner: a LIKE or GLOB prefix on an indexed
// column is still searched through the index.
TEST(BoundedFunctions, KeepTheBuiltInsFlagsAndTheLikeOptimization) {
  Conn ours(true);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(ours.db,
                               "SELECT b.type, b.enc, b.flags, o.type, o.enc, o.flags FROM pragma_function_list b "
                               "JOIN pragma_function_list o USING (name, narg) WHERE name = ?1 AND narg = ?2 "
                               "AND b.builtin = 1 AND o.builtin = 0",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (int i = 0; i < sqlr_sqlite_bounded_count(); ++i) {
    int args = 0;
    const char *name = sqlr_sqlite_bounded_name(i, &args);
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 2, args);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << name << "/" << args << " is not replaced";
    for (int c = 0; c < 3; ++c) {
      EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, c)),
                   reinterpret_cast<const char *>(sqlite3_column_text(st, c + 3)))
          << name << "/" << args << " column " << c;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);

  Conn ref(false);
  const char *const setup =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, ci TEXT COLLATE NOCASE);"
      "CREATE INDEX t_name ON t(name); CREATE INDEX t_ci ON t(ci);";
  ASSERT_EQ(sqlite3_exec(ours.db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(ref.db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
  const char *const queries[] = {
      "SELECT id FROM t WHERE name GLOB 'abc*'",
      "SELECT id FROM t WHERE ci LIKE 'abc%'",
      "SELECT id FROM t WHERE ci LIKE 'a\\_c%' ESCAPE '\\'",
      "SELECT id FROM t WHERE name LIKE 'abc%'",  // case-insensitive LIKE on a binary index: a scan
  };
  auto plan = [](sqlite3 *db, const char *q) {
    std::string out;
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + q).c_str(), -1, &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) out += reinterpret_cast<const char *>(sqlite3_column_text(s, 3));
    sqlite3_finalize(s);
    return out;
  };
  for (const char *q : queries) EXPECT_EQ(plan(ours.db, q), plan(ref.db, q)) << q;
  EXPECT_NE(plan(ours.db, queries[0]).find("USING COVERING INDEX t_name"), std::string::npos);
  EXPECT_NE(plan(ours.db, queries[1]).find("USING COVERING INDEX t_ci"), std::string::npos);
}

// A stop seen inside a call fails the statement with SQLITE_INTERRUPT, and
// the flag is looked at however the work is spread: across the recursion of
// a pattern, the spans of a search, the set of a trim.
TEST(BoundedFunctions, AStopFailsTheCallAsInterrupted) {
  Conn ours(true);
  ASSERT_EQ(sqlite3_exec(ours.db,
                         "CREATE VIRTUAL TABLE f USING fts5(x); INSERT INTO f SELECT group_concat('a', ' ') "
                         "FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) "
                         "SELECT i FROM c)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const char *const sql[] = {
      "SELECT printf('%.*c', 2000000, 'a') LIKE '%aaaaaaaaaaaaaaaaaaaaaaaab'",
      "SELECT printf('%.*c', 2000000, 'a') GLOB '*[a][a][a][a][a][a][a][a]b'",
      "SELECT instr(printf('%.*c', 20000000, 'a'), 'b')",
      "SELECT replace(printf('%.*c', 20000000, 'a'), 'b', 'c')",
      "SELECT ltrim(printf('%.*c', 2000000, 'a'), 'ba')",
      "SELECT rtrim(printf('%.*c', 2000000, 'é'), 'bé')",
      "SELECT unhex(printf('%.*c', 2000000, ' '), 'z ')",
      "SELECT json_patch((SELECT json_group_object('k' || value, 1) FROM json_each(json_array(1,2,3,4,5,6,7,8,9))),"
      " (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000)"
      " SELECT json_group_object('k9', i) FROM c))",
      "SELECT json_extract((WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000)"
      " SELECT json_group_object('k' || i, i) FROM c), '$.a', '$.b', '$.c', '$.d', '$.e', '$.f', '$.g',"
      " '$.h', '$.i', '$.j', '$.k', '$.l', '$.m', '$.n', '$.o', '$.p', '$.q', '$.r', '$.s', '$.t')",
      "SELECT snippet(f, 0, '[', ']', '...', 10) FROM f WHERE f MATCH 'a'",
  };
  g_stop = true;
  for (const char *s : sql) {
    EXPECT_EQ(sqlite3_exec(ours.db, s, nullptr, nullptr, nullptr), SQLITE_INTERRUPT) << s;
    EXPECT_STREQ(sqlite3_errmsg(ours.db), "interrupted") << s;
  }
  g_stop = false;
  for (const char *s : sql) EXPECT_EQ(sqlite3_exec(ours.db, s, nullptr, nullptr, nullptr), SQLITE_OK) << s;

  // In a UTF-16 file a one-byte blob needle reads as no text, and instr
  // looks for the haystack's first NUL instead: that search stops too.
  Conn utf16(true, "UTF-16le");
  const char *const nul = "SELECT instr(printf('%.*c', 20000000, 'a'), X'62')";
  g_stop = true;
  EXPECT_EQ(sqlite3_exec(utf16.db, nul, nullptr, nullptr, nullptr), SQLITE_INTERRUPT);
  g_stop = false;
  EXPECT_EQ(sqlite3_exec(utf16.db, nul, nullptr, nullptr, nullptr), SQLITE_OK);
}

// PRAGMA case_sensitive_like registers SQLite's own like() again, dropping
// the replacement; it acts as it is compiled, so no host text may reach it.
TEST(BoundedFunctions, CaseSensitiveLikePragmaNeverReachesTheConnection) {
  {
    Conn ours(true);
    auto replaced = [&ours] {
      sqlite3_stmt *s = nullptr;
      sqlite3_prepare_v2(ours.db, "SELECT count(*) FROM pragma_function_list WHERE name = 'like' AND builtin = 0",
                         -1, &s, nullptr);
      sqlite3_step(s);
      const int n = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
      return n;
    };
    EXPECT_EQ(replaced(), 2);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ours.db, "PRAGMA case_sensitive_like = 1", -1, &s, nullptr), SQLITE_OK);
    sqlite3_finalize(s);  // compiled, never stepped: the change is made already
    EXPECT_EQ(replaced(), 2);  // the pragma's own like() takes the same per-connection slots
    g_stop = true;
    EXPECT_EQ(sqlite3_exec(ours.db, "SELECT 'a' LIKE 'a'", nullptr, nullptr, nullptr), SQLITE_OK)
        << "the pragma's like() is SQLite's, which never stops";
    g_stop = false;
  }
  auto path = fixture::make_db("csl.db", "CREATE TABLE t(x); INSERT INTO t VALUES ('ABC');");
  fixture::Handle h(path, 1);
  for (const char *s : {"PRAGMA case_sensitive_like = 1", "EXPLAIN PRAGMA case_sensitive_like = 1",
                        "pragma CASE_SENSITIVE_LIKE(true)", "/* x */ PRAGMA main.case_sensitive_like=1"}) {
    EXPECT_EQ(take(sqlr_query(h, s, 0, -1)).rfind("<null: query rejected", 0), 0u) << s;
    EXPECT_EQ(take(sqlr_describe(h, s)).rfind("<null: describe rejected", 0), 0u) << s;
    EXPECT_EQ(sqlr_exec(h, s), -1) << s;
  }
  EXPECT_EQ(take(sqlr_query(h, "SELECT x LIKE 'abc' AS m FROM t", 0, 10)),
            "{\"columns\":[\"m\"],\"rows\":[{\"m\":1}],\"offset\":0,\"limit\":10,\"returned\":1}");
}

// Inputs on which one call of a built-in runs for minutes or hours, through
// the public interface, each in a child process of its own: a cancel 200 ms
// in (1.5 s where SQLite first builds a 2M-key object) ends the query within a
// second. Where the library's version finishes first (a
// linear search where SQLite's was quadratic) the answer must be right.
struct Hostile {
  const char *name;
  std::string sql;
  const char *answer;  // the page when it finishes, nullptr: it must be stopped
  int cancel_ms = 200;  // later where making the input takes SQLite a while
};

// n paths that a 2M-key object lacks, each of which the built-in looks for
// through the whole object; pairs: each with a value, for json_replace.
std::string paths(int n, bool pairs) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += ", '$.x" + std::to_string(i) + (pairs ? "', 0" : "'");
  return out;
}

constexpr char kBigObject[] =
    "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000000)"
    " SELECT jsonb_group_object('k' || i, i) FROM c)";

const Hostile kHostile[] = {
    {"json_extract_paths", std::string("SELECT json_extract(") + kBigObject + paths(999, false) + ") AS r", nullptr, 1500},
    {"json_remove_paths", std::string("SELECT length(json_remove(") + kBigObject + paths(999, false) + ")) AS r",
     nullptr, 1500},
    {"json_replace_paths", std::string("SELECT length(json_replace(") + kBigObject + paths(499, true) + ")) AS r",
     nullptr, 1500},
    {"like", "SELECT printf('%.*c', 40000000, 'a') LIKE '%' || printf('%.*c', 200, 'a') || 'b' AS r", nullptr},
    {"like_escape_multibyte",
     "SELECT printf('%.*c', 20000000, 'é') LIKE '%' || printf('%.*c', 100, 'é') || '!_' ESCAPE '!' AS r", nullptr},
    {"glob", "SELECT printf('%.*c', 40000000, 'a') GLOB '*' || printf('%.*c', 200, 'a') || 'b' AS r", nullptr},
    {"glob_set", "SELECT printf('%.*c', 20000000, 'a') GLOB '*[a]' || printf('%.*c', 60, '?') || 'b' AS r", nullptr},
    {"instr_blob",
     "SELECT instr(zeroblob(300000000), unhex(printf('%.*c', 2000000, '0') || '01')) AS r", "0"},
    {"instr_text", "SELECT instr(printf('%.*c', 200000000, 'a'), printf('%.*c', 1000000, 'a') || 'b') AS r", "0"},
    {"replace",
     "SELECT length(replace(printf('%.*c', 150000000, 'a'), printf('%.*c', 1000000, 'a') || 'b', 'x')) AS r",
     "150000000"},
    {"ltrim", "SELECT length(ltrim(printf('%.*c', 100000000, 'a'), printf('%.*c', 1000000, 'b') || 'a')) AS r", "0"},
    {"rtrim", "SELECT length(rtrim(printf('%.*c', 100000000, 'a'), printf('%.*c', 1000000, 'b') || 'a')) AS r", "0"},
    {"trim_multibyte",
     "SELECT length(trim(printf('%.*c', 50000000, '中'), printf('%.*c', 300000, 'é') || '中')) AS r", "0"},
    {"unhex", "SELECT length(unhex(printf('%.*c', 20000000, ' '), printf('%.*c', 10000000, 'z') || ' ')) AS r", "0"},
    {"fts5_snippet", "SELECT snippet(f, 0, '[', ']', '...', 64) AS r FROM f WHERE f MATCH 'a b'", nullptr},
    {"json_patch",
     "SELECT length(json_patch("
     "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)"
     " SELECT json_group_object('k' || i, 1) FROM c),"
     "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)"
     " SELECT json_group_object('k200000', 2) FROM c))) AS r",
     nullptr},
};

// How long after the cancel a query may still run: a second, or three where
// a sanitizer slows the bulk memory work around the call (a 300 MB zeroblob
// made and cleared) several times over.
constexpr int64_t kStopWithinMs = SQLR_SANITIZED ? 3000 : 1000;

std::string cancelled_run(const std::string &path, const char *sql, int cancel_ms) {
  int status = 0;
  std::fflush(stdout);  // the child's copy of the buffer is not printed again
  return fixture::in_child(
      [&] {
        fixture::Handle h(path, 0);
        using clock = std::chrono::steady_clock;
        std::atomic<int64_t> sent{0};
        const auto start = clock::now();
        std::thread canceller;
        if (cancel_ms >= 0) {
          canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancel_ms));
            sent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            sqlr_interrupt(h);
          });
        }
        std::string page = take(sqlr_query(h, sql, 0, 10));
        const int64_t ended =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
        if (canceller.joinable()) canceller.join();
        return std::to_string(ended) + " " + std::to_string(sent.load()) + " " + page;
      },
      &status);
}

TEST(BoundedFunctions, HostileCallsEndWithinASecondOfACancel) {
  // Making the hostile values (a 300 MB zeroblob filled in, 200 MB texts)
  // runs many times slower under ThreadSanitizer, where a cancel lands in
  // that work; the stop itself is checked in the other builds.
  SQLR_SKIP_UNDER_TSAN();
  // One FTS5 row of 200k tokens: its snippet() scores 170k instances, each
  // by a walk of all of them.
  auto path = fixture::make_db(
      "hostile.db",
      "CREATE TABLE t(x); CREATE VIRTUAL TABLE f USING fts5(x);"
      "INSERT INTO f SELECT group_concat(iif(i % 7 = 0, 'b', 'a'), ' ') FROM"
      " (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000) SELECT i FROM c);");
  for (const Hostile &c : kHostile) {
    const std::string out = cancelled_run(path, c.sql.c_str(), c.cancel_ms);
    long long ended = 0, sent = 0;
    int used = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%lld %lld %n", &ended, &sent, &used), 2) << c.name << ": " << out;
    const std::string page = out.substr(static_cast<size_t>(used));
    if (c.answer == nullptr || page == "<null: operation cancelled>") {
      // Cancelled: the cancel went out and the query ended within a second of it.
      EXPECT_EQ(page, "<null: operation cancelled>") << c.name << ", in " << ended << " ms";
      EXPECT_GT(sent, 0) << c.name;
      EXPECT_LT(ended - sent, kStopWithinMs) << c.name << ": " << ended - sent << " ms after the cancel";
    } else {
      EXPECT_EQ(page, std::string("{\"columns\":[\"r\"],\"rows\":[{\"r\":") + c.answer +
                          "}],\"offset\":0,\"limit\":10,\"returned\":1}")
          << c.name;
      EXPECT_LT(ended, 200 + kStopWithinMs) << c.name;
    }
    std::printf("%-22s %6lld ms, cancel at %lld ms: %s\n", c.name, ended, sent, page.substr(0, 60).c_str());
  }
}

// Without a cancel the time limit ends a call that would run for minutes.
TEST(BoundedFunctions, TimeLimitEndsALongLike) {
  auto path = fixture::make_db("hostile_time.db", "CREATE TABLE t(x);");
  // About 250M x 254 steps of the pattern compare: minutes.
  const std::string out = cancelled_run(
      path, "SELECT printf('%.*c', 250000000, 'a') LIKE '%' || printf('%.*c', 254, 'a') || 'b' AS r", -1);
  long long ended = 0, sent = 0;
  int used = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lld %lld %n", &ended, &sent, &used), 2) << out;
  EXPECT_EQ(out.substr(static_cast<size_t>(used)), "<null: operation timed out after 30 seconds>");
  // Whole-second clock: between 29 and 31 seconds, and a second for the stop.
  EXPECT_GE(ended, 28000);
  EXPECT_LT(ended, 32000);
}

}  // namespace
