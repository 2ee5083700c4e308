// The per-connection limits and the distrust of a file's schema: each limit
// admits a statement at its bound and refuses one just past it, and what a
// file's views may call is what SQLite marks as safe there.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace {

std::string repeated(int n, const std::string &item, const std::string &sep) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += item;
  }
  return out;
}

std::string params(int n) { return "SELECT 1 IN(" + repeated(n, "?", ",") + ") AS n"; }

std::string compound(int arms) {
  return "SELECT count(*) AS n FROM (" + repeated(arms, "SELECT 1 AS a", " UNION ALL ") + ")";
}

// An IN list of constants costs SQLite about three instructions an item.
std::string constants(int n) {
  std::string sql = "SELECT 1 IN(";
  for (int i = 0; i < n; ++i) {
    if (i > 0) sql += ',';
    sql += std::to_string(i);
  }
  return sql + ") AS n";
}

std::string one_row(const std::string &value) {
  return "{\"columns\":[\"n\"],\"rows\":[{\"n\":" + value +
         "}],\"offset\":0,\"limit\":100000,\"returned\":1}";
}

TEST(ConnectionLimits, EachBoundAdmitsItsLimitAndRefusesPastIt) {
  fixture::Handle h(fixture::make_db("limits.db", "CREATE TABLE t(x);"), 0);
  const struct {
    const char *what;
    std::string sql;
    std::string answer;
  } cases[] = {
      {"2000 parameters", params(2000), one_row("null")},
      {"2001 parameters", params(2001), "<null: prepare failed: too many SQL variables>"},
      {"parameter number 2001", "SELECT ?2001 AS n",
       "<null: prepare failed: variable number must be between ?1 and ?2000>"},
      {"50 compound arms", compound(50), one_row("50")},
      {"51 compound arms", compound(51),
       "<null: prepare failed: too many terms in compound SELECT>"},
      {"100000 constants", constants(100000), one_row("1")},
      {"400000 constants", constants(400000), "<null: prepare failed: out of memory>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fixture::take(sqlr_query(h, c.sql.c_str(), 0, -1)), c.answer);
  }
}

// A chain of triggers, each updating the next table: sixteen levels run,
// seventeen are refused, and the refused statement changes nothing.
TEST(ConnectionLimits, TriggerDepth) {
  std::string script;
  for (int i = 0; i <= 17; ++i) {
    script += "CREATE TABLE t" + std::to_string(i) + "(x); INSERT INTO t" + std::to_string(i) +
              " VALUES(0);";
  }
  for (int i = 0; i < 17; ++i) {
    const std::string from = std::to_string(i), to = std::to_string(i + 1);
    script += "CREATE TRIGGER g" + from + " AFTER UPDATE ON t" + from +
              " WHEN NEW.x > 0 BEGIN UPDATE t" + to + " SET x = NEW.x; END;";
  }
  fixture::Handle h(fixture::make_db("triggers.db", script), 1);
  // Updating t1 runs the 16 triggers g1..g16.
  EXPECT_EQ(sqlr_exec(h, "UPDATE t1 SET x = 1"), 1) << sqlr_last_error();
  EXPECT_EQ(fixture::take(sqlr_query(h, "SELECT x AS n FROM t17", 0, -1)), one_row("1"));
  // Updating t0 would run 17.
  EXPECT_EQ(sqlr_exec(h, "UPDATE t0 SET x = 2"), -1);
  EXPECT_STREQ(sqlr_last_error(), "prepare failed: triggers nested too deep");
  EXPECT_EQ(fixture::take(sqlr_query(h, "SELECT x AS n FROM t0", 0, -1)), one_row("0"));
}

// A view may no longer call what SQLite does not mark safe for a schema:
// full-text MATCH and its auxiliary functions (snippet, highlight), pragma functions, dbstat.
// The host's own statement may, and the rest of the file keeps working.
TEST(ConnectionLimits, SchemaIsNotTrusted) {
  fixture::Handle h(
      fixture::make_db("untrusted.db",
                       "CREATE VIRTUAL TABLE f USING fts5(a); INSERT INTO f VALUES('hello world');"
                       "CREATE TABLE t(x); INSERT INTO t VALUES(1);"
                       "CREATE VIEW v_match AS SELECT count(*) AS n FROM f WHERE f MATCH 'hello';"
                       "CREATE VIEW v_pragma AS SELECT count(*) AS n FROM pragma_table_info('t');"
                       "CREATE VIEW v_plain AS SELECT count(*) AS n FROM t WHERE printf('%d', x) = '1';"
                       "CREATE VIEW v_json AS SELECT count(*) AS n FROM json_each('[1,2]');"),
      0);
  const struct {
    const char *sql;
    std::string answer;
  } cases[] = {
      {"SELECT * FROM v_match", "<null: prepare failed: unsafe use of MATCH()>"},
      {"SELECT * FROM v_pragma",
       "<null: prepare failed: unsafe use of virtual table \"pragma_table_info\">"},
      {"SELECT count(*) AS n FROM f WHERE f MATCH 'hello'", one_row("1")},
      {"SELECT count(*) AS n FROM pragma_table_info('t')", one_row("1")},
      {"SELECT * FROM v_plain", one_row("1")},
      {"SELECT * FROM v_json", one_row("2")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(fixture::take(sqlr_query(h, c.sql, 0, -1)), c.answer);
  }
}

}  // namespace
