// sqlr_schema: the lookup of the name, the name rule for names not listed,
// the existence check and the column document.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <iterator>
#include <string>

#include "fixture.h"
#include "sqlite3.h"

namespace {

std::string describe(int32_t handle, const char *table) {
  return fixture::take(sqlr_schema(handle, table));
}

const std::string kLongest(128, 'n');

TEST(Schema, NameRuleAcceptsAllowedNames) {
  const std::string path = fixture::make_db(
      "allowed.db", "CREATE TABLE t1(a); CREATE TABLE a_b(a); CREATE TABLE a$b(a);"
                    "CREATE TABLE _x(a); CREATE TABLE Z9(a); CREATE TABLE " + kLongest + "(a);");
  fixture::Handle h(path, 0);
  for (const std::string &name : {std::string("t1"), std::string("a_b"), std::string("a$b"),
                                  std::string("_x"), std::string("Z9"), kLongest}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe(h, name.c_str()),
              "{\"name\":\"" + name + "\",\"type\":\"table\",\"columns\":[{\"cid\":0,"
              "\"name\":\"a\",\"type\":\"\",\"notnull\":0,\"dflt_value\":null,\"pk\":0}]}");
    EXPECT_STREQ(sqlr_last_error(), "");
  }
}

// A name outside the rule is refused wherever there is no listed table or
// view of that exact name to describe: on every handle that is not open,
// whether or not the name is listed in some file, and on an open handle for
// the names its file does not list.
TEST(Schema, NameRuleRefusesNamesNotListed) {
  const std::string too_long(129, 'n');
  const std::string path = fixture::make_db(
      "refused.db",
      "CREATE TABLE t(a); CREATE TABLE \"1t\"(a); CREATE TABLE \"my-table\"(a);"
      "CREATE TABLE \"a b\"(a); CREATE TABLE \"a'b\"(a); CREATE TABLE \"a\"\"b\"(a);"
      "CREATE TABLE \"t;\"(a); CREATE TABLE \"t)\"(a); CREATE TABLE \"[t]\"(a);"
      "CREATE TABLE \"caf\xc3\xa9\"(a); CREATE TABLE \"" + too_long + "\"(a);");
  const char *listed[] = {"1t", "my-table", "a b", "a'b", "a\"b", "t;", "t)", "[t]", "caf\xc3\xa9"};
  const char *unlisted[] = {nullptr, "",   "9",      " t",     "t ",  "main.t", "t\t",
                            "\x80",  "t\xff", "t--", "t/**/", "`t`", "A B",    "CAF\xc3\xa9",
                            "caf\xc3\x89", "1T", "a\"\"b"};
  fixture::Handle h(path, 0);
  const int32_t closed = [&] {
    fixture::Handle other(path, 0);
    return other.get();
  }();
  for (int32_t handle : {-1, 64, INT32_MIN, closed}) {
    for (const char *name : listed) {
      SCOPED_TRACE(std::string(name) + " on handle " + std::to_string(handle));
      EXPECT_EQ(sqlr_schema(handle, name), nullptr);
      EXPECT_STREQ(sqlr_last_error(), "invalid table name");
      EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_ARGUMENT);
    }
    EXPECT_EQ(sqlr_schema(handle, too_long.c_str()), nullptr);
    EXPECT_STREQ(sqlr_last_error(), "invalid table name");
  }
  for (int32_t handle : {h.get(), -1, 64, INT32_MIN, closed}) {
    for (const char *name : unlisted) {
      SCOPED_TRACE(std::string(name != nullptr ? name : "(null)") + " on handle " +
                   std::to_string(handle));
      EXPECT_EQ(sqlr_schema(handle, name), nullptr);
      EXPECT_STREQ(sqlr_last_error(), "invalid table name");
      EXPECT_EQ(sqlr_last_error_code(), SQLR_ERR_ARGUMENT);
    }
    const std::string longer(130, 'n');
    EXPECT_EQ(sqlr_schema(handle, longer.c_str()), nullptr);
    EXPECT_STREQ(sqlr_last_error(), "invalid table name");
  }
  // The outcome kept with the open handle is the refusal too.
  char buf[64];
  EXPECT_EQ(sqlr_schema(h, "t--"), nullptr);
  EXPECT_EQ(sqlr_handle_error(h, buf, sizeof buf), SQLR_ERR_ARGUMENT);
  EXPECT_STREQ(buf, "invalid table name");
}

// Every name the file lists is described, whatever bytes it holds, each as
// the table of that exact name (every table has a column named after its
// case, so a wrong table shows); sqlr_tables lists each one.
TEST(Schema, EveryListedNameIsDescribed) {
  struct Case {
    const char *what;
    std::string name;
    const char *type;
    std::string quoted;  // the name as the JSON text writes it
  };
  const Case cases[] = {
      {"dots", "nc.gpkg", "table", "nc.gpkg"},
      {"a schema's name before a dot", "main.t", "table", "main.t"},
      {"spaces", "a b ", "table", "a b "},
      {"a double quote", "a\"b", "table", "a\\\"b"},
      {"two double quotes", "\"\"", "view", "\\\"\\\""},
      {"single quotes and brackets", "it's [x]", "table", "it's [x]"},
      {"SQL text", "t); DROP TABLE t; --", "table", "t); DROP TABLE t; --"},
      {"a parenthesis that ends the pragma", "x)", "view", "x)"},
      {"unicode", "caf\xc3\xa9 \xe6\x97\xa5", "table", "caf\xc3\xa9 \xe6\x97\xa5"},
      {"a control byte", "tab\there", "table", "tab\\there"},
      {"empty", "", "table", ""},
      {"a leading digit", "2024", "table", "2024"},
      {"a keyword the bare pragma cannot parse", "ORDER", "table", "ORDER"},
      {"a parameter the bare pragma cannot parse", "$x", "view", "$x"},
      {"longer than 128 bytes", std::string(300, 'L') + ".x", "table",
       std::string(300, 'L') + ".x"},
  };
  std::string script;
  const auto quote = [](const std::string &name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string col = "c";
    col += std::to_string(i);
    if (std::string(cases[i].type) == "view") {
      script += "CREATE VIEW " + quote(cases[i].name) + " AS SELECT 1 AS " + col + ";";
    } else {
      script += "CREATE TABLE " + quote(cases[i].name) + "(" + col + " INT NOT NULL);";
    }
  }
  fixture::Handle h(fixture::make_db("listed.db", script), 0);
  const std::string tables = describe(h, nullptr), listing = fixture::take(sqlr_tables(h));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    const bool view = std::string(c.type) == "view";
    std::string want = "{\"name\":\"";
    want += c.quoted;
    want += "\",\"type\":\"";
    want += c.type;
    want += "\",\"columns\":[{\"cid\":0,\"name\":\"c";
    want += std::to_string(i);
    want += view ? "\",\"type\":\"\",\"notnull\":0" : "\",\"type\":\"INT\",\"notnull\":1";
    want += ",\"dflt_value\":null,\"pk\":0}]}";
    EXPECT_EQ(describe(h, c.name.c_str()), want);
    EXPECT_STREQ(sqlr_last_error(), "");
    EXPECT_NE(listing.find("\"" + c.quoted + "\""), std::string::npos) << listing;
  }
  EXPECT_EQ(tables, "<null: invalid table name>");
  // Near names that are not listed keep the answers of before.
  EXPECT_EQ(describe(h, "nc.gpk"), "<null: invalid table name>");
  EXPECT_EQ(describe(h, "order"), "<null: table or view not found: order>");
  EXPECT_EQ(describe(h, "NC.GPKG"), "<null: invalid table name>");
}

TEST(Schema, InvalidHandleForAllowedName) {
  const std::string path = fixture::make_db("handle.db", "CREATE TABLE t(a);");
  int32_t closed;
  {
    fixture::Handle h(path, 0);
    closed = h.get();
  }
  for (int32_t handle : {closed, -1, 64, INT32_MIN}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(sqlr_schema(handle, "t"), nullptr);
    EXPECT_STREQ(sqlr_last_error(), "invalid handle");
  }
}

// Only tables and views, by exact name. ORDER and $x pass the name rule but
// do not exist here, so the existence check answers before the pragma.
TEST(Schema, NotFound) {
  const std::string path = fixture::make_db(
      "notfound.db",
      "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a); CREATE TABLE u(a UNIQUE);"
      "CREATE TRIGGER t_trg AFTER INSERT ON t BEGIN SELECT 1; END;");
  const char *names[] = {"missing",       "t_a",           "sqlite_autoindex_u_1",
                         "t_trg",         "T",             "U",
                         "sqlite_master", "sqlite_schema", "ORDER",
                         "$x"};
  fixture::Handle h(path, 0);
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sqlr_schema(h, name), nullptr);
    EXPECT_EQ(std::string(sqlr_last_error()), std::string("table or view not found: ") + name);
  }
}

TEST(Schema, DescribesTablesAndViews) {
  const std::string path = fixture::make_db(
      "describe.db",
      "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', note,"
      "  score REAL DEFAULT 0.5, tag VARCHAR(10) DEFAULT NULL);"
      "CREATE TABLE pair(a INT, b TEXT NOT NULL, c, PRIMARY KEY (b, a));"
      "CREATE VIEW named AS SELECT id, upper(name) AS shout FROM people;"
      "CREATE TABLE counted(id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "INSERT INTO counted DEFAULT VALUES;");
  struct Case {
    const char *name;
    const char *expected;
  } cases[] = {
      {"people",
       R"j({"name":"people","type":"table","columns":[)j"
       R"j({"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt_value":null,"pk":1},)j"
       R"j({"cid":1,"name":"name","type":"TEXT","notnull":1,"dflt_value":"'x'","pk":0},)j"
       R"j({"cid":2,"name":"note","type":"","notnull":0,"dflt_value":null,"pk":0},)j"
       R"j({"cid":3,"name":"score","type":"REAL","notnull":0,"dflt_value":"0.5","pk":0},)j"
       R"j({"cid":4,"name":"tag","type":"VARCHAR(10)","notnull":0,"dflt_value":"NULL","pk":0}]})j"},
      {"pair",
       R"j({"name":"pair","type":"table","columns":[)j"
       R"j({"cid":0,"name":"a","type":"INT","notnull":0,"dflt_value":null,"pk":2},)j"
       R"j({"cid":1,"name":"b","type":"TEXT","notnull":1,"dflt_value":null,"pk":1},)j"
       R"j({"cid":2,"name":"c","type":"","notnull":0,"dflt_value":null,"pk":0}]})j"},
      {"named",
       R"j({"name":"named","type":"view","columns":[)j"
       R"j({"cid":0,"name":"id","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0},)j"
       R"j({"cid":1,"name":"shout","type":"","notnull":0,"dflt_value":null,"pk":0}]})j"},
      // Listed in sqlite_master, so described although the table listing
      // leaves it out.
      {"sqlite_sequence",
       R"j({"name":"sqlite_sequence","type":"table","columns":[)j"
       R"j({"cid":0,"name":"name","type":"","notnull":0,"dflt_value":null,"pk":0},)j"
       R"j({"cid":1,"name":"seq","type":"","notnull":0,"dflt_value":null,"pk":0}]})j"},
  };
  fixture::Handle h(path, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sqlr_schema(h, "");  // leaves a message behind that success must clear
    EXPECT_EQ(describe(h, c.name), c.expected);
    EXPECT_STREQ(sqlr_last_error(), "");
  }
}

// Names the rule admits but SQLite does not read as a bare name, described
// through their quoted identifier.
TEST(Schema, NamesTheBarePragmaCannotParse) {
  const std::string path =
      fixture::make_db("unparsable.db", "CREATE TABLE \"ORDER\"(a); CREATE TABLE \"$x\"(a);");
  fixture::Handle h(path, 0);
  for (const char *name : {"ORDER", "$x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(describe(h, name),
              std::string("{\"name\":\"") + name +
                  "\",\"type\":\"table\",\"columns\":[{\"cid\":0,\"name\":\"a\",\"type\":\"\","
                  "\"notnull\":0,\"dflt_value\":null,\"pk\":0}]}");
  }
}

// No busy timeout, so the existence check meets the lock at once; it must
// report the lock, not a missing table.
TEST(Schema, LockedDatabaseIsNotReportedAsMissing) {
  const std::string path = fixture::make_db("locked.db", "CREATE TABLE t(a);");
  fixture::Handle h(path, 0);
  {
    fixture::LockHolder lock(path);
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(sqlr_schema(h, "t"), nullptr);
    const std::string error = sqlr_last_error();
    EXPECT_TRUE(error == "schema step failed: database is locked" ||
                error == "schema: database is locked")
        << error;
  }
  EXPECT_EQ(describe(h, "t"),
            R"j({"name":"t","type":"table","columns":[)j"
            R"j({"cid":0,"name":"a","type":"","notnull":0,"dflt_value":null,"pk":0}]})j");
}

}  // namespace
