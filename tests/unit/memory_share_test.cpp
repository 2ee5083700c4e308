// Shares of the library's SQLite heap between handles: whatever one handle's
// cursors and operations hold, another handle's ordinary calls go through,
// and what a handle held comes back when its cursors close.
#include <gtest/gtest.h>

#include <memory>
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

// A statement whose compiled form takes about 250 KB of SQLite's heap; each
// `variant` is another text, so each is kept on its own.
std::string big_statement(int variant) {
  std::string sql = "SELECT " + std::to_string(variant) + " AS variant";
  for (int i = 0; i < 600; ++i) {
    sql += ", id + " + std::to_string(i) + " AS c" + std::to_string(i);
  }
  return sql + " FROM rows WHERE id = 1";
}

// Fills the handle's kept statements to their bound.
void fill_kept(int32_t h, int first_variant) {
  for (int v = first_variant; v < first_variant + 32; ++v) {
    sqlr_free_string(sqlr_query(h, big_statement(v).c_str(), 0, 1));
  }
}

// Whether the handle's last call ran a kept statement.
bool last_was_kept(int32_t h) {
  return fixture::take(sqlr_last_stats(h)).find("\"cached\":true") != std::string::npos;
}

// A value of nearly the handle's whole share: a fresh handle makes it, so a
// handle whose kept statements hold 4 MiB of that share makes it too, the
// statements giving way, and the next call makes it again.
TEST(MemoryShare, KeptStatementsGiveWayToALargeValue) {
  SQLR_SKIP_UNDER_TSAN();
  const char *large = "SELECT length(randomblob(402560000)) AS n";
  fixture::Handle h(plain_db(), 0);
  ASSERT_GE(h.get(), 0) << sqlr_last_error();
  fill_kept(h, 0);
  sqlr_free_string(sqlr_query(h, big_statement(31).c_str(), 0, 1));
  ASSERT_TRUE(last_was_kept(h));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string page = fixture::take(sqlr_query(h, large, 0, 1));
    EXPECT_NE(page.find("{\"n\":402560000}"), std::string::npos) << page;
    fill_kept(h, 100 * (round + 1));
  }
}

// Sixty handles with their kept statements full, which without a bound
// across handles held about 230 MiB of the 512 MiB ceiling: another handle's
// value of 300,000,000 bytes, well inside its own share, failed "out of
// memory". It goes through, and the statements that went to make room were
// the least recently used.
TEST(MemoryShare, IdleHandlesKeptStatementsLeaveRoom) {
  SQLR_SKIP_UNDER_TSAN();
  std::vector<std::unique_ptr<fixture::Handle>> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<fixture::Handle>(plain_db(), 0));
    ASSERT_GE(idle.back()->get(), 0) << sqlr_last_error();
    fill_kept(*idle.back(), 0);
  }
  fixture::Handle h(plain_db(), 0);
  ASSERT_GE(h.get(), 0) << sqlr_last_error();
  const std::string page =
      fixture::take(sqlr_query(h, "SELECT length(randomblob(300000000)) AS n", 0, 1));
  EXPECT_NE(page.find("{\"n\":300000000}"), std::string::npos) << page;

  sqlr_free_string(sqlr_query(*idle.back(), big_statement(31).c_str(), 0, 1));
  EXPECT_TRUE(last_was_kept(*idle.back()));
  sqlr_free_string(sqlr_query(*idle.front(), big_statement(0).c_str(), 0, 1));
  EXPECT_FALSE(last_was_kept(*idle.front()));
}

}  // namespace
