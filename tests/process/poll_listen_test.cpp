// Behaviour of a whole listener run, driving the real lark program as a child process with a
// private vask home, profile and project folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/file_ops.h"
#include "store/info_record.h"
#include "delivery/agent_endpoint.h"
#include "store/perch_markers.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/spool.h"
#include "store/pulse_file.h"
#include "kit/child_process.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/listener_sandbox.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

// Generous bounds: wine starts processes slowly; the assertions are about order and outcome.
constexpr auto kStartLimit = 20s;
constexpr auto kEventLimit = 10s;

// Waits (up to kEventLimit) for the agent's pulse file to hold no alarm.
bool pulse_file_emptied(std::string_view agent) {
  return testing::eventually([&] { return testing::read_text(pulse_file_path(agent)) == "[]"; }, kEventLimit);
}

// How many drops were forwarded to the psyche agent so far.
std::size_t forwarded_count() {
  auto rows = peek_undelivered("a1-psyche");
  return rows ? rows->size() : 0u;
}

// Waits (up to kEventLimit) until the psyche agent's spool holds at least n forwarded drops.
bool forwarded_at_least(std::size_t n) {
  return testing::eventually([&] { return forwarded_count() >= n; }, kEventLimit);
}

std::string ready_line(std::string_view agent) {
  return fmt::format("\x1b[36m\xE2\x9C\x93 READY:{} (vask v1.11.17)\x1b[0m\n", agent);
}

class ListenerRun : public ::testing::Test {
 protected:
  ChildProcess start(const std::vector<std::string>& extra, bool wait_ready = true,
                     std::string agent = "a1") {
    ChildProcess child = sandbox_.start_listener(agent, extra);
    if (wait_ready) {
      EXPECT_TRUE(testing::ListenerSandbox::wait_registered(agent, child.pid(), kStartLimit))
          << child.stderr_text();
      // The listener marks the agent idle just after registering; tests start from there.
      (void)testing::eventually([&] { return path_exists(perch(agent) / ".idle-ready"); }, kStartLimit);
    }
    return child;
  }

  std::filesystem::path perch(std::string_view agent = "a1") { return perch_path(agent); }
  std::filesystem::path project() const { return sandbox_.project(); }

  testing::ListenerSandbox sandbox_{"lark-run"};
};

TEST_F(ListenerRun, ReadyLineBytesAndRegistration) {
  ChildProcess run = start({"--live"});
  EXPECT_EQ(run.stderr_text().substr(0, ready_line("a1").size()), ready_line("a1"));
  EXPECT_TRUE(path_exists(perch() / "ready"));
  EXPECT_TRUE(path_exists(perch() / ".idle-ready"));
  EXPECT_EQ(testing::read_text(perch() / "status"), fmt::format("STATUS:a1 pid={} mode=msg", run.pid()));
  auto info = parse_info(testing::read_text(perch() / "info.json"));
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_EQ(lookup_agent_pid("a1", aviary_dir()), run.pid());
}

TEST_F(ListenerRun, FrameWhileIdleIsPrintedAfterQueuedMessages) {
  ChildProcess run = start({});
  ASSERT_TRUE(enqueue_message("a1", "q", "queued first").ok());
  ASSERT_TRUE(deliver_message("a1", "s", "over the wire").ok());
  ASSERT_TRUE(run.wait_for_stdout("over the wire", kEventLimit)) << run.stderr_text();
  const std::string out = run.stdout_text();
  const auto queued = out.find("<EVENT type=\"msg\" from=\"q\">queued first</EVENT>\n");
  const auto wire = out.find("<EVENT type=\"msg\" from=\"s\">over the wire</EVENT>\n");
  ASSERT_NE(queued, std::string::npos) << out;
  ASSERT_NE(wire, std::string::npos) << out;
  EXPECT_LT(queued, wire);
  EXPECT_TRUE(peek_undelivered("a1")->empty());
}

TEST_F(ListenerRun, FrameWhileBusyIsHeldInTheSpool) {
  ChildProcess run = start({});
  ASSERT_TRUE(std::filesystem::remove(perch() / ".idle-ready"));
  ASSERT_TRUE(deliver_message("a1", "s", "hold me").ok());
  EXPECT_TRUE(testing::eventually(
      [] {
        auto rows = peek_undelivered("a1");
        return rows && rows->size() == 1 && (*rows)[0].body == "hold me" && (*rows)[0].from_id == "s";
      },
      kEventLimit));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(run.stdout_text().find("hold me"), std::string::npos);
  // Idle again: the next pass delivers it.
  ASSERT_TRUE(platform::write_file(perch() / ".idle-ready", "").ok());
  EXPECT_TRUE(run.wait_for_stdout("<EVENT type=\"msg\" from=\"s\">hold me</EVENT>\n", kEventLimit));
}

TEST_F(ListenerRun, AlarmTwoSecondsAheadFiresAtItsSecond) {
  ChildProcess run = start({});
  const std::int64_t target = now_secs() + 2;
  EXPECT_TRUE(create_alarm("a1", target, "wake up").ok());
  ASSERT_TRUE(run.wait_for_stdout("wake up</EVENT>", kEventLimit)) << run.stderr_text();
  const double late = static_cast<double>(epoch_nanos()) / 1e9 - static_cast<double>(target);
  EXPECT_GE(late, 0.0);
  // Generous: a loaded two-core machine under wine has printed it 2.6 s late. How close it comes
  // to its second is a figure of the bench, not a test's.
  EXPECT_LT(late, 10.0) << "printed " << late << " s after its second";
  EXPECT_NE(run.stdout_text().find(fmt::format("<EVENT type=\"alarm\" target-time=\"{}\"", local_time_text(target))),
            std::string::npos)
      << run.stdout_text();
  // The event is printed first; the pulse file is rewritten right after it.
  EXPECT_TRUE(pulse_file_emptied("a1")) << testing::read_text(pulse_file_path("a1"));
}

// With a poll interval far longer than the test's limits, only an event can wake the listener:
// each case must be acted on long before the next timed pass.
TEST_F(ListenerRun, ChangesWakeAListenerWithALongPollInterval) {
  enum class Outcome { kPrinted, kForwarded, kEnds };
  struct Case {
    const char* name;
    std::function<void()> act;
    Outcome outcome;
    std::string printed = {};
  };
  const std::string agent = "a1";
  const auto commune = project() / ".claude" / "a1-commune.md";
  const Case cases[] = {
      {"a queued message", [&] { ASSERT_TRUE(enqueue_message(agent, "s", "from the spool").ok()); },
       Outcome::kPrinted, "from the spool</EVENT>"},
      // An alarm for the current second: learnt after its second began, fired without a wait.
      {"an alarm for now", [&] { ASSERT_TRUE(create_alarm(agent, now_secs(), "due now").ok()); },
       Outcome::kPrinted, "due now</EVENT>"},
      {"an alarm two seconds ahead", [&] { ASSERT_TRUE(create_alarm(agent, now_secs() + 2, "soon").ok()); },
       Outcome::kPrinted, "soon</EVENT>"},
      {"a dropped commune file", [&] { testing::write_text(commune, "hi"); }, Outcome::kForwarded},
      {"a stop request", [&] { testing::write_text(stop_marker_path(agent), ""); }, Outcome::kEnds},
  };
  ChildProcess run = start({"--poll-interval-ms", "600000"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(200ms);  // back in its wait
    c.act();
    if (c.outcome == Outcome::kPrinted) {
      EXPECT_TRUE(run.wait_for_stdout(c.printed, kEventLimit)) << run.stderr_text();
    } else if (c.outcome == Outcome::kForwarded) {
      EXPECT_TRUE(forwarded_at_least(1)) << "the drop file was not forwarded";
    } else {
      EXPECT_EQ(run.wait_for_exit(kEventLimit), 0) << run.stderr_text();
    }
  }
}

// A short poll interval gives many quiet timed passes, which skip the checks the change watch
// vouches for: every watched file's change must still be acted on after them.
TEST_F(ListenerRun, ChangesAreActedOnAfterQuietPassesThatTrustTheWatch) {
  enum class Outcome { kPrinted, kForwarded, kEnds };
  struct Case {
    const char* name;
    std::function<void()> act;
    Outcome outcome;
    std::string printed = {};
  };
  const std::string agent = "a1";
  const Case cases[] = {
      {"a queued message", [&] { ASSERT_TRUE(enqueue_message(agent, "s", "from the spool").ok()); },
       Outcome::kPrinted, "from the spool</EVENT>"},
      {"an alarm for now", [&] { ASSERT_TRUE(create_alarm(agent, now_secs(), "due now").ok()); },
       Outcome::kPrinted, "due now</EVENT>"},
      {"a dropped commune file", [&] { testing::write_text(project() / ".claude" / "a1-commune.md", "hi"); },
       Outcome::kForwarded},
      {"the agent marked idle with a message queued",
       [&] {
         clear_idle(agent);
         ASSERT_TRUE(enqueue_message(agent, "s", "held for later").ok());
         std::this_thread::sleep_for(500ms);  // quiet passes of a busy agent
         mark_idle(agent);
       },
       Outcome::kPrinted, "held for later</EVENT>"},
      {"a stop request", [&] { testing::write_text(stop_marker_path(agent), ""); }, Outcome::kEnds},
      {"the ready file removed", [&] { std::filesystem::remove(perch(agent) / "ready"); }, Outcome::kEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess run = start({"--poll-interval-ms", "50"});
    std::this_thread::sleep_for(500ms);  // quiet passes
    c.act();
    if (c.outcome == Outcome::kPrinted) {
      EXPECT_TRUE(run.wait_for_stdout(c.printed, kEventLimit)) << run.stderr_text();
    } else if (c.outcome == Outcome::kForwarded) {
      EXPECT_TRUE(forwarded_at_least(1)) << "the drop file was not forwarded";
    } else {
      EXPECT_EQ(run.wait_for_exit(kEventLimit), 0) << run.stderr_text();
    }
    if (!run.wait_for_exit(0ms)) {
      testing::write_text(stop_marker_path(agent), "");
      EXPECT_EQ(run.wait_for_exit(kEventLimit), 0) << run.stderr_text();
    }
    std::filesystem::remove(project() / ".claude" / "a1-commune.md");
  }
}

// The drop folder is missing at start, so it cannot be watched: it is looked for on every
// pass, and a file dropped in it the moment it appears is forwarded. A drop folder removed
// and made again is watched anew.
TEST_F(ListenerRun, ADropFolderMadeLaterOrMadeAgainIsStillWatched) {
  const auto drops = project() / ".claude";
  std::filesystem::remove_all(drops);
  ChildProcess run = start({"--poll-interval-ms", "50"});
  std::this_thread::sleep_for(500ms);  // quiet passes while the folder is missing
  std::filesystem::create_directories(drops);
  testing::write_text(drops / "a1-commune.md", "first");
  ASSERT_TRUE(forwarded_at_least(1)) << run.stderr_text();
  if (testing::on_windows()) return;  // a folder held open for watching is not removed under wine
  std::this_thread::sleep_for(500ms);
  std::filesystem::remove_all(drops);
  std::this_thread::sleep_for(500ms);
  std::filesystem::create_directories(drops);
  std::this_thread::sleep_for(500ms);  // quiet passes under the new folder's watch
  testing::write_text(drops / "a1-commune.md", "again");
  EXPECT_TRUE(forwarded_at_least(2)) << run.stderr_text();
  EXPECT_FALSE(run.wait_for_exit(0ms).has_value());
}

// Two writes of the pulse file in one tick of the file system's clock carry the same time;
// the second must still be seen.
TEST_F(ListenerRun, PulseFileRewrittenWithTheSameTimeIsStillReloaded) {
  ChildProcess run = start({});
  EXPECT_TRUE(create_alarm("a1", now_secs() + 60, "later").ok());
  std::this_thread::sleep_for(800ms);  // the loop has loaded it
  const auto first = std::filesystem::last_write_time(pulse_file_path("a1"));
  EXPECT_TRUE(create_alarm("a1", now_secs(), "same tick").ok());
  std::filesystem::last_write_time(pulse_file_path("a1"), first);
  EXPECT_TRUE(run.wait_for_stdout("same tick</EVENT>", kEventLimit)) << run.stderr_text();
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The pulse file cannot be rewritten (its ".tmp" path is a folder): the alarms fired by the
// start-up scan and by a pass are each printed once, however often the loop reads the file
// again, and the file is rewritten once the path is free.
TEST_F(ListenerRun, AlarmsFireOnceWhileThePulseFileCannotBeRewritten) {
  ASSERT_TRUE(create_alarm("a1", now_secs() - 1, "overdue").ok());
  ASSERT_TRUE(create_alarm("a1", now_secs() + 2, "in a moment").ok());
  const auto blocker = pulse_temp_path(pulse_file_path("a1"));
  std::filesystem::create_directories(blocker / "keep");
  ChildProcess run = start({"--poll-interval-ms", "100"});
  ASSERT_TRUE(run.wait_for_stdout("in a moment</EVENT>", kEventLimit)) << run.stderr_text();
  std::this_thread::sleep_for(1500ms);  // many passes that read the unchanged file again
  EXPECT_EQ(occurrences(run.stdout_text(), "overdue</EVENT>"), 1u) << run.stdout_text();
  EXPECT_EQ(occurrences(run.stdout_text(), "in a moment</EVENT>"), 1u) << run.stdout_text();
  EXPECT_NE(testing::read_text(pulse_file_path("a1")), "[]");

  std::filesystem::remove_all(blocker);
  EXPECT_TRUE(pulse_file_emptied("a1")) << testing::read_text(pulse_file_path("a1"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(occurrences(run.stdout_text(), "</EVENT>"), 2u) << run.stdout_text();
}

// The reader of standard output has gone: the write fails, the run ends with the fatal status,
// and what could not be printed is still queued, a frame that came over the wire included. An
// alarm that fell due meanwhile is queued too, and has left the pulse file all the same: it is
// recorded as fired even though its event could not be printed, so it never fires twice.
TEST_F(ListenerRun, BrokenStandardOutputLosesNoMessage) {
  enum class Source { queued_before_start, over_the_wire, alarm_due_now };
  struct Case {
    const char* name;
    Source source;
    std::vector<std::string> bodies;  // for the alarm: the start of its one body
  } cases[] = {{"queued before the start", Source::queued_before_start, {"one", "two", "three"}},
               {"sent to the idle listener", Source::over_the_wire, {"over the wire"}},
               {"an alarm that falls due", Source::alarm_due_now, {"TIMED PULSE (target="}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ListenerSandbox sandbox("lark-run-pipe");
    if (c.source == Source::queued_before_start) {
      for (const std::string& body : c.bodies) ASSERT_TRUE(enqueue_message("a1", "q", body).ok());
    }
    platform::ChildOptions options = sandbox.child_options();
    options.stdout_reader_gone = true;
    auto run = ChildProcess::start(testing::program_path("lark"), {"poll", "a1", "listen"}, options);
    ASSERT_TRUE(run.ok()) << run.message();
    if (c.source != Source::queued_before_start) {
      ASSERT_TRUE(testing::ListenerSandbox::wait_registered("a1", run->pid(), kStartLimit)) << run->stderr_text();
    }
    if (c.source == Source::over_the_wire) {
      ASSERT_TRUE(deliver_message("a1", "s", "over the wire").ok());
    }
    if (c.source == Source::alarm_due_now) {
      ASSERT_TRUE(create_alarm("a1", now_secs(), "due now").ok());
    }
    EXPECT_EQ(run->wait_for_exit(kStartLimit), 101) << run->stderr_text();
    EXPECT_NE(run->stderr_text().find("Failed to write to stdout"), std::string::npos) << run->stderr_text();
    auto rows = peek_undelivered("a1");
    ASSERT_TRUE(rows.ok()) << rows.message();
    std::vector<std::string> bodies;
    for (const SpoolMessage& row : *rows) bodies.push_back(row.body);
    if (c.source == Source::alarm_due_now) {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0].rfind(c.bodies[0], 0), 0u) << bodies[0];
      EXPECT_EQ(testing::read_text(pulse_file_path("a1")), "[]");
    } else {
      EXPECT_EQ(bodies, c.bodies);
    }
  }
}

// An idle agent with nothing queued gets a due alarm printed straight away, not through the
// spool: printed once, gone from the pulse file, and nothing left behind in the spool that a
// later drain (or the next run) would print again. With --exit-after-delivery the alarm is the
// delivery that ends the run, and it has left the pulse file before the run ends.
TEST_F(ListenerRun, DueAlarmOfAnIdleAgentIsPrintedOnceAndLeavesNothingBehind) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool ends;
  } cases[] = {{"listening on", {}, false}, {"exit after delivery", {"--exit-after-delivery"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ListenerSandbox sandbox("lark-run-direct");
    ChildProcess run = sandbox.start_listener("a1", c.options);
    ASSERT_TRUE(testing::ListenerSandbox::wait_registered("a1", run.pid(), kStartLimit)) << run.stderr_text();
    ASSERT_TRUE(testing::eventually([&] { return path_exists(perch() / ".idle-ready"); }, kStartLimit));
    ASSERT_TRUE(create_alarm("a1", now_secs(), "due now").ok());
    ASSERT_TRUE(run.wait_for_stdout("due now</EVENT>", kEventLimit)) << run.stderr_text();
    EXPECT_TRUE(pulse_file_emptied("a1")) << testing::read_text(pulse_file_path("a1"));
    if (c.ends) {
      EXPECT_EQ(run.wait_for_exit(kEventLimit), 0) << run.stderr_text();
    } else {
      // Idle again, and a pass later nothing has come back.
      EXPECT_TRUE(testing::eventually([&] { return path_exists(perch() / ".idle-ready"); }, kEventLimit));
      std::this_thread::sleep_for(700ms);
    }
    EXPECT_EQ(occurrences(run.stdout_text(), "</EVENT>"), 1u) << run.stdout_text();
    auto rows = peek_undelivered("a1");
    ASSERT_TRUE(rows.ok()) << rows.message();
    EXPECT_TRUE(rows->empty()) << rows->front().body;
  }
}

// A closed terminal (SIGHUP) ends the run as a termination request does: tidily, status 0.
TEST_F(ListenerRun, HangUpAndTerminationEndTheRunTidily) {
  if (testing::on_windows()) GTEST_SKIP() << "no POSIX signals on Windows";
  struct Case {
    const char* name;
    platform::Signal signal;
  } cases[] = {{"SIGHUP", platform::Signal::HangUp}, {"SIGTERM", platform::Signal::Terminate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess run = start({"--force"});
    ASSERT_TRUE(platform::send_signal(run.pid(), c.signal));
    const auto status = run.wait_for_exit(kEventLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << run.stderr_text();
    EXPECT_NE(run.stderr_text().find("\x1b[36m\xE2\x9C\x96 TERMINATED:a1\x1b[0m\n"), std::string::npos);
    EXPECT_FALSE(path_exists(perch() / "ready"));
    EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
  }
}

TEST_F(ListenerRun, StopRequestAndDeletedReadyFileTerminate) {
  struct Case {
    const char* name;
    bool use_stop_file;
  } cases[] = {{"stop request", true}, {"ready file deleted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess run = start({"--force"});
    if (c.use_stop_file) {
      ASSERT_TRUE(platform::write_file(flat_perch_dir("a1") / ".stop", "").ok());
    } else {
      std::filesystem::remove(perch() / "ready");
    }
    const auto status = run.wait_for_exit(kEventLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_NE(run.stderr_text().find("\x1b[36m\xE2\x9C\x96 TERMINATED:a1\x1b[0m\n"), std::string::npos);
    EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
    EXPECT_FALSE(path_exists(flat_perch_dir("a1") / ".stop"));
    EXPECT_FALSE(path_exists(perch() / "ready"));
  }
}

TEST_F(ListenerRun, InterruptTerminates) {
  if (testing::on_windows()) {
    GTEST_SKIP() << "wine delivers no console control event to a child without a console";
  }
  ChildProcess run = start({});
  run.interrupt();
  const auto status = run.wait_for_exit(kEventLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(run.stderr_text().find("\x1b[36m\xE2\x9C\x96 TERMINATED:a1\x1b[0m\n"), std::string::npos);
  EXPECT_FALSE(path_exists(perch() / "ready"));
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
}

TEST_F(ListenerRun, StaleSignoffIsReportedOnceAndFreshOneStops) {
  const auto signoff = project() / ".claude" / "a1-signoff.md";
  testing::write_text(signoff, "bye");
  std::filesystem::last_write_time(signoff, std::filesystem::file_time_type::clock::now() - 1h);
  ChildProcess run = start({});
  const std::string stale = "INIT-STALE-SIGNOFF:a1 (file_drop emitted; listener continues)";
  ASSERT_TRUE(run.wait_for_stderr(stale, kEventLimit));
  std::this_thread::sleep_for(1200ms);
  const std::string err = run.stderr_text();
  EXPECT_EQ(err.find(stale), err.rfind(stale)) << "reported twice";
  EXPECT_FALSE(run.wait_for_exit(0ms).has_value());

  std::filesystem::remove(signoff);
  std::this_thread::sleep_for(1200ms);
  testing::write_text(signoff, "bye again");
  const auto status = run.wait_for_exit(kEventLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(run.stderr_text().find("\x1b[36m\xE2\x9C\x96 STOP:a1 (signoff dropped)\x1b[0m\n"), std::string::npos);
  EXPECT_FALSE(path_exists(perch() / "ready"));
  EXPECT_FALSE(path_exists(perch() / ".idle-ready"));
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
  // Both appearances were forwarded to the psyche agent.
  auto forwarded = peek_undelivered("a1-psyche");
  ASSERT_TRUE(forwarded.ok());
  EXPECT_EQ(forwarded->size(), 2u);
}

TEST_F(ListenerRun, CommuneFileIsForwardedOncePerAppearance) {
  ChildProcess run = start({});
  const auto commune = project() / ".claude" / "a1-commune.md";
  testing::write_text(commune, "hi");
  ASSERT_TRUE(forwarded_at_least(1));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(forwarded_count(), 1u);
  auto rows = peek_undelivered("a1-psyche");
  EXPECT_EQ((*rows)[0].from_id, "a1");
  std::error_code ec;
  const std::string path_text = slash_path_text(std::filesystem::canonical(commune, ec));
  EXPECT_EQ((*rows)[0].body, fmt::format("<EVENT type=\"file_drop\" kind=\"commune\" path=\"{}\" from=\"a1\"></EVENT>",
                                         path_text));
  std::filesystem::remove(commune);
  std::this_thread::sleep_for(1200ms);
  testing::write_text(commune, "hi again");
  EXPECT_TRUE(forwarded_at_least(2));
  EXPECT_FALSE(run.wait_for_exit(0ms).has_value()) << "a commune file never stops the listener";
}

TEST_F(ListenerRun, LifetimeEndsWithPulseTriggerAndBusyRecord) {
  ChildProcess run = start({"--pulse-timeout-secs", "1"});
  const auto status = run.wait_for_exit(kEventLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string out = run.stdout_text();
  EXPECT_EQ(out.rfind("PULSE_TRIGGER (", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  auto info = parse_info(testing::read_text(flat_info_path("a1")));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(std::get<std::string>(info->pid.value), "BUSY");
  EXPECT_FALSE(path_exists(perch() / ".idle-ready"));
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
}

TEST_F(ListenerRun, SecondListenerWithoutForceIsRefused) {
  ChildProcess first = start({});
  ChildProcess second = start({}, false);
  const auto status = second.wait_for_exit(kStartLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second.stderr_text(),
            fmt::format("\x1b[31m\xE2\x9A\xA0 DUPLICATE:a1 already has an active listener (pid {}); stop it with "
                        "'lark stop a1' or start with --force\x1b[0m\n",
                        first.pid()));
  EXPECT_FALSE(first.wait_for_exit(0ms).has_value());
}

// The record names a process that runs, but started long after the record was written: its
// pid was reused (this test program has it now), so no listener is active.
TEST_F(ListenerRun, ALivePidThatStartedAfterItsRecordIsNoDuplicate) {
  ASSERT_TRUE(create_dirs(perch()).ok());
  const auto info = perch() / "info.json";
  testing::write_text(info, fmt::format("{{\"pid\":{}}}", platform::current_pid()));
  std::filesystem::last_write_time(info, std::filesystem::last_write_time(info) - std::chrono::hours(1));
  ChildProcess run = start({});
  EXPECT_FALSE(run.wait_for_exit(0ms).has_value()) << run.stderr_text();
  EXPECT_EQ(lookup_agent_pid("a1", aviary_dir()), run.pid());
}

TEST_F(ListenerRun, ExitAfterDeliveryReturnsAfterTheFirstMessage) {
  ChildProcess run = start({"--exit-after-delivery"});
  ASSERT_TRUE(deliver_message("a1", "s", "only one").ok());
  const auto status = run.wait_for_exit(kEventLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.stdout_text(), "<EVENT type=\"msg\" from=\"s\">only one</EVENT>\n");
  auto info = parse_info(testing::read_text(flat_info_path("a1")));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(std::get<std::string>(info->pid.value), "BUSY");
  EXPECT_FALSE(lookup_agent_address("a1", aviary_dir()).has_value());
}

TEST_F(ListenerRun, QueuedMessagesAtStartupGiveOneDrainLine) {
  ASSERT_TRUE(enqueue_message("a1", "b", "one").ok());
  ASSERT_TRUE(enqueue_message("a1", "", "two").ok());
  ASSERT_TRUE(enqueue_message("a1", "a", "three").ok());
  ChildProcess run = start({});
  ASSERT_TRUE(run.wait_for_stdout("three</EVENT>\n", kEventLimit));
  EXPECT_NE(run.stderr_text().find("\x1b[36m\xE2\x9C\x93 DRAIN:3 queued messages (senders: a, b)\x1b[0m\n"),
            std::string::npos)
      << run.stderr_text();
  EXPECT_EQ(run.stdout_text(),
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n<EVENT type=\"msg\" from=\"\">two</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">three</EVENT>\n");
}

// A queued body prints the same whether the start-up drain or the loop's drain takes it: line
// feeds at its end are a sender's, not the message's.
TEST_F(ListenerRun, TrailingLineFeedsOfAQueuedBodyAreDroppedAtStartupAsInTheLoop) {
  ASSERT_TRUE(enqueue_message("a1", "b", "at start-up\n\n").ok());
  ChildProcess run = start({});
  ASSERT_TRUE(run.wait_for_stdout("start-up", kEventLimit)) << run.stderr_text();
  ASSERT_TRUE(enqueue_message("a1", "b", "in the loop\n").ok());
  ASSERT_TRUE(run.wait_for_stdout("in the loop", kEventLimit)) << run.stderr_text();
  EXPECT_TRUE(run.wait_for_stdout("<EVENT type=\"msg\" from=\"b\">in the loop</EVENT>\n", kEventLimit))
      << run.stdout_text();
  EXPECT_EQ(run.stdout_text(),
            "<EVENT type=\"msg\" from=\"b\">at start-up</EVENT>\n<EVENT type=\"msg\" from=\"b\">in the loop</EVENT>\n");
}

TEST_F(ListenerRun, PsycheWithParentHintWritesMinimalRecord) {
  ChildProcess run = start({"--psyche", "--parent", "p"}, true, "x-psyche");
  EXPECT_EQ(testing::read_text(aviary_dir() / "p" / "nested" / "x-psyche" / "info.json"),
            fmt::format("{{\"pid\":{}}}", run.pid()));
  // The idle marker follows the inferred parent, not the hint.
  EXPECT_TRUE(path_exists(aviary_dir() / "x" / "nested" / "x-psyche" / ".idle-ready"));
}

}  // namespace
}  // namespace lark
