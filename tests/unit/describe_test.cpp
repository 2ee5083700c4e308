// sqlr_describe: a statement's class, SQLite's read-only verdict, its columns
// with their origin and its parameters, from the compile alone; nothing runs.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "describe_floor.h"
#include "fixture.h"
#include "sqlite3.h"

namespace {

constexpr const char *kRejected =
    "describe rejected: only SELECT/EXPLAIN/WITH-SELECT/UPDATE/DELETE allowed";

// Every UPDATE or DELETE here would leave a trace if it ran: rows change, the
// triggers write to log, and the foreign key refuses the step.
constexpr const char *kScript =
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city);"
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id),"
    " total REAL);"
    "CREATE TABLE log(msg TEXT);"
    "CREATE VIEW big AS SELECT id AS order_id, total FROM orders WHERE total > 100;"
    "CREATE TRIGGER c_upd AFTER UPDATE ON customers BEGIN INSERT INTO log VALUES('upd'); END;"
    "CREATE TRIGGER c_del AFTER DELETE ON customers BEGIN INSERT INTO log VALUES('del'); END;"
    "INSERT INTO customers VALUES(1,'Ada','London'),(2,'Linus',NULL);"
    "INSERT INTO orders VALUES(1,1,25.5),(2,2,140.0);";

std::string col(const char *name, const char *decltype_, const char *table, const char *column) {
  const auto text = [](const char *s) { return s != nullptr ? "\"" + std::string(s) + "\"" : "null"; };
  return "{\"name\":\"" + std::string(name) + "\",\"decltype\":" + text(decltype_) +
         ",\"database\":" + text(table != nullptr ? "main" : nullptr) + ",\"table\":" + text(table) +
         ",\"column\":" + text(column) + "}";
}

std::string described(int cls, bool readonly, const std::string &columns,
                      const std::string &params) {
  return "{\"class\":" + std::to_string(cls) + ",\"readonly\":" + (readonly ? "true" : "false") +
         ",\"columns\":[" + columns + "],\"params\":[" + params + "]}";
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char *sql;
  std::string want;
};

const Case kCases[] = {
    // A join with aliases: the origin is the table and column behind each alias.
    {"SELECT c.name AS who, o.total FROM customers AS c JOIN orders o ON o.customer = c.id",
     described(1, true,
               col("who", "TEXT", "customers", "name") + "," + col("total", "REAL", "orders", "total"),
               "")},
    // Expressions have no origin and no declared type; a column without one
    // keeps its origin.
    {"SELECT count(*) AS n, id + 1, city FROM customers",
     described(1, true,
               col("n", nullptr, nullptr, nullptr) + "," + col("id + 1", nullptr, nullptr, nullptr) +
                   "," + col("city", nullptr, "customers", "city"),
               "")},
    // A view's columns come from the table under it.
    {"SELECT * FROM big",
     described(1, true,
               col("order_id", "INTEGER", "orders", "id") + "," +
                   col("total", "REAL", "orders", "total"),
               "")},
    // Named parameters with each prefix, then anonymous ones, by index.
    {"SELECT id FROM customers WHERE id = :id OR name = @name OR city = $city OR id = ? OR id = :id",
     described(1, true, col("id", "INTEGER", "customers", "id"),
               "\":id\",\"@name\",\"$city\",null")},
    // ?NNN numbering leaves indexes 1 and 2 without a parameter.
    {"SELECT ?3", described(1, true, col("?3", nullptr, nullptr, nullptr), "null,null,\"?3\"")},
    {"WITH w AS (SELECT ?1 AS x) SELECT x FROM w",
     described(1, true, col("x", nullptr, nullptr, nullptr), "\"?1\"")},
    {"EXPLAIN QUERY PLAN SELECT * FROM orders WHERE id = ?",
     described(1, true,
               col("id", nullptr, nullptr, nullptr) + "," + col("parent", nullptr, nullptr, nullptr) +
                   "," + col("notused", nullptr, nullptr, nullptr) + "," +
                   col("detail", nullptr, nullptr, nullptr),
               "null")},
    {"UPDATE customers SET city = :city WHERE id = ?", described(2, false, "", "\":city\",null")},
    {"UPDATE customers SET city = 'x' RETURNING id, upper(name) AS n",
     described(2, false,
               col("id", "INTEGER", "customers", "id") + "," + col("n", nullptr, nullptr, nullptr),
               "")},
    {"DELETE FROM customers WHERE id = ?1", described(3, false, "", "\"?1\"")},
    {"DELETE FROM customers RETURNING *",
     described(3, false,
               col("id", "INTEGER", "customers", "id") + "," +
                   col("name", "TEXT", "customers", "name") + "," +
                   col("city", nullptr, "customers", "city"),
               "")},
    // The classifier reads "[update]" and "[select]" as keywords: what SQLite
    // compiled is an INSERT, and says so by "readonly" (sqlr_exec and
    // sqlr_query refuse both).
    {"WITH [update] AS (SELECT 1) INSERT INTO log VALUES(?)", described(2, false, "", "null")},
    {"WITH [select] AS (SELECT 1) INSERT INTO log VALUES(:m)", described(1, false, "", "\":m\"")},
};

// Both kinds of handle; the writable one runs with query_only lifted for
// nothing, and neither file changes by a byte.
TEST(Describe, ColumnsAndParameters) {
  const std::string path = fixture::make_db("describe.db", kScript);
  const std::string before = file_bytes(path);
  for (int32_t writable : {0, 1}) {
    fixture::Handle h(path, writable);
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(c.sql) + (writable ? " (writable)" : " (read-only)"));
      sqlr_exec(h, "");  // leaves a message behind that success must clear
      EXPECT_EQ(fixture::take(sqlr_describe(h, c.sql)), c.want);
      EXPECT_STREQ(sqlr_last_error(), "");
    }
  }
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM log"), "0");
}

// Stepping any of these would change rows, fire a trigger, fail a foreign
// key or never end: compiled alone, each answers at once.
TEST(Describe, NothingRuns) {
  const char *texts[] = {
      "UPDATE customers SET name = name || '!'",
      "DELETE FROM customers RETURNING id",
      "UPDATE orders SET customer = 99",
      ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
       "UPDATE customers SET city = (SELECT count(*) FROM c)"),
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
      "SELECT * FROM pragma_optimize",
  };
  const std::string path = fixture::make_db("describe_runs.db", kScript);
  const std::string before = file_bytes(path);
  {
    fixture::Handle h(path, 1);
    const auto start = std::chrono::steady_clock::now();
    for (const char *sql : texts) {
      SCOPED_TRACE(sql);
      const std::string text = fixture::take(sqlr_describe(h, sql));
      EXPECT_EQ(text.rfind("{\"class\":", 0), 0u) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(file_bytes(path), before);
    // The handle is as it was: an exec still runs, and its trigger fires once.
    EXPECT_EQ(sqlr_exec(h, "UPDATE customers SET city = 'Oslo' WHERE id = 2"), 1)
        << sqlr_last_error();
  }
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(msg) FROM log"), "upd");
  EXPECT_EQ(fixture::scalar(path, "SELECT group_concat(name) FROM customers"), "Ada,Linus");
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"),
            "0");
}

// The checks that need no database come first and decide for any handle;
// then the handle; then SQLite's compile; then the writer.
TEST(Describe, Refusals) {
  const std::string path = fixture::make_db("describe_refused.db", kScript);
  fixture::Handle open(path, 1);
  const int32_t closed = [&] {
    fixture::Handle h(path, 0);
    return h.get();
  }();
  struct Refusal {
    const char *sql;
    bool any_handle;  // decided before the handle is looked up
    const char *message;
  } cases[] = {
      {nullptr, true, "sql is required"},
      {"", true, "sql is required"},
      {"   -- nothing", true, kRejected},
      {"INSERT INTO log VALUES('x')", true, kRejected},
      {"PRAGMA user_version = 3", true, kRejected},
      {"CREATE TABLE x(a)", true, kRejected},
      {"SELECT 1; DELETE FROM log", true, kRejected},
      {"EXPLAIN UPDATE customers SET city = 1", true, kRejected},
      {"SELECT nope FROM customers", false, "prepare failed: no such column: nope"},
      {"DELETE FROM missing WHERE id = ?", false, "prepare failed: no such table: missing"},
      {"UPDATE customers SET", false, "prepare failed: incomplete input"},
      // Names the writer refuses: not well-formed UTF-8.
      {"SELECT 1 AS \"\xff\"", false, "failed to serialize JSON"},
      {"SELECT :\xc3", false, "failed to serialize JSON"},
  };
  for (const Refusal &c : cases) {
    for (int32_t handle : {open.get(), -1, SQLR_MAX_CONNS, INT32_MIN, closed}) {
      SCOPED_TRACE(std::string(c.sql != nullptr ? c.sql : "(null)") + " on handle " +
                   std::to_string(handle));
      EXPECT_EQ(sqlr_describe(handle, c.sql), nullptr);
      const bool open_handle = handle == open.get();
      EXPECT_STREQ(sqlr_last_error(), c.any_handle || open_handle ? c.message : "invalid handle");
    }
  }
}

// The library's text is the straightforward build's, byte for byte, for the
// cases above and for names that need escapes or are beyond ASCII.
TEST(Describe, SameBytesAsStraightforwardBuild) {
  const std::string path = fixture::make_db(
      "describe_floor.db", std::string(kScript) +
                               "CREATE TABLE \"we\"\"ird\\/\t\"(\"caf\xc3\xa9\" VARCHAR(3), "
                               "\"q\"\"\x01\" \"my type\");");
  std::vector<std::string> texts;
  for (const Case &c : kCases) texts.emplace_back(c.sql);
  for (const char *sql : {
           "SELECT * FROM \"we\"\"ird\\/\t\"",
           "SELECT \"caf\xc3\xa9\" AS \"\xe2\x82\xac\", :\xc3\xa9t\xc3\xa9, @x FROM "
           "\"we\"\"ird\\/\t\"",
           "SELECT 1 AS \"a\nb\", ?5, ?2",
           "UPDATE \"we\"\"ird\\/\t\" SET \"caf\xc3\xa9\" = $v RETURNING *",
           "SELECT * FROM customers, orders, big",
       }) {
    texts.emplace_back(sql);
  }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  fixture::Handle h(path, 0);
  for (const std::string &sql : texts) {
    SCOPED_TRACE(sql);
    char *floor = baseline::describe(db, sql.c_str(), sqlr_classify_sql(sql.c_str()));
    ASSERT_NE(floor, nullptr);
    EXPECT_EQ(fixture::take(sqlr_describe(h, sql.c_str())), floor);
    std::free(floor);
  }
  sqlite3_close(db);
}

}  // namespace
