#include <gtest/gtest.h>

#include <chrono>

#include "store/perch_path.h"
#include "store/spool.h"
#include "store/spool_watch.h"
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

std::vector<std::string> drained(SpoolWatch& watch) {
  std::vector<std::string> texts;
  auto delivered = watch.deliver({}, [&](const PendingMessage& m) { texts.push_back(m.text()); });
  EXPECT_TRUE(delivered.ok()) << delivered.message();
  return texts;
}

// Every case runs under each store policy: the watch keeps a connection, or opens one per
// drain and judges by the files' stamps.
class SpoolWatchTest : public ::testing::TestWithParam<StorePolicy> {
 protected:
  SpoolWatchTest() {
    EXPECT_TRUE(enqueue_message("a1", "s", "first").ok());
    perch_ = perch_path("a1");
    age_spool_files(perch_);
  }
  bool keeps_connection() const { return GetParam() == StorePolicy::keep_connections; }
  testing::TempHome home_;
  std::filesystem::path perch_;
  SpoolWatch watch_{perch_path("a1"), GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Policies, SpoolWatchTest, ::testing::ValuesIn(testing::store_policies_here()),
                         [](const auto& info) { return testing::store_policy_name(info.param); });

TEST_P(SpoolWatchTest, FirstLookDrainsAndAQuietSpoolThenNeedsNone) {
  EXPECT_TRUE(watch_.may_have_news());
  EXPECT_EQ(drained(watch_), std::vector<std::string>{"__REPLY_TO__:s\nfirst"});
  age_spool_files(perch_);
  EXPECT_TRUE(drained(watch_).empty());  // settles the stamps where they are what is watched
  EXPECT_FALSE(watch_.may_have_news());
  EXPECT_FALSE(watch_.may_have_news());
}

TEST_P(SpoolWatchTest, AnInsertByAnotherConnectionIsNews) {
  (void)drained(watch_);
  age_spool_files(perch_);
  (void)drained(watch_);
  ASSERT_TRUE(enqueue_message("a1", "t", "second").ok());
  EXPECT_TRUE(watch_.may_have_news());
  EXPECT_EQ(drained(watch_), std::vector<std::string>{"__REPLY_TO__:t\nsecond"});
}

TEST_P(SpoolWatchTest, SnapshotRightAfterAChangeIsNotTrusted) {
  if (keeps_connection()) GTEST_SKIP() << "commits are counted exactly under a kept connection";
  // A commit in the same clock tick as the snapshot may leave every stamp unchanged, so a
  // snapshot of recently changed files keeps the loop draining until they settle.
  ASSERT_TRUE(enqueue_message("a1", "s", "recent").ok());
  (void)drained(watch_);
  EXPECT_TRUE(watch_.may_have_news());
}

TEST_P(SpoolWatchTest, ACommitInTheSameClockTickIsStillNews) {
  if (!keeps_connection()) GTEST_SKIP() << "stamps are all there is without a kept connection";
  (void)drained(watch_);
  ASSERT_TRUE(enqueue_message("a1", "t", "same tick").ok());
  age_spool_files(perch_);
  EXPECT_TRUE(watch_.may_have_news());
  EXPECT_EQ(drained(watch_), std::vector<std::string>{"__REPLY_TO__:t\nsame tick"});
}

// A quiet spool is judged by its WAL file's stamp alone; a commit that leaves the WAL's time
// where it was still changes its size and is news.
TEST_P(SpoolWatchTest, AQuietSpoolIsJudgedByItsWalAndACommitStillShows) {
  if (!keeps_connection()) GTEST_SKIP() << "no connection is kept";
  (void)drained(watch_);
  age_spool_files(perch_);
  EXPECT_FALSE(watch_.may_have_news());
  EXPECT_FALSE(watch_.may_have_news());
  const auto wal = perch_ / "spool.db-wal";
  const auto wal_time = std::filesystem::last_write_time(wal);
  ASSERT_TRUE(enqueue_message("a1", "t", "quiet commit").ok());
  std::filesystem::last_write_time(wal, wal_time);
  EXPECT_TRUE(watch_.may_have_news());
  EXPECT_EQ(drained(watch_), std::vector<std::string>{"__REPLY_TO__:t\nquiet commit"});
}

TEST_P(SpoolWatchTest, OwnWritesAreNews) {
  (void)drained(watch_);
  age_spool_files(perch_);
  (void)drained(watch_);
  watch_.mark_changed();
  EXPECT_TRUE(watch_.may_have_news());
}

TEST_P(SpoolWatchTest, ARemovedAndRecreatedSpoolIsFollowed) {
  (void)drained(watch_);
  age_spool_files(perch_);
  (void)drained(watch_);
  std::error_code ec;
  std::filesystem::remove_all(perch_, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(watch_.may_have_news());
  ASSERT_TRUE(enqueue_message("a1", "u", "in the new file").ok());
  EXPECT_TRUE(watch_.may_have_news());
  EXPECT_EQ(drained(watch_), std::vector<std::string>{"__REPLY_TO__:u\nin the new file"});
}

}  // namespace
}  // namespace lark
