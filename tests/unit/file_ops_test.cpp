#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "store/file_ops.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::TempDir;

TEST(WriteAtomic, WritesThroughSiblingTempAndLeavesNoTemp) {
  TempDir dir;
  const auto target = dir / "info.json";
  EXPECT_EQ(atomic_temp_path(target), dir / "info.json.tmp");
  ASSERT_TRUE(write_atomic(target, "{\"a\":1}").ok());
  EXPECT_EQ(testing::read_text(target), "{\"a\":1}");
  EXPECT_FALSE(std::filesystem::exists(dir / "info.json.tmp"));
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(testing::read_text(target), "new");
}

TEST(WriteAtomic, TargetWithoutFinalComponentUsesEpochName) {
  TempDir dir;
  const std::filesystem::path root = dir.path().root_path();
  EXPECT_EQ(atomic_temp_path(root), root / "epoch.tmp");
  const std::filesystem::path trailing = dir.path() / "";
  EXPECT_EQ(atomic_temp_path(trailing).filename(), "epoch.tmp");
}

TEST(WriteAtomic, FailureIsReportedAndTargetUntouched) {
  TempDir dir;
  const auto target = dir / "missing-dir" / "info.json";
  EXPECT_FALSE(write_atomic(target, "x").ok());
  // A directory in the target's place makes the rename fail after the temp was written.
  std::filesystem::create_directories(dir / "busy" / "x");
  const Status s = write_atomic(dir / "busy", "bytes");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy"));
}

TEST(WriteAtomic, ReadersSeeOldOrNewNeverAMix) {
  TempDir dir;
  const auto target = dir / "f.json";
  const std::string a(20000, 'a'), b(20000, 'b');
  ASSERT_TRUE(write_atomic(target, a).ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)write_atomic(target, i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto r = platform::read_file(target);
    if (!r) continue;  // Windows: the instant between unlink and rename
    ++reads;
    ASSERT_TRUE(*r == a || *r == b) << "mixed content of size " << r->size();
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// Another program reading the target (antivirus, an indexer, a reader of ours) keeps it open
// for a while; on Windows the replace is refused until it lets go, and must wait for that
// rather than give up and lose the new content. A C++ stream does not share delete: the
// hardest kind of reader.
TEST(WriteAtomic, ReplacesOnceAReaderHoldingTheTargetLetsGo) {
  TempDir dir;
  const auto target = dir / "pulse.json";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    std::ifstream in(target, std::ios::binary);
    opened = in.is_open();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  });
  while (!opened) std::this_thread::yield();
  const Status s = write_atomic(target, "new");
  reader.join();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(testing::read_text(target), "new");
}

// A watcher of the marker learns of a rewrite only through its time: it moves, explicitly,
// whether the file was there (empty already or not) or not; a folder in its place is an error.
TEST(WriteEmptyMarker, SetsTheTimeToNowEvenWhenNothingElseChanges) {
  using namespace std::chrono;
  testing::TempDir dir;
  const auto marker = dir.path() / ".has-messages";
  const auto old_time = file_clock::from_sys(sys_seconds{sys_days{year{2020} / 1 / 1}});
  const std::int64_t before_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  for (const char* content : {"", "x"}) {
    testing::write_text(marker, content);
    std::filesystem::last_write_time(marker, old_time);
    ASSERT_TRUE(platform::write_empty_marker(marker).ok());
    EXPECT_GE(platform::modification_time_ns(marker).value_or(0), before_ns - 2'000'000'000) << "[" << content << "]";
    EXPECT_EQ(testing::read_text(marker), "");
  }
  std::filesystem::remove(marker);
  ASSERT_TRUE(platform::write_empty_marker(marker).ok());
  EXPECT_EQ(testing::read_text(marker), "");
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_FALSE(platform::write_empty_marker(dir.path() / "folder").ok());
}

TEST(SlashPathText, Forms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\work\\repo", "C:/work/repo"},
      {"\\\\?\\C:\\work\\repo", "C:/work/repo"},
      {"//?/C:/work/repo", "C:/work/repo"},
      {"/home/u/repo", "/home/u/repo"},
      {"rel\\dir/x", "rel/dir/x"},
      {"\\\\?\\UNC\\server\\share\\repo", "//server/share/repo"},
      {"//?/UNC/server/share", "//server/share"},
      {"\\\\server\\share\\repo", "//server/share/repo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slash_path_text(platform::path_from_text(c.in)), c.out) << c.in;
  }
}

TEST(CreateDirs, ExistingDirectoryIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(create_dirs(dir / "x" / "y").ok());
  EXPECT_TRUE(create_dirs(dir / "x" / "y").ok());
  testing::write_text(dir / "file", "");
  EXPECT_FALSE(create_dirs(dir / "file" / "sub").ok());
}

}  // namespace
}  // namespace lark
