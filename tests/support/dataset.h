// The benchmark's database: a seeded, reproducible mix of every storage class.
// Header-only so the byte-identity test can make a small copy of it with its
// own SQLite, as the benchmark makes the full one.
#pragma once

#include <cstdint>
#include <string>

#include "sqlite3.h"

namespace dataset {

// wide: one column of each kind a host meets. narrow: the cheapest rows.
inline constexpr const char *kSchema =
    "CREATE TABLE wide(id INTEGER PRIMARY KEY, big INTEGER NOT NULL, ratio REAL,"
    " name TEXT, note TEXT, data BLOB, maybe INTEGER);"
    "CREATE TABLE narrow(id INTEGER PRIMARY KEY, v INTEGER);";

// splitmix64: tiny, fast and identical everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

// About 20 printable ASCII bytes, nothing the writer escapes.
inline std::string short_text(Rng &rng) {
  static constexpr char kAlnum[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 -_.";
  std::string s(16 + rng.below(9), ' ');
  for (char &c : s) c = kAlnum[rng.below(sizeof kAlnum - 1)];
  return s;
}

// About 200 bytes mixing multi-byte UTF-8 with every kind of escape.
inline std::string long_text(Rng &rng) {
  static constexpr const char *kPieces[] = {"plain words ",
                                            "more text here ",
                                            "caf\xc3\xa9 ",
                                            "na\xc3\xafve ",
                                            "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ",
                                            "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                                            "smile \xf0\x9f\x98\x80 ",
                                            "say \"hi\" ",
                                            "back\\slash ",
                                            "tab\there ",
                                            "line\nbreak ",
                                            "ctl\x01\x1f ",
                                            "a/b/c ",
                                            "0123456789 ",
                                            "end.\r\n"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::string s;
  while (s.size() < 190) s += kPieces[rng.below(kCount)];
  return s;
}

// Fills both tables with rows 1..rows. Returns SQLite's result code.
inline int generate(sqlite3 *db, int64_t rows, uint64_t seed) {
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  if ((rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
  sqlite3_stmt *wide = nullptr;
  sqlite3_stmt *narrow = nullptr;
  rc = sqlite3_prepare_v2(db, "INSERT INTO wide VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &wide,
                          nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v2(db, "INSERT INTO narrow VALUES(?1, ?2)", -1, &narrow, nullptr);
  }
  Rng rng(seed);
  for (int64_t id = 1; rc == SQLITE_OK && id <= rows; ++id) {
    // The extremes of int64 come early so even a small copy holds them.
    int64_t big = static_cast<int64_t>(rng.next());
    if (id == 1) big = INT64_MIN;
    if (id == 2) big = INT64_MAX;
    const double ratio = (static_cast<double>(rng.next() >> 11) * 0x1p-53 - 0.5) * 2e6;
    const std::string name = short_text(rng);
    const std::string note = long_text(rng);
    unsigned char blob[16];
    for (unsigned char &b : blob) b = static_cast<unsigned char>(rng.next());
    const bool null_maybe = (rng.next() & 1) != 0;
    const int64_t maybe = static_cast<int64_t>(rng.below(1000000));

    sqlite3_bind_int64(wide, 1, id);
    sqlite3_bind_int64(wide, 2, big);
    sqlite3_bind_double(wide, 3, ratio);
    sqlite3_bind_text(wide, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(wide, 5, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(wide, 6, blob, sizeof blob, SQLITE_TRANSIENT);
    if (null_maybe) {
      sqlite3_bind_null(wide, 7);
    } else {
      sqlite3_bind_int64(wide, 7, maybe);
    }
    rc = sqlite3_step(wide);
    sqlite3_reset(wide);
    if (rc != SQLITE_DONE) break;

    sqlite3_bind_int64(narrow, 1, id);
    sqlite3_bind_int64(narrow, 2, static_cast<int64_t>(rng.next() >> 32));
    rc = sqlite3_step(narrow);
    sqlite3_reset(narrow);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  sqlite3_finalize(wide);
  sqlite3_finalize(narrow);
  const int end =
      sqlite3_exec(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return rc != SQLITE_OK ? rc : end;
}

}  // namespace dataset
