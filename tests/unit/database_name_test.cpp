// Database files deep inside the aviary: nested perches of long agent ids pass Windows' classic
// path limit, which SQLite's default VFS there keeps to.
#include "platform/database_name.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "store/file_ops.h"
#include "store/sqlite_db.h"
#include "support/test_support.h"

namespace lark {
namespace {

TEST(ExtendedLengthText, Forms) {
  struct Case {
    const char* absolute;
    const char* extended;
  } cases[] = {
      {R"(C:\users\a\vask\aviary\x)", R"(\\?\C:\users\a\vask\aviary\x)"},
      {R"(\\server\share\vask)", R"(\\?\UNC\server\share\vask)"},
      {R"(\\?\C:\already)", R"(\\?\C:\already)"},
      {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::extended_length_text(c.absolute), c.extended) << c.absolute;
}

TEST(DatabaseName, ShortPathsGoAsTheyAre) {
  const auto name = platform::database_name(platform::path_from_text("perch/spool.db"));
  EXPECT_EQ(name.file, "perch/spool.db");
  EXPECT_EQ(name.vfs, nullptr);
}

// Wine takes long plain paths anyway; Windows without its long-path switch does not, so the
// choice itself is what can be checked here.
TEST(DatabaseName, ALongPathGoesThroughTheLongPathVfsOnWindows) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / std::string(150, 'n') / std::string(150, 'n') / "spool.db";
  const auto name = platform::database_name(file);
  if (testing::on_windows()) {
    EXPECT_EQ(std::string(name.vfs ? name.vfs : ""), "win32-longpath");
    EXPECT_TRUE(name.file.starts_with("\\\\?\\")) << name.file;
    EXPECT_EQ(name.file.find('/'), std::string::npos) << name.file;
  } else {
    EXPECT_EQ(name.vfs, nullptr);
    EXPECT_EQ(name.file, platform::path_to_text_lossy(file));
  }
}

TEST(DatabaseName, ADatabaseBeyondTheClassicLimitOpensAndKeepsItsRows) {
  testing::TempDir dir;
  std::filesystem::path deep = dir.path();
  while (platform::path_to_text_lossy(deep).size() < 320) deep /= std::string(60, 'n');
  if (!create_dirs(deep).ok()) GTEST_SKIP() << "this system makes no folder that deep";
  const std::filesystem::path file = deep / "spool.db";
  {
    Result<SqliteDb> db = SqliteDb::open(file, {});
    ASSERT_TRUE(db.ok()) << db.message();
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')").ok());
  }
  Result<SqliteDb> again = SqliteDb::open(file, {});
  ASSERT_TRUE(again.ok()) << again.message();
  Result<SqliteStatement> read = again->prepare("SELECT v FROM t");
  ASSERT_TRUE(read.ok()) << read.message();
  const Result<bool> row = read->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(read->column_text(0), "kept");
}

}  // namespace
}  // namespace lark
