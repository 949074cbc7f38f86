// Readings of a process from outside and notices of file activity, as the benchmark uses them.
// Windows gives CPU in clock ticks and memory, and no thread list or folder notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "kit/proc_stats.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::FileActivityKind;

bool readings_available() {
  const auto s = platform::read_process_stats(platform::current_pid());
  return s.cpu_ns.has_value() || s.cpu_ns_coarse.has_value();
}

// Each reading the platform gives must move with what the process does; CPU and memory are
// given everywhere readings are, the rest where the system keeps them.
TEST(ProcessStats, OwnCpuMemoryAndWritesMoveWithWhatWeDo) {
  if (!readings_available()) GTEST_SKIP() << "no process readings on this platform";
  const auto before = platform::read_process_stats(platform::current_pid());
  ASSERT_TRUE(before.cpu_ns_coarse && before.resident_bytes && before.peak_resident_bytes);
  EXPECT_GE(*before.peak_resident_bytes, *before.resident_bytes);

  // Spins until the coarse reading has moved 60 ms; where the precise reading is given too, it
  // must agree.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  volatile std::uint64_t spin = 0;
  for (auto now = before; now.cpu_ns_coarse && *now.cpu_ns_coarse - *before.cpu_ns_coarse < 60'000'000u;
       now = platform::read_process_stats(platform::current_pid())) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the CPU reading did not move";
    for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;
  }
  // 32 MiB touched, so it is resident.
  std::vector<char> block(32u << 20);
  std::memset(block.data(), 1, block.size());
  // 100 kB through write calls.
  testing::TempDir dir("proc-stats");
  ASSERT_TRUE(platform::write_file(dir / "out.bin", std::string(100000, 'x')).ok());

  const auto after = platform::read_process_stats(platform::current_pid());
  ASSERT_TRUE(after.cpu_ns_coarse && after.resident_bytes);
  EXPECT_GE(*after.resident_bytes, *before.resident_bytes + (24u << 20));
  // The coarse figure moves in clock ticks, at most one tick (16 ms or less) off either way.
  EXPECT_EQ(before.cpu_ns.has_value(), after.cpu_ns.has_value());
  if (before.cpu_ns && after.cpu_ns) {
    EXPECT_GE(*after.cpu_ns - *before.cpu_ns, 40'000'000u);
  }
  EXPECT_EQ(before.write_call_bytes.has_value(), after.write_call_bytes.has_value());
  if (before.write_call_bytes && after.write_call_bytes && before.write_calls && after.write_calls) {
    EXPECT_GE(*after.write_call_bytes - *before.write_call_bytes, 100000u);
    EXPECT_GT(*after.write_calls, *before.write_calls);
  }
  EXPECT_EQ(block[block.size() - 1], 1);
}

TEST(ProcessStats, ThreadIdsListEveryLiveThread) {
  if (!platform::read_process_stats(platform::current_pid()).cpu_ns) {
    GTEST_SKIP() << "threads are listed only with the per-thread CPU reading";
  }
  const auto alone = platform::read_process_stats(platform::current_pid()).thread_ids;
  ASSERT_FALSE(alone.empty());
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  const auto two = platform::read_process_stats(platform::current_pid()).thread_ids;
  stop = true;
  extra.join();
  EXPECT_EQ(two.size(), alone.size() + 1);
  EXPECT_TRUE(std::is_sorted(two.begin(), two.end()));
}

TEST(ProcessStats, ProcessThatDoesNotExistGivesNothing) {
  // Above any pid the system hands out.
  const auto s = platform::read_process_stats(0x7FFFFFF0u);
  EXPECT_FALSE(s.cpu_ns || s.cpu_ns_coarse || s.resident_bytes || s.write_call_bytes || s.storage_write_bytes);
  EXPECT_TRUE(s.thread_ids.empty());
}

TEST(FolderWatch, SeesShortLivedFilesRenamesAndWritesPerFolder) {
  testing::TempDir dir("folder-watch");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "elsewhere");
  auto watch = platform::watch_folders({dir / "a", dir / "b"});
  if (!watch) GTEST_SKIP() << "no folder notices on this platform";

  // A file that lives for no time at all, as a database's side files do.
  testing::write_text(dir / "a" / "brief", "x");
  std::filesystem::remove(dir / "a" / "brief");
  testing::write_text(dir / "elsewhere" / "moved", "y");
  std::filesystem::rename(dir / "elsewhere" / "moved", dir / "b" / "moved");
  testing::write_text(dir / "elsewhere" / "unseen", "z");
  std::filesystem::rename(dir / "b" / "moved", dir / "elsewhere" / "back");

  struct Expected {
    std::size_t folder;
    const char* name;
    FileActivityKind kind;
  } expected[] = {{0, "brief", FileActivityKind::Created},
                  {0, "brief", FileActivityKind::Changed},
                  {0, "brief", FileActivityKind::Removed},
                  {1, "moved", FileActivityKind::Created},
                  {1, "moved", FileActivityKind::Removed}};
  const auto seen = watch->take();
  for (const Expected& e : expected) {
    const bool found = std::any_of(seen.begin(), seen.end(), [&](const platform::FileActivity& a) {
      return a.folder == e.folder && a.name == e.name && a.kind == e.kind;
    });
    EXPECT_TRUE(found) << "folder " << e.folder << " " << e.name << " kind " << static_cast<int>(e.kind);
  }
  for (const auto& a : seen) EXPECT_NE(a.name, "unseen") << "a folder that is not watched";
  EXPECT_TRUE(watch->take().empty()) << "each notice is handed out once";
  EXPECT_FALSE(watch->overflowed());
}

TEST(FolderWatch, MissingFolderGivesNoWatch) {
  testing::TempDir dir("folder-watch");
  EXPECT_EQ(platform::watch_folders({dir.path(), dir / "missing"}), nullptr);
}

}  // namespace
}  // namespace lark
