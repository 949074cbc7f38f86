// The lark commands against real listener processes: stop, agents, colour and fatal texts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kit/child_process.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_markers.h"
#include "store/perch_path.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

constexpr auto kStartLimit = 20s;
constexpr auto kEndLimit = 30s;

class CliWithListener : public ::testing::Test {
 protected:
  ChildProcess listen(std::string_view agent, const std::vector<std::string>& flags = {},
                      const testing::EnvOverrides& env = {}) {
    ChildProcess child = sandbox_.start_listener(agent, flags, env);
    EXPECT_TRUE(testing::ListenerSandbox::wait_registered(agent, child.pid(), kStartLimit)) << child.stderr_text();
    return child;
  }
  // Runs a lark command to its end; gives its status.
  int lark(const std::vector<std::string>& args) {
    ChildProcess child = sandbox_.start("lark", args);
    const std::optional<int> status = child.wait_for_exit(kEndLimit);
    last_out_ = child.stdout_text();
    last_err_ = child.stderr_text();
    return status.value_or(-1);
  }

  testing::ListenerSandbox sandbox_{"lark-cli"};
  std::string last_out_, last_err_;
};

// A psyche's stop request lives in its own flat folder, not beside its nested perch.
TEST_F(CliWithListener, StopEndsTheListenerWhereverItsPerchIs) {
  for (const std::string agent : {"a1", "p1-psyche"}) {
    ChildProcess listener = listen(agent);
    ASSERT_EQ(lark({"stop", agent}), 0) << last_err_;
    EXPECT_EQ(last_err_, fmt::format("stopped {} (pid {})\n", agent, listener.pid()));
    EXPECT_EQ(last_out_, "");
    EXPECT_EQ(listener.wait_for_exit(kEndLimit), 0);
    EXPECT_NE(listener.stderr_text().find("TERMINATED:" + agent), std::string::npos) << listener.stderr_text();
    EXPECT_FALSE(path_exists(stop_marker_path(agent)));
  }
  EXPECT_NE(perch_path("p1-psyche"), flat_perch_dir("p1-psyche"));

  ASSERT_EQ(lark({"stop", "a1"}), 1);
  EXPECT_EQ(last_err_, fmt::format("lark: error: a1 is not listening in vask home {}\n", platform::path_to_text_lossy(vask_home())));
  EXPECT_FALSE(path_exists(stop_marker_path("a1")));
}

// 'lark listen <id>' is the listener itself, options and all.
TEST_F(CliWithListener, ListenIsPollListen) {
  ChildProcess listener = sandbox_.start("lark", {"listen", "--color=never", "a1", "--mode", "chat"});
  ASSERT_TRUE(testing::ListenerSandbox::wait_registered("a1", listener.pid(), kStartLimit)) << listener.stderr_text();
  ASSERT_EQ(lark({"send", "--from", "b1", "a1", "hi"}), 0) << last_err_;
  ASSERT_EQ(lark({"stop", "a1"}), 0) << last_err_;
  EXPECT_EQ(listener.wait_for_exit(kEndLimit), 0);
  EXPECT_EQ(listener.stdout_text(), "<EVENT type=\"msg\" from=\"b1\">hi</EVENT>\n");
  EXPECT_NE(listener.stderr_text().find("READY:a1"), std::string::npos) << listener.stderr_text();
  EXPECT_EQ(listener.stderr_text().find('\x1b'), std::string::npos) << "--color=never was not applied";
}

TEST_F(CliWithListener, StopWithoutWaiting) {
  ChildProcess listener = listen("a1");
  ASSERT_EQ(lark({"stop", "--no-wait", "a1"}), 0) << last_err_;
  EXPECT_EQ(last_err_, fmt::format("asked a1 (pid {}) to stop\n", listener.pid()));
  EXPECT_EQ(listener.wait_for_exit(kEndLimit), 0);
}

// A request left by a stop that gave up on a listener killed afterwards (or a --no-wait one)
// was meant for that listener: the next one removes it at its start and keeps listening.
TEST_F(CliWithListener, ALeftoverStopRequestDoesNotEndTheNextListener) {
  ASSERT_TRUE(create_dirs(flat_perch_dir("a1")).ok());
  ASSERT_TRUE(platform::write_file(stop_marker_path("a1"), "").ok());
  std::this_thread::sleep_for(50ms);  // file times have ticks of a few milliseconds
  ChildProcess listener = listen("a1", {"--poll-interval-ms", "100"});
  EXPECT_EQ(listener.wait_for_exit(1500ms), std::nullopt) << listener.stderr_text();
  EXPECT_FALSE(path_exists(stop_marker_path("a1")));
  ASSERT_EQ(lark({"stop", "a1"}), 0) << last_err_;
  EXPECT_EQ(listener.wait_for_exit(kEndLimit), 0);
}

TEST_F(CliWithListener, SendSaysTheMessageWasDelivered) {
  ChildProcess listener = listen("a1");
  ASSERT_EQ(lark({"send", "a1", "hello", "--from", "b1"}), 0) << last_err_;
  EXPECT_EQ(last_err_, "delivered to a1\n");
  EXPECT_EQ(last_out_, "");
  ASSERT_EQ(lark({"stop", "a1"}), 0) << last_err_;
  ASSERT_EQ(listener.wait_for_exit(kEndLimit), 0);
  EXPECT_NE(listener.stdout_text().find("hello"), std::string::npos) << listener.stdout_text();
}

TEST_F(CliWithListener, AgentsShowsARunningListener) {
  ChildProcess listener = listen("a1");
  ASSERT_EQ(lark({"agents"}), 0) << last_err_;
  EXPECT_EQ(last_out_.rfind("ID  PID", 0), 0u) << last_out_;
  // The PID column is at least as wide as its header: a pid of two digits (wine's) is padded.
  EXPECT_NE(last_out_.find(fmt::format("\na1  {:<3}  127.0.0.1:", listener.pid())), std::string::npos) << last_out_;
  ASSERT_EQ(lark({"status", "a1"}), 0) << last_err_;
  EXPECT_NE(last_out_.find(fmt::format("listening:  yes, pid {}", listener.pid())), std::string::npos) << last_out_;
  listener.kill();
}

TEST_F(CliWithListener, StatusLinesFollowTheColourChoice) {
  const std::string plain_ready = "\xE2\x9C\x93 READY:a1 (vask v1.11.17)\n";
  const std::string coloured_ready = "\x1b[36m" + plain_ready.substr(0, plain_ready.size() - 1) + "\x1b[0m\n";
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> no_color;
    std::string ready;
  } cases[] = {
      {{}, std::nullopt, coloured_ready},
      {{}, "1", plain_ready},
      {{"--color=never"}, std::nullopt, plain_ready},
      {{"--color=always"}, "1", coloured_ready},
      {{"--color=auto"}, std::nullopt, plain_ready},  // standard error is a pipe here
  };
  for (const Case& c : cases) {
    ChildProcess listener = listen("a1", c.flags, {{"NO_COLOR", c.no_color}});
    EXPECT_EQ(listener.stderr_text().substr(0, c.ready.size()), c.ready)
        << (c.flags.empty() ? "" : c.flags[0]) << " NO_COLOR=" << c.no_color.value_or("(unset)");
    ASSERT_EQ(lark({"stop", "a1"}), 0) << last_err_;
    ASSERT_EQ(listener.wait_for_exit(kEndLimit), 0);
  }
}

TEST_F(CliWithListener, FatalErrorsCarryTheProgramName) {
  // A vask home that is a file cannot be made a folder.
  testing::write_text(sandbox_.root() / "not-a-folder", "");
  ChildProcess child = sandbox_.start("lark", {"poll", "a1", "listen"},
                                      {{"VASK_HOME", platform::path_to_text_lossy(sandbox_.root() / "not-a-folder" / "home")}});
  EXPECT_EQ(child.wait_for_exit(kEndLimit), 101);
  EXPECT_EQ(child.stderr_text().rfind("lark: Failed to create VASK_HOME directory: ", 0), 0u) << child.stderr_text();
}

}  // namespace
}  // namespace lark
