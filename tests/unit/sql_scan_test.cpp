// Noise skipping and statement classification. next_token and kw_eq are
// file-local, so their rules are pinned down through sqlr_classify_sql.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "sqlr.h"

namespace {

struct NoiseCase {
  const char *text;
  long offset;  // where sqlr_skip_noise lands, from the start of text
};

TEST(SkipNoise, NullGivesNull) { EXPECT_EQ(sqlr_skip_noise(nullptr), nullptr); }

TEST(SkipNoise, LandsOnFirstByteOutsideNoise) {
  // The library sets no locale: these classes are those of the "C" locale a
  // process starts in, where no byte at or above 0x80 is white space.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  const NoiseCase cases[] = {
      {"", 0},
      {"x", 0},
      {" \t\r\n\v\fx", 6},
      {"-- a\nx", 5},
      {"-- a\rx", 6},  // only a line feed ends a line comment
      {"--", 2},
      {"---x\ny", 5},
      {"-x", 0},
      {"- -x", 0},
      {"/x", 0},
      {"/**/x", 4},
      {"/* a **/x", 8},
      {"/*/x", 4},  // the opener's asterisk never closes it
      {"/*", 2},
      {"/* x *", 6},
      {"/* a * / b", 10},
      {"/* /* */ x", 9},  // no nesting
      {"/* a */ -- b\n /* c */ x", 22},
      {"  -- c\n", 7},
      {"\xA0x", 0},  // not white space in the "C" locale
      {"\x85x", 0},
      {"\xC2\xA0x", 0},  // UTF-8 no-break space
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(sqlr_skip_noise(c.text) - c.text, c.offset);
  }
}

struct ClassCase {
  const char *text;
  int32_t cls;
};

void expect_classes(const ClassCase *begin, const ClassCase *end) {
  for (const ClassCase *c = begin; c != end; ++c) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c->text)));
    EXPECT_EQ(sqlr_classify_sql(c->text), c->cls);
  }
}

constexpr int32_t R = SQLR_SQL_REJECT, RD = SQLR_SQL_READ, UP = SQLR_SQL_UPDATE,
                  DL = SQLR_SQL_DELETE;

TEST(Classify, NullAndNoiseAreRejected) {
  EXPECT_EQ(sqlr_classify_sql(nullptr), R);
  const ClassCase cases[] = {
      {"", R},  {"   ", R}, {"-- only a comment", R}, {"/* only */", R}, {"/* open", R},
      {";", R}, {" ; ", R},
  };
  expect_classes(std::begin(cases), std::end(cases));
}

TEST(Classify, FirstWordDecides) {
  const ClassCase cases[] = {
      {"SELECT 1", RD},
      {"sElEcT 1", RD},
      {"select*from t", RD},
      {"  -- note\n /* c */ select * from t", RD},
      {"VALUES(1)", RD},
      {"UPDATE t SET a=1", UP},
      {"update\tt set a=1", UP},
      {"DELETE FROM t", DL},
      {"SELECTED", R},
      {"select_x", R},
      {"select1", R},
      {"sel", R},
      {"select$x", RD},          // "$" is not a word character
      {"select\xC3\xA9 1", RD},  // nor is any byte at or above 0x80
      {"\xA0SELECT 1", R},       // 0xA0 is not noise, so SELECT is not the first word
      {"(SELECT 1)", R},
      {"INSERT INTO t VALUES(1)", R},
      {"REPLACE INTO t VALUES(1)", R},
      {"PRAGMA table_info(t)", R},
      {"CREATE TABLE x(a)", R},
      {"DROP TABLE t", R},
      {"ATTACH 'x' AS y", R},
      {"BEGIN", R},
      {"VACUUM", R},
      {"[SELECT] 1", R},
  };
  expect_classes(std::begin(cases), std::end(cases));
}

TEST(Classify, OnlyOneStatement) {
  const ClassCase cases[] = {
      {"SELECT 1;", RD},
      {"SELECT 1 ; -- done", RD},
      {"SELECT 1; /* open", RD},
      {"SELECT 1;\n\t", RD},
      {"SELECT 1;;", R},
      {"SELECT 1; SELECT 2", R},
      {"SELECT 1; DELETE FROM t", R},
      {"DELETE FROM t; SELECT 1", R},
      {"SELECT ';'", RD},
      {"SELECT 'it''s'; ", RD},
      {"SELECT 'it''s; DELETE FROM t'", RD},  // the doubled quote does not end the run
      {"SELECT \"a;b\"", RD},
      {"SELECT `a;b`", RD},
      {"SELECT \"a\"\";b\"", RD},
      {"SELECT (1;2)", RD},
      {"SELECT ((1);2)", RD},
      {"SELECT (1); DELETE FROM t", R},
      {"SELECT 1); DELETE FROM t", R},  // a surplus ")" leaves the depth at 0
      {"SELECT 'abc; DELETE FROM t", RD},
      {"SELECT 1 /* ; DELETE", RD},
      {"SELECT 1 /* ; */; DELETE FROM t", R},
      {"SELECT 1 -- ; DELETE", RD},
      {"SELECT 1 -- x\r; DELETE FROM t", RD},
      {"SELECT 1 -- x\n; DELETE FROM t", R},
      {"SELECT [a;b]", R},  // square brackets are ordinary bytes
      {"SELECT 1; -", R},   // a lone hyphen is not noise
  };
  expect_classes(std::begin(cases), std::end(cases));
}

TEST(Classify, ExplainForm) {
  const ClassCase cases[] = {
      {"EXPLAIN SELECT 1", RD},
      {"explain query plan select 1", RD},
      {"EXPLAIN VALUES(1)", RD},
      {"EXPLAIN WITH a AS (SELECT 1) SELECT 1", RD},
      {"EXPLAIN WITH a AS (SELECT 1) DELETE FROM t", RD},  // not scanned further
      {"EXPLAIN QUERY SELECT 1", RD},
      {"EXPLAIN  QUERY  PLAN  SELECT 1", RD},
      {"EXPLAIN query /* x */ plan -- y\nselect 1", RD},
      {"EXPLAIN QUERY PLAN\tWITH a AS (SELECT 1) SELECT 1", RD},
      {"EXPLAIN QUERYPLAN SELECT 1", R},
      {"EXPLAIN PLAN SELECT 1", R},
      {"EXPLAIN UPDATE t SET a=1", R},
      {"EXPLAIN DELETE FROM t", R},
      {"EXPLAIN EXPLAIN SELECT 1", R},
      {"EXPLAIN", R},
      {"EXPLAIN QUERY PLAN", R},
      {"EXPLAINSELECT 1", R},
      // Token boundaries: white space, comments, "(", ")", ",", ";", "/" and
      // "--" end a token; a lone hyphen, a dot and quotes do not.
      {"EXPLAIN/**/SELECT 1", RD},
      {"EXPLAIN--c\nSELECT 1", RD},
      {"EXPLAIN(SELECT 1)", R},  // empty token: stays at "("
      {"EXPLAIN,SELECT 1", R},
      {"EXPLAIN/SELECT 1", R},
      {"EXPLAIN.SELECT 1", R},  // the token after EXPLAIN.SELECT is "1"
      {"EXPLAIN QUERY.x SELECT 1", RD},
      {"EXPLAIN-SELECT 1", R},
      {"EXPLAIN- SELECT 1", RD},
      {"EXPLAIN QUERY-x PLAN-y SELECT 1", RD},
      {"EXPLAIN\"x\" SELECT 1", RD},
      {"EXPLAIN\"a b\"SELECT 1", R},  // quotes are cut at white space
      {"EXPLAIN QUERY(SELECT 1)", R},
  };
  expect_classes(std::begin(cases), std::end(cases));
}

TEST(Classify, WithScan) {
  const ClassCase cases[] = {
      {"WITH a AS (SELECT 1) SELECT * FROM a", RD},
      {"WITH a AS MATERIALIZED (SELECT 1) SELECT 1", RD},
      {"WITH a AS NOT MATERIALIZED (SELECT 1) SELECT 1", RD},
      {"WITH a AS (SELECT 1),b AS (SELECT 2)SELECT 1", RD},
      {"WITH a(x, y) AS (VALUES(1, 2)) SELECT x FROM a", RD},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<5) SELECT x FROM c",
       RD},
      {"with recursive(x) as (select 1) select 1", RD},
      {"WITH RECURSIVE.update AS (SELECT 1) SELECT 1", RD},  // one token, to the space
      {"WITH a.update AS (SELECT 1) SELECT 1", UP},          // after a dot a word begins
      {"WITH a AS (SELECT 1) UPDATE t SET v=1", UP},
      {"WITH a AS (SELECT 1) DELETE FROM t", DL},
      {"WITH a AS (SELECT 1)) DELETE FROM t", DL},  // surplus ")" leaves depth 0
      {"WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a", R},
      {"WITH a AS (SELECT 1) REPLACE INTO t SELECT * FROM a", R},
      {"WITH a AS (SELECT 1) VALUES(1)", RD},
      {"WITH a AS (SELECT 1) EXPLAIN SELECT 1", RD},
      {"WITH a AS (SELECT 1) EXPLAIN DELETE FROM t", RD},  // EXPLAIN decides at once
      {"WITH 'update' AS (SELECT 1) SELECT 1", RD},
      {"WITH a AS (SELECT ')') SELECT 1", RD},
      {"WITH \"a(\" AS (SELECT 1) SELECT 1", RD},
      {"WITH `x``delete` AS (SELECT 1) SELECT 1", RD},
      {"WITH a AS (SELECT 1) /* INSERT */ SELECT 1", RD},
      {"WITH a AS (SELECT 1) -- DELETE\nSELECT 1", RD},
      {"WITH cte_update AS (SELECT 1) SELECT * FROM cte_update", RD},
      {"WITH xselect AS (SELECT 1) INSERT INTO t SELECT * FROM xselect", R},
      {"WITH a AS (SELECT 1 -- it's\n) SELECT * FROM a", RD},
      {"WITH a AS (/* ) */ SELECT 1) INSERT INTO t SELECT * FROM a", R},
      {"WITH a AS (SELECT 1)", R},
      {"WITH", R},
      {"WITH RECURSIVE", R},
      {"WITH a AS (SELECT 'x", R},
      {"WITH a AS (SELECT 1) SELECT 'x", RD},
      {"WITH a AS (SELECT 1) SELECT 1; ", RD},
      {"WITH a AS (SELECT 1) SELECT 1; DELETE FROM t", R},
      {"WITH a AS (SELECT 1) /* open", R},
      {"WITHx AS (SELECT 1) SELECT 1", R},
      {"WITH\"a\" AS (SELECT 1) SELECT 1", RD},
      // Only WITH itself is stepped over as a token, and next_token does not
      // know quotes: here it stops inside the name and leaves an open quote.
      {"WITH \"a b\" AS (SELECT 1) SELECT 1", RD},
      {"WITH\"a b\" AS (SELECT 1) SELECT 1", R},
      // Square brackets are ordinary bytes: the classifier sees UPDATE here
      // (the exec path has a second gate for this).
      {"WITH [update] AS (SELECT 1) INSERT INTO t SELECT 1", UP},
  };
  expect_classes(std::begin(cases), std::end(cases));
}

TEST(Classify, NeverReadsPastTheTerminator) {
  // Texts ending in the middle of every construct, each in a buffer of exactly
  // its own size, so a sanitizer build catches a read past the end.
  const char *texts[] = {"S",        "SELECT",    "SELECT '",      "SELECT \"a\"\"",
                         "SELECT -", "SELECT /",  "SELECT /*",     "SELECT /* *",
                         "SELECT (", "SELECT ;",  "EXPLAIN QUERY", "EXPLAIN -",
                         "WITH a",   "WITH (",    "WITH a AS ('",  "WITH a AS (SELECT 1) -",
                         "WITH r -", "WITH /* x", "WITH a AS (--", "WITH a AS (SELECT 1) S"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    const size_t n = std::strlen(t) + 1;
    auto buf = std::make_unique<char[]>(n);
    std::memcpy(buf.get(), t, n);
    const int32_t cls = sqlr_classify_sql(buf.get());
    EXPECT_GE(cls, SQLR_SQL_REJECT);
    EXPECT_LE(cls, SQLR_SQL_DELETE);
    const char *p = sqlr_skip_noise(buf.get());
    EXPECT_GE(p, buf.get());
    EXPECT_LT(p, buf.get() + n);
  }
}

}  // namespace
