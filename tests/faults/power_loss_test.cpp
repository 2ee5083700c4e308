// Power lost: moves run through the library until the power goes out at a
// seeded write or sync; the handle is closed with the power still out, the
// unsynced writes are dropped, kept or torn, and the file is reopened. It
// must be sound, every move in it whole, and every move that returned before
// the last completed sync in it. SQLR_POWER_LOSSES sets the losses per
// journal mode (default 150).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bank.h"
#include "catalogue.h"
#include "fixture.h"
#include "plain.h"
#include "power_vfs.h"
#include "sqlr.h"

namespace {

long losses_per_mode() {
  const char *env = std::getenv("SQLR_POWER_LOSSES");
  const long n = env != nullptr ? std::atol(env) : 150;
  return n > 0 ? n : 150;
}

class PowerLossBase : public ::testing::Test {
 protected:
  void SetUp() override {
    power::install();
    plain::use_vfs(power::real_vfs());
  }
};
class PowerLoss : public PowerLossBase, public ::testing::WithParamInterface<bool> {};

std::string make_bank(bool wal, const char *name) {
  const std::string path = fixture::temp_dir() + "/" + name;
  plain::remove_db(path);
  EXPECT_EQ(plain::run(path, bank::script(wal)), "");
  return path;
}

// What the library leaves SQLite at: the synchronous setting a handle runs
// with, and the syncs one move makes.
TEST_P(PowerLoss, SettingsMeasured) {
  const bool wal = GetParam();
  const std::string path = make_bank(wal, wal ? "measure-wal.db" : "measure-journal.db");
  const int32_t h = sqlr_open(path.c_str(), 1);
  ASSERT_GE(h, 0) << sqlr_last_error();
  const std::string sync = fixture::take(
      sqlr_query(h, "SELECT synchronous AS s FROM pragma_synchronous", 0, 1));
  const std::string mode =
      fixture::take(sqlr_query(h, "SELECT journal_mode AS m FROM pragma_journal_mode", 0, 1));
  std::mt19937_64 rng(1);
  const long before = power::syncs();
  const int moves = 20;
  for (int i = 0; i < moves; ++i) {
    ASSERT_EQ(sqlr_exec_params(h, bank::kMove, bank::move_params(rng).c_str()),
              bank::kAccounts + 1)
        << sqlr_last_error();
  }
  const long per_move = (power::syncs() - before) / moves;
  sqlr_close(h);
  std::printf("%s: %s, %s, %ld syncs per move\n", wal ? "WAL" : "rollback journal", sync.c_str(),
              mode.c_str(), per_move);
  // EXTRA (3) on a writable handle: a move returns only once it is synced,
  // in either mode, the journal's delete included.
  EXPECT_NE(sync.find("\"s\":3"), std::string::npos) << sync;
  const int32_t ro = sqlr_open(path.c_str(), 0);
  ASSERT_GE(ro, 0) << sqlr_last_error();
  const std::string ro_sync = fixture::take(
      sqlr_query(ro, "SELECT synchronous AS s FROM pragma_synchronous", 0, 1));
  sqlr_close(ro);
  EXPECT_NE(ro_sync.find("\"s\":2"), std::string::npos) << ro_sync;
  EXPECT_NE(mode.find(wal ? "\"m\":\"wal\"" : "\"m\":\"delete\""), std::string::npos) << mode;
  EXPECT_GE(per_move, wal ? 1 : 2);
}

struct Figures {
  long losses = 0;
  long moves = 0;
  long writes = 0, kept = 0, dropped = 0, torn = 0;
  long in_flight_kept = 0;  // the move the power cut short was in the file after all
  long undeleted = 0;       // journals a lost delete brought back
  long cut = 0;             // rounds the power went out in, as armed
};

// Seeded losses during moves. With deletes_lost, a delete the folder was not
// synced after is undone by the loss with even odds.
void run_losses(bool wal, bool deletes_lost, const char *name, Figures &fig) {
  const std::string path = make_bank(wal, name);
  std::mt19937_64 rng(wal ? 0x90e7001 : deletes_lost ? 0x90e7003 : 0x90e7002);
  power::lose_unsynced_deletes(deletes_lost);
  int64_t counter = 0;  // the file's counter before the moves of this round
  const long losses = losses_per_mode();
  for (long k = 0; k < losses; ++k) {
    const uint64_t seed = rng();
    const int32_t h = sqlr_open(path.c_str(), 1);
    ASSERT_GE(h, 0) << "loss " << k << ": " << sqlr_last_error();
    // A move writes some thirty pages and syncs two or three times: the loss
    // lands anywhere in the first few moves.
    power::arm(1 + static_cast<long>(seed % 160));
    // For each move that returned: its counter and the syncs completed then.
    std::vector<std::pair<int64_t, long>> returned;
    std::mt19937_64 moves_rng(seed);
    for (int i = 0; i < 40 && !power::dead(); ++i) {
      const int32_t changed =
          sqlr_exec_params(h, bank::kMove, bank::move_params(moves_rng).c_str());
      if (changed < 0) {
        const std::string error = sqlr_last_error();
        EXPECT_TRUE(power::dead()) << "loss " << k << ": failed with the power on: " << error;
        EXPECT_TRUE(is_catalogue_message(error)) << error;
        EXPECT_NE(sqlr_last_error_code(), SQLR_OK);
        break;
      }
      ASSERT_EQ(changed, bank::kAccounts + 1);
      returned.emplace_back(counter + static_cast<int64_t>(returned.size()) + 1, power::syncs());
    }
    const long last_sync = power::syncs();
    if (power::dead()) ++fig.cut;
    sqlr_close(h);
    const power::Loss loss = power::lose(seed);
    ::unlink((path + "-shm").c_str());
    fig.writes += loss.writes;
    fig.kept += loss.kept;
    fig.dropped += loss.dropped;
    fig.torn += loss.torn;
    fig.undeleted += loss.undeleted;
    ++fig.losses;
    fig.moves += static_cast<long>(returned.size());

    const int32_t again = sqlr_open(path.c_str(), 1);
    ASSERT_GE(again, 0) << "loss " << k << ": " << sqlr_last_error();
    std::string error;
    const int64_t seen = bank::counter_via_library(again, &error);
    sqlr_close(again);
    ASSERT_GE(seen, 0) << "loss " << k << ": " << error;
    ASSERT_EQ(plain::integrity(path), "ok") << "loss " << k;
    const bank::State s = bank::read(path);
    ASSERT_TRUE(bank::holds(s)) << "loss " << k << ": " << bank::describe(s);
    ASSERT_EQ(s.counter, seen);
    // Durable: every move that returned before the last completed sync.
    int64_t durable = counter;
    for (const auto &[value, syncs] : returned) {
      if (syncs < last_sync) durable = value;
    }
    ASSERT_GE(s.counter, durable) << "loss " << k << ": a synced move is lost";
    // A move returns once it is synced, its journal's delete included: all
    // of them.
    const int64_t last = returned.empty() ? counter : returned.back().first;
    ASSERT_GE(s.counter, last) << "loss " << k << ": a move that returned is lost"
                               << (loss.undeleted > 0 ? " (its journal came back)" : "");
    ASSERT_LE(s.counter, last + 1) << "loss " << k;
    if (s.counter == last + 1) ++fig.in_flight_kept;
    counter = s.counter;
  }
  power::lose_unsynced_deletes(false);
  // Each round arms the loss within its first few moves; a round the power
  // survived means the shim is not under the library's SQLite.
  EXPECT_EQ(fig.cut, fig.losses) << "the power went out in too few rounds";
  std::printf("%s%s: %ld power losses survived after %ld moves; unsynced writes %ld: %ld kept, "
              "%ld dropped, %ld torn; cut-short move present %ld times; %ld journals undeleted\n",
              wal ? "WAL" : "rollback journal", deletes_lost ? " (deletes lost)" : "", fig.losses,
              fig.moves, fig.writes, fig.kept, fig.dropped, fig.torn, fig.in_flight_kept,
              fig.undeleted);
}

TEST_P(PowerLoss, EveryReturnedMoveSurvivesWhole) {
  const bool wal = GetParam();
  Figures fig;
  run_losses(wal, false, wal ? "power-wal.db" : "power-journal.db", fig);
}

// A rollback-journal commit is the journal's delete. SQLite syncs the folder
// after it only at synchronous=EXTRA, which writable handles run with: on a
// file system that loses a delete the folder was not synced after, the
// journal would otherwise come back and the next open undo the last move
// that returned (about one loss in five did, at SQLite's default FULL).
// A journal can still come back after a rollback (the open's own recovery,
// or the cut-short move's) and is then rolled back again, to the same pages:
// nothing that returned is undone.
TEST_F(PowerLossBase, JournalDeleteSurvivesTheLoss) {
  Figures fig;
  run_losses(false, true, "power-unlink.db", fig);
  EXPECT_GT(fig.moves, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Wal" : "RollbackJournal");
                         });

}  // namespace
