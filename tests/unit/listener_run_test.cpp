// A whole listener run inside the test process: each way a run ends comes back as its outcome,
// and the process goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "delivery/agent_endpoint.h"
#include "listener/poll.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/listener_lock.h"
#include "store/perch_markers.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/listener_sandbox.h"

namespace lark {

// Found by the test framework next to RunStep, for readable failures.
void PrintTo(const RunStep& step, std::ostream* out) {
  if (step.going_on()) {
    *out << "goes on";
  } else if (step.ends_process()) {
    *out << "exits " << step.status();
  } else {
    *out << "returns";
  }
}

namespace {

using namespace std::chrono_literals;
using testing::ListenerSandbox;

// A private home, profile and project for the run, the project its working folder.
struct RunPlace {
  ListenerSandbox sandbox{"listener-run"};
  testing::ScopedCwd cwd{sandbox.project()};
};

PollOptions options_for(const std::string& agent) {
  PollOptions options;
  options.agent_id = agent;
  options.poll_interval_ms = 50;
  return options;
}

struct RunCase {
  const char* name;
  std::function<void(const std::string& agent, PollOptions& options)> arrange;
  RunStep expected;
  bool ready_file_kept;  // only a stop takes the perch's ready file away
};

const RunCase kRunEnds[] = {
    // A request older than the run's claim is a leftover and is removed; this one is dated
    // after it, as one made while the run starts.
    {"stop request made as the run starts",
     [](const std::string& agent, PollOptions&) {
       std::filesystem::create_directories(perch_path(agent));
       testing::write_text(stop_marker_path(agent), "");
       std::filesystem::last_write_time(stop_marker_path(agent),
                                        std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
     },
     RunStep::exits(0), false},
    {"lifetime over", [](const std::string&, PollOptions& options) { options.pulse_timeout_secs = 0; },
     RunStep::exits(0), true},
    {"queued message delivered at start-up with exit-after-delivery",
     [](const std::string& agent, PollOptions& options) {
       options.exit_after_delivery = true;
       ASSERT_TRUE(enqueue_message(agent, "sender", "queued before the start").ok());
     },
     RunStep::exits(0), true},
};

TEST(listener_run, each_end_of_a_run_comes_back_as_its_outcome) {
  for (const RunCase& c : kRunEnds) {
    SCOPED_TRACE(c.name);
    RunPlace place;
    const std::string agent = "run-end";
    PollOptions options = options_for(agent);
    c.arrange(agent, options);

    ListenerRun listener;
    EXPECT_EQ(listener.serve(options), c.expected);
    EXPECT_EQ(ready_file_present(perch_ready_path(agent)), c.ready_file_kept);
    EXPECT_EQ(testing::registered_pid(agent), std::nullopt);
    // The lock is let go with the run, before the process that ends on it is gone.
    const auto next = try_claim_listener(agent, platform::current_pid());
    EXPECT_TRUE(next.ok() && next->has_value()) << "the ended run still holds the agent's lock";
  }
}

TEST(listener_run, a_held_agent_ends_the_run_with_status_1) {
  RunPlace place;
  auto held = try_claim_listener("held", platform::current_pid());
  ASSERT_TRUE(held.ok() && held->has_value());

  ListenerRun listener;
  EXPECT_EQ(listener.serve(options_for("held")), RunStep::exits(1));
}

TEST(listener_run, a_delivery_in_the_loop_with_exit_after_delivery_returns) {
  RunPlace place;
  const std::string agent = "returns";
  PollOptions options = options_for(agent);
  options.exit_after_delivery = true;

  ListenerRun listener;
  std::future<RunStep> outcome = std::async(std::launch::async, [&] { return listener.serve(options); });
  ASSERT_TRUE(ListenerSandbox::wait_registered(agent, platform::current_pid(), 10s));
  ASSERT_TRUE(testing::eventually([&] { return is_idle(agent); }, 10s));
  ASSERT_TRUE(deliver_message(agent, "sender", "hello").ok());
  if (outcome.wait_for(20s) != std::future_status::ready) {
    testing::write_text(stop_marker_path(agent), "");  // lets the run end before the test fails
    FAIL() << "the run did not end after its delivery";
  }
  EXPECT_EQ(outcome.get(), RunStep::ends);
}

// Deliverable rows in the spool of a perch given as a path, so that the look itself cannot
// follow VASK_HOME.
std::int64_t pending_in(const std::filesystem::path& perch) {
  auto db = testing::must(open_spool(perch));
  return testing::must(count_pending_on(db));
}

// Writes stop requests as it goes away, for a test whose run must end before its future is
// given up.
struct EndsTheRun {
  std::vector<std::filesystem::path> stop_files;
  ~EndsTheRun() {
    for (const auto& stop : stop_files) {
      std::error_code ignored;  // a perch that was never made has no run to stop
      if (std::filesystem::is_directory(stop.parent_path(), ignored)) testing::write_text(stop, "");
    }
  }
};

class HomeOfARun : public ::testing::TestWithParam<StorePolicy> {};

// The regression tests set VASK_HOME at run time for homes of their own. A run resolves its
// home once: whatever it does after a change of the variable (claim, records, registration,
// alarms, forwarded files, messages, its end) stays in the home it started in. The change
// comes while a forced start waits for the agent's lock, before any of that.
TEST_P(HomeOfARun, keeps_every_file_in_the_home_it_started_in) {
  testing::ScopedStorePolicy policy(GetParam());
  RunPlace place;
  const std::string agent = "settled";
  const std::filesystem::path aviary = place.sandbox.home() / "aviary";
  const std::filesystem::path flat = aviary / agent;
  ASSERT_TRUE(create_alarm(agent, now_secs() - 1, "due at the start").ok());
  std::optional<platform::FileLock> held = testing::must(try_claim_listener(agent, platform::current_pid()));
  ASSERT_TRUE(held.has_value());
  testing::TempDir elsewhere("home-elsewhere");

  PollOptions options = options_for(agent);
  options.force = true;
  OutputCapture output;
  ListenerRun listener;
  std::future<RunStep> outcome = std::async(std::launch::async, [&] { return listener.serve(options); });
  // Whatever fails below, the run is asked to end, wherever it looks, before the test waits for it.
  const EndsTheRun ends_the_run{{flat / ".stop", elsewhere / "aviary" / agent / ".stop"}};
  ASSERT_TRUE(testing::eventually([&] { return stop_requested_at(flat / ".stop"); }, 20s));
  testing::ScopedEnv moved("VASK_HOME", platform::path_to_text_lossy(elsewhere.path()));
  held.reset();  // the forced start takes the lock now

  const auto registered = [&] { return lookup_agent_pid(agent, aviary) == platform::current_pid(); };
  ASSERT_TRUE(testing::eventually(registered, 20s));
  ASSERT_TRUE(testing::eventually([&] { return output.out().find("due at the start") != std::string::npos; }, 20s));
  ASSERT_TRUE(testing::eventually([&] { return is_idle_at(flat / ".idle-ready"); }, 20s));
  const auto delivered = deliver_message_in(aviary, agent, "sender", "over the wire");
  ASSERT_TRUE(delivered.ok() && *delivered == Delivery::delivered) << "the run did not take the message";
  testing::write_text(place.sandbox.project() / ".claude" / (agent + "-commune.md"), "notes");
  const std::filesystem::path psyche = aviary / agent / "nested" / (agent + "-psyche");
  ASSERT_TRUE(testing::eventually([&] { return path_exists(spool_file(psyche)) && pending_in(psyche) == 1; }, 20s));
  testing::write_text(flat / ".stop", "");

  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready) << "the run did not see its stop request";
  EXPECT_EQ(outcome.get(), RunStep::exits(0));
  EXPECT_NE(output.out().find("over the wire"), std::string::npos);
  EXPECT_EQ(load_pulse_file(place.sandbox.home() / "pulses" / (agent + ".json")).entries.size(), 0u);
  EXPECT_EQ(lookup_agent_pid(agent, aviary), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "the run wrote into the home VASK_HOME names now";
}

INSTANTIATE_TEST_SUITE_P(Policies, HomeOfARun, ::testing::ValuesIn(testing::store_policies_here()),
                         [](const auto& info) { return testing::store_policy_name(info.param); });

}  // namespace
}  // namespace lark
