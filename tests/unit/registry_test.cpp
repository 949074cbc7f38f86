#include "store/registry.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace lark {
namespace {

// Runs one query on a fresh connection and returns its first column as text ("" when NULL).
std::vector<std::string> query_column(const std::filesystem::path& aviary, std::string_view sql) {
  Result<SqliteDb> db = open_registry(aviary);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.message());
  std::vector<std::string> values;
  if (!db) return values;
  Result<SqliteStatement> stmt = db->prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt) return values;
  for (Result<bool> row = stmt->step(); row.ok() && *row; row = stmt->step()) {
    values.push_back(stmt->column_text(0));
  }
  return values;
}

void exec_sql(const std::filesystem::path& aviary, std::string_view sql) {
  Result<SqliteDb> db = open_registry(aviary);
  ASSERT_TRUE(db.ok()) << db.message();
  Status s = db->exec(sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
}

TEST(Registry, OpenCreatesEmptyAgentsTableWithSettingsAndReopeningKeepsIt) {
  testing::TempDir aviary;
  {
    Result<SqliteDb> db = open_registry(aviary.path());
    ASSERT_TRUE(db.ok()) << db.message();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(aviary / ".registry"));
  EXPECT_EQ(query_column(aviary.path(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_column(aviary.path(), "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  EXPECT_EQ(query_column(aviary.path(), "PRAGMA synchronous"), std::vector<std::string>{"1"}) << "NORMAL";
  const std::vector<std::string> columns = {"id|TEXT|0|1", "address|TEXT|1|0", "pid|INTEGER|1|0",
                                            "started|TEXT|1|0"};
  const char* describe =
      "SELECT name || '|' || type || '|' || \"notnull\" || '|' || pk FROM pragma_table_info('agents')";
  EXPECT_EQ(query_column(aviary.path(), describe), columns);
  EXPECT_TRUE(query_column(aviary.path(), "SELECT id FROM agents").empty());

  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4000", aviary.path()).ok());
  EXPECT_EQ(query_column(aviary.path(), describe), columns) << "a second open changed the table";
  EXPECT_EQ(query_column(aviary.path(), "SELECT id FROM agents"), std::vector<std::string>{"a1"});
}

// A listener's way out leaves the WAL as it is, to be quick; the next ordinary close folds it
// into the main file, so it does not grow with every start and stop.
TEST(Registry, UnregisteringLeavesTheWalForTheNextCloseToTidy) {
  testing::TempDir aviary;
  const std::filesystem::path wal = aviary / ".registry-wal";
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(register_agent("a1", "127.0.0.1:4000", aviary.path()).ok());
    EXPECT_FALSE(std::filesystem::exists(wal)) << "round " << round << ": after a registration";
    ASSERT_TRUE(unregister_agent("a1", aviary.path()).ok());
    EXPECT_TRUE(std::filesystem::exists(wal)) << "round " << round << ": after the unregistration";
    EXPECT_TRUE(query_column(aviary.path(), "SELECT id FROM agents").empty()) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(wal)) << "round " << round << ": after a query";
  }
}

// A listener removes its row on the way out through the hold it took at the start; a registry
// file removed and made again meanwhile is another file, whose row is removed all the same.
// The cases that depend on what the store keeps open run under each store policy.
class RegistryUnderPolicy : public ::testing::TestWithParam<StorePolicy> {
 protected:
  testing::ScopedStorePolicy policy_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Policies, RegistryUnderPolicy, ::testing::ValuesIn(testing::store_policies_here()),
                         [](const auto& info) { return testing::store_policy_name(info.param); });

TEST_P(RegistryUnderPolicy, HeldRemovalFindsTheRowAlsoInAReplacedFile) {
  struct Case {
    const char* name;
    bool replace_file;
  } cases[] = {{"the same file", false}, {"a replaced file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir aviary;
    ASSERT_TRUE(register_agent("a1", "127.0.0.1:4000", aviary.path()).ok());
    ASSERT_TRUE(register_agent("a2", "127.0.0.1:4001", aviary.path()).ok());
    RegistryHold hold = RegistryHold::take(aviary.path());
    if (c.replace_file) {
      for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) {
        std::error_code ignored;  // the side files may not exist
        std::filesystem::remove(aviary.path() / name, ignored);
      }
      ASSERT_TRUE(register_agent("a1", "127.0.0.1:5000", aviary.path()).ok());
      ASSERT_TRUE(register_agent("a2", "127.0.0.1:5001", aviary.path()).ok());
    }
    ASSERT_TRUE(hold.unregister("a1").ok());
    EXPECT_EQ(query_column(aviary.path(), "SELECT id FROM agents"), std::vector<std::string>{"a2"});
  }
}

TEST(Registry, RegisteringTwiceReplacesTheWholeRow) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4000", aviary.path()).ok());
  exec_sql(aviary.path(), "UPDATE agents SET pid = 1, started = 'old' WHERE id = 'a1'");
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4001", aviary.path()).ok());

  EXPECT_EQ(query_column(aviary.path(), "SELECT address || ' ' || pid FROM agents"),
            std::vector<std::string>{"127.0.0.1:4001 " + std::to_string(platform::current_pid())});
  const std::vector<std::string> started = query_column(aviary.path(), "SELECT started FROM agents");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(std::regex_match(started[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << started[0];
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:4001");
  EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), platform::current_pid());
}

TEST(Registry, UnknownIdsFindNothingAndUnregisterRemovesOnlyItsRow) {
  testing::TempDir aviary;
  EXPECT_EQ(lookup_agent_address("nobody", aviary.path()), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("nobody", aviary.path()), std::nullopt);
  EXPECT_TRUE(unregister_agent("nobody", aviary.path()).ok());

  ASSERT_TRUE(register_agent("a1", "127.0.0.1:4000", aviary.path()).ok());
  ASSERT_TRUE(register_agent("a2", "127.0.0.1:4002", aviary.path()).ok());
  EXPECT_TRUE(unregister_agent("a1", aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), std::nullopt);
  EXPECT_EQ(lookup_agent_address("a2", aviary.path()), "127.0.0.1:4002");
}

TEST(Registry, LookupsTakeOnlyValuesOfTheirType) {
  struct Case {
    const char* name;
    const char* address_sql;
    const char* pid_sql;
    std::optional<std::string> address;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"zero pid", "'127.0.0.1:1'", "0", "127.0.0.1:1", 0u},
      {"largest pid", "'127.0.0.1:1'", "4294967295", "127.0.0.1:1", 4294967295u},
      {"negative pid", "'127.0.0.1:1'", "-1", "127.0.0.1:1", std::nullopt},
      {"pid above 32 bits", "'127.0.0.1:1'", "4294967296", "127.0.0.1:1", std::nullopt},
      {"text pid", "'127.0.0.1:1'", "'x'", "127.0.0.1:1", std::nullopt},
      {"fractional pid", "'127.0.0.1:1'", "1.5", "127.0.0.1:1", std::nullopt},
      {"blob address", "X'41'", "7", std::nullopt, 7u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir aviary;
    exec_sql(aviary.path(), std::string("INSERT INTO agents VALUES ('a1', ") + c.address_sql + ", " +
                                c.pid_sql + ", 'now')");
    EXPECT_EQ(lookup_agent_address("a1", aviary.path()), c.address);
    EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), c.pid);
  }
}

TEST(Registry, AnAviaryWhereTheFileCannotBeCreatedFindsNothingAndFailsWrites) {
  testing::TempDir root;
  // A regular file where the aviary directory should be: nothing can be created below it.
  testing::write_text(root / "aviary", "not a directory");
  const std::filesystem::path aviary = root / "aviary";

  EXPECT_FALSE(open_registry(aviary).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("a1", aviary), std::nullopt);
  const Status registered = register_agent("a1", "127.0.0.1:4000", aviary);
  const Status unregistered = unregister_agent("a1", aviary);
  ASSERT_FALSE(registered.ok());
  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(registered.message(), "unable to open database file");
  EXPECT_EQ(unregistered.message(), "unable to open database file");
}

// Every operation opens its own connection; writers from many threads at once on a fresh file
// must all get through by waiting, not fail with "database is locked".
TEST(Registry, ConcurrentRegistrationsOnAFreshFileAllSucceed) {
  testing::TempDir aviary;
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "agent-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        if (Status s = register_agent(id, "127.0.0.1:" + std::to_string(round + 1), aviary.path()); !s) {
          failures[t].push_back(s.message());
        }
        if (round + 1 < kRounds) {
          if (Status s = unregister_agent(id, aviary.path()); !s) failures[t].push_back(s.message());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    EXPECT_EQ(lookup_agent_address("agent-" + std::to_string(t), aviary.path()),
              "127.0.0.1:" + std::to_string(kRounds));
  }
}

// A sender that found a dead listener removes that listener's row, never a newer one.
TEST(Registry, StaleRowRemovalSparesARowRegisteredAfresh) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:1111", aviary.path()).ok());
  const std::uint32_t own = platform::current_pid();
  EXPECT_TRUE(unregister_stale_agent("a1", own + 1, aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:1111");
  EXPECT_TRUE(unregister_stale_agent("a1", own, aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), std::nullopt);
  EXPECT_TRUE(unregister_stale_agent("a1", own, aviary.path()).ok());
}

// Lookups keep their connection between calls where the platform allows; they must still
// follow a registry that was removed and created again, or moved to another aviary.
// The lookups' connection and statements are kept between calls: each lookup must still see
// the latest commit, and must not leave a read open that would keep a checkpoint from
// folding the WAL into the file.
TEST_P(RegistryUnderPolicy, KeptLookupsSeeEachCommitAndHoldNoReadOpen) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:1111", aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:1111");
  EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), platform::current_pid());
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:2222", aviary.path()).ok());
  exec_sql(aviary.path(), "UPDATE agents SET pid = 77 WHERE id = 'a1'");
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:2222");
  EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), 77u);

  // The checkpoint's first column, busy, is 1 when a reader held it back.
  EXPECT_EQ(query_column(aviary.path(), "PRAGMA wal_checkpoint(TRUNCATE)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:2222");
}

// A batch keeps the lookups' connection open between its lookups, also where an open file
// blocks removal; once it ends the aviary can be removed again.
TEST_P(RegistryUnderPolicy, LookupBatchSeesEachCommitAndLeavesTheFileRemovable) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:1111", aviary.path()).ok());
  {
    const LookupBatch batch;
    EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:1111");
    ASSERT_TRUE(register_agent("a1", "127.0.0.1:2222", aviary.path()).ok());
    EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:2222");
    EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), platform::current_pid());
  }
  for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) {
    std::error_code ec;
    std::filesystem::remove(aviary.path() / name, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), std::nullopt);
}

// Between lookups only a kept connection stays open: with it the WAL side file stays, under
// open_per_call the last close takes it away.
TEST_P(RegistryUnderPolicy, OnlyAKeptConnectionStaysOpenBetweenLookups) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:1111", aviary.path()).ok());
  ASSERT_FALSE(std::filesystem::exists(aviary / ".registry-wal"));
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:1111");
  EXPECT_EQ(std::filesystem::exists(aviary / ".registry-wal"), GetParam() == StorePolicy::keep_connections);
}

TEST_P(RegistryUnderPolicy, LookupsFollowARegistryRemovedAndCreatedAgain) {
  testing::TempDir aviary;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:1111", aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:1111");
  for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) {
    std::error_code ignored;  // the side files may not exist
    std::filesystem::remove(aviary.path() / name, ignored);
  }
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), std::nullopt);
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:2222", aviary.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:2222");
  EXPECT_EQ(lookup_agent_pid("a1", aviary.path()), platform::current_pid());

  testing::TempDir other;
  ASSERT_TRUE(register_agent("a1", "127.0.0.1:3333", other.path()).ok());
  EXPECT_EQ(lookup_agent_address("a1", other.path()), "127.0.0.1:3333");
  EXPECT_EQ(lookup_agent_address("a1", aviary.path()), "127.0.0.1:2222");
}

}  // namespace
}  // namespace lark
