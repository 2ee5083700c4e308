// Many host threads at once: each opens, uses and closes its own handles while
// other threads interrupt them, and threads race for the last free slots.
// Meant to run quickly in the normal suite and race-free under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

namespace {

constexpr int kWorkers = 12;
constexpr int kIterations = 60;
constexpr int kInterrupters = 3;

// Runs until interrupted: the watchdog's 30 s would otherwise end it.
constexpr const char *kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
constexpr const char *kEndlessUpdate =
    "UPDATE items SET v = v + (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
    "SELECT count(*) FROM c) WHERE id = 1";
constexpr const char *kBump = "UPDATE items SET v = v + 1 WHERE id = 1";
constexpr const char *kShortQuery = "SELECT id, note FROM items WHERE id BETWEEN 3 AND 5";
constexpr const char *kReadOnlyMsg =
    "database opened read-only; reopen with writable=1 for UPDATE/DELETE";

const char *kScript =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, v INTEGER NOT NULL, note TEXT);"
    "CREATE TABLE log(id INTEGER PRIMARY KEY, msg TEXT);"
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
      const int32_t own = sqlr_open(own_.c_str(), writable);
      const int32_t shared = sqlr_open(shared_.c_str(), 0);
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
        one_call(on_own ? own : shared, on_own && writable != 0, iter);
      }
      missing_file(iter);
      publish(-1, -1);
      // Given up before the close: after it the number may go to another thread.
      owners_[own] = -1;
      owners_[shared] = -1;
      sqlr_close(own);
      sqlr_close(shared);
    }
  }

  int32_t bumps() const { return bumps_; }
  Findings found;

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

  // One randomly chosen call on h, checked against what it may answer.
  void one_call(int32_t h, bool writable, int iter) {
    bool operated = true;
    switch (std::uniform_int_distribution<int>(0, 7)(rng_)) {
      case 0:
        check_text({"tables", "[\"items\",\"log\"]", "tables: "}, sqlr_tables(h));
        break;
      case 1:
        check_text({"schema", schema_, "schema: "}, sqlr_schema(h, "items"));
        break;
      case 2: {
        // A name of this thread's own, so a message crossing threads shows.
        const std::string name = "missing_" + std::to_string(id_) + "_" + std::to_string(iter);
        check_text({"schema-missing", "", "schema: ", "table or view not found: " + name},
                   sqlr_schema(h, name.c_str()));
        break;
      }
      case 3:
        check_text({"query", short_page(), "prepare failed: "}, sqlr_query(h, kShortQuery, 0, -1));
        break;
      case 4:
        check_text({"query-endless", "", "prepare failed: "}, sqlr_query(h, kEndlessQuery, 0, 10));
        break;
      case 5: {
        const int32_t n = sqlr_exec(h, kBump);
        if (n == 1) ++bumps_;
        check_count({"exec", "1", "prepare failed: ", writable ? "" : kReadOnlyMsg}, n);
        break;
      }
      case 6:
        check_count({"exec-endless", "", "prepare failed: ", writable ? "" : kReadOnlyMsg},
                    sqlr_exec(h, kEndlessUpdate));
        break;
      case 7:
        // Interrupting one's own idle handle is accepted.
        if (sqlr_interrupt(h) != 0) found.fault("interrupt of an open idle handle failed");
        operated = false;
        break;
    }
    // The handle keeps what the call left on this thread, while other
    // threads read it.
    char text[SQLR_ERR_CAP];
    if (operated && (sqlr_handle_error(h, text, sizeof text) != sqlr_last_error_code() ||
                     std::string(text) != sqlr_last_error())) {
      found.fault("handle kept \"" + std::string(text) + "\" after \"" + sqlr_last_error() + "\"");
    }
  }

  static std::string short_page() {
    return "{\"columns\":[\"id\",\"note\"],\"rows\":[{\"id\":3,\"note\":\"n3\"},"
           "{\"id\":4,\"note\":\"n4\"},{\"id\":5,\"note\":\"n5\"}],\"offset\":0,"
           "\"limit\":100000,\"returned\":3}";
  }

  void check_text(const Expect &e, char *text) {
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
    if (n >= 0) {
      if (e.ok.empty() || std::to_string(n) != e.ok) {
        found.fault(std::string(e.kind) + " returned " + std::to_string(n));
      }
      ++found.outcomes[std::string(e.kind) + ": ok"];
      return;
    }
    check_failure(e);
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

  void missing_file(int iter) {
    const std::string path =
        fixture::temp_dir() + "/absent_" + std::to_string(id_) + "_" + std::to_string(iter) + ".db";
    if (sqlr_open(path.c_str(), iter % 2) != -1) {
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
};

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
                outcomes["exec-endless: operation cancelled"],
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
  std::atomic<int> failed{0};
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
        if (h < 0) ++failed;
        sqlr_close(h);
      }
    });
  }
  for (auto &t : openers) t.join();
  done = true;
  canceller.join();
  EXPECT_EQ(failed.load(), 0);
  expect_all_slots_free(path);
}
