// Handoff to another installed build, with real processes: a trampoline listener, installed
// copies of the listener and a stand-in successor that reports how it was started.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/aviary.h"
#include "store/file_ops.h"
#include "delivery/agent_endpoint.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "listener/handoff.h"
#include "kit/child_process.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "listener/installed_build.h"
#include "platform/spawn.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

constexpr auto kLimit = 30s;

TEST(HandoffArgs, LiveAndPsycheFlags) {
  struct Case {
    bool live, psyche;
    std::vector<std::string> expected;
  } cases[] = {
      {false, false, {"poll", "a1", "listen"}},
      {true, false, {"poll", "a1", "listen", "--live"}},
      {false, true, {"poll", "a1", "listen", "--psyche"}},
      {true, true, {"poll", "a1", "listen", "--psyche"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_child_args("a1", c.live, c.psyche), c.expected) << "live=" << c.live << " psyche=" << c.psyche;
  }
}

TEST(HandoffArgs, EnvironmentIsSortedThenMarked) {
  testing::ScopedEnv b("LARK_TEST_B", "2"), a("LARK_TEST_A", "1");
  const auto env = build_child_environment();
  const auto has = [&](const char* name, const std::string& value) {
    return std::find(env.begin(), env.end(), std::make_pair(std::string(name), value)) != env.end();
  };
  EXPECT_TRUE(has("LARK_TEST_A", "1"));
  EXPECT_TRUE(has("LARK_HANDOFF_CHILD", "1"));
  EXPECT_TRUE(has("VASK_TRAMPOLINE_GUARD", "1"));
  EXPECT_TRUE(has("LARK_HANDOFF_TRAMPOLINE", std::to_string(platform::current_pid())));
}

// Windows looks a name up without regard to case and wants the block sorted that way: PATH and
// Path must not both reach the child, and which of them the child sees must be the one we see.
TEST(HandoffArgs, ChildEnvironmentMergesNamesAsThePlatformComparesThem) {
  using Pairs = EnvPairs;
  const Pairs ours{{"Path", "first"}, {"b", "2"}, {"PATH", "second"}, {"LARK_HANDOFF_CHILD", "0"}, {"A", "1"}};
  const Pairs marks{{"LARK_HANDOFF_CHILD", "1"}, {"VASK_TRAMPOLINE_GUARD", "1"}};
  EXPECT_EQ(child_environment_from(ours, marks, true),
            (Pairs{{"A", "1"}, {"b", "2"}, {"LARK_HANDOFF_CHILD", "1"}, {"Path", "first"},
                   {"VASK_TRAMPOLINE_GUARD", "1"}}));
  EXPECT_EQ(child_environment_from(ours, marks, false),
            (Pairs{{"A", "1"}, {"PATH", "second"}, {"Path", "first"}, {"b", "2"}, {"LARK_HANDOFF_CHILD", "1"},
                   {"VASK_TRAMPOLINE_GUARD", "1"}}));
  EXPECT_EQ(child_environment_from({{"lark_handoff_child", "x"}}, marks, true),
            (Pairs{{"LARK_HANDOFF_CHILD", "1"}, {"VASK_TRAMPOLINE_GUARD", "1"}}));
}

// The successor always runs in a job that ends with its trampoline; it shares our console even
// when that has no window (else Ctrl-C and close reach only the trampoline), and is started
// without one only when we have none at all.
TEST(HandoffArgs, SuccessorStartsInAJobAndWithoutAWindowOnlyWithoutAConsole) {
  struct Case {
    const char* label;
    ConsoleSeen console;
    bool no_window;
  } cases[] = {
      {"console with a window", {true, true}, false},
      {"hidden console", {true, false}, false},
      {"no console", {false, false}, true},
  };
  for (const Case& c : cases) {
    const SuccessorStart start = successor_start(c.console);
    EXPECT_TRUE(start.kill_on_close_job) << c.label;
    EXPECT_EQ(start.no_window, c.no_window) << c.label;
  }
}

class Handoff : public ::testing::Test {
 protected:
  Handoff() { std::filesystem::create_directories(profile() / ".claude" / "plugins"); }

  static std::string text(const std::filesystem::path& p) { return platform::path_to_text_lossy(p); }
  std::filesystem::path profile() const { return sandbox_.profile(); }
  std::filesystem::path plugins_file() const { return profile() / ".claude" / "plugins" / "installed_plugins.json"; }

  // Puts a copy of the named program into <profile>/<folder> as the installed listener and
  // points the host's plugin registry at it.
  std::filesystem::path install(const std::string& program, const std::string& folder) {
    const auto dir = profile() / folder;
    std::filesystem::create_directories(dir);
    const auto exe = dir / installed_lark_file_name();
    std::filesystem::copy_file(testing::program_path(program), exe,
                               std::filesystem::copy_options::overwrite_existing);
    point_registry_at(dir);
    return exe;
  }

  void point_registry_at(const std::filesystem::path& dir) {
    nlohmann::json doc;
    doc["version"] = 2;
    doc["plugins"]["vask@tessel"] = nlohmann::json::array({{{"installPath", text(dir)}, {"version", "x"}}});
    // Through a rename, as the host would, so the listener never reads half a file.
    ASSERT_TRUE(write_atomic(plugins_file(), doc.dump()).ok());
  }

  ChildProcess start_listener(const testing::EnvOverrides& extra_env = {},
                              const std::vector<std::string>& flags = {"--live"}) {
    return sandbox_.start_listener("a1", flags, extra_env);
  }

  bool wait_registered_pid(std::uint32_t not_pid, std::uint32_t* found) {
    const auto pid = testing::ListenerSandbox::wait_registered_pid(
        "a1", [&](std::uint32_t p) { return p != not_pid; }, kLimit);
    if (pid) *found = *pid;
    return pid.has_value();
  }

  bool wait_registered(ChildProcess& run) {
    return testing::ListenerSandbox::wait_registered("a1", run.pid(), kLimit);
  }

  std::string handoff_line(const std::filesystem::path& target) {
    return fmt::format("\x1b[36m\xE2\x9C\x93 HANDOFF:a1 target={}\x1b[0m\n", text(target));
  }

  testing::ListenerSandbox sandbox_{"lark-handoff"};
};

TEST_F(Handoff, TrampolineRunsTheInstalledBuildUntilItStops) {
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
  const auto exe = install("lark", "build-2");
  ASSERT_TRUE(trampoline.wait_for_stderr(handoff_line(exe), kLimit)) << trampoline.stderr_text();

  // The successor claims the perch afresh: its own READY line, its own registry row.
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();
  const std::string err = trampoline.stderr_text();
  const std::string ready = "READY:a1 (vask v1.11.17)";
  EXPECT_NE(err.find(ready, err.find("HANDOFF:a1")), std::string::npos) << err;

  // A message sent with `lark send` reaches the successor.
  auto sender = ChildProcess::start(testing::program_path("lark"), {"send", "a1", "after the handoff", "--from", "me"},
                                    sandbox_.child_options());
  ASSERT_TRUE(sender.ok());
  EXPECT_EQ(sender->wait_for_exit(kLimit), 0);
  EXPECT_TRUE(trampoline.wait_for_stdout("<EVENT type=\"msg\" from=\"me\">after the handoff</EVENT>\n", kLimit));

  ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
  EXPECT_EQ(trampoline.wait_for_exit(kLimit), 0);
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
}

// The successor runs under the trampoline's claim on the agent: no other listener can start
// while it runs, and on POSIX not even once the trampoline itself is gone.
// The executable may land in its install folder after the registry that names it has been
// rewritten; nothing in the watched plugins folder announces it, and it is still found.
TEST_F(Handoff, ABuildThatAppearsAfterItsRegistryEntryIsFoundToo) {
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
  const auto dir = profile() / "build-late";
  std::filesystem::create_directories(dir);
  point_registry_at(dir);
  std::this_thread::sleep_for(1500ms);  // passes that find no executable there yet
  ASSERT_FALSE(trampoline.wait_for_stderr("HANDOFF:", 0ms)) << trampoline.stderr_text();
  const auto exe = dir / installed_lark_file_name();
  std::filesystem::copy_file(testing::program_path("lark"), exe);
  ASSERT_TRUE(trampoline.wait_for_stderr(handoff_line(exe), kLimit)) << trampoline.stderr_text();
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();
  ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
  EXPECT_EQ(trampoline.wait_for_exit(kLimit), 0);
}

TEST_F(Handoff, NoThirdListenerStartsBesideTheSuccessor) {
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
  install("lark", "build-2");
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();

  ChildProcess third = start_listener({}, {});
  EXPECT_EQ(third.wait_for_exit(kLimit), 1) << third.stderr_text();
  EXPECT_NE(third.stderr_text().find("DUPLICATE:a1"), std::string::npos) << third.stderr_text();

  if (platform::send_signal(trampoline.pid(), platform::Signal::Kill)) {
    ASSERT_TRUE(trampoline.wait_for_exit(kLimit).has_value());
    ChildProcess fourth = start_listener({}, {});
    EXPECT_EQ(fourth.wait_for_exit(kLimit), 1) << fourth.stderr_text();
    EXPECT_NE(fourth.stderr_text().find(fmt::format("(pid {})", successor)), std::string::npos)
        << fourth.stderr_text();
    EXPECT_TRUE(platform::is_process_alive(successor));
  }
  ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
  for (int i = 0; i < 200 && platform::is_process_alive(successor); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(platform::is_process_alive(successor));
}

// The successor left the host's job; a trampoline ended from outside (a tree kill of the host)
// takes it along through the kill-on-close job it holds, rather than leave it holding the agent.
// POSIX has no such jobs: there the successor runs on under the lock it shares (see above).
TEST_F(Handoff, TheSuccessorEndsWithItsTrampoline) {
  if (!testing::on_windows()) GTEST_SKIP() << "jobs are Windows only";
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
  install("lark", "build-2");
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();

  ASSERT_TRUE(platform::kill_alone(trampoline.pid()));
  ASSERT_TRUE(trampoline.wait_for_exit(kLimit).has_value());
  for (int i = 0; i < 200 && platform::is_process_alive(successor); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(platform::is_process_alive(successor));
}

// Ctrl-C or a termination request aimed at the trampoline alone reaches the successor, which
// ends its run; the trampoline then ends with the successor's status.
TEST_F(Handoff, TrampolinePassesInterruptsOnToTheSuccessor) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "console events reach every process of a console on Windows; wine delivers none";
  }
  struct Case {
    const char* name;
    platform::Signal signal;
  } cases[] = {{"SIGINT", platform::Signal::Interrupt}, {"SIGTERM", platform::Signal::Terminate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(plugins_file());
    ChildProcess trampoline = start_listener();
    ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
    install("lark", "build-2");
    std::uint32_t successor = 0;
    ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();
    ASSERT_TRUE(platform::send_signal(trampoline.pid(), c.signal));
    const auto status = trampoline.wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the successor never heard of it\n" << trampoline.stderr_text();
    EXPECT_EQ(*status, 0);
    const std::string err = trampoline.stderr_text();
    EXPECT_NE(err.find("TERMINATED:a1", err.find("HANDOFF:a1")), std::string::npos) << err;
    EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
  }
}

TEST_F(Handoff, SuccessorStatusAndFlagsArePassedOn) {
  struct Case {
    std::vector<std::string> flags;
    const char* exit_code;
    int expected_status;
    const char* expected_args;
  } cases[] = {
      {{"--live"}, "0", 0, "args:poll|a1|listen|--live;child=1;guard=1"},
      {{"--live", "--psyche"}, "3", 3, "args:poll|a1|listen|--psyche;child=1;guard=1"},
      {{}, "7", 7, "args:poll|a1|listen;child=1;guard=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_args);
    std::filesystem::remove(plugins_file());
    ChildProcess trampoline = start_listener({{"FAKE_SUCCESSOR_EXIT", c.exit_code}}, c.flags);
    ASSERT_TRUE(wait_registered(trampoline)) << trampoline.stderr_text();
    install("fake_successor", "fake");
    const auto status = trampoline.wait_for_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << trampoline.stderr_text();
    EXPECT_EQ(*status, c.expected_status);
    EXPECT_NE(trampoline.stdout_text().find(std::string(c.expected_args) + "\n"), std::string::npos)
        << trampoline.stdout_text();
    // The trampoline no longer listens: its row and ready file are gone.
    EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
    EXPECT_FALSE(path_exists(perch_path("a1") / "ready"));
  }
}

TEST_F(Handoff, BubbleWhileAnotherBuildIsInstalledRespawns) {
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline));
  const auto first = install("lark", "build-2");
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(trampoline.pid(), &successor)) << trampoline.stderr_text();

  // A third build appears: the successor bubbles and the trampoline starts the newest one.
  const auto second = install("lark", "build-3");
  const std::string respawn = fmt::format("\x1b[36m\xE2\x9C\x93 HANDOFF_RESPAWN:a1 next={}\x1b[0m\n", text(second));
  ASSERT_TRUE(trampoline.wait_for_stderr(respawn, kLimit)) << trampoline.stderr_text();
  EXPECT_TRUE(trampoline.wait_for_stderr(handoff_line(second), kLimit));
  EXPECT_NE(trampoline.stderr_text().find("HANDOFF_BUBBLE:a1\n"), std::string::npos);
  std::uint32_t third = 0;
  ASSERT_TRUE(wait_registered_pid(successor, &third)) << trampoline.stderr_text();
  EXPECT_NE(third, trampoline.pid());

  ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
  EXPECT_EQ(trampoline.wait_for_exit(kLimit), 0);
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
  (void)first;
}

TEST_F(Handoff, BuildGoneAfterBubbleIsARace) {
  ChildProcess trampoline = start_listener({{"FAKE_SUCCESSOR_EXIT", "42"},
                                            {"FAKE_SUCCESSOR_REMOVE", text(plugins_file())}});
  ASSERT_TRUE(wait_registered(trampoline));
  install("fake_successor", "fake");
  EXPECT_EQ(trampoline.wait_for_exit(kLimit), 42);
  EXPECT_NE(trampoline.stderr_text().find(
                "\x1b[31m\xE2\x9A\xA0 HANDOFF_RESPAWN_RACE:a1 handoff_available=None after bubble\x1b[0m\n"),
            std::string::npos)
      << trampoline.stderr_text();
}

TEST_F(Handoff, UnstartableTargetFails) {
  ChildProcess trampoline = start_listener();
  ASSERT_TRUE(wait_registered(trampoline));
  const auto dir = profile() / "broken";
  std::filesystem::create_directories(dir);
  testing::write_text(dir / installed_lark_file_name(), "this is not a program");
  point_registry_at(dir);
  EXPECT_EQ(trampoline.wait_for_exit(kLimit), 1);
  const std::string err = trampoline.stderr_text();
  EXPECT_NE(err.find("\x1b[31m\xE2\x9A\xA0 HANDOFF_FAILED:a1 "), std::string::npos) << err;
}

TEST_F(Handoff, UnderAWrapperTheHandoffIsDeferred) {
  ChildProcess run = start_listener({{"LARK_UNDER_WRAPPER", "1"}});
  ASSERT_TRUE(wait_registered(run));
  const std::string before = run.stderr_text();
  install("lark", "build-2");
  EXPECT_EQ(run.wait_for_exit(kLimit), 2);
  EXPECT_EQ(run.stderr_text(), before + "HANDOFF_DEFER:a1\n");
  EXPECT_TRUE(path_exists(perch_path("a1") / "ready"));
  // Not closed: the row stays for the wrapper's next listener to replace.
  EXPECT_TRUE(lookup_agent_address("a1", aviary_dir()).has_value());
  (void)unregister_agent("a1", aviary_dir());
}

// A handoff child bubbles up to its trampoline while that runs (or is not named, as by older
// builds).
TEST_F(Handoff, AHandoffChildBubbles) {
  const testing::EnvOverrides cases[] = {
      {{"LARK_HANDOFF_CHILD", ""}},
      {{"LARK_HANDOFF_CHILD", ""}, {"LARK_HANDOFF_TRAMPOLINE", std::to_string(platform::current_pid())}},
  };
  int round = 0;
  for (const testing::EnvOverrides& env : cases) {
    SCOPED_TRACE(round);
    std::filesystem::remove(plugins_file());  // the last round's build is not a newer one to start with
    ChildProcess run = start_listener(env);
    ASSERT_TRUE(wait_registered(run));
    install("lark", "build-" + std::to_string(++round));
    EXPECT_EQ(run.wait_for_exit(kLimit), 42);
    const std::string err = run.stderr_text();
    EXPECT_EQ(err.substr(err.size() - std::string("HANDOFF_BUBBLE:a1\n").size()), "HANDOFF_BUBBLE:a1\n");
    EXPECT_FALSE(path_exists(perch_path("a1") / "ready"));
    EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
  }
}

// A successor whose trampoline was killed would bubble to nobody and leave the agent without
// a listener: it hands off itself and runs the new build as a trampoline would.
TEST_F(Handoff, ASuccessorWhoseTrampolineIsGoneHandsOffItself) {
  ChildProcess gone = sandbox_.start("write_own_pid", {text(sandbox_.root() / "gone.pid")});
  ASSERT_EQ(gone.wait_for_exit(kLimit), 0);
  ChildProcess run = start_listener({{"LARK_HANDOFF_CHILD", ""}, {"LARK_HANDOFF_TRAMPOLINE", std::to_string(gone.pid())}});
  ASSERT_TRUE(wait_registered(run)) << run.stderr_text();
  const auto exe = install("lark", "build-2");
  ASSERT_TRUE(run.wait_for_stderr(handoff_line(exe), kLimit)) << run.stderr_text();
  EXPECT_NE(run.stderr_text().find("HANDOFF_ORPHANED:a1"), std::string::npos) << run.stderr_text();
  std::uint32_t successor = 0;
  ASSERT_TRUE(wait_registered_pid(run.pid(), &successor)) << run.stderr_text();
  EXPECT_TRUE(platform::is_process_alive(run.pid()));

  ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
  EXPECT_EQ(run.wait_for_exit(kLimit), 0) << run.stderr_text();
}

}  // namespace
}  // namespace lark
