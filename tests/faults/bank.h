// The file the killed-writer and power-loss tests write: balances moved
// between rows, their sum constant, in a table whose row 0 counts the
// statements; every statement also bumps every row's generation, so one
// that is only partly in the file shows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "plain.h"
#include "sqlr.h"

namespace bank {

constexpr int kAccounts = 400;
constexpr int64_t kStart = 1000;

inline std::string script(bool wal) {
  std::string s = wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;";
  s += "CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INTEGER NOT NULL, gen INTEGER NOT NULL,"
       "  pad TEXT NOT NULL);"
       "INSERT INTO acct VALUES (0, 0, 0, '');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
       std::to_string(kAccounts) +
       ") INSERT INTO acct SELECT i, " + std::to_string(kStart) +
       ", 0, printf('%.200c', char(65 + i % 26)) FROM n;";
  return s;
}

// One move: ?3 from account ?1 to account ?2, the counter up by one.
inline const char *const kMove =
    "UPDATE acct SET gen = gen + 1, bal = bal + CASE WHEN id = 0 THEN 1 WHEN id = ?1 THEN -?3 "
    "WHEN id = ?2 THEN ?3 ELSE 0 END";

inline std::string move_params(std::mt19937_64 &rng) {
  const int a = 1 + static_cast<int>(rng() % kAccounts);
  int b = 1 + static_cast<int>(rng() % kAccounts);
  if (b == a) b = a % kAccounts + 1;
  char text[64];
  std::snprintf(text, sizeof text, "[%d,%d,%d]", a, b, 1 + static_cast<int>(rng() % 50));
  return text;
}

struct State {
  int64_t counter = -1;
  int64_t sum = -1;
  int64_t gen_min = -1;
  int64_t gen_max = -1;
  int64_t rows = -1;
};

inline State read(const std::string &path) {
  State s;
  s.counter = plain::integer(path, "SELECT bal FROM acct WHERE id = 0");
  s.sum = plain::integer(path, "SELECT sum(bal) FROM acct WHERE id > 0");
  s.gen_min = plain::integer(path, "SELECT min(gen) FROM acct");
  s.gen_max = plain::integer(path, "SELECT max(gen) FROM acct");
  s.rows = plain::integer(path, "SELECT count(*) FROM acct");
  return s;
}

// The invariant: every balance moved kept the sum, and every statement in
// the file is whole (each row's generation is the counter).
inline bool holds(const State &s) {
  return s.sum == kAccounts * kStart && s.rows == kAccounts + 1 && s.gen_min == s.counter &&
         s.gen_max == s.counter;
}

inline std::string describe(const State &s) {
  return "counter " + std::to_string(s.counter) + ", sum " + std::to_string(s.sum) + ", gen " +
         std::to_string(s.gen_min) + ".." + std::to_string(s.gen_max) + ", rows " +
         std::to_string(s.rows);
}

// The counter as the library reads it through a handle of its own, which
// recovers a hot journal or WAL first; -1 with the message when it cannot.
inline int64_t counter_via_library(int32_t handle, std::string *error) {
  char *page = sqlr_query(handle, "SELECT bal AS n FROM acct WHERE id = 0", 0, 1);
  if (page == nullptr) {
    *error = sqlr_last_error();
    return -1;
  }
  const std::string text = page;
  sqlr_free_string(page);
  const size_t at = text.find("\"n\":");
  if (at == std::string::npos) {
    *error = text;
    return -1;
  }
  return std::stoll(text.substr(at + 4));
}

}  // namespace bank
