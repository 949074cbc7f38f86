#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kit/child_process.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace lark {
namespace {

using platform::ChildOptions;
using platform::ChildProcess;
using testing::on_windows;

std::vector<std::pair<std::string, std::string>> our_env_plus(std::vector<std::pair<std::string, std::string>> extra) {
  auto env = platform::environment_pairs();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The first line of text that parses as a report of report_args.
nlohmann::json report_in(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.contains("args")) return doc;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ADD_FAILURE() << "no report in output:\n" << text;
  return nlohmann::json::object();
}

// Runs spawn_wait (which calls spawn_and_wait) as a captured child, so what the grandchild
// writes to the shared standard output can be inspected. On Windows the captured child sits in
// a job that forbids breakaway, so its spawn_and_wait also takes the retry without
// CREATE_BREAKAWAY_FROM_JOB there.
struct SpawnRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

SpawnRun run_spawn_wait(const std::vector<std::string>& helper_args, const ChildOptions& options = {}) {
  auto child = ChildProcess::start(testing::program_path("spawn_wait"), helper_args, options);
  if (!child) {
    ADD_FAILURE() << child.message();
    return {};
  }
  SpawnRun run;
  run.exit_code = child->wait_for_exit(std::chrono::seconds(60));
  run.out = child->stdout_text();
  run.err = child->stderr_text();
  return run;
}

TEST(SpawnAndWait, ExitCodeComesBack) {
  struct Case {
    std::string exit;
    int expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"42", 42},
      // STILL_ACTIVE cannot be told from a running child on Windows; POSIX keeps 8 bits.
      {"259", on_windows() ? -1 : 3},
      // A signal on POSIX (128 + SIGABRT); the Windows runtime exits with 3.
      {"abort", on_windows() ? 3 : 134},
  };
  for (const Case& c : cases) {
    auto code = platform::spawn_and_wait(testing::program_path("report_args"), {},
                                         our_env_plus({{"REPORT_ARGS_EXIT", c.exit}, {"REPORT_ARGS_QUIET", "1"}}));
    ASSERT_TRUE(code) << c.exit << ": " << code.message();
    EXPECT_EQ(*code, c.expected) << "child exit " << c.exit;
  }
}

TEST(SpawnAndWait, StartFailureIsAnErrorText) {
  testing::TempDir dir("lark-spawn-missing");
  auto code = platform::spawn_and_wait(dir / "no-such-program", {"x"}, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.message(), on_windows() ? "CreateProcessW failed (err=2)" : "posix_spawn failed (err=2)");
}

TEST(SpawnAndWait, GivenEnvironmentIsAllTheChildGets) {
  ChildOptions options;
  options.env_overrides = {{"LARK_SPAWN_PARENT_ONLY", "1"}};
  const SpawnRun run = run_spawn_wait({"--env", "LARK_SPAWN_A=1", "--env", "LARK_SPAWN_B=x=y", "--env",
                                       "REPORT_ARGS_EXIT=42", "--",
                                       platform::path_to_text_lossy(testing::program_path("report_args"))},
                                      options);
  EXPECT_EQ(run.exit_code, 42) << run.out << run.err;
  const auto report = report_in(run.out);
  const nlohmann::json expected = {{"LARK_SPAWN_A", "1"}, {"LARK_SPAWN_B", "x=y"}, {"REPORT_ARGS_EXIT", "42"}};
  if (on_windows()) {
    // Windows itself may add a few system variables to a child's block; ours must not leak.
    for (const auto& [name, value] : expected.items()) EXPECT_EQ(report["env"][name], value) << name;
    EXPECT_FALSE(report["env"].contains("LARK_SPAWN_PARENT_ONLY")) << report["env"].dump();
  } else {
    EXPECT_EQ(report["env"], expected);
  }
  // The grandchild wrote to the helper's own standard output, before the helper's own line.
  EXPECT_NE(run.out.find("\"args\""), std::string::npos);
  EXPECT_LT(run.out.find("\"args\""), run.out.find("spawn_and_wait: 42\n")) << run.out;
}

TEST(SpawnAndWait, EmptyEnvironmentListInheritsOurs) {
  ChildOptions options;
  options.env_overrides = {{"LARK_SPAWN_INHERITED", "from the parent"}};
  const SpawnRun run =
      run_spawn_wait({"--", platform::path_to_text_lossy(testing::program_path("report_args"))}, options);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(report_in(run.out)["env"].value("LARK_SPAWN_INHERITED", ""), "from the parent");
  EXPECT_NE(run.out.find("spawn_and_wait: 0\n"), std::string::npos) << run.out;
}

TEST(SpawnAndWait, InsideAJobThatForbidsBreakawayTheSecondAttemptStarts) {
  if (!on_windows()) GTEST_SKIP() << "job objects are Windows only";
  // ChildProcess puts spawn_wait into a job without JOB_OBJECT_LIMIT_BREAKAWAY_OK.
  ChildOptions options;
  options.env_overrides = {{"VASK_TRACE", "1"}, {"REPORT_ARGS_QUIET", "1"}, {"REPORT_ARGS_EXIT", "3"}};
  const SpawnRun run =
      run_spawn_wait({"--", platform::path_to_text_lossy(testing::program_path("report_args"))}, options);
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.err.find("[SPAWN-DEBUG] breakaway from job refused"), std::string::npos) << run.err;
}

TEST(SpawnAndWait, ArgumentsReachTheChildUnchanged) {
  // ASCII only: on Windows the helper's argv is decoded in the ANSI code page.
  const std::vector<std::string> args = {
      "poll", "with blank", "", R"(a "q" b\)", R"(trailing\\)", R"(x\"y)", R"(\\srv\share\)", R"(")", "tab\tin",
  };
  std::vector<std::string> helper_args = {"--", platform::path_to_text_lossy(testing::program_path("report_args"))};
  helper_args.insert(helper_args.end(), args.begin(), args.end());
  const SpawnRun run = run_spawn_wait(helper_args);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(report_in(run.out)["args"], nlohmann::json(args));
}

}  // namespace
}  // namespace lark
