#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/run_capture.h"
#include "support/test_support.h"

namespace lark {
namespace {

using platform::run_capture;
using testing::program_path;

std::string probe() { return platform::path_to_text_lossy(program_path("capture_probe")); }

using testing::ScopedCwd;

TEST(RunCapture, ArgumentsArriveUnchangedAndStdinIsEmptyAndClosed) {
  // Each of these would be split, merged or lose a character under naive quoting.
  const std::vector<std::string> tricky = {
      "plain", "with space", "", R"(a "q" b\)", R"(trailing\)", R"(two\\)", R"(back\"slash)",
      R"(\\server\share\)", "tab\there", "semi;colon&amp|pipe", "$HOME %PATH%"};
  std::vector<std::string> args = {"0", "0"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto run = run_capture(probe(), args);
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 0);
  std::string expected = "stdin=0\n";
  for (const std::string& a : tricky) expected += "arg=" + a + "\n";
  // Standard error is discarded, so only the probe's standard output shows up.
  EXPECT_EQ(run->out, expected);
}

TEST(RunCapture, ExitStatusAndLongOutputComeBackWhole) {
  // Far more than a pipe buffer: the reader must drain while the child still writes.
  constexpr std::size_t kBulk = 300000;
  auto run = run_capture(probe(), {"7", std::to_string(kBulk)});
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->out, "stdin=0\n" + std::string(kBulk, 'x'));
}

TEST(RunCapture, BareNameIsSearchedOnPathOnly) {
  testing::TempDir planted("lark-planted");
  const std::string suffix = platform::executable_suffix();
  std::filesystem::copy_file(program_path("capture_probe"), planted / ("planted-probe" + suffix));
  testing::TempDir empty_path_dir("lark-empty-path");
  {
    // A program lying in the current directory is not found when PATH does not name it.
    ScopedCwd cwd(planted.path());
    testing::ScopedEnv path("PATH", platform::path_to_text_lossy(empty_path_dir.path()));
    auto run = run_capture("planted-probe", {"0", "0"});
    EXPECT_FALSE(run) << "started from the current directory: " << run->out;
  }
  {
    // The first directory lacks it, so the search has to walk on to the second.
    const std::string separator = suffix.empty() ? ":" : ";";
    testing::ScopedEnv path("PATH", platform::path_to_text_lossy(empty_path_dir.path()) + separator +
                                        platform::path_to_text_lossy(planted.path()));
    auto run = run_capture("planted-probe", {"0", "0", "found"});
    ASSERT_TRUE(run) << run.message();
    EXPECT_EQ(run->out, "stdin=0\narg=found\n");
  }
}

TEST(RunCapture, MissingProgramIsAnError) {
  testing::TempDir dir("lark-missing");
  auto absent = run_capture(platform::path_to_text_lossy(dir / "no-such-program"), {});
  EXPECT_FALSE(absent);
  testing::ScopedEnv path("PATH", platform::path_to_text_lossy(dir.path()));
  auto bare = run_capture("no-such-program-lark", {"--version"});
  EXPECT_FALSE(bare);
}

}  // namespace
}  // namespace lark
