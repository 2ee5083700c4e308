// The per-thread error text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "error.h"
#include "stop.h"

namespace {

using fixture::take;

// The main thread's text is set first, so an empty read in the new thread shows that threads don't
// share it. The last check shows that the other thread's read left the main one as it was.
TEST(ErrorText, NewThreadStartsEmpty) {
  sqlr_set_error("main thread failure");
  const char *seen = nullptr;
  std::string text = "unset";
  std::thread([&] {
    seen = sqlr_last_error();
    // Copied while the thread still runs, since per-thread storage ends with its thread. After the
    // join the pointer is only compared with null. The starting value "unset" makes sure an empty
    // result was really read.
    if (seen != nullptr) text = seen;
  }).join();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(text, "");
  EXPECT_STREQ(sqlr_last_error(), "main thread failure");
}

TEST(ErrorText, ThreadsFailingAtOnceReadTheirOwnMessages) {
  const std::string missing = fixture::temp_dir() + "/absent.db";
  const std::string missing_msg =
      "cannot open database: " + missing + " (unable to open database file)";

  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {[] { sqlr_open(nullptr, 0); }, "path is required"},
      {[] { sqlr_tables(-1); }, "invalid handle"},
      {[&] { sqlr_open(missing.c_str(), 0); }, missing_msg},
      {[] { sqlr_query(0, "DELETE FROM t", 0, 1); },
       "query rejected: only SELECT/EXPLAIN/WITH-SELECT allowed"},
  };
  // All threads start together (a one-shot gate: the C++ runtime of the
  // portable build, GCC 10's, has no std::barrier).
  std::atomic<size_t> ready{0};
  // Each thread counts in its own element, and the main thread reads the counts only after the
  // joins, so they need no lock.
  std::vector<int> wrong(failures.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < failures.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < failures.size()) std::this_thread::yield();
      // The gate lines up only the start; the many rounds keep the calls overlapping after it.
      for (int round = 0; round < 2000; ++round) {
        failures[i].call();
        if (failures[i].message != sqlr_last_error()) ++wrong[i];
      }
    });
  }
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(wrong[i], 0) << failures[i].message;
  }
}

TEST(ErrorText, LongMessageIsCutAt1023Bytes) {
  const std::string path = fixture::temp_dir() + "/" + std::string(2000, 'p');
  EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
  const std::string text = sqlr_last_error();
  EXPECT_EQ(text.size(), static_cast<size_t>(SQLR_ERR_CAP - 1));
  EXPECT_EQ(text, ("cannot open database: " + path).substr(0, SQLR_ERR_CAP - 1));
}

// Well-formed UTF-8, without overlong forms or surrogates.
bool is_utf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
    // continuation byte such as 0x82 matches no row and gives 0.
    const size_t n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    // Must come before the inner loop, which reads up to s[i + n - 1].
    if (n == 0 || i + n > s.size()) return false;
    // The mask drops the length bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F:
    // 0x2, then 0x82, then 0x20AC.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The cut never splits a character: at every alignment of a path of 2-, 3-
// and 4-byte characters, the text is the message up to the last character
// boundary within 1023 bytes.
TEST(ErrorText, CutKeepsWholeCharacters) {
  const std::string dir = fixture::temp_dir() + "/";
  for (const std::string ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // Four paddings shift the limit across every byte position of even the longest character.
    for (size_t pad = 0; pad < 4; ++pad) {
      SCOPED_TRACE(std::to_string(ch.size()) + "-byte characters after " + std::to_string(pad));
      std::string path = dir + std::string(pad, 'p');
      while (path.size() < 1200) path += ch;
      ASSERT_EQ(sqlr_open(path.c_str(), 0), -1);
      const std::string text = sqlr_last_error();
      const std::string full = "cannot open database: " + path;
      // At most ch.size() - 1 bytes may be given up: with a limit of 1023, a 3-byte character
      // leaves 1021 to 1023.
      ASSERT_GT(text.size(), SQLR_ERR_CAP - 1 - ch.size());
      ASSERT_LE(text.size(), static_cast<size_t>(SQLR_ERR_CAP - 1));
      EXPECT_EQ(full.compare(0, text.size(), text), 0);
      // The first byte left out must not be a continuation byte (10xxxxxx), or the cut would lie
      // inside a character. The path has at least 1200 bytes, so this index is in range.
      EXPECT_NE(static_cast<unsigned char>(full[text.size()]) & 0xC0, 0x80);
      EXPECT_TRUE(is_utf8(text));
    }
  }
  // A text that fits is kept whole, its last character included.
  const std::string fits = std::string(SQLR_ERR_CAP - 5, 'x') + "\xF0\x9F\x98\x80";
  // SQLR_ERR_CAP - 5 single bytes and one 4-byte character make exactly SQLR_ERR_CAP - 1, the
  // longest text that fits.
  sqlr_set_error("%s", fits.c_str());
  EXPECT_EQ(sqlr_last_error(), fits);
}

TEST(ErrorText, InterruptMessageTellsCancelFromTimeout) {
  struct Case {
    const char *what;
    bool has_slot;
    int32_t cancelled;
    const char *expect;
  };
  const Case cases[] = {
      {"no slot", false, 0, "operation timed out after 30 seconds"},
      {"not cancelled", true, 0, "operation timed out after 30 seconds"},
      {"cancelled", true, 1, "operation cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A zeroed slot on the stack is enough, as no database is opened here. The row without a slot
    // passes null and expects the time-out text.
    sqlr_conn slot{};
    slot.cancelled.store(c.cancelled);
    sqlr_set_interrupt_error(c.has_slot ? &slot : nullptr);
    EXPECT_STREQ(sqlr_last_error(), c.expect);
  }
  sqlr_clear_error();
  EXPECT_STREQ(sqlr_last_error(), "");
}

TEST(ErrorText, CallsThatReportNothingLeaveItAlone) {
  const std::string path = fixture::make_db("keep.db", "CREATE TABLE t(x);");
  fixture::Handle h(path, 0);
  const std::string missing = fixture::temp_dir() + "/missing.db";
  ASSERT_EQ(sqlr_open(missing.c_str(), 0), -1);
  const std::string failure = sqlr_last_error();
  // An empty text here would let the comparisons below pass without proving anything.
  ASSERT_FALSE(failure.empty());

  sqlr_close(-1);
  sqlr_close(h.get() + 1);  // not open
  EXPECT_EQ(sqlr_interrupt(-1), -1);
  EXPECT_EQ(sqlr_interrupt(h), 0);
  sqlr_free_string(nullptr);
  sqlr_free_string(sqlr_b64_encode(reinterpret_cast<const unsigned char *>("ab"), 2));
  EXPECT_EQ(sqlr_b64_encode(nullptr, 3), nullptr);
  EXPECT_EQ(sqlr_classify_sql("INSERT INTO t VALUES(1)"), SQLR_SQL_REJECT);
  EXPECT_NE(sqlr_skip_noise("  -- x"), nullptr);
  // One check covers the whole run of calls above, so a failure here doesn't tell which of them
  // changed the text.
  EXPECT_EQ(sqlr_last_error(), failure);

  // A closing of an open handle leaves it too.
  const int32_t other = sqlr_open(path.c_str(), 0);
  ASSERT_GE(other, 0);
  // The successful open has emptied the text, so the same failure is made again before the close
  // is tried.
  ASSERT_EQ(sqlr_open(missing.c_str(), 0), -1);
  sqlr_close(other);
  EXPECT_EQ(sqlr_last_error(), failure);
}

// Every call that clears the text does so first, so success leaves it empty.
TEST(ErrorText, SucceedingOperationsLeaveItEmpty) {
  const std::string path =
      fixture::make_db("clear.db", "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  fixture::Handle h(path, 1);
  struct Case {
    const char *what;
    std::function<bool()> call;  // true on success
  };
  const Case cases[] = {
      {"open",
       [&] {
         const int32_t o = sqlr_open(path.c_str(), 0);
         // Also reached with -1 when the open fails; closing that leaves the text alone, so the
         // failure output still shows the open's message.
         sqlr_close(o);
         return o >= 0;
       }},
      {"tables", [&] { return !take(sqlr_tables(h)).starts_with("<null"); }},
      {"schema", [&] { return !take(sqlr_schema(h, "t")).starts_with("<null"); }},
      {"query", [&] { return !take(sqlr_query(h, "SELECT x FROM t", 0, 5)).starts_with("<null"); }},
      {"exec", [&] { return sqlr_exec(h, "UPDATE t SET x = x") == 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew for each row, so that an empty text afterwards can only come from the call under
    // test.
    sqlr_set_error("stale %d", 1);
    EXPECT_TRUE(c.call()) << sqlr_last_error();
    EXPECT_STREQ(sqlr_last_error(), "");
    EXPECT_EQ(sqlr_last_error_code(), SQLR_OK);
  }
}

}  // namespace
