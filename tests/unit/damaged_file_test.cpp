// Damaged and hostile database files. Each is opened read-only and read-write;
// every call then gives a result or a catalogue message, the handle stays
// usable, or the open itself fails cleanly. Runs under ASan in `make check`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fixture.h"
#include "sqlite3.h"
#include "yyjson.h"

namespace {

// One file to try: the database bytes and, optionally, a -wal or -journal
// file beside it.
struct Damaged {
  std::string name;
  std::string db;
  std::optional<std::string> wal = {};
  std::optional<std::string> journal = {};
  bool refused = false;  // must fail at open
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

void put_be16(std::string &s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

void put_be32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

void flip_bytes(std::mt19937 &rng, std::string &s, size_t from, size_t to, int count) {
  for (int i = 0; i < count; ++i) {
    const size_t at = std::uniform_int_distribution<size_t>(from, to - 1)(rng);
    s[at] = static_cast<char>(s[at] ^ (1 + rng() % 255));
  }
}

// Enough rows, an index, a view, a trigger, AUTOINCREMENT and BLOBs spilling
// onto overflow pages, so that damage lands on every kind of page.
const char *kScript =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER, s TEXT, b BLOB);"
    "CREATE INDEX t_x ON t(x);"
    "CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
    "CREATE VIEW v AS SELECT id, x FROM t WHERE x % 3 = 0;"
    "CREATE TRIGGER t_upd AFTER UPDATE ON t BEGIN INSERT INTO items(name) VALUES('u'); END;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 300) "
    "INSERT INTO t(x, s, b) SELECT (i * 37) % 101, printf('row %d', i), "
    "CASE WHEN i % 50 = 0 THEN randomblob(3000) ELSE randomblob(i % 40) END FROM n;"
    "INSERT INTO items(name) VALUES ('a'), ('b'), ('c');";

std::string small_page_db() {
  return read_file(
      fixture::make_db("dmg_base_1k.db", std::string("PRAGMA page_size=1024;") + kScript));
}

std::string default_page_db() { return read_file(fixture::make_db("dmg_base_4k.db", kScript)); }

// A database in WAL mode whose later transactions live only in its -wal file:
// both files are copied while the writer is still open, since closing it
// would checkpoint the WAL into the database and delete it.
std::pair<std::string, std::string> wal_db() {
  const std::string path = fixture::temp_dir() + "/dmg_base_wal.db";
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  const std::string script = std::string(
                                 "PRAGMA page_size=1024; PRAGMA journal_mode=WAL;"
                                 "PRAGMA wal_autocheckpoint=0;") +
                             kScript +
                             "PRAGMA wal_checkpoint(TRUNCATE);"
                             "UPDATE t SET s = s || ' changed' WHERE id % 4 = 0;"
                             "DELETE FROM t WHERE id > 280;"
                             "INSERT INTO items(name) VALUES ('wal1'), ('wal2');";
  char *err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  std::pair<std::string, std::string> files{read_file(path), read_file(path + "-wal")};
  sqlite3_close(db);
  EXPECT_GT(files.second.size(), 32u) << "no WAL content to damage";
  return files;
}

std::vector<Damaged> damaged_files() {
  std::mt19937 rng(20240607);
  std::vector<Damaged> out;
  const std::string a = small_page_db();
  const std::string b = default_page_db();
  const auto [wal_main, wal] = wal_db();
  const size_t page = 1024;

  // Untouched controls: the battery must pass on these.
  out.push_back({"control 1k", a});
  out.push_back({"control wal", wal_main, wal});

  // A header's worth of random bytes cannot carry the 16-byte magic text.
  // (SQLite takes a file of a single byte for an empty database.)
  for (size_t n : {1, 50, 99, 100, 512, 1024, 4096, 10000}) {
    for (int k = 0; k < 2; ++k) {
      out.push_back({"random " + std::to_string(n), random_bytes(rng, n), std::nullopt,
                     std::nullopt, n >= 100});
    }
  }
  for (size_t n : {100, 1024, 4096, 20000}) {
    out.push_back({"real header + garbage " + std::to_string(n),
                   a.substr(0, 100) + random_bytes(rng, n - 100)});
  }
  for (size_t n : {16, 1024, 8192}) {
    out.push_back({"magic + garbage " + std::to_string(n),
                   std::string("SQLite format 3", 16) + random_bytes(rng, n - 16)});
  }

  for (size_t cut : {size_t{16}, size_t{100}, page - 1, page, page + 1, 2 * page + 7, a.size() / 2,
                     a.size() - page, a.size() - 1}) {
    out.push_back({"1k cut at " + std::to_string(cut), a.substr(0, cut)});
  }
  out.push_back({"4k cut in half", b.substr(0, b.size() / 2)});

  // Page size that lies: 0, 1 (= 65536), powers of two, and values that are not.
  for (uint16_t v : {0x0000, 0x0001, 0x0200, 0x0800, 0x1000, 0x8000, 0x0300, 0x0400 + 1, 0xFFFF}) {
    std::string s = a;
    put_be16(s, 16, v);
    out.push_back({"1k page size field " + std::to_string(v), s});
  }
  for (uint16_t v : {0x0400, 0x0001}) {
    std::string s = b;
    put_be16(s, 16, v);
    out.push_back({"4k page size field " + std::to_string(v), s});
  }

  // Other header fields.
  const std::vector<std::pair<std::string, std::function<void(std::string &)>>> header_edits = {
      {"write version 3", [](std::string &s) { s[18] = 3; }},
      {"read version 3", [](std::string &s) { s[19] = 3; }},
      {"reserved bytes 200", [](std::string &s) { s[20] = static_cast<char>(200); }},
      {"payload fractions", [](std::string &s) { s[21] = 10, s[22] = 90, s[23] = 0; }},
      {"page count huge", [](std::string &s) { put_be32(s, 28, 0x7fffffff); }},
      {"freelist trunk bogus", [](std::string &s) { put_be32(s, 32, 9999), put_be32(s, 36, 5); }},
      {"schema format 9", [](std::string &s) { put_be32(s, 44, 9); }},
      {"text encoding 7", [](std::string &s) { put_be32(s, 56, 7); }},
      {"autovacuum root bogus", [](std::string &s) { put_be32(s, 52, 77777); }},
  };
  for (const auto &[name, edit] : header_edits) {
    std::string s = a;
    edit(s);
    out.push_back({"header " + name, s});
  }

  // The schema page (page 1 after its 100-byte file header).
  const std::vector<std::pair<std::string, std::function<void(std::string &)>>> schema_edits = {
      {"page type 0", [](std::string &s) { s[100] = 0; }},
      {"page type interior", [](std::string &s) { s[100] = 0x05; }},
      {"page type index", [](std::string &s) { s[100] = 0x0A; }},
      {"cell count 65535", [](std::string &s) { put_be16(s, 103, 0xFFFF); }},
      {"content start 0", [](std::string &s) { put_be16(s, 105, 0); }},
      {"cell pointers past page",
       [](std::string &s) {
         for (size_t at = 108; at < 120; at += 2) put_be16(s, at, 0xFFF0);
       }},
      {"cell contents zeroed",
       [](std::string &s) {
         for (size_t at = 600; at < 1024; ++at) s[at] = 0;
       }},
  };
  for (const auto &[name, edit] : schema_edits) {
    std::string s = a;
    edit(s);
    out.push_back({"schema page " + name, s});
  }
  for (int k = 0; k < 2; ++k) {
    std::string s = a;
    for (size_t at = 100; at < page; ++at) s[at] = static_cast<char>(rng() & 0xff);
    out.push_back({"schema page random", s});
  }
  for (int k = 0; k < 6; ++k) {
    std::string s = a;
    flip_bytes(rng, s, 100, page, 8);
    out.push_back({"schema page flips", s});
  }

  // Damage past the schema page: table, index and overflow pages.
  for (int count : {1, 5, 40}) {
    for (int k = 0; k < 6; ++k) {
      std::string s = a;
      flip_bytes(rng, s, page, s.size(), count);
      out.push_back({std::to_string(count) + " flips past page 1", s});
    }
  }
  const size_t pages = a.size() / page;
  for (int k = 0; k < 5; ++k) {
    std::string s = a;
    const size_t p = std::uniform_int_distribution<size_t>(1, pages - 1)(rng);
    std::fill(s.begin() + p * page, s.begin() + (p + 1) * page, '\0');
    out.push_back({"page " + std::to_string(p + 1) + " zeroed", s});
  }
  for (int k = 0; k < 5; ++k) {
    std::string s = a;
    const size_t from = std::uniform_int_distribution<size_t>(1, pages - 1)(rng);
    const size_t to = std::uniform_int_distribution<size_t>(1, pages - 1)(rng);
    s.replace(to * page, page, a.substr(from * page, page));
    out.push_back({"page " + std::to_string(to + 1) + " copied over", s});
  }

  // The -wal file: header (magic, version, page size, checkpoint, salts,
  // checksums), the first frame header, frame contents, and cuts.
  for (size_t at : {0, 4, 8, 12, 16, 24, 28, 32, 36, 40, 48, 52}) {
    std::string w = wal;
    w[at] = static_cast<char>(w[at] ^ 0x5a);
    out.push_back({"wal byte " + std::to_string(at) + " flipped", wal_main, w});
  }
  for (int k = 0; k < 6; ++k) {
    std::string w = wal;
    flip_bytes(rng, w, 56, w.size(), 1 + k * 3);
    out.push_back({"wal frames flipped", wal_main, w});
  }
  for (size_t cut :
       {size_t{10}, size_t{32}, size_t{32 + 24 + 100}, wal.size() / 2, wal.size() - 1}) {
    out.push_back({"wal cut at " + std::to_string(cut), wal_main, wal.substr(0, cut)});
  }
  out.push_back({"wal all garbage", wal_main, random_bytes(rng, wal.size())});
  out.push_back(
      {"wal header + garbage", wal_main, wal.substr(0, 32) + random_bytes(rng, wal.size() - 32)});
  {
    std::string m = wal_main;
    flip_bytes(rng, m, page, m.size(), 10);
    out.push_back({"wal intact, db flipped", m, wal});
  }

  // A hot rollback journal beside a sound database.
  out.push_back({"journal garbage", a, std::nullopt, random_bytes(rng, 4096)});
  {
    std::string j = random_bytes(rng, 4096);
    const unsigned char magic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    j.replace(0, 8, reinterpret_cast<const char *>(magic), 8);
    out.push_back({"journal magic + garbage", a, std::nullopt, j});
  }
  return out;
}

struct Tally {
  int files = 0;
  int opens = 0;
  int refused_opens = 0;
  int ok_calls = 0;
  int failed_calls = 0;
  int refused_writes = 0;      // exec on a read-only handle
  int corruption_reports = 0;  // failures that name the damage
};

class Battery {
 public:
  Battery(int32_t h, int32_t writable, const std::string &label, Tally &tally)
      : h_(h), writable_(writable), label_(label), tally_(tally) {}

  // Every call once; true when all of them did what they do on a sound file.
  bool run() {
    bool all_ok = true;
    all_ok &= text("tables", sqlr_tables(h_));
    for (const char *name : {"t", "items", "v", "sqlite_sequence", "nope"}) {
      all_ok &=
          text(std::string("schema ") + name, sqlr_schema(h_, name)) || std::string(name) == "nope";
    }
    for (const char *sql : {"SELECT * FROM t", "SELECT count(*), sum(x), total(length(b)) FROM t",
                            "SELECT s, length(b) FROM t WHERE x > 10 ORDER BY x",
                            "SELECT name, sql FROM sqlite_master", "SELECT * FROM v",
                            "SELECT * FROM pragma_integrity_check", "SELECT * FROM items"}) {
      all_ok &= text(sql, sqlr_query(h_, sql, 0, -1));
    }
    for (const char *sql :
         {"UPDATE t SET x = x + 1 WHERE id % 7 = 0", "DELETE FROM items WHERE id = 2"}) {
      const int32_t n = sqlr_exec(h_, sql);
      if (n >= 0) {
        ++tally_.ok_calls;
        if (!writable_) ADD_FAILURE() << label_ << ": exec on a read-only handle returned " << n;
      } else if (!writable_) {
        ++tally_.refused_writes;
        EXPECT_STREQ(sqlr_last_error(),
                     "database opened read-only; reopen with writable=1 for UPDATE/DELETE")
            << label_;
      } else {
        failure(sql);
        all_ok = false;
      }
    }
    EXPECT_EQ(sqlr_interrupt(h_), 0) << label_;
    return all_ok;
  }

 private:
  // A text answer must be well-formed JSON; NULL must come with a message.
  bool text(const std::string &what, char *answer) {
    if (answer == nullptr) {
      failure(what);
      return false;
    }
    ++tally_.ok_calls;
    yyjson_doc *doc = yyjson_read(answer, std::strlen(answer), 0);
    EXPECT_NE(doc, nullptr) << label_ << ": " << what << " gave text that is not JSON";
    yyjson_doc_free(doc);
    EXPECT_STREQ(sqlr_last_error(), "") << label_ << ": " << what;
    sqlr_free_string(answer);
    return true;
  }

  void failure(const std::string &what) {
    ++tally_.failed_calls;
    const std::string msg = sqlr_last_error();
    EXPECT_TRUE(is_catalogue_message(msg)) << label_ << ": " << what << ": \"" << msg << "\"";
    EXPECT_NE(msg, "invalid handle") << label_ << ": " << what;
    if (msg.find("malformed") != std::string::npos || msg.find("corrupt") != std::string::npos ||
        msg.find("not a database") != std::string::npos) {
      ++tally_.corruption_reports;
    }
  }

  int32_t h_;
  int32_t writable_;
  const std::string &label_;
  Tally &tally_;
};

TEST(DamagedFiles, EveryCallAnswersOrFailsCleanly) {
  const std::vector<Damaged> files = damaged_files();
  Tally tally;
  for (size_t i = 0; i < files.size(); ++i) {
    const Damaged &d = files[i];
    ++tally.files;
    for (int32_t writable : {0, 1}) {
      const std::string label = d.name + (writable ? " (read-write)" : " (read-only)");
      // A fresh copy for each mode: a read-write handle may change the file.
      const std::string base = "dmg_" + std::to_string(i) + "_" + std::to_string(writable) + ".db";
      const std::string path = fixture::write_file(base, d.db);
      if (d.wal) fixture::write_file(base + "-wal", *d.wal);
      if (d.journal) fixture::write_file(base + "-journal", *d.journal);

      const int32_t h = sqlr_open(path.c_str(), writable);
      if (h < 0) {
        ++tally.refused_opens;
        const std::string msg = sqlr_last_error();
        const std::string_view fmt = catalogue::format_of(msg);
        EXPECT_TRUE(fmt == "cannot open database: %s (%s)" ||
                    fmt == "database appears corrupt or unreadable: %s")
            << label << ": open failed with \"" << msg << "\"";
        EXPECT_FALSE(d.name.starts_with("control")) << label << ": " << msg;
        continue;
      }
      if (d.refused) ADD_FAILURE() << label << ": opened as a database";
      ++tally.opens;
      Battery battery(h, writable, label, tally);
      const bool first = battery.run();
      if (d.name.starts_with("control")) {
        EXPECT_TRUE(first) << label << ": fails on a sound file";
      }
      // Still usable: the same calls again give answers or messages, never a
      // dead handle, and a statement that reads no table still runs.
      battery.run();
      EXPECT_EQ(fixture::take(sqlr_query(h, "SELECT 1 AS one", 0, -1)),
                "{\"columns\":[\"one\"],\"rows\":[{\"one\":1}],\"offset\":0,\"limit\":100000,"
                "\"returned\":1}")
          << label;
      sqlr_close(h);
    }
  }

  EXPECT_GT(tally.corruption_reports, 0);
  std::cout << "damaged files tried: " << tally.files
            << " (each read-only and read-write: " << tally.refused_opens << " opens refused, "
            << tally.opens << " opened; " << tally.ok_calls << " calls answered, "
            << tally.failed_calls << " failed with a message, " << tally.refused_writes
            << " writes refused as read-only, " << tally.corruption_reports
            << " of them naming the damage)\n";

  // No failed open kept a slot.
  std::vector<int32_t> hs;
  const std::string sound = fixture::write_file("dmg_sound.db", files[0].db);
  for (int i = 0; i < SQLR_MAX_CONNS; ++i) hs.push_back(sqlr_open(sound.c_str(), 0));
  for (int i = 0; i < SQLR_MAX_CONNS; ++i) EXPECT_EQ(hs[i], i);
  for (int32_t h : hs) sqlr_close(h);
}

}  // namespace
