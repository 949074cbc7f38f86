// Stress over real processes: nothing addressed to an agent may be lost or printed twice,
// whether its listener is killed mid-stream, alarms are written by racing threads and
// processes, or many listeners share one vask home.
//
// Windows builds run under wine here, where every process start costs about 0.3 s and every
// spool operation is slower; the message and alarm counts are smaller there (chosen at run
// time by the executable suffix) so each test stays well inside a minute. Twenty listeners
// start and stop within a few seconds under wine too, so that count is the same on both. The
// waits are generous and only bound the test; no assertion is about speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "store/file_ops.h"
#include "delivery/agent_endpoint.h"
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
using Clock = std::chrono::steady_clock;
using testing::on_windows;

constexpr auto kStartLimit = 60s;
constexpr auto kOutcomeLimit = 90s;

// Bodies of the event blocks on standard output, counted per event type ("msg", "alarm") and
// body. The events of these tests are short, so each is one line.
using EventCounts = std::map<std::string, std::map<std::string, int>>;

struct PrintedEvent {
  std::string type;
  std::string attributes;
  std::string body;
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::vector<PrintedEvent> events_in(const std::string& out) {
  std::vector<PrintedEvent> events;
  constexpr std::string_view open = "<EVENT type=\"";
  constexpr std::string_view close = "</EVENT>";
  for (std::string_view line : lines_of(out)) {
    if (!line.starts_with(open) || !line.ends_with(close)) continue;
    const std::size_t type_end = line.find('"', open.size());
    const std::size_t head_end = line.find('>');
    if (type_end == std::string_view::npos || head_end == std::string_view::npos) continue;
    events.push_back({std::string(line.substr(open.size(), type_end - open.size())),
                      std::string(line.substr(type_end + 1, head_end - type_end - 1)),
                      std::string(line.substr(head_end + 1, line.size() - close.size() - head_end - 1))});
  }
  return events;
}

EventCounts count_events(const std::vector<std::string>& outputs) {
  EventCounts counts;
  for (const std::string& out : outputs) {
    for (const PrintedEvent& e : events_in(out)) ++counts[e.type][e.body];
  }
  return counts;
}

// Every expected body printed exactly once as an event of this type, and no other body: the
// faults are listed by name.
std::string once_each_faults(const EventCounts& counts, const std::string& type,
                             const std::vector<std::string>& expected) {
  std::map<std::string, int> seen;
  if (auto it = counts.find(type); it != counts.end()) seen = it->second;
  std::string faults;
  for (const std::string& body : expected) {
    const int n = seen.contains(body) ? seen[body] : 0;
    if (n != 1) faults += fmt::format(" {}x{}", body, n);
    seen.erase(body);
  }
  for (const auto& [body, n] : seen) faults += fmt::format(" unexpected:{}x{}", body, n);
  return faults;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.push_back(fmt::format("{}-{}", prefix, i));
  return items;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& items) {
  to.insert(to.end(), items.begin(), items.end());
}

std::size_t undelivered_count(std::string_view agent) {
  auto rows = peek_undelivered(agent);
  return rows ? rows->size() : 0;
}

std::size_t undelivered_with_prefix(std::string_view agent, std::string_view prefix) {
  auto rows = peek_undelivered(agent);
  if (!rows) return 0;
  std::size_t n = 0;
  for (const SpoolMessage& row : *rows) n += row.body.starts_with(prefix) ? 1 : 0;
  return n;
}

std::string terminated_line(std::string_view agent) {
  return fmt::format("\x1b[36m\xE2\x9C\x96 TERMINATED:{}\x1b[0m\n", agent);
}

class ListenerStress : public ::testing::Test {
 protected:
  ChildProcess start_program(const std::string& name, const std::vector<std::string>& args) {
    return sandbox_.start(name, args);
  }

  ChildProcess start_listener(const std::string& agent, std::vector<std::string> extra = {}) {
    return sandbox_.start_listener(agent, extra);
  }

  // Registered by this very process: a row left behind by an earlier listener does not count.
  static bool wait_registered(std::string_view agent, const ChildProcess& run) {
    return testing::ListenerSandbox::wait_registered(agent, run.pid(), kStartLimit);
  }

  static bool wait_for_events(const ChildProcess& run, const std::string& type,
                              const std::vector<std::string>& bodies) {
    return testing::eventually(
        [&] {
          const EventCounts counts = count_events({run.stdout_text()});
          const auto it = counts.find(type);
          if (it == counts.end()) return bodies.empty();
          for (const std::string& b : bodies) {
            if (!it->second.contains(b)) return false;
          }
          return true;
        },
        kOutcomeLimit);
  }

  static void stop_listener(std::string_view agent, ChildProcess& run) {
    ASSERT_TRUE(platform::write_file(stop_marker_path_of(agent), "").ok());
    const auto status = run.wait_for_exit(kOutcomeLimit);
    ASSERT_TRUE(status.has_value()) << agent << " did not stop\n" << run.stderr_text();
    EXPECT_EQ(*status, 0) << agent << "\n" << run.stderr_text();
    EXPECT_NE(run.stderr_text().find(terminated_line(agent)), std::string::npos) << run.stderr_text();
  }

  static std::filesystem::path stop_marker_path_of(std::string_view agent) {
    return flat_perch_dir(agent) / ".stop";
  }

  testing::ListenerSandbox sandbox_{"lark-stress"};
};

// The listener is killed while two processes queue into its spool; messages it had printed,
// messages it held for its busy agent and messages queued around the kill are each printed
// exactly once across the killed run and a forced restart.
TEST_F(ListenerStress, KilledListenerLosesNothingQueuedAndRestartPrintsEachOnce) {
  const bool wine = on_windows();
  const int printed_n = wine ? 15 : 40;   // over TCP to the idle first run
  const int held_n = wine ? 15 : 40;      // over TCP while busy: the first run spools them
  const int queued_n = wine ? 60 : 150;   // per spool writer, running across the kill
  const int late_n = wine ? 30 : 60;      // delivered after the kill, across the restart
  const std::string pause_ms = wine ? "5" : "2";
  const auto idle_marker = perch_path("a1") / ".idle-ready";

  ChildProcess first = start_listener("a1");
  ASSERT_TRUE(wait_registered("a1", first)) << first.stderr_text();

  ChildProcess printer = start_program("listener_feeder", {"deliver", "a1", "s", "A", std::to_string(printed_n), "0"});
  ASSERT_EQ(printer.wait_for_exit(kOutcomeLimit), 0) << printer.stderr_text();
  ASSERT_TRUE(wait_for_events(first, "msg", numbered("A", printed_n))) << first.stdout_text();

  // Busy from now on. The run marks the agent idle again right after a delivery, so the
  // marker is removed until it has stayed away for longer than a pass.
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ignored;
        std::filesystem::remove(idle_marker, ignored);
        std::this_thread::sleep_for(700ms);
        return !path_exists(idle_marker);
      },
      kOutcomeLimit));

  ChildProcess holder = start_program("listener_feeder", {"deliver", "a1", "s", "B", std::to_string(held_n), "0"});
  ASSERT_EQ(holder.wait_for_exit(kOutcomeLimit), 0) << holder.stderr_text();
  // Everything it sent has been read off the socket and spooled before the kill: a frame
  // still waiting in the listening socket's backlog would die with the process, since the
  // wire protocol has no acknowledgement.
  ASSERT_TRUE(testing::eventually([&] { return undelivered_with_prefix("a1", "B-") == static_cast<std::size_t>(held_n); },
                         kOutcomeLimit))
      << undelivered_with_prefix("a1", "B-");

  std::vector<ChildProcess> queuers;
  for (const char* prefix : {"C", "D"}) {
    queuers.push_back(start_program("listener_feeder", {"enqueue", "a1", "s", prefix, std::to_string(queued_n), pause_ms}));
  }
  // Kill while both writers are part-way through.
  ASSERT_TRUE(testing::eventually(
      [&] { return undelivered_with_prefix("a1", "C-") >= 10 && undelivered_with_prefix("a1", "D-") >= 10; },
      kOutcomeLimit));
  first.kill();
  ASSERT_EQ(first.wait_for_exit(kOutcomeLimit), 137);
  const std::size_t queued_at_kill = undelivered_count("a1");
  EXPECT_GT(queued_at_kill, static_cast<std::size_t>(held_n));
  // The killed run leaves its claim behind: ready file and registry row.
  EXPECT_TRUE(path_exists(perch_path("a1") / "ready"));
  EXPECT_EQ(lookup_agent_pid("a1", aviary_dir()), first.pid());

  // A sender that still finds the dead run's row falls back to the spool; once the restart
  // has registered, it reaches the new run over TCP.
  ChildProcess late = start_program("listener_feeder", {"deliver", "a1", "s", "E", std::to_string(late_n), pause_ms});
  ASSERT_TRUE(testing::eventually([&] { return undelivered_with_prefix("a1", "E-") >= 3; }, kOutcomeLimit)) << late.stderr_text();
  ChildProcess second = start_listener("a1", {"--force"});
  ASSERT_TRUE(wait_registered("a1", second)) << second.stderr_text();

  for (ChildProcess& q : queuers) EXPECT_EQ(q.wait_for_exit(kOutcomeLimit), 0) << q.stderr_text();
  EXPECT_EQ(late.wait_for_exit(kOutcomeLimit), 0) << late.stderr_text();

  std::vector<std::string> after_kill = numbered("B", held_n);
  append(after_kill, numbered("C", queued_n));
  append(after_kill, numbered("D", queued_n));
  append(after_kill, numbered("E", late_n));
  EXPECT_TRUE(wait_for_events(second, "msg", after_kill)) << second.stderr_text();
  stop_listener("a1", second);

  // The first run printed only what reached it while idle; the restart started with a drain.
  const EventCounts first_counts = count_events({first.stdout_text()});
  EXPECT_EQ(once_each_faults(first_counts, "msg", numbered("A", printed_n)), "");
  EXPECT_NE(second.stderr_text().find("DRAIN:"), std::string::npos) << second.stderr_text();

  std::vector<std::string> all = numbered("A", printed_n);
  append(all, after_kill);
  const EventCounts counts = count_events({first.stdout_text(), second.stdout_text()});
  EXPECT_EQ(once_each_faults(counts, "msg", all), "");
  EXPECT_EQ(counts.size(), 1u) << "only msg events expected";
  EXPECT_EQ(undelivered_count("a1"), 0u);
}

// A host that reads the listener's output slowly, and then the listener killed while it waits
// to write: every queued message is printed by the killed run or by its successor, and at most
// the chunk whose marks were not committed when the kill came (kDeliveryMarkBatch messages)
// is printed twice.
TEST_F(ListenerStress, KillDuringASlowReadersDrainLosesNothing) {
  const int queued_n = testing::on_windows() ? 400 : 3000;
  {
    // One connection kept open makes each queued message cheap.
    auto keep_open = open_agent_spool("a1");
    ASSERT_TRUE(keep_open.ok()) << keep_open.message();
    for (int i = 0; i < queued_n; ++i) ASSERT_TRUE(enqueue_message("a1", "s", fmt::format("M-{}", i)).ok());
  }
  platform::ChildOptions slow = sandbox_.child_options();
  slow.stdout_read_pause = 20ms;
  auto first = ChildProcess::start(testing::program_path("lark"), {"poll", "a1", "listen"}, slow);
  ASSERT_TRUE(first.ok()) << first.message();
  // Killed part-way through, while it waits for the slow reader.
  ASSERT_TRUE(testing::eventually([&] { return events_in(first->stdout_text()).size() >= 100; }, kOutcomeLimit))
      << first->stderr_text();
  first->kill();
  ASSERT_EQ(first->wait_for_exit(kOutcomeLimit), 137);
  ASSERT_TRUE(testing::eventually([&] { return first->output_closed(); }, kOutcomeLimit));
  const std::size_t printed_first = events_in(first->stdout_text()).size();
  ASSERT_LT(printed_first, static_cast<std::size_t>(queued_n)) << "killed too late to show anything";
  // Whatever was not printed is still queued.
  EXPECT_GE(undelivered_count("a1") + printed_first, static_cast<std::size_t>(queued_n));

  ChildProcess second = start_listener("a1");
  ASSERT_TRUE(wait_registered("a1", second)) << second.stderr_text();
  const std::vector<std::string> all = numbered("M", queued_n);
  ASSERT_TRUE(wait_for_events(second, "msg", {all.back()})) << second.stderr_text();
  stop_listener("a1", second);

  const EventCounts counts = count_events({first->stdout_text(), second.stdout_text()});
  int missing = 0;
  int twice = 0;
  std::map<std::string, int> seen = counts.contains("msg") ? counts.at("msg") : std::map<std::string, int>{};
  for (const std::string& body : all) {
    const int n = seen.contains(body) ? seen[body] : 0;
    missing += n == 0 ? 1 : 0;
    twice += n > 1 ? n - 1 : 0;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_LE(twice, static_cast<int>(kDeliveryMarkBatch));
  EXPECT_EQ(undelivered_count("a1"), 0u);
}

// Four threads of this process and one helper process schedule alarms for a running listener
// while it fires earlier ones; each alarm is printed exactly once, for its own second, and the
// pulse file ends empty.
TEST_F(ListenerStress, AlarmsFromRacingWritersFireOnceEach) {
  const bool wine = on_windows();
  const int threads_n = 4;
  const int per_writer = wine ? 15 : 40;
  const auto pause = wine ? 60ms : 25ms;  // writers keep adding while earlier alarms fire

  ChildProcess run = start_listener("a1");
  ASSERT_TRUE(wait_registered("a1", run)) << run.stderr_text();

  ChildProcess writer = start_program(
      "listener_feeder", {"alarm", "a1", "P", std::to_string(per_writer), std::to_string(pause.count())});
  std::mutex mutex;
  std::map<std::string, std::int64_t> epochs;  // alarm text -> its target second
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_writer; ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        const std::string text = fmt::format("T{}-{}", t, i);
        const std::int64_t epoch = now_secs() + 1 + (i + t) % 2;
        EXPECT_TRUE(create_alarm("a1", epoch, text).ok());
        std::lock_guard lock(mutex);
        epochs[text] = epoch;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(writer.wait_for_exit(kOutcomeLimit), 0) << writer.stderr_text();
  // The helper lists "<text> <epoch>" for each alarm it made.
  const std::string listed = writer.stdout_text();
  for (std::string_view line : lines_of(listed)) {
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string_view::npos) << line;
    epochs[std::string(line.substr(0, space))] = std::stoll(std::string(line.substr(space + 1)));
  }
  ASSERT_EQ(epochs.size(), static_cast<std::size_t>((threads_n + 1) * per_writer));

  std::vector<std::string> texts;
  for (const auto& [text, epoch] : epochs) texts.push_back(text);
  EXPECT_TRUE(wait_for_events(run, "alarm", texts)) << run.stderr_text();
  EXPECT_TRUE(testing::eventually([&] { return testing::read_text(pulse_file_path("a1")) == "[]"; }, kOutcomeLimit))
      << testing::read_text(pulse_file_path("a1"));
  stop_listener("a1", run);

  const EventCounts counts = count_events({run.stdout_text()});
  EXPECT_EQ(once_each_faults(counts, "alarm", texts), "");
  EXPECT_EQ(counts.size(), 1u) << "only alarm events expected";
  for (const PrintedEvent& e : events_in(run.stdout_text())) {
    const auto it = epochs.find(e.body);
    if (it == epochs.end()) continue;
    EXPECT_NE(e.attributes.find(fmt::format("target-time=\"{}\"", local_time_text(it->second))), std::string::npos)
        << e.body << ": " << e.attributes;
  }
  EXPECT_EQ(testing::read_text(pulse_file_path("a1")), "[]");
  EXPECT_EQ(undelivered_count("a1"), 0u);
}

// Two listeners of one fresh agent started at the same moment, eight times over: each time
// exactly one runs and the other reports the duplicate.
TEST_F(ListenerStress, TwinStartsLeaveExactlyOneListener) {
  for (int round = 0; round < 8; ++round) {
    const std::string agent = fmt::format("twin{}", round);
    SCOPED_TRACE(agent);
    std::vector<ChildProcess> twins;
    twins.push_back(start_listener(agent));
    twins.push_back(start_listener(agent));
    std::optional<int> status[2];
    ASSERT_TRUE(testing::eventually(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (!status[i]) status[i] = twins[i].wait_for_exit(0ms);
          }
          return status[0] || status[1];
        },
        kStartLimit))
        << "both twins still run";
    const int refused = status[0] ? 0 : 1;
    ChildProcess& runner = twins[1 - refused];
    EXPECT_EQ(status[refused], 1) << twins[refused].stderr_text();
    EXPECT_NE(twins[refused].stderr_text().find(fmt::format("DUPLICATE:{} already has an active listener (pid {})",
                                                            agent, runner.pid())),
              std::string::npos)
        << twins[refused].stderr_text();
    ASSERT_TRUE(wait_registered(agent, runner)) << runner.stderr_text();
    EXPECT_FALSE(runner.wait_for_exit(0ms).has_value());
    stop_listener(agent, runner);
  }
}

// Many agents of one home start at once; each is reachable, each stops cleanly, and the
// registry ends empty.
TEST_F(ListenerStress, ManyListenersStartReachAndStopCleanly) {
  const int agents_n = 20;
  std::vector<std::string> agents;
  for (int i = 0; i < agents_n; ++i) agents.push_back(fmt::format("m{:02}", i));

  std::vector<ChildProcess> runs;
  for (const std::string& agent : agents) runs.push_back(start_listener(agent));
  for (int i = 0; i < agents_n; ++i) {
    ASSERT_TRUE(wait_registered(agents[i], runs[i])) << agents[i] << "\n" << runs[i].stderr_text();
  }

  for (const std::string& agent : agents) ASSERT_TRUE(deliver_message(agent, "t", "ping " + agent).ok()) << agent;
  for (int i = 0; i < agents_n; ++i) {
    SCOPED_TRACE(agents[i]);
    EXPECT_TRUE(runs[i].wait_for_stdout(fmt::format("<EVENT type=\"msg\" from=\"t\">ping {}</EVENT>\n", agents[i]),
                                        kOutcomeLimit))
        << runs[i].stdout_text() << runs[i].stderr_text();
  }

  for (const std::string& agent : agents) {
    ASSERT_TRUE(platform::write_file(stop_marker_path_of(agent), "").ok());
  }
  for (int i = 0; i < agents_n; ++i) {
    SCOPED_TRACE(agents[i]);
    const auto status = runs[i].wait_for_exit(kOutcomeLimit);
    ASSERT_TRUE(status.has_value()) << runs[i].stderr_text();
    EXPECT_EQ(*status, 0) << runs[i].stderr_text();
    EXPECT_NE(runs[i].stderr_text().find(terminated_line(agents[i])), std::string::npos) << runs[i].stderr_text();
    EXPECT_FALSE(lookup_agent_address(agents[i], aviary_dir()).has_value());
    // Each run printed its own message and nothing else.
    EXPECT_EQ(runs[i].stdout_text(), fmt::format("<EVENT type=\"msg\" from=\"t\">ping {}</EVENT>\n", agents[i]));
  }

  auto registry = open_registry(aviary_dir());
  ASSERT_TRUE(registry.ok()) << registry.message();
  auto rows = registry->prepare("SELECT COUNT(*) FROM agents");
  ASSERT_TRUE(rows.ok()) << rows.message();
  auto stepped = rows->step();
  ASSERT_TRUE(stepped.ok() && *stepped) << (stepped.ok() ? "no row" : stepped.message());
  EXPECT_EQ(rows->column_int64(0), 0);
}

}  // namespace
}  // namespace lark
