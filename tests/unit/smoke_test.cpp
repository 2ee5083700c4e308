/*
 * Lists a new two-table database through one handle.
 */
#include <gtest/gtest.h>

#include "fixture.h"

// Table b is created first, yet a must lead.
TEST(Smoke, ListsTables) {
  auto path = fixture::make_db("smoke.db", "CREATE TABLE b(x); CREATE TABLE a(y);");
  fixture::Handle h(path, 0);
  EXPECT_EQ(fixture::take(sqlr_tables(h)), "[\"a\",\"b\"]");
}
