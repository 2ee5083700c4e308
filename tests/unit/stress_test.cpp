// Many host threads at once: each opens, uses and closes its own handles while
// other threads interrupt them, and threads race for the last free slots.
// Meant to run quickly in the normal suite and race-free under ThreadSanitizer.
// The first case's workers pick each call from a table of actions that covers
// every entry point; a new entry point joins the mix with one line there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

namespace {

// Two handles each, never more: together the workers may hold every slot.
constexpr int kWorkers = 32;
constexpr int kIterations = 60;
constexpr int kInterrupters = 4;

// Runs until interrupted: the watchdog's 30 s would otherwise end it.
constexpr const char *kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
constexpr const char *kEndlessUpdate =
    "UPDATE items SET v = v + (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
    "SELECT count(*) FROM c) WHERE id = 1";
constexpr const char *kBump = "UPDATE items SET v = v + 1 WHERE id = 1";
constexpr const char *kShortQuery = "SELECT id, note FROM items WHERE id BETWEEN 3 AND 5";
constexpr const char *kBoundBump = "UPDATE items SET v = v + ?1 WHERE id = ?2";
constexpr const char *kBoundQuery = "SELECT id, note FROM items WHERE id BETWEEN :lo AND :hi";
constexpr const char *kBoundPageQuery = "SELECT id, note FROM items WHERE id BETWEEN ?1 AND :hi";
constexpr const char *kEndlessBoundQuery =
    "WITH RECURSIVE c(x) AS (SELECT ?1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
constexpr const char *kCatalogOptions = "{\"budget_ms\":30000,\"sizes\":true}";
constexpr const char *kBrowseRequest =
    R"({"table":"items","columns":["id","note"],"where":[["id",">=",3],["id","<=",5]],)"
    R"("limit":2,"flags":1})";
constexpr const char *kTooManyCursors = "too many open cursors (max 64)";
constexpr const char *kReadOnlyMsg =
    "database opened read-only; reopen with writable=1 for UPDATE/DELETE";

const char *kScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER NOT NULL, note TEXT);"
    "CREATE TABLE log(id INTEGER PRIMARY KEY, msg TEXT);"
    "CREATE TABLE \"nc.gpkg\"(a);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 50) "
    "INSERT INTO items(v, note) SELECT 0, 'n' || i FROM n;";

// Failures seen on a worker thread, reported by the main thread afterwards
// (keeps assertion machinery out of the racing threads).
struct Findings {
  std::vector<std::string> faults;
  std::map<std::string, int> outcomes;  // message or "ok", per kind of call

  void fault(const std::string &what) {
    if (faults.size() < 20) faults.push_back(what);
  }
};

// The handles one worker has open, published so interrupters can reach them.
// Interrupters hold the lock shared while they call sqlr_interrupt; the worker
// takes it exclusively to withdraw a handle before closing it, so no handle is
// ever closed while another thread interrupts it.
struct Published {
  std::shared_mutex m;
  std::array<int32_t, 2> handles{-1, -1};
};

// The catalog of a quiet handle on the workers' files, as every call must
// answer it, less its elapsed time.
std::string g_catalog;

std::string without_elapsed(std::string s) {
  const size_t at = s.find("\"elapsed_ms\":");
  const size_t end = at == std::string::npos ? at : s.find(',', at);
  if (end != std::string::npos) s.erase(at, end - at + 1);
  return s;
}
// The browse page of a quiet handle on the workers' files, as every call
// must answer it (tokens included: they depend on the rows alone).
std::string g_browse;

std::string take_text(char *text) {
  std::string s(text);
  sqlr_free_string(text);
  return s;
}

// Answers the library gives for one kind of call on an open handle.
struct Expect {
  const char *kind;
  std::string ok;              // the exact successful answer
  std::string prepare_prefix;  // how an interrupted prepare is reported
  std::string refusal = {};    // a failure that is not an interrupt, if any
};

// owner[h] is the thread that holds handle h, or -1.
using Owners = std::array<std::atomic<int>, SQLR_MAX_CONNS>;

// Where one call of the mix runs.
struct Call {
  int32_t h;
  bool writable;  // h was opened writable
  int iter;
};

class Worker;
using Action = void (*)(Worker &, const Call &);
extern const Action kActions[];
extern const size_t kActionCount;

class Worker {
 public:
  Worker(int id, std::string own, std::string shared, const std::string &schema_json,
         Published &pub, Owners &owners)
      : id_(id),
        own_(std::move(own)),
        shared_(std::move(shared)),
        schema_(schema_json),
        pub_(pub),
        owners_(owners),
        rng_(0x5eed + id) {}

  void run() {
    for (int iter = 0; iter < kIterations; ++iter) {
      const int32_t writable = iter % 2;
      // Two rounds in six through sqlr_open_with, two through
      // sqlr_open_options: the shared file, which no one writes, as
      // immutable media.
      const int way = iter % 6 / 2;
      int32_t own = -1, shared = -1;
      if (way == 0) {
        own = sqlr_open(own_.c_str(), writable);
        shared = sqlr_open(shared_.c_str(), 0);
      } else if (way == 1) {
        own = sqlr_open_with(own_.c_str(), writable != 0 ? SQLR_OPEN_WRITABLE : 0);
        shared = sqlr_open_with(shared_.c_str(), SQLR_OPEN_IMMUTABLE);
      } else {
        own = sqlr_open_options(own_.c_str(), writable != 0
                                                  ? "{\"writable\":true,\"busy_timeout_ms\":50}"
                                                  : "{\"time_limit_ms\":25000}");
        shared = sqlr_open_options(shared_.c_str(), "{\"immutable\":true}");
      }
      if (own < 0 || shared < 0) {
        found.fault("open failed: " + std::string(sqlr_last_error()));
        sqlr_close(own);
        sqlr_close(shared);
        continue;
      }
      claim(own);
      claim(shared);
      publish(own, shared);
      for (int step = 0; step < 10; ++step) {
        const bool on_own = step % 2 == 0;
        const Call call{on_own ? own : shared, on_own && writable != 0, iter};
        const size_t pick = std::uniform_int_distribution<size_t>(0, kActionCount - 1)(rng_);
        operated_ = false;
        kActions[pick](*this, call);
        if (operated_) check_kept_outcome(call.h);
      }
      publish(-1, -1);
      // Given up before the close: after it the number may go to another thread.
      owners_[own] = -1;
      owners_[shared] = -1;
      sqlr_close(own);
      sqlr_close(shared);
      // Only once both are closed: a failing open holds a slot for a moment,
      // and the workers' two handles each may fill the table.
      missing_file(iter);
    }
  }

  int32_t bumps() const { return bumps_; }
  void bumped() { ++bumps_; }
  int id() const { return id_; }
  const std::string &schema() const { return schema_; }
  Findings found;

  static std::string short_page() {
    return "{\"columns\":[\"id\",\"note\"],\"rows\":[{\"id\":3,\"note\":\"n3\"},"
           "{\"id\":4,\"note\":\"n4\"},{\"id\":5,\"note\":\"n5\"}],\"offset\":0,"
           "\"limit\":100000,\"returned\":3}";
  }

  static std::string described() {
    return "{\"class\":1,\"readonly\":true,\"columns\":[{\"name\":\"id\",\"decltype\":"
           "\"INTEGER\",\"database\":\"main\",\"table\":\"items\",\"column\":\"id\"},"
           "{\"name\":\"note\",\"decltype\":\"TEXT\",\"database\":\"main\",\"table\":"
           "\"items\",\"column\":\"note\"}],\"params\":[\":lo\",\":hi\"]}";
  }

  static std::string bound_page() {
    return "{\"columns\":[\"id\",\"note\"],\"rows\":[{\"id\":3,\"note\":\"n3\"},"
           "{\"id\":4,\"note\":\"n4\"}],\"offset\":0,\"limit\":2,\"returned\":2,"
           "\"more\":true}";
  }

  static std::string bound_array_page() {
    return "{\"columns\":[\"id\",\"note\"],\"rows\":[[3,\"n3\"],[4,\"n4\"]],\"offset\":0,"
           "\"limit\":2,\"returned\":2,\"more\":true}";
  }

  static std::string bound_last_page() {
    return "{\"columns\":[\"id\",\"note\"],\"rows\":[{\"id\":5,\"note\":\"n5\"}],"
           "\"offset\":2,\"limit\":2,\"returned\":1,\"more\":false}";
  }

  // The checks an action applies to what its call answered.
  // The handle keeps what the call left on this thread, while other threads
  // read it. Every operation on a handle answers through check_text or
  // check_count, which mark it.
  void check_kept_outcome(int32_t h) {
    char text[SQLR_ERR_CAP];
    if (sqlr_handle_error(h, text, sizeof text) != sqlr_last_error_code() ||
        std::string(text) != sqlr_last_error()) {
      found.fault("handle kept \"" + std::string(text) + "\" after \"" + sqlr_last_error() + "\"");
    }
  }

  void check_text(const Expect &e, char *text) {
    operated_ = true;
    if (text != nullptr) {
      const std::string s = take_text(text);
      if (e.ok.empty() || s != e.ok) found.fault(std::string(e.kind) + " answered " + s);
      if (*sqlr_last_error() != '\0') found.fault(std::string(e.kind) + " left an error text");
      ++found.outcomes[std::string(e.kind) + ": ok"];
      return;
    }
    check_failure(e);
  }

  void check_count(const Expect &e, int32_t n) {
    operated_ = true;
    if (n >= 0) {
      if (e.ok.empty() || std::to_string(n) != e.ok) {
        found.fault(std::string(e.kind) + " returned " + std::to_string(n));
      }
      ++found.outcomes[std::string(e.kind) + ": ok"];
      return;
    }
    check_failure(e);
  }

  // A pure helper's answers, which must leave the error text as it was.
  template <typename Right>
  void check_pure(const char *kind, Right answers_right) {
    const std::string before = sqlr_last_error();
    const bool right = answers_right();
    std::this_thread::yield();
    if (before != sqlr_last_error()) found.fault(std::string(kind) + " changed the error text");
    ++found.outcomes[std::string(kind) + (right ? ": ok" : ": wrong")];
    if (!right) found.fault(std::string(kind) + " answered wrongly");
  }

  void check_failure(const Expect &e) {
    const std::string msg = sqlr_last_error();
    // Tallied by format, except that the reason of an interrupted prepare shows.
    const std::string_view fmt = catalogue::format_of(msg);
    const bool keep_text = fmt.empty() || msg.ends_with(": interrupted");
    ++found.outcomes[std::string(e.kind) + ": " + (keep_text ? msg : std::string(fmt))];
    const bool interrupted =
        msg == "operation cancelled" || msg == e.prepare_prefix + "interrupted";
    const bool refused = !e.refusal.empty() && msg == e.refusal;
    // A compile cut short keeps SQLite's "interrupted" but is coded as the stop.
    if (interrupted && sqlr_last_error_code() != SQLR_ERR_CANCELLED) {
      found.fault(std::string(e.kind) + " stopped with code " +
                  std::to_string(sqlr_last_error_code()));
    }
    if (!is_catalogue_message(msg)) found.fault("not a catalogue message: " + msg);
    if (!interrupted && !refused) found.fault(std::string(e.kind) + " failed with: " + msg);
    // Other threads fail at the same moment; this thread's text stays its own.
    std::this_thread::yield();
    if (msg != sqlr_last_error()) found.fault("error text changed by another thread");
  }

 private:
  void claim(int32_t h) {
    int expected = -1;
    if (h >= SQLR_MAX_CONNS || !owners_[h].compare_exchange_strong(expected, id_)) {
      found.fault("handle " + std::to_string(h) + " handed out while another thread holds it");
    }
  }

  void publish(int32_t a, int32_t b) {
    std::unique_lock lock(pub_.m);
    pub_.handles = {a, b};
  }

  void missing_file(int iter) {
    const std::string path =
        fixture::temp_dir() + "/absent_" + std::to_string(id_) + "_" + std::to_string(iter) + ".db";
    const int32_t h = iter % 4 == 3 ? sqlr_open_with(path.c_str(), SQLR_OPEN_IMMUTABLE)
                                    : sqlr_open(path.c_str(), iter % 2);
    if (h != -1) {
      found.fault("opened a file that does not exist");
      return;
    }
    const std::string want = "cannot open database: " + path + " (unable to open database file)";
    std::this_thread::yield();
    if (sqlr_last_error() != want) found.fault("open message: " + std::string(sqlr_last_error()));
  }

  int id_;
  std::string own_, shared_, schema_;
  Published &pub_;
  Owners &owners_;
  std::mt19937 rng_;
  int32_t bumps_ = 0;
  bool operated_ = false;  // the current action ran an operation on its handle
};

// Fixed answers of the pure helpers: state they shared between threads would
// show as a wrong one.
struct Classified {
  const char *sql;
  int32_t cls;
};
constexpr Classified kClassified[] = {
    {kBump, SQLR_SQL_UPDATE},           {kEndlessUpdate, SQLR_SQL_UPDATE},
    {kShortQuery, SQLR_SQL_READ},       {kEndlessQuery, SQLR_SQL_READ},
    {"DELETE FROM log", SQLR_SQL_DELETE}, {"SELECT 1; SELECT 2", SQLR_SQL_REJECT},
};
struct Encoded {
  std::string_view bytes;
  const char *b64;
};
constexpr Encoded kEncoded[] = {
    {"", ""}, {{"\0", 1}, "AA=="}, {"\xff\xfe", "//4="}, {"sqlr", "c3Fscg=="}};
struct Noisy {
  const char *text;
  long offset;  // of the first character that is not noise
};
constexpr Noisy kNoisy[] = {{"  -- note\n /* x */ SELECT 1", 19}, {"/**/", 4}, {"UPDATE", 0}};

// Each step of a worker runs one of these, picked at random.
const Action kActions[] = {
    [](Worker &w, const Call &c) {
      w.check_text({"tables", "[\"items\",\"log\",\"nc.gpkg\"]", "tables: "}, sqlr_tables(c.h));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"schema", w.schema(), "schema: "}, sqlr_schema(c.h, "items"));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"schema-listed-name",
                    "{\"name\":\"nc.gpkg\",\"type\":\"table\",\"columns\":[{\"cid\":0,\"name\":"
                    "\"a\",\"type\":\"\",\"notnull\":0,\"dflt_value\":null,\"pk\":0}]}",
                    "schema: "},
                   sqlr_schema(c.h, "nc.gpkg"));
    },
    [](Worker &w, const Call &c) {
      // A name of this thread's own, so a message crossing threads shows.
      const std::string name = "missing_" + std::to_string(w.id()) + "_" + std::to_string(c.iter);
      w.check_text({"schema-missing", "", "schema: ", "table or view not found: " + name},
                   sqlr_schema(c.h, name.c_str()));
    },
    [](Worker &w, const Call &c) {
      // Elapsed time is the one figure that differs from call to call.
      char *text = sqlr_catalog(c.h, kCatalogOptions);
      if (text != nullptr) {
        const std::string s = without_elapsed(take_text(text));
        text = static_cast<char *>(std::malloc(s.size() + 1));
        std::memcpy(text, s.c_str(), s.size() + 1);
      }
      w.check_text({"catalog", g_catalog, "catalog: "}, text);
    },
    [](Worker &w, const Call &c) {
      w.check_text({"query", Worker::short_page(), "prepare failed: "},
                   sqlr_query(c.h, kShortQuery, 0, -1));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"query-endless", "", "prepare failed: "}, sqlr_query(c.h, kEndlessQuery, 0, 10));
    },
    [](Worker &w, const Call &c) {
      const int32_t n = sqlr_exec(c.h, kBump);
      if (n == 1) w.bumped();
      w.check_count({"exec", "1", "prepare failed: ", c.writable ? "" : kReadOnlyMsg}, n);
    },
    [](Worker &w, const Call &c) {
      w.check_count({"exec-endless", "", "prepare failed: ", c.writable ? "" : kReadOnlyMsg},
                    sqlr_exec(c.h, kEndlessUpdate));
    },
    [](Worker &w, const Call &c) {
      // Interrupting one's own idle handle is accepted.
      if (sqlr_interrupt(c.h) != 0) w.found.fault("interrupt of an open idle handle failed");
    },
    [](Worker &w, const Call &c) {
      const int32_t n = sqlr_exec_params(c.h, kBoundBump, "[1, 1]");
      if (n == 1) w.bumped();
      w.check_count({"exec-params", "1", "prepare failed: ", c.writable ? "" : kReadOnlyMsg}, n);
    },
    [](Worker &w, const Call &c) {
      w.check_text({"describe", Worker::described(), "prepare failed: "},
                   sqlr_describe(c.h, kBoundQuery));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"query-params", Worker::bound_page(), "prepare failed: "},
                   sqlr_query_params(c.h, kBoundPageQuery, "[3, 5]", 0, 2,
                                     SQLR_PAGE_MORE | SQLR_PAGE_BIG_INTS_AS_STRINGS));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"browse", g_browse, "prepare failed: ", "browse: interrupted"},
                   sqlr_browse(c.h, kBrowseRequest));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"query-params-arrays", Worker::bound_array_page(), "prepare failed: "},
                   sqlr_query_params(c.h, kBoundPageQuery, "[3, 5]", 0, 2,
                                     SQLR_PAGE_MORE | SQLR_PAGE_ROWS_AS_ARRAYS));
    },
    [](Worker &w, const Call &c) {
      // The text formats, from the same page.
      w.check_text({"query-params-csv", "id,note\r\n3,n3\r\n4,n4\r\n", "prepare failed: "},
                   sqlr_query_params(c.h, kBoundPageQuery, "[3, 5]", 0, 2,
                                     SQLR_PAGE_CSV | SQLR_PAGE_EXACT_VALUES));
      w.check_text({"query-params-lines", "[3,\"n3\"]\n[4,\"n4\"]\n", "prepare failed: "},
                   sqlr_query_params(c.h, kBoundPageQuery, "[3, 5]", 0, 2,
                                     SQLR_PAGE_JSON_LINES | SQLR_PAGE_ROWS_AS_ARRAYS));
    },
    [](Worker &w, const Call &c) {
      w.check_text({"query-params-endless", "", "prepare failed: "},
                   sqlr_query_params(c.h, kEndlessBoundQuery, "[1]", 0, 10, 15));
    },
    [](Worker &w, const Call &) {
      // Reads nothing shared and leaves this thread's text as it was.
      const std::string before = sqlr_last_error();
      if (std::string(sqlr_version()) != SQLR_VERSION_STRING) w.found.fault("version changed");
      if (before != sqlr_last_error()) w.found.fault("sqlr_version touched the error text");
    },
    [](Worker &w, const Call &c) {
      // No other connection writes the workers' files, so no answer changes.
      if (sqlr_set_busy_timeout(c.h, c.iter % 51) != 0) {
        w.found.fault("busy timeout refused on an open handle");
      }
      // Long enough that no answer changes; set while other threads' calls run.
      if (sqlr_set_time_limit(c.h, 20000 + c.iter % 10001) != 0) {
        w.found.fault("time limit refused on an open handle");
      }
      // Written by whichever call ends on the handle, read whole meanwhile.
      char *stats = sqlr_last_stats(c.h);
      if (stats == nullptr || stats[0] != '{' || stats[std::strlen(stats) - 1] != '}') {
        w.found.fault("last stats not an object on an open handle");
      }
      sqlr_free_string(stats);
    },
    [](Worker &w, const Call &c) {
      // Other workers' cursors may hold every cursor slot for a while.
      const int32_t cur = sqlr_cursor_open(c.h, kBoundPageQuery, "[3, 5]");
      if (cur < 0) return w.check_failure({"cursor-open", "", "prepare failed: ", kTooManyCursors});
      w.check_text({"cursor-next", Worker::bound_page(), "prepare failed: "},
                   sqlr_cursor_next(cur, 2, SQLR_PAGE_MORE | SQLR_PAGE_BIG_INTS_AS_STRINGS));
      // After a cancel the cursor answers with it again.
      w.check_text({"cursor-next-last", Worker::bound_last_page(), "prepare failed: "},
                   sqlr_cursor_next(cur, 2, SQLR_PAGE_MORE | SQLR_PAGE_BIG_INTS_AS_STRINGS));
      sqlr_cursor_close(cur);
    },
    [](Worker &w, const Call &c) {
      // Left reading, for sqlr_close to end; never on a writable handle,
      // where it would refuse the exec actions.
      if (c.writable) return;
      const int32_t cur = sqlr_cursor_open(c.h, kEndlessQuery, nullptr);
      if (cur < 0) return w.check_failure({"cursor-open", "", "prepare failed: ", kTooManyCursors});
      w.check_text({"cursor-endless", "", "prepare failed: "}, sqlr_cursor_next(cur, 1, 0));
    },
    [](Worker &w, const Call &) {
      w.check_pure("classify", [] {
        return std::all_of(std::begin(kClassified), std::end(kClassified),
                           [](const Classified &k) { return sqlr_classify_sql(k.sql) == k.cls; });
      });
    },
    [](Worker &w, const Call &) {
      w.check_pure("b64", [] {
        return std::all_of(std::begin(kEncoded), std::end(kEncoded), [](const Encoded &k) {
          const auto *data = reinterpret_cast<const unsigned char *>(k.bytes.data());
          char *text = sqlr_b64_encode(data, static_cast<int32_t>(k.bytes.size()));
          const bool same = text != nullptr && std::string_view(text) == k.b64;
          sqlr_free_string(text);
          return same;
        });
      });
    },
    [](Worker &w, const Call &) {
      w.check_pure("skip_noise", [] {
        return std::all_of(std::begin(kNoisy), std::end(kNoisy), [](const Noisy &k) {
          return sqlr_skip_noise(k.text) == k.text + k.offset;
        });
      });
    },
};
const size_t kActionCount = std::size(kActions);

// All 64 slots are free: they open in order 0..63 and a 65th is refused.
void expect_all_slots_free(const std::string &path) {
  std::vector<int32_t> hs;
  for (int i = 0; i < SQLR_MAX_CONNS; ++i) hs.push_back(sqlr_open(path.c_str(), 0));
  for (int i = 0; i < SQLR_MAX_CONNS; ++i) EXPECT_EQ(hs[i], i);
  EXPECT_EQ(sqlr_open(path.c_str(), 0), -1);
  EXPECT_STREQ(sqlr_last_error(), "too many open databases (max 64)");
  for (int32_t h : hs) sqlr_close(h);
}

TEST(Stress, OwnHandlesUnderConcurrentInterrupts) {
  const std::string shared = fixture::make_db("stress_shared.db", kScript);
  std::vector<std::string> own;
  for (int i = 0; i < kWorkers; ++i) {
    own.push_back(fixture::make_db("stress_own_" + std::to_string(i) + ".db", kScript));
  }
  std::string schema;
  {
    fixture::Handle h(shared, 0);
    schema = fixture::take(sqlr_schema(h, "items"));
    ASSERT_EQ(schema.rfind("{\"name\":\"items\",\"type\":\"table\"", 0), 0u) << schema;
    g_catalog = without_elapsed(fixture::take(sqlr_catalog(h, kCatalogOptions)));
    ASSERT_NE(g_catalog.find("\"complete\":true"), std::string::npos) << g_catalog;
    g_browse = fixture::take(sqlr_browse(h, kBrowseRequest));
    ASSERT_EQ(g_browse.rfind(Worker::bound_page().substr(0, Worker::bound_page().size() - 1), 0), 0u)
        << g_browse;
  }

  std::vector<Published> pubs(kWorkers);
  Owners owners;
  for (auto &o : owners) o = -1;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>(i, own[i], shared, schema, pubs[i], owners));
  }

  // Interrupters keep going until every worker is done, so each endless call
  // is cancelled sooner or later instead of meeting the 30 s limit.
  std::atomic<bool> stop{false};
  std::atomic<int> interrupt_faults{0}, outcome_faults{0};
  std::atomic<long> interrupts{0}, outcomes_read{0};
  std::vector<std::thread> interrupters;
  for (int t = 0; t < kInterrupters; ++t) {
    interrupters.emplace_back([&, t] {
      std::mt19937 rng(0xbeef + t);
      while (!stop.load()) {
        Published &p = pubs[std::uniform_int_distribution<int>(0, kWorkers - 1)(rng)];
        {
          std::shared_lock lock(p.m);
          for (int32_t h : p.handles) {
            if (h < 0) continue;
            if (sqlr_interrupt(h) != 0) ++interrupt_faults;
            ++interrupts;
            // Read while the worker may be writing it: whole and terminated,
            // or cut short at a small cap.
            char text[SQLR_ERR_CAP];
            const bool small = (outcomes_read++ & 1) != 0;
            const int32_t code = sqlr_handle_error(h, text, small ? 8 : sizeof text);
            const std::string got(text, strnlen(text, sizeof text));
            const bool whole = small ? got.size() <= 7 : is_catalogue_message(got) || got.empty();
            if (code < 0 || code > SQLR_ERR_OTHER || (code == SQLR_OK) != got.empty() || !whole) {
              ++outcome_faults;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }

  std::vector<std::thread> threads;
  for (auto &w : workers) threads.emplace_back([&w] { w->run(); });
  for (auto &t : threads) t.join();
  stop = true;
  for (auto &t : interrupters) t.join();

  std::map<std::string, int> outcomes;
  for (int i = 0; i < kWorkers; ++i) {
    for (const std::string &f : workers[i]->found.faults) {
      ADD_FAILURE() << "worker " << i << ": " << f;
    }
    for (const auto &[k, n] : workers[i]->found.outcomes) outcomes[k] += n;
    // Interrupted updates were rolled back; every successful one counted.
    EXPECT_EQ(fixture::scalar(own[i], "SELECT v FROM items WHERE id = 1"),
              std::to_string(workers[i]->bumps()))
        << "worker " << i;
  }
  EXPECT_EQ(interrupt_faults.load(), 0) << "sqlr_interrupt refused a published handle";
  EXPECT_EQ(outcome_faults.load(), 0) << "sqlr_handle_error gave a torn or wrong outcome";
  // Endless calls end only by a cancel, so cancels surely happened.
  EXPECT_GT(outcomes["query-endless: operation cancelled"] +
                outcomes["exec-endless: operation cancelled"] +
                outcomes["query-params-endless: operation cancelled"],
            0);

  std::cout << "stress: " << kWorkers << " workers x " << kIterations << " iterations, "
            << kInterrupters << " interrupters, " << interrupts.load() << " interrupts, "
            << outcomes_read.load() << " handle outcomes read\n";
  for (const auto &[k, n] : outcomes) std::cout << "  " << n << "  " << k << "\n";

  expect_all_slots_free(shared);
}

TEST(Stress, RaceForTheLastFreeSlots) {
  constexpr int kHeld = 60;
  constexpr int kRacers = 8;
  constexpr int kRounds = 150;
  const std::string path = fixture::make_db("stress_slots.db", "CREATE TABLE t(a);");

  std::vector<int32_t> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(sqlr_open(path.c_str(), i % 2));
  for (int i = 0; i < kHeld; ++i) ASSERT_EQ(held[i], i);

  Owners owner;
  for (auto &o : owner) o = -1;
  std::atomic<int> opened{0}, full{0}, faults{0};
  std::vector<std::string> first_fault(kRacers);
  auto fault = [&](int id, const std::string &what) {
    ++faults;
    if (first_fault[id].empty()) first_fault[id] = what;  // written by racer id only
  };

  std::vector<std::thread> racers;
  for (int id = 0; id < kRacers; ++id) {
    racers.emplace_back([&, id] {
      for (int r = 0; r < kRounds; ++r) {
        const int32_t h = sqlr_open(path.c_str(), r % 2);
        if (h < 0) {
          ++full;
          if (std::string(sqlr_last_error()) != "too many open databases (max 64)") {
            fault(id, std::string("refused with: ") + sqlr_last_error());
          }
          std::this_thread::yield();
          continue;
        }
        ++opened;
        if (h < kHeld || h >= SQLR_MAX_CONNS) {
          fault(id, "got handle " + std::to_string(h) + " which another holder has");
          continue;
        }
        int expected = -1;
        if (!owner[h].compare_exchange_strong(expected, id)) {
          fault(id, "handle " + std::to_string(h) + " handed to two threads");
        }
        char *text = sqlr_tables(h);
        if (text == nullptr || std::string(text) != "[\"t\"]") fault(id, "listing on a raced slot");
        sqlr_free_string(text);
        // Hold the slot a moment so the others find the table full.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        owner[h] = -1;  // before the close: after it the number may go to another thread
        sqlr_close(h);
      }
    });
  }
  for (auto &t : racers) t.join();

  EXPECT_EQ(faults.load(), 0);
  for (int id = 0; id < kRacers; ++id) {
    if (!first_fault[id].empty()) ADD_FAILURE() << "racer " << id << ": " << first_fault[id];
  }
  EXPECT_EQ(opened + full, kRacers * kRounds);
  EXPECT_GT(opened.load(), 0);
  EXPECT_GT(full.load(), 0);
  std::cout << "slot race: " << kRacers << " threads x " << kRounds << " rounds, " << opened.load()
            << " opened, " << full.load() << " refused as full\n";

  // The held handles were never disturbed by the race.
  for (int32_t h : held) EXPECT_EQ(fixture::take(sqlr_tables(h)), "[\"t\"]") << h;
  for (int32_t h : held) sqlr_close(h);
  expect_all_slots_free(path);
}

// Writers on one file, each through its own handle with a busy timeout, wait
// for one another while another thread cancels them at random: every exec
// either counts its row or is cancelled (and rolled back; a cancel while it
// compiles is its compile failure), none finds the database locked.
TEST(Stress, WritersWaitForEachOtherUnderCancels) {
  constexpr int kWriters = 6;
  constexpr int kBumps = 50;
  const std::string path = fixture::make_db("stress_busy.db", kScript);
  std::vector<int32_t> hs;
  for (int i = 0; i < kWriters; ++i) {
    hs.push_back(sqlr_open(path.c_str(), 1));
    ASSERT_GE(hs.back(), 0) << sqlr_last_error();
    ASSERT_EQ(sqlr_set_busy_timeout(hs.back(), SQLR_MAX_BUSY_TIMEOUT_MS), 0);
  }
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    std::mt19937 rng(0xb05e);
    while (!done.load()) {
      sqlr_interrupt(hs[std::uniform_int_distribution<int>(0, kWriters - 1)(rng)]);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::atomic<int> bumps{0}, cancelled{0};
  std::vector<std::string> unexpected(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int b = 0; b < kBumps; ++b) {
        const int32_t n = sqlr_exec(hs[i], kBump);
        const std::string msg = sqlr_last_error();
        if (n == 1) {
          ++bumps;
        } else if (msg == "operation cancelled" || msg == "prepare failed: interrupted") {
          ++cancelled;
        } else if (unexpected[i].empty()) {
          unexpected[i] = msg;
        }
      }
    });
  }
  for (auto &t : writers) t.join();
  done = true;
  canceller.join();
  for (int32_t h : hs) sqlr_close(h);

  for (const std::string &u : unexpected) EXPECT_EQ(u, "");
  EXPECT_EQ(bumps + cancelled, kWriters * kBumps);
  EXPECT_GT(bumps.load(), 0);
  EXPECT_EQ(fixture::scalar(path, "SELECT v FROM items WHERE id = 1"), std::to_string(bumps.load()));
  std::cout << "busy writers: " << kWriters << " x " << kBumps << ", " << bumps.load()
            << " bumps, " << cancelled.load() << " cancelled\n";
}

// One writable handle shared by a thread that runs execs and threads whose
// queries try to write through pragma_optimize and FTS's optimize(). Writes
// are let through only for an exec's own statement, and no other thread's
// statement on the handle may run in that span: every such query fails, and
// the file ends with neither statistics nor merged segments. SQLite keeps one
// message per connection, so a failed query may read the text another
// thread's call left there; only the catalogue's formats are required of it.
// That read races with the other thread's call by nature (the thread contract
// rules such sharing out), so ThreadSanitizer would report it: the case runs
// in the other builds only.
TEST(Stress, SharedWritableHandleLetsOnlyExecsWrite) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reads SQLite's per-connection message while another thread uses it";
#endif
  constexpr int kReaders = 3;
  constexpr int kExecs = 400;
  std::string script =
      "CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER NOT NULL);"
      "CREATE INDEX items_v ON items(v);"
      "INSERT INTO items VALUES (1, 0), (2, 0);"
      "CREATE VIRTUAL TABLE notes USING fts4(body);";
  for (int i = 0; i < 6; ++i)
    script += "INSERT INTO notes VALUES ('note " + std::to_string(i) + "');";
  const std::string path = fixture::make_db("stress_guard.db", script);
  const std::string segments = "SELECT count(*) FROM notes_segdir";
  const std::string segments_before = fixture::scalar(path, segments);

  const int32_t h = sqlr_open(path.c_str(), 1);
  ASSERT_GE(h, 0) << sqlr_last_error();
  std::atomic<bool> stop{false};
  std::atomic<int> bumps{0}, refused{0}, answered{0};
  std::vector<std::string> unexpected(kReaders + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kExecs; ++i) {
      if (sqlr_exec(h, kBump) == 1) {
        ++bumps;
      } else if (unexpected[0].empty()) {
        unexpected[0] = sqlr_last_error();
      }
    }
    stop = true;
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const char *sql = r % 2 == 0 ? "SELECT * FROM pragma_optimize"
                                   : "SELECT optimize(notes) FROM notes LIMIT 1";
      while (!stop.load()) {
        char *text = sqlr_query(h, sql, 0, 1);
        if (text != nullptr) {
          ++answered;
          sqlr_free_string(text);
        } else if (is_catalogue_message(sqlr_last_error())) {
          ++refused;
        } else if (unexpected[r + 1].empty()) {
          unexpected[r + 1] = sqlr_last_error();
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  sqlr_close(h);

  for (const std::string &u : unexpected) EXPECT_EQ(u, "");
  EXPECT_EQ(bumps.load(), kExecs);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(fixture::scalar(path, "SELECT v FROM items WHERE id = 1"), std::to_string(kExecs));
  EXPECT_EQ(fixture::scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"),
            "0");
  EXPECT_EQ(fixture::scalar(path, segments), segments_before);
}

}  // namespace

// Cancels aimed at slots still opening find nothing to cancel: the probe that
// loads the schema runs armed, but no cancel can reach it, so every open of a
// good file succeeds however many cancels fly past.
TEST(Stress, OpensRacingCancelsAllSucceed) {
  constexpr int kOpeners = 4;
  constexpr int kRounds = 200;
  const std::string path = fixture::make_db(
      "stress_probe.db", "CREATE TABLE t(a); CREATE VIEW v1 AS SELECT a FROM t;"
                         "CREATE VIEW v2 AS SELECT * FROM v1, t;");
  std::atomic<bool> done{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::thread canceller([&] {
    while (!done.load()) {
      for (int32_t h = 0; h < kOpeners; ++h) sqlr_interrupt(h);
    }
  });
  std::vector<std::thread> openers;
  for (int id = 0; id < kOpeners; ++id) {
    openers.emplace_back([&, id] {
      for (int r = 0; r < kRounds; ++r) {
        const int32_t h = sqlr_open(path.c_str(), (r + id) % 2);
        if (h < 0) {
          std::lock_guard<std::mutex> lock(failures_mutex);
          failures.push_back(sqlr_last_error());
        }
        sqlr_close(h);
      }
    });
  }
  for (auto &t : openers) t.join();
  done = true;
  canceller.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  expect_all_slots_free(path);
}
