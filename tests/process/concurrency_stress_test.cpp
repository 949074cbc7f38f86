// Many writers and more than one reader on one agent's files at once, in threads and in
// helper processes: nothing may be lost and nothing handed out twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "store/spool.h"
#include "listener/alarm_fire.h"
#include "store/pulse_file.h"
#include "platform/path_text.h"
#include "platform/spawn.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::program_path;
using testing::read_text;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;

using Clock = std::chrono::steady_clock;

using testing::must;

// Bounds the alarm test's polling loop. It is checked only after a pass that did not finish the
// work, so a last pass that empties the file counts as success even when it is late.
constexpr auto kDeadline = std::chrono::seconds(90);

// Runs a helper program on a thread of its own; the exit status (or -1 when it could not be
// started, with the reason) is ready after join().
class HelperRun {
 public:
  // The thread starts inside the constructor and writes through this, so the object must stay
  // where it was built. Call join() once before reading status() or error(): nothing else orders
  // those reads after the writes, and destroying a thread that is still joinable ends the test
  // program.
  HelperRun(std::string name, std::vector<std::string> args)
      : thread_([this, name = std::move(name), args = std::move(args)] {
          auto r = platform::spawn_and_wait(program_path(name), args, {});
          if (r) {
            status_ = *r;
          } else {
            error_ = r.message();
          }
        }) {}
  void join() { thread_.join(); }
  int status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  int status_ = -1;
  std::string error_;
  // Declared last because members are initialized in this order: the thread may write status_ and
  // error_ at once, and their initializers must have run by then.
  std::thread thread_;
};

// A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "", "b". Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a closing newline, end is npos and the count becomes huge; substr cuts it at the end
    // of the text, so an unfinished last line is still returned.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Checks both directions: an expected text must have a count of exactly 1, with absence counted as
// 0, and a text outside the list fails too. Failures are added without stopping, so one run shows
// all the differences.
void expect_each_once(const std::map<std::string, int>& seen, const std::vector<std::string>& expected) {
  std::map<std::string, int> missing_or_twice;
  for (const std::string& e : expected) {
    const auto it = seen.find(e);
    const int n = it == seen.end() ? 0 : it->second;
    if (n != 1) missing_or_twice[e] = n;
  }
  for (const auto& [text, n] : seen) {
    if (std::find(expected.begin(), expected.end(), text) == expected.end()) {
      ADD_FAILURE() << "unexpected text handed out: " << text;
    }
  }
  for (const auto& [text, n] : missing_or_twice) {
    ADD_FAILURE() << text << " handed out " << n << " times";
  }
}

TEST(ConcurrencyStress, TwoDrainersHandOutEveryMessageOnce) {
  TempHome home;
  TempDir work;
  const std::string agent = "agent";
  constexpr int kEach = 40;
  const std::filesystem::path stop = work / "stop";
  const std::filesystem::path process_out = work / "drained.txt";

  // 4 sources of 40 give 160 distinct texts, "t0-0" to "proc-39". They must match the bodies the
  // writers build, since the tally compares whole strings.
  std::vector<std::string> expected;
  for (const char* source : {"t0", "t1", "t2", "proc"}) {
    for (int i = 0; i < kEach; ++i) expected.push_back(std::string(source) + "-" + std::to_string(i));
  }

  HelperRun drainer_process("spool_worker", {"drain", agent, platform::path_to_text_lossy(stop),
                                             platform::path_to_text_lossy(process_out)});
  std::atomic<bool> stopping{false};
  std::mutex seen_mutex;
  std::map<std::string, int> seen;
  std::vector<std::string> errors;  // guarded by seen_mutex
  auto drain_into_seen = [&] {
    // Drained before the lock is taken, so that the two threads really overlap in the spool; the
    // mutex covers only the shared tally and error list.
    auto texts = drain_messages(agent);
    std::lock_guard lock(seen_mutex);
    if (!texts) {
      errors.push_back("drain: " + texts.message());
      return;
    }
    for (const std::string& t : *texts) ++seen[t];
  };
  std::vector<std::thread> drainers;
  for (int d = 0; d < 2; ++d) {
    drainers.emplace_back([&] {
      while (!stopping) {
        drain_into_seen();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // One more pass after the flag is seen: stopping is set only once the writers have finished,
      // so this pass starts after the last enqueue and picks up what arrived since the loop's
      // previous drain.
      drain_into_seen();
    });
  }

  HelperRun enqueuer_process("spool_worker", {"enqueue", agent, "proc", std::to_string(kEach)});
  std::vector<std::thread> enqueuers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    enqueuers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (Status s = enqueue_message(agent, "", body); !s) {
          std::lock_guard lock(seen_mutex);
          errors.push_back("enqueue " + body + ": " + s.message());
        }
      }
    });
  }
  // Writers finish first, then both kinds of drainer are told to stop, then they are joined.
  // Signalling earlier could let the drainers leave while messages are still being added.
  for (auto& e : enqueuers) e.join();
  enqueuer_process.join();
  write_text(stop, "");
  stopping = true;
  for (auto& d : drainers) d.join();
  drainer_process.join();

  // The fatal checks wait until the threads are joined; returning from the test with a joinable
  // thread would end the whole program.
  ASSERT_EQ(enqueuer_process.status(), 0) << enqueuer_process.error();
  ASSERT_EQ(drainer_process.status(), 0) << drainer_process.error();
  for (const std::string& e : errors) ADD_FAILURE() << e;
  drain_into_seen();  // whatever no drainer took is still counted, and must not exist
  for (const std::string& line : split_lines(read_text(process_out))) ++seen[line];
  expect_each_once(seen, expected);
  EXPECT_EQ(must(count_pending(agent)), 0);
}

// Writer threads and a writer process schedule alarms that are all due at once while the
// listener's part (reload, drain, commit) runs every few milliseconds.
TEST(ConcurrencyStress, EveryAlarmReachesTheSpoolOnce) {
  TempHome home;
  const std::string agent = "agent";
  constexpr int kEach = 50;
  // One second in the past, so each alarm is already due when it is written.
  const std::int64_t due = now_secs() - 1;
  const std::filesystem::path path = pulse_file_path(agent);

  std::vector<std::string> expected;
  for (const char* source : {"t0", "t1", "t2", "proc"}) {
    for (int i = 0; i < kEach; ++i) expected.push_back(std::string(source) + "-" + std::to_string(i));
  }

  HelperRun writer_process("alarm_writer", {agent, "proc", std::to_string(kEach), std::to_string(due)});
  std::atomic<int> writers_left{3};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A non-fatal check on purpose: a fatal one would return from the lambda before the
        // countdown below, and the polling loop would then run to its deadline.
        EXPECT_TRUE(create_alarm(agent, due, "t" + std::to_string(t) + "-" + std::to_string(i)).ok());
      }
      --writers_left;
    });
  }
  std::atomic<bool> process_done{false};
  // Joining the process blocks, so a separate thread does it and raises a flag that the polling
  // loop can test between passes.
  std::thread process_waiter([&] {
    writer_process.join();
    process_done = true;
  });

  // The reload happens on every pass here, so that what is tested is the store and the firing,
  // not how a poll loop notices that the file changed.
  const auto start = Clock::now();
  std::size_t fired = 0;
  bool timed_out = false;
  for (;;) {
    // Sampled before the file is read. If it were read afterwards, a writer could add its last
    // alarm after the file was seen empty and finish before the test of the flag, and the loop
    // would leave that alarm behind.
    const bool writers_done = writers_left == 0 && process_done;
    std::vector<AlarmEntry> cache = load_pulse_file(path).entries;
    fired += drain_due_into_cache(cache, agent, path);
    if (writers_done && read_text(path) == "[]") break;
    if (Clock::now() - start > kDeadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& w : writers) w.join();
  process_waiter.join();
  ASSERT_EQ(writer_process.status(), 0) << writer_process.error();
  ASSERT_FALSE(timed_out) << "alarms still in the file: " << read_text(path);

  // 4 sources of 50 make 200 firings. This total alone could hide one alarm lost and another fired
  // twice, so the texts are tallied below as well.
  EXPECT_EQ(fired, expected.size());
  EXPECT_EQ(read_text(path), "[]");
  std::map<std::string, int> seen;
  const std::string header = "__REPLY_TO__:" + agent + "\nTIMED PULSE (target=";
  for (const std::string& text : must(drain_messages(agent))) {
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    // The message starts 3 characters after the first "): ", so a text ending in "): t0-5" is
    // tallied as "t0-5".
    const std::size_t message_at = text.find("): ");
    ASSERT_NE(message_at, std::string::npos) << text;
    ++seen[text.substr(message_at + 3)];
  }
  expect_each_once(seen, expected);
}

}  // namespace
}  // namespace lark
