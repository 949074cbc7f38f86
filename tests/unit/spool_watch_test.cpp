#include <gtest/gtest.h>

#include <chrono>

#include "common/perch_path.h"
#include "common/spool.h"
#include "lark/spool_watch.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

// Ages every spool file, as if the spool had been quiet for an hour.
void age_spool_files(const std::filesystem::path& perch) {
  for (const char* name : {"spool.db", "spool.db-wal", ".has-messages"}) {
    std::error_code ignored;  // absent files have no age
    std::filesystem::last_write_time(perch / name, std::filesystem::file_time_type::clock::now() - 1h, ignored);
  }
}

class SpoolWatchTest : public ::testing::Test {
 protected:
  SpoolWatchTest() {
    EXPECT_TRUE(enqueue_message("a1", "s", "first").ok());
    EXPECT_TRUE(drain_messages("a1").ok());
    perch_ = perch_path("a1");
    age_spool_files(perch_);
  }
  testing::TempHome home_;
  std::filesystem::path perch_;
};

TEST_F(SpoolWatchTest, FirstLookAlwaysDrains) {
  SpoolWatch watch(perch_);
  EXPECT_TRUE(watch.may_have_news());
}

TEST_F(SpoolWatchTest, QuietSpoolNeedsNoDrain) {
  SpoolWatch watch(perch_);
  watch.before_drain();
  EXPECT_FALSE(watch.may_have_news());
  EXPECT_FALSE(watch.may_have_news());
}

TEST_F(SpoolWatchTest, AnInsertAfterTheSnapshotIsNews) {
  SpoolWatch watch(perch_);
  watch.before_drain();
  ASSERT_TRUE(enqueue_message("a1", "s", "second").ok());
  EXPECT_TRUE(watch.may_have_news());
}

TEST_F(SpoolWatchTest, SnapshotRightAfterAChangeIsNotTrusted) {
  // A commit in the same clock tick as the snapshot may leave every stamp unchanged, so a
  // snapshot of recently changed files keeps the loop draining until they settle.
  ASSERT_TRUE(enqueue_message("a1", "s", "recent").ok());
  SpoolWatch watch(perch_);
  watch.before_drain();
  EXPECT_TRUE(watch.may_have_news());
  age_spool_files(perch_);
  watch.before_drain();
  EXPECT_FALSE(watch.may_have_news());
}

TEST_F(SpoolWatchTest, OwnWritesAndVanishedPerchAreNews) {
  SpoolWatch watch(perch_);
  watch.before_drain();
  watch.mark_changed();
  EXPECT_TRUE(watch.may_have_news());
  watch.before_drain();
  EXPECT_FALSE(watch.may_have_news());
  std::filesystem::remove_all(perch_);
  EXPECT_TRUE(watch.may_have_news());
}

}  // namespace
}  // namespace lark
