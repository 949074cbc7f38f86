/*
 * Checks ChildProcess against real programs: capture of both streams, environment and working
 * directory, waits with limits, kill, interrupt, clean-up on destruction and failure to start.
 * Most tests launch report_args, steer it through REPORT_ARGS_ variables and read the JSON report
 * on the first line of its standard output. Tests that act on a running child first wait for a
 * piece of that report, so the child is known to be up before it is killed, interrupted or
 * destroyed. The 30 s limits are upper bounds for slow machines, not expected durations.
 */
#include "kit/child_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "support/test_support.h"

namespace lark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildOptions;
using platform::ChildProcess;
using testing::on_windows;

// Throws when the start fails, because the ASSERT macros work only in functions returning void;
// GoogleTest reports the exception as a failure of the calling test.
ChildProcess start_report_args(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                               std::vector<std::string> args = {}) {
  ChildOptions options;
  options.env_overrides = std::move(env);
  auto child = ChildProcess::start(testing::program_path("report_args"), args, options);
  if (!child) throw std::runtime_error(child.message());
  return std::move(child).value();
}

// Without a newline, find gives npos and the whole text is parsed. Malformed text gives a
// discarded value instead of an exception.
nlohmann::json first_line_json(const std::string& text) {
  return nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

// The argument holds a blank and must still arrive as one argument. The streams are compared after
// the exit, when the output is complete.
TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
  ChildProcess child = start_report_args({{"REPORT_ARGS_STDERR", "to stderr\n"}, {"REPORT_ARGS_EXIT", "3"}}, {"x y"});
  EXPECT_NE(child.pid(), 0u);
  EXPECT_EQ(child.wait_for_exit(30s), 3);
  EXPECT_EQ(child.stderr_text(), "to stderr\n");
  const auto report = first_line_json(child.stdout_text());
  EXPECT_EQ(report["args"], nlohmann::json({"x y"})) << child.stdout_text();
  EXPECT_EQ(report["pid"], child.pid());
  EXPECT_TRUE(child.output_closed());
}

// Three cases at once: a variable set twice, one inherited untouched, and one present in this
// process but removed for the child by an override without a value.
TEST(ChildProcess, EnvironmentOverridesAndWorkingDirectory) {
  testing::ScopedEnv present("LARK_CHILD_REMOVED", "still here");
  testing::ScopedEnv kept("LARK_CHILD_KEPT", "kept");
  testing::TempDir dir("lark-child-cwd");
  ChildOptions options;
  options.env_overrides = {{"LARK_CHILD_SET", "first"}, {"LARK_CHILD_SET", "second"}, {"LARK_CHILD_REMOVED", std::nullopt}};
  options.cwd = dir.path();
  auto started = ChildProcess::start(testing::program_path("report_args"), {}, options);
  ASSERT_TRUE(started) << started.message();
  ChildProcess child = std::move(started).value();  // moved: still the same child
  ASSERT_EQ(child.wait_for_exit(30s), 0);
  const auto report = first_line_json(child.stdout_text());
  const auto& env = report["env"];
  EXPECT_EQ(env.value("LARK_CHILD_SET", ""), "second") << "later override wins";
  EXPECT_EQ(env.value("LARK_CHILD_KEPT", ""), "kept") << "our environment is the base";
  EXPECT_FALSE(env.contains("LARK_CHILD_REMOVED")) << "nothing removes the variable";
  // Compares the folders themselves, not their spelling, since the temporary path may run through
  // a symbolic link.
  EXPECT_TRUE(fs::equivalent(platform::path_from_text(report.value("cwd", "")), dir.path())) << report.dump();
}

TEST(ChildProcess, WaitTimesOutThenKillEndsTheChild) {
  ChildProcess child = start_report_args({{"REPORT_ARGS_SLEEP_MS", "60000"}});
  EXPECT_TRUE(child.wait_for_stdout("\"pid\"", 30s)) << "report printed before the sleep";
  // Nothing means the limit passed with the child still running, which shows that the later exit
  // comes from kill().
  EXPECT_EQ(child.wait_for_exit(200ms), std::nullopt);
  child.kill();
  // 137 is 128 + 9, the shell convention for an end by SIGKILL.
  EXPECT_EQ(child.wait_for_exit(30s), 137);
}

TEST(ChildProcess, WaitForOutputSeesTextWhileTheChildRuns) {
  ChildProcess child = start_report_args({{"REPORT_ARGS_STDERR", "READY\n"}, {"REPORT_ARGS_SLEEP_MS", "60000"}});
  EXPECT_TRUE(child.wait_for_stderr("READY", 30s));
  EXPECT_TRUE(child.wait_for_stdout("\"args\"", 30s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.wait_for_stdout("never printed", 300ms));
  // A false result must come from the full wait: the child is alive with its output open, so
  // giving up early would be wrong.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(child.wait_for_exit(0ms), std::nullopt) << "still sleeping";
}

// The child has no sleep set and ends soon. A wait that ignored the end of its output would take
// the full 60 s, and the 30 s bound tells the two apart.
TEST(ChildProcess, WaitForOutputGivesUpAtEndOfStream) {
  ChildProcess child = start_report_args({});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.wait_for_stdout("never printed", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  // Kept outside the inner scope so that the process can still be looked up after its ChildProcess
  // is gone.
  std::uint32_t pid = 0;
  {
    ChildProcess child = start_report_args({{"REPORT_ARGS_SLEEP_MS", "60000"}});
    ASSERT_TRUE(child.wait_for_stdout("\"pid\"", 30s));
    pid = child.pid();
    ASSERT_TRUE(platform::is_process_alive(pid));
  }
  // Wine's server may take a moment to drop a terminated process.
  for (int i = 0; i < 250 && platform::is_process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
  // The loop above allows up to 250 × 20 ms, or 5 s, before this verdict.
  EXPECT_FALSE(platform::is_process_alive(pid));
}

// A handoff chain is a child that starts a grandchild on the same output: kill() must end
// both, or the grandchild would keep the pipe (and the test) waiting.
TEST(ChildProcess, KillEndsWhatTheChildStarted) {
  ChildOptions options;
  options.env_overrides = {{"REPORT_ARGS_SLEEP_MS", "60000"}};
  auto started = ChildProcess::start(testing::program_path("spawn_wait"),
                                     {"--", platform::path_to_text_lossy(testing::program_path("report_args"))}, options);
  ASSERT_TRUE(started) << started.message();
  ChildProcess& child = *started;
  // spawn_wait starts report_args, so this text shows that the grandchild runs and writes to the
  // same pipe; killing earlier could miss it.
  ASSERT_TRUE(child.wait_for_stdout("\"pid\"", 30s)) << "grandchild did not report";
  child.kill();
  // Only an end is required here, not a particular status.
  EXPECT_TRUE(child.wait_for_exit(30s).has_value());
  EXPECT_TRUE(child.output_closed()) << "the grandchild still holds the output pipe";
}

TEST(ChildProcess, InterruptDeliversCtrlC) {
  if (on_windows()) GTEST_SKIP() << "a console control event does not reach the child under wine";
  ChildProcess child = start_report_args({{"REPORT_ARGS_SLEEP_MS", "60000"}});
  ASSERT_TRUE(child.wait_for_stdout("\"pid\"", 30s));
  child.interrupt();
  // 130, the shell convention for an end by SIGINT (signal 2); kill() would give 137 instead.
  EXPECT_EQ(child.wait_for_exit(30s), 128 + 2);
}

// The temporary folder is new and holds no such program, so start must return a failure whose
// message names it.
TEST(ChildProcess, StartFailureNamesTheProgram) {
  testing::TempDir dir("lark-child-missing");
  auto child = ChildProcess::start(dir / "no-such-program", {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.message().find("no-such-program"), std::string::npos) << child.message();
}

}  // namespace
}  // namespace lark
