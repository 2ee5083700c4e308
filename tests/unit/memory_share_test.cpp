// Shares of the library's SQLite heap between handles: whatever one handle's
// cursors and operations hold, another handle's ordinary calls go through,
// and what a handle held comes back when its cursors close.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

constexpr const char *kOutOfMemory = "out of memory";

std::string plain_db() {
  static const std::string path = fixture::make_db(
      "share_plain.db",
      "CREATE TABLE rows(id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 1000)"
      "  INSERT INTO rows SELECT i, printf('row %d', i) FROM c;"
      "CREATE TABLE sortme(v TEXT);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 100000)"
      "  INSERT INTO sortme SELECT hex(randomblob(50)) FROM c;");
  return path;
}

// A cursor stopped on the second row of `value_bytes`-long values, which
// SQLite keeps (about twice over) until the cursor closes. -1 when the open
// or the first page is refused; *refusal gets the message then.
int32_t hold_row(int32_t h, long value_bytes, std::string *refusal) {
  const std::string sql = "SELECT printf('%.*c', " + std::to_string(value_bytes) +
                          ", 'x') AS v FROM (VALUES(1),(2),(3))";
  const int32_t c = sqlr_cursor_open(h, sql.c_str(), nullptr);
  if (c < 0) {
    *refusal = sqlr_last_error();
    return -1;
  }
  char *page = sqlr_cursor_next(c, 1, 0);
  if (page == nullptr) {
    *refusal = sqlr_last_error();
    sqlr_cursor_close(c);
    return -1;
  }
  sqlr_free_string(page);
  return c;
}

// What each ordinary call answers on a handle of its own (a page's "returned"
// count, or the error).
std::vector<std::string> ordinary_calls() {
  std::vector<std::string> out;
  fixture::Handle other(plain_db(), 0);
  out.push_back(other.get() >= 0 ? "opened" : std::string("open: ") + sqlr_last_error());
  if (other.get() < 0) return out;
  const char *calls[] = {
      "SELECT * FROM rows",
      "SELECT length(v) AS n FROM (SELECT printf('%.*c', 2000000, 'v') AS v)",
      "SELECT printf('%.*c', 2000000, 'v') AS v",
      "SELECT v FROM sortme ORDER BY v DESC",
  };
  for (const char *sql : calls) {
    const std::string page = fixture::take(sqlr_query(other, sql, 0, 1000));
    const size_t at = page.rfind("\"returned\":");
    out.push_back(at == std::string::npos ? page : page.substr(at));
  }
  return out;
}

const std::vector<std::string> kOrdinary = {"opened", "\"returned\":1000}", "\"returned\":1}",
                                            "\"returned\":1}", "\"returned\":1000}"};

// Nineteen cursors each on a 12 MB row, then cursors on 1 MB rows until the
// handle's share refuses one: without shares the handle held the whole
// ceiling and the other handle's 2 MB value failed "out of memory".
TEST(MemoryShare, IdleCursorsLeaveOtherHandlesWorking) {
  SQLR_SKIP_UNDER_TSAN();
  fixture::Handle h(plain_db(), 0);
  ASSERT_GE(h.get(), 0) << sqlr_last_error();
  std::vector<int32_t> cursors;
  std::string refusal;
  for (int i = 0; i < 19; ++i) {
    const int32_t c = hold_row(h, 12000000, &refusal);
    if (c >= 0) cursors.push_back(c);
  }
  // The share holds more than a dozen such rows before it refuses one.
  EXPECT_GE(cursors.size(), 12u);
  for (int i = 0; i < 40 && refusal.empty(); ++i) {
    const int32_t c = hold_row(h, 1000000, &refusal);
    if (c >= 0) cursors.push_back(c);
  }
  ASSERT_FALSE(refusal.empty()) << "the handle's cursors never reached its share";
  // The refusal is SQLite's out of memory, inside the call's own message.
  EXPECT_NE(refusal.find(kOutOfMemory), std::string::npos) << refusal;

  EXPECT_EQ(ordinary_calls(), kOrdinary);
  // The full handle itself still answers a small call.
  EXPECT_NE(fixture::take(sqlr_query(h, "SELECT 1 AS one", 0, 1)).find("\"returned\":1}"),
            std::string::npos);

  // Closing the cursors gives the share back: the handle makes a value of
  // nearly the JSON cap again.
  for (int32_t c : cursors) sqlr_cursor_close(c);
  const std::string big =
      fixture::take(sqlr_query(h, "SELECT length(printf('%.*c', 100000000, 'x')) AS n", 0, 1));
  EXPECT_NE(big.find("{\"n\":100000000}"), std::string::npos) << big;
}

// A handle closed with its cursors still full gives everything back too: a
// new handle, which may get the same slot, has its whole share.
TEST(MemoryShare, CloseGivesTheShareBack) {
  SQLR_SKIP_UNDER_TSAN();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int32_t h = sqlr_open(plain_db().c_str(), 0);
    ASSERT_GE(h, 0) << sqlr_last_error();
    std::string refusal;
    int held = 0;
    for (int i = 0; i < 19; ++i) held += hold_row(h, 12000000, &refusal) >= 0 ? 1 : 0;
    EXPECT_GE(held, 12);
    sqlr_close(h);
  }
  fixture::Handle h(plain_db(), 0);
  std::string refusal;
  int held = 0;
  for (int i = 0; i < 12; ++i) held += hold_row(h, 12000000, &refusal) >= 0 ? 1 : 0;
  EXPECT_EQ(held, 12) << refusal;
}

// The rows are made on one thread and freed on another, as a host's worker
// threads do: the share goes back to the handle that was charged.
TEST(MemoryShare, FreedFromAnotherThread) {
  fixture::Handle h(plain_db(), 0);
  std::vector<int32_t> cursors;
  std::thread maker([&] {
    std::string refusal;
    for (int i = 0; i < 19; ++i) {
      const int32_t c = hold_row(h, 12000000, &refusal);
      if (c >= 0) cursors.push_back(c);
    }
  });
  maker.join();
  EXPECT_GE(cursors.size(), 12u);
  std::thread closer([&] {
    for (int32_t c : cursors) sqlr_cursor_close(c);
  });
  closer.join();
  std::string refusal;
  int held = 0;
  for (int i = 0; i < 12; ++i) held += hold_row(h, 12000000, &refusal) >= 0 ? 1 : 0;
  EXPECT_EQ(held, 12) << refusal;
}

}  // namespace
