// Regression tests for alarm firing, driving the listener's own poll loop in process. Each
// test builds an isolated vask home, schedules one alarm, runs poll_listen on a detached
// thread and waits at most five seconds for evidence that the alarm fired.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/aviary.h"
#include "runtime/clock.h"
#include "runtime/fatal.h"
#include "store/perch_path.h"
#include "store/spool.h"
#include "store/pulse_file.h"
#include "listener/poll.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

void init_test_env() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string name = fmt::format("vask-18.7.1-test-{}-{}", lark::platform::current_pid(),
                                         lark::epoch_nanos_or_zero());
    const std::filesystem::path test_home = std::filesystem::temp_directory_path() / name;
    const std::filesystem::path vask_home = test_home / "vask";
    std::error_code ignored;  // a failure here shows up as a failed fire below
    std::filesystem::create_directories(test_home, ignored);
    std::filesystem::create_directories(vask_home, ignored);
    const std::string home_text = lark::platform::path_to_text_lossy(test_home);
    lark::platform::set_env("HOME", home_text);
    lark::platform::set_env("USERPROFILE", home_text);
    lark::platform::set_env("VASK_HOME", lark::platform::path_to_text_lossy(vask_home));
    lark::platform::set_env("VASK_TRAMPOLINE_GUARD", "1");
  });
}

std::string unique_agent_id(const std::string& label) {
  return fmt::format("{}-{}-{}", label, lark::platform::current_pid(), lark::epoch_nanos_or_zero());
}

// Removes what can be removed of a folder in one pass, deepest entries first. A detached loop
// may still hold its spool open, and std::filesystem::remove_all (libstdc++ on Windows) keeps
// trying such an entry forever: under wine load that hung the whole test binary.
void remove_tree_once(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) std::filesystem::remove(*entry, ec);
  std::filesystem::remove(dir, ec);
}

void reset_agent_state(const std::string& agent) {
  std::error_code ignored;  // cleanup is best effort: a detached loop may still be writing
  std::filesystem::remove(lark::pulse_dir() / lark::platform::path_from_text(agent + ".json"), ignored);
  remove_tree_once(lark::aviary_dir() / lark::platform::path_from_text(agent));
}

bool is_timed_pulse(const lark::SpoolMessage& message) {
  return message.body.size() >= 12 && message.body.compare(0, 12, "TIMED PULSE ") == 0;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

bool wait_for_alarm_fire(const std::string& agent, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path pulse_file =
      lark::pulse_dir() / lark::platform::path_from_text(agent + ".json");
  for (;;) {
    if (!(std::chrono::steady_clock::now() < deadline)) return false;
    std::error_code ec;
    if (std::filesystem::exists(pulse_file, ec)) {
      auto text = lark::platform::read_file(pulse_file);
      if (trim(text ? *text : std::string()) == "[]") return true;
    }
    if (auto messages = lark::peek_undelivered(agent)) {
      for (const auto& m : *messages) {
        if (is_timed_pulse(m)) return true;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

std::thread start_poll_thread(const std::string& agent) {
  return std::thread([id = agent] {
    (void)lark::run_thread_body([&] {
      lark::PollOptions options;
      options.agent_id = id;
      options.force = true;
      options.live = true;
      options.pulse_timeout_secs = 30;
      lark::ListenerRun listener;
      (void)listener.serve(options);  // a run that ends ends only this thread
    });
  });
}

TEST(mid_iteration_alarm, startup_scan_still_fires_within_5s) {
  init_test_env();
  const std::string agent = unique_agent_id("startup-scan");
  reset_agent_state(agent);
  const std::int64_t now = lark::now_secs();
  ASSERT_TRUE(lark::create_alarm(agent, now - 5, "startup-scan-fire-me").ok());
  std::thread poll = start_poll_thread(agent);
  const bool fired = wait_for_alarm_fire(agent, 5s);
  poll.detach();
  reset_agent_state(agent);
  if (!fired) FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
}

TEST(mid_iteration_alarm, mid_iteration_alarm_fires_within_5s) {
  init_test_env();
  const std::string agent = unique_agent_id("mid-iter");
  reset_agent_state(agent);
  std::thread poll = start_poll_thread(agent);
  std::this_thread::sleep_for(2s);
  const std::int64_t now = lark::now_secs();
  ASSERT_TRUE(lark::create_alarm(agent, now + 2, "mid-iter-fire-me").ok());
  std::error_code ignored;  // the marker may not exist yet
  std::filesystem::remove(lark::perch_path(agent) / ".idle-ready", ignored);
  const bool fired = wait_for_alarm_fire(agent, 5s);
  poll.detach();
  reset_agent_state(agent);
  if (!fired) FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
}

}  // namespace

int main(int argc, char** argv) {
  lark::platform::prepare_process();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS() == 0 ? 0 : 101;
  // Detached poll loops are still running: end without tearing down statics under them.
  lark::platform::exit_process(status);
}
