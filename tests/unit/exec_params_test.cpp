// sqlr_exec_params: sqlr_exec with values bound after both gates. A refused
// params text must leave the database as it was; the order of checks puts
// every gate of sqlr_exec before the values.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fixture.h"

namespace {

constexpr const char *kRejected = "exec rejected: only UPDATE/DELETE allowed";
constexpr const char *kReadOnly =
    "database opened read-only; reopen with writable=1 for UPDATE/DELETE";

constexpr const char *kRowsScript =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
    "INSERT INTO t VALUES(1,'a'),(2,'b'),(3,'c');";

// Every row with the type of its value, so a value bound as another kind shows.
std::string rows(const std::string &path) {
  return fixture::scalar(path, "SELECT coalesce(group_concat(id || '=' || quote(v), ','), '') FROM "
                               "(SELECT * FROM t ORDER BY id)");
}

constexpr const char *kUntouched = "1='a',2='b',3='c'";

TEST(ExecParams, BoundValuesCount) {
  const std::string long_text(5000, 'x');
  const std::string long_json = "[\"" + long_text + "\"]";
  const std::string long_after = "1='a',2='" + long_text + "',3='c'";
  struct Case {
    const char *sql;
    const char *params;
    int32_t changed;
    std::string after;
  } cases[] = {
      {"UPDATE t SET v=?1 WHERE id>=?2", "[\"x\",2]", 2, "1='a',2='x',3='x'"},
      {"UPDATE t SET v=? WHERE id=?", "[7, 1]", 1, "1=7,2='b',3='c'"},
      {"UPDATE t SET v=:v WHERE id=:id", "{\"id\":1,\"v\":2.5}", 1, "1=2.5,2='b',3='c'"},
      {"UPDATE t SET v=@v WHERE id=$id", "{\"@v\":null,\"$id\":3}", 1, "1='a',2='b',3=NULL"},
      {"UPDATE t SET v=:v WHERE id=1", "[{\"base64\":\"AP8=\"}]", 1, "1=X'00FF',2='b',3='c'"},
      {"DELETE FROM t WHERE id IN (?, ?)", "[1,3]", 2, "2='b'"},
      {"DELETE FROM t WHERE id=? RETURNING *", "[2]", 1, "1='a',3='c'"},
      {"WITH ids(i) AS (VALUES(?)) UPDATE t SET v='w' WHERE id IN ids", "[3]", 1,
       "1='a',2='b',3='w'"},
      // A value that would be SQL if pasted is compared as text.
      {"DELETE FROM t WHERE v = ?", "[\"'; DROP TABLE t; --\"]", 0, kUntouched},
      // Bound TEXT is read while the statement runs.
      {"UPDATE t SET v=? WHERE id=2", long_json.c_str(), 1, long_after},
      // No values: parameters stay NULL, as with sqlr_exec.
      {"UPDATE t SET v=? WHERE id=1", nullptr, 1, "1=NULL,2='b',3='c'"},
      {"UPDATE t SET v=? WHERE id=1", "", 1, "1=NULL,2='b',3='c'"},
      {"UPDATE t SET v='q' WHERE id=1", "[]", 1, "1='q',2='b',3='c'"},
      {"UPDATE t SET v='q' WHERE id=1", "{}", 1, "1='q',2='b',3='c'"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " with " + (c.params != nullptr ? c.params : "(null)"));
    const std::string path = fixture::make_db("bound" + std::to_string(n++) + ".db", kRowsScript);
    {
      fixture::Handle h(path, 1);
      sqlr_exec(h, "");  // leaves a message behind that success must clear
      EXPECT_EQ(sqlr_exec_params(h, c.sql, c.params), c.changed) << sqlr_last_error();
      EXPECT_STREQ(sqlr_last_error(), "");
    }
    EXPECT_EQ(rows(path), c.after);
  }
}

// Each refusal comes from the gates or the binder, in this order: the text,
// the handle, the compiled statement, then the values. None writes anything.
TEST(ExecParams, OrderOfChecksAndRefusals) {
  const std::string path = fixture::make_db("refused.db", kRowsScript);
  fixture::Handle rw(path, 1);
  fixture::Handle ro(path, 0);
  const int32_t closed = [&] {
    fixture::Handle h(path, 1);
    return h.get();
  }();
  struct Case {
    int32_t handle;
    const char *sql;
    const char *params;
    const char *message;
  } cases[] = {
      {closed, nullptr, "[", "sql is required"},
      {closed, "", "[1]", "sql is required"},
      {closed, "INSERT INTO t VALUES(?, ?)", "[", kRejected},
      {INT32_MIN, "SELECT ?", "[1]", kRejected},
      {closed, "UPDATE t SET v=?", "[", "invalid handle"},
      {-1, "UPDATE t SET v=?", "[1]", "invalid handle"},
      {ro, "UPDATE t SET v=?", "[1,2,3]", kReadOnly},
      {rw, "UPDATE t SET nope=?", "[", "prepare failed: no such column: nope"},
      {rw, "WITH [update] AS (SELECT 1) INSERT INTO t VALUES(?, 'z')", "[1, 2]", kRejected},
      {rw, "UPDATE t SET v=? WHERE id=?", "[1", "invalid parameters: unexpected end of data at byte 2"},
      {rw, "UPDATE t SET v=? WHERE id=?", "[\"z\"]", "parameter count mismatch: statement has 2, got 1"},
      {rw, "UPDATE t SET v=? WHERE id=?", "5", "parameters must be an array or an object"},
      {rw, "UPDATE t SET v=? WHERE id=?", "{\"v\":1}", "positional parameter ?1 needs an array"},
      {rw, "UPDATE t SET v=:v WHERE id=:id", "{\"v\":\"z\"}", "missing parameter: :id"},
      {rw, "UPDATE t SET v=:v", "{\"v\":1,\"w\":2}", "unknown parameter: w"},
      {rw, "UPDATE t SET v=:v", "{\"v\":[1]}", "unsupported value for parameter :v"},
      {rw, "DELETE FROM t WHERE id=?", "[9223372036854775808]",
       "number out of range for parameter ?1"},
      // Some values are bound before the one refused; nothing runs all the same.
      {rw, "DELETE FROM t WHERE id=? OR id=?", "[1, {\"base64\":\"A\"}]",
       "invalid base64 for parameter ?2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sql != nullptr ? c.sql : "(null)") + " with " + c.params +
                 " on handle " + std::to_string(c.handle));
    EXPECT_EQ(sqlr_exec_params(c.handle, c.sql, c.params), -1);
    EXPECT_STREQ(sqlr_last_error(), c.message);
  }
  // The handle is unharmed by a refusal: the next statement runs.
  EXPECT_EQ(sqlr_exec_params(rw, "UPDATE t SET v=? WHERE id=?", "[\"n\", 3]"), 1)
      << sqlr_last_error();
  EXPECT_EQ(rows(path), "1='a',2='b',3='n'");
}

}  // namespace
