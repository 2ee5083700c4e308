// sqlr_open_options: its options read from JSON, each refusal with its
// message, the handle keeping the busy timeout and the time limit it was
// opened with, and the open's own wait for a file another process holds
// locked: it succeeds when the lock goes within the timeout, and fails with
// the busy code after it, or with the time limit's message when that ends
// the wait first. sqlr_open keeps its first message for a locked file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "messages.h"

namespace {

using fixture::take;

std::string db(const std::string &name) {
  return fixture::make_db(name,
                          "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                          "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
}

constexpr const char *kEndless =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";

TEST(OpenOptions, RefusedOptionsLeaveNothingOpen) {
  const std::string path = db("options_refused.db");
  struct Case {
    const char *options;
    const char *message;
  };
  const Case cases[] = {
      {"[]", "open options must be a JSON object"},
      {"true", "open options must be a JSON object"},
      {"{", "invalid open options: unexpected end of data at byte 1"},
      {"{} {}", "invalid open options: unexpected content after document at byte 3"},
      {"{\"readonly\":true}", "unknown open option: readonly"},
      {"{\"Writable\":true}", "unknown open option: Writable"},
      {"{\"writable\":true,\"writable\":true}", "duplicate open option: writable"},
      {"{\"busy_timeout_ms\":1,\"busy_timeout_ms\":\"x\"}", "duplicate open option: busy_timeout_ms"},
      {"{\"writable\":1}", "open option writable must be true or false"},
      {"{\"immutable\":null}", "open option immutable must be true or false"},
      {"{\"busy_timeout_ms\":-1}", "open option busy_timeout_ms must be an integer from 0 to 30000"},
      {"{\"busy_timeout_ms\":30001}",
       "open option busy_timeout_ms must be an integer from 0 to 30000"},
      {"{\"busy_timeout_ms\":10.0}", "open option busy_timeout_ms must be an integer from 0 to 30000"},
      {"{\"busy_timeout_ms\":18446744073709551615}",
       "open option busy_timeout_ms must be an integer from 0 to 30000"},
      {"{\"time_limit_ms\":0}", "open option time_limit_ms must be an integer from 1 to 30000"},
      {"{\"time_limit_ms\":\"100\"}", "open option time_limit_ms must be an integer from 1 to 30000"},
      {"{\"writable\":true,\"immutable\":true}",
       "open options immutable and writable exclude each other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(sqlr_open_options(path.c_str(), c.options), -1);
    EXPECT_STREQ(sqlr_last_error(), c.message);
    EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_ARGUMENT);
  }
  // The path comes first, as for the other opens.
  EXPECT_EQ(sqlr_open_options("", "[]"), -1);
  EXPECT_STREQ(sqlr_last_error(), "path is required");
  EXPECT_EQ(sqlr_open_options(nullptr, nullptr), -1);
  EXPECT_STREQ(sqlr_last_error(), "path is required");
  // A text past 4096 bytes is not read to its end.
  const std::string long_options = "{\"writable\":true" + std::string(5000, ' ') + "}";
  EXPECT_EQ(sqlr_open_options(path.c_str(), long_options.c_str()), -1);
  EXPECT_STREQ(sqlr_last_error(), "invalid open options: longer than 4096 bytes at byte 4096");
  // Nothing was left open: all 64 handles can still be had.
  std::vector<int32_t> held;
  for (int i = 0; i < SQLR_MAX_CONNS; ++i) held.push_back(sqlr_open(path.c_str(), 0));
  for (int32_t h : held) {
    EXPECT_GE(h, 0);
    sqlr_close(h);
  }
}

// Each option does what its name says, and the handle keeps the timeout and
// the limit for its operations.
TEST(OpenOptions, OptionsReachTheHandle) {
  const std::string path = db("options_kept.db");
  for (const char *none : {static_cast<const char *>(nullptr), "", "{}", " { } "}) {
    const int32_t h = sqlr_open_options(path.c_str(), none);
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v = v"), -1);  // read-only
    EXPECT_STREQ(sqlr_last_error(), MSG_READ_ONLY);
    sqlr_close(h);
  }
  {
    const int32_t h = sqlr_open_options(path.c_str(), "{\"writable\":true,\"immutable\":false}");
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(sqlr_exec(h, "UPDATE t SET v = upper(v)"), 2) << sqlr_last_error();
    sqlr_close(h);
  }
  {
    const int32_t h = sqlr_open_options(path.c_str(), "{\"immutable\":true,\"writable\":false}");
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(take(sqlr_query(h, "SELECT group_concat(v) AS v FROM t", 0, 1)),
              "{\"columns\":[\"v\"],\"rows\":[{\"v\":\"ONE,TWO\"}],\"offset\":0,\"limit\":1,"
              "\"returned\":1}");
    sqlr_close(h);
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
  {
    const int32_t h = sqlr_open_options(path.c_str(), "{\"time_limit_ms\":50}");
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_EQ(sqlr_query(h, kEndless, 0, 1), nullptr);
    EXPECT_STREQ(sqlr_last_error(), "operation timed out after 50 ms");
    EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_TIMEOUT);
    sqlr_close(h);
  }
  {
    // A lock taken after the open and let go while the query waits.
    const int32_t h = sqlr_open_options(path.c_str(), "{\"busy_timeout_ms\":20000}");
    ASSERT_GE(h, 0) << sqlr_last_error();
    fixture::LockHolder lock(path, 300);
    ASSERT_TRUE(lock.locked());
    EXPECT_NE(take(sqlr_query(h, "SELECT count(*) FROM t", 0, 1)).find("\"returned\":1"),
              std::string::npos);
    sqlr_close(h);
  }
}

// The open's probe meets the lock of a writer in another process.
TEST(OpenOptions, OpenWaitsForALockedFile) {
  const std::string path = db("options_locked.db");
  const std::string locked = "database is locked: " + path;
  {
    fixture::LockHolder lock(path);
    ASSERT_TRUE(lock.locked());
    struct Case {
      const char *options;
      std::string message;
      int32_t code;
    };
    const Case cases[] = {
        {nullptr, locked + " (waited 0 ms)", SQLR_ERR_BUSY},
        {"{\"busy_timeout_ms\":150}", locked + " (waited 150 ms)", SQLR_ERR_BUSY},
        {"{\"busy_timeout_ms\":20000,\"time_limit_ms\":100}", "operation timed out after 100 ms",
         SQLR_ERR_TIMEOUT},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.options != nullptr ? c.options : "NULL");
      EXPECT_EQ(sqlr_open_options(path.c_str(), c.options), -1);
      EXPECT_EQ(sqlr_last_error(), c.message);
      EXPECT_EQ(sqlr_last_error_code(), c.code);
    }
    // The first version's opens keep their message, and wait for nothing.
    EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
    EXPECT_STREQ(sqlr_last_error(), "database appears corrupt or unreadable: database is locked");
    EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_BUSY);
    EXPECT_EQ(sqlr_open_with(path.c_str(), 0), -1);
    EXPECT_STREQ(sqlr_last_error(), "database appears corrupt or unreadable: database is locked");
    // Immutable media take no lock: nothing to wait for.
    const int32_t h = sqlr_open_options(path.c_str(), "{\"immutable\":true}");
    EXPECT_GE(h, 0) << sqlr_last_error();
    sqlr_close(h);
  }
  // A lock that goes while the open waits: the open succeeds, writable too.
  for (const char *options : {"{\"busy_timeout_ms\":20000}",
                              "{\"busy_timeout_ms\":20000,\"writable\":true}"}) {
    SCOPED_TRACE(options);
    fixture::LockHolder lock(path, 300);
    ASSERT_TRUE(lock.locked());
    const int32_t h = sqlr_open_options(path.c_str(), options);
    ASSERT_GE(h, 0) << sqlr_last_error();
    EXPECT_NE(take(sqlr_tables(h)).find("\"t\""), std::string::npos);
    sqlr_close(h);
  }
}

}  // namespace
