#include <gtest/gtest.h>

#include <sstream>

#include "store/host_pid.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/run_capture.h"
#include "support/test_support.h"

namespace lark {
namespace {

using Table = std::unordered_map<std::uint32_t, platform::ProcessEntry>;

// A chain of processes: pid 100 (self) is the child of 101, which is the child of 102, ... The
// names are given from the direct parent upwards; the top of the chain has parent 0.
Table chain(const std::vector<std::string>& ancestor_names) {
  Table t;
  std::uint32_t pid = 100;
  t[pid] = {pid + 1, "self.exe"};
  for (std::size_t i = 0; i < ancestor_names.size(); ++i) {
    ++pid;
    const bool top = i + 1 == ancestor_names.size();
    t[pid] = {top ? 0u : pid + 1, ancestor_names[i]};
  }
  return t;
}

std::vector<std::string> plain(std::size_t n) { return std::vector<std::string>(n, "bash.exe"); }

TEST(FindHostPidIn, WalksUpToTheFirstClaudeAncestorOrFallsBackToTheParent) {
  auto with_claude_at = [](std::size_t generation, std::string name, std::size_t total) {
    auto names = plain(total);
    names[generation - 1] = std::move(name);
    return names;
  };
  struct Case {
    const char* label;
    std::vector<std::string> ancestors;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"parent is Claude.exe", {"Claude.exe", "explorer.exe"}, 101},
      {"shell started by claude", {"bash.exe", "claude.exe"}, 102},
      {"upper case and suffix", {"cmd.exe", "CLAUDE-code.EXE"}, 102},
      {"nearest of two matches", {"cmd.exe", "claude.exe", "Claude.exe"}, 102},
      {"prefix only, not inside", {"myclaude.exe", "xclaude", "claud.exe"}, 101},
      {"no match: direct parent", plain(3), 101},
      {"match at the tenth generation", with_claude_at(10, "Claude.exe", 12), 110},
      {"match at the eleventh is out of reach", with_claude_at(11, "Claude.exe", 12), 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(find_host_pid_in(chain(c.ancestors), 100), c.expected);
  }
}

// Pids are reused: an ancestor that ended can leave its id to a later process, which is then
// younger than the child naming it as parent, and is neither the host nor a parent.
TEST(FindHostPidIn, AParentYoungerThanItsChildIsAStaleId) {
  // self 100 <- 101 bash <- 102 claude; start times in seconds, nothing: unknown.
  const Table table = chain({"bash.exe", "claude.exe"});
  struct Case {
    const char* label;
    std::optional<std::int64_t> self, bash, claude;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"every parent older", 30, 20, 10, 102},
      {"started in the same tick", 20, 20, 20, 102},
      {"claude's id reused after bash started", 30, 20, 25, 101},
      {"our parent's id reused: no host", 30, 40, 10, 0},
      {"start times unknown", std::nullopt, std::nullopt, std::nullopt, 102},
      {"only the reused one known", std::nullopt, 20, 25, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::unordered_map<std::uint32_t, std::optional<std::int64_t>> started = {
        {100, c.self}, {101, c.bash}, {102, c.claude}};
    const auto started_at = [&](std::uint32_t pid) -> std::optional<std::int64_t> {
      const auto it = started.find(pid);
      if (it == started.end() || !it->second) return std::nullopt;
      return *it->second * 1'000'000'000;
    };
    const auto found = find_host_pid_in(table, 100, started_at);
    if (c.expected == 0u) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      EXPECT_EQ(found, c.expected);
    }
  }
}

TEST(FindHostPidIn, EdgesOfTheTable) {
  // The direct parent is not in the snapshot (it ended): it is still the answer.
  Table orphan = {{100, {555, "self.exe"}}};
  EXPECT_EQ(find_host_pid_in(orphan, 100), 555u);
  // Self unknown, or a parent id of 0: nothing.
  EXPECT_EQ(find_host_pid_in(orphan, 42), std::nullopt);
  Table root = {{100, {0, "self.exe"}}};
  EXPECT_EQ(find_host_pid_in(root, 100), std::nullopt);
  // Reused ids can form a loop; the walk stops there with the direct parent.
  Table loop = {{100, {101, "self.exe"}}, {101, {102, "a.exe"}}, {102, {101, "b.exe"}}};
  EXPECT_EQ(find_host_pid_in(loop, 100), 101u);
  // A process that names itself as its parent.
  Table self_loop = {{100, {100, "self.exe"}}};
  EXPECT_EQ(find_host_pid_in(self_loop, 100), 100u);
}

struct Level {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> host;
};

// Runs the chain of programs (the first with the rest as arguments) and reads back what each
// level reported, outermost first.
std::vector<Level> run_chain(const std::vector<std::filesystem::path>& programs) {
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < programs.size(); ++i) {
    rest.push_back(platform::path_to_text_lossy(programs[i]));
  }
  auto run = platform::run_capture(platform::path_to_text_lossy(programs[0]), rest);
  if (!run) throw std::runtime_error(run.message());
  if (run->exit_code != 0) throw std::runtime_error("chain failed: " + run->out);
  std::vector<Level> levels;
  std::istringstream lines(run->out);
  std::string pid, host;
  while (lines >> pid >> host) {
    levels.push_back({static_cast<std::uint32_t>(std::stoul(pid)),
                      host == "none" ? std::nullopt
                                     : std::optional<std::uint32_t>(std::stoul(host))});
  }
  if (levels.size() != programs.size()) throw std::runtime_error("short report: " + run->out);
  return levels;
}

class HostChain : public ::testing::Test {
 protected:
  // A copy of the helper under a name of our choosing: the lookup only sees executable names.
  std::filesystem::path copy_named(const std::string& name) {
    auto target = dir_ / (name + platform::executable_suffix());
    std::filesystem::copy_file(testing::program_path("host_chain"), target);
    return target;
  }
  testing::TempDir dir_{"lark-host-chain"};
};

TEST_F(HostChain, ClaudeAncestorIsFoundUpToTenGenerationsThenTheParentIsTaken) {
  // Claude, then eleven plain levels below it: the levels one to ten generations below see
  // it, the eleventh does not and falls back to its direct parent. Real ancestors of the test
  // lie beyond every level's reach, so whatever runs the test cannot change the answers.
  std::vector<std::filesystem::path> programs = {copy_named("Claude")};
  for (int i = 0; i < 11; ++i) programs.push_back(testing::program_path("host_chain"));
  const std::vector<Level> levels = run_chain(programs);
  const std::uint32_t claude = levels[0].pid;
  for (std::size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(levels[i].host, claude) << "level " << i << " below Claude";
  }
  EXPECT_EQ(levels[11].host, levels[10].pid) << "out of reach: the direct parent";
}

TEST_F(HostChain, NameTestIgnoresCaseAndNeedsThePrefix) {
  // CLAUDE-x -> my-claude -> helper: the middle one does not start with claude.
  const std::vector<Level> levels =
      run_chain({copy_named("CLAUDE-x"), copy_named("my-claude"), testing::program_path("host_chain")});
  EXPECT_EQ(levels[1].host, levels[0].pid);
  EXPECT_EQ(levels[2].host, levels[0].pid) << "my-claude must not count as the host";
}

}  // namespace
}  // namespace lark
