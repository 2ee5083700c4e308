// The table listing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "sqlite3.h"

namespace {

using fixture::take;

TEST(Tables, EmptyDatabaseListsNothing) {
  fixture::Handle h(fixture::make_db("none.db", "PRAGMA user_version=7;"), 0);
  EXPECT_EQ(take(sqlr_tables(h)), "[]");
  EXPECT_STREQ(sqlr_last_error(), "");
}

TEST(Tables, TablesAndViewsInByteOrderWithoutSqliteOwnTables) {
  const std::string path = fixture::make_db(
      "many.db",
      "CREATE TABLE a(x); CREATE TABLE B(x); CREATE TABLE Z1(x); CREATE TABLE _x(x);"
      "CREATE TABLE \"q\"\"t\"(x); CREATE TABLE \"\xC3\xA9\"(x);"
      "CREATE VIEW v AS SELECT x FROM a;"
      "CREATE INDEX idx_a ON a(x);"
      "CREATE TRIGGER trg AFTER INSERT ON a BEGIN SELECT 1; END;"
      // Only names starting with the seven bytes sqlite_ (any case) are SQLite's.
      "CREATE TABLE sqlite(x); CREATE TABLE sqlitex(x); CREATE TABLE SQLiteData(x);"
      "CREATE TABLE sqlite1(x);"
      "CREATE TABLE counter(id INTEGER PRIMARY KEY AUTOINCREMENT, x);"
      "INSERT INTO counter(x) VALUES (1); INSERT INTO a VALUES (1), (2);"
      "ANALYZE;");
  // The fixture really holds the internal tables the listing must hide.
  ASSERT_EQ(fixture::scalar(path,
                            "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                            "WHERE name IN ('sqlite_sequence','sqlite_stat1') ORDER BY name)"),
            "sqlite_sequence,sqlite_stat1");

  fixture::Handle h(path, 0);
  EXPECT_EQ(take(sqlr_tables(h)),
            "[\"B\",\"SQLiteData\",\"Z1\",\"_x\",\"a\",\"counter\",\"q\\\"t\",\"sqlite\","
            "\"sqlite1\",\"sqlitex\",\"v\",\"\xC3\xA9\"]");
  EXPECT_STREQ(sqlr_last_error(), "");
}

// SQLite sorts the bytes it stores, UTF-16 ones in a UTF-16 file; the host
// gets UTF-8, in the order of those bytes, whatever the encoding.
TEST(Tables, Utf8ByteOrderInEveryEncoding) {
  // U+0100, U+FF21, U+1F600 (a surrogate pair in UTF-16, yet after U+FF21 in
  // UTF-8), B, Z1, a, and U+00E9 t U+00E9.
  const std::string script =
      "CREATE TABLE \"\xC4\x80\"(x); CREATE TABLE \"\xEF\xBC\xA1\"(x);"
      "CREATE VIEW \"\xF0\x9F\x98\x80\" AS SELECT 1; CREATE TABLE B(x); CREATE VIEW Z1 AS SELECT 1;"
      "CREATE TABLE a(x); CREATE TABLE \"\xC3\xA9t\xC3\xA9\"(x);";
  const std::string sorted =
      "[\"B\",\"Z1\",\"a\",\"\xC3\xA9t\xC3\xA9\",\"\xC4\x80\",\"\xEF\xBC\xA1\","
      "\"\xF0\x9F\x98\x80\"]";
  for (const char *encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    const std::string path =
        fixture::make_db(std::string("enc-") + encoding + ".db",
                         std::string("PRAGMA encoding='") + encoding + "';" + script);
    ASSERT_EQ(fixture::scalar(path, "PRAGMA encoding"), encoding);
    fixture::Handle h(path, 0);
    EXPECT_EQ(take(sqlr_tables(h)), sorted);
    EXPECT_STREQ(sqlr_last_error(), "");
  }
}

TEST(Tables, NameThatIsNotUtf8FailsTheWholeListing) {
  fixture::Handle h(fixture::make_db("bad-name.db",
                                     "CREATE TABLE a(x); CREATE TABLE \"\xFF\"(x);"
                                     "CREATE TABLE z(x);"),
                    0);
  EXPECT_EQ(take(sqlr_tables(h)), "<null: failed to serialize JSON>");
  EXPECT_EQ(take(sqlr_schema(h, "a")).substr(0, 9), "{\"name\":\"");  // still usable
}

TEST(Tables, HandleThatIsNotOpenIsRefused) {
  const std::string path = fixture::make_db("closed.db", "CREATE TABLE t(x);");
  const int32_t h = sqlr_open(path.c_str(), 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");
  sqlr_close(h);
  for (int32_t bad : {h, -1, SQLR_MAX_CONNS}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(take(sqlr_tables(bad)), "<null: invalid handle>");
  }
}

TEST(Tables, DatabaseLockedByAnotherProcess) {
  const std::string path = fixture::make_db("locked.db", "CREATE TABLE t(x);");
  fixture::Handle h(path, 0);
  {
    fixture::LockHolder lock(path);
    ASSERT_TRUE(lock.locked());
    // No busy timeout: the listing fails at once.
    const std::string got = take(sqlr_tables(h));
    EXPECT_TRUE(got == "<null: tables: database is locked>" ||
                got == "<null: tables step failed: database is locked>")
        << got;
    // An open has to read the schema for its probe, and fails the same way.
    EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
    EXPECT_STREQ(sqlr_last_error(), "database appears corrupt or unreadable: database is locked");
  }
  EXPECT_EQ(take(sqlr_tables(h)), "[\"t\"]");
}

}  // namespace
