// `lark send` and `lark alarm` succeed only when the work is done: the frame written to a live
// listener or committed to the spool, the alarm in its pulse file. Anything else is status 1
// and one line on standard error that says what failed.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/agent_endpoint.h"
#include "cli/cli.h"
#include "runtime/output.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/spool.h"
#include "kit/file_growth_limit.h"
#include "platform/fs.h"
#include "support/listener_sandbox.h"
#include "support/endpoint_receive.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct Outcome {
  int status;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  OutputCapture capture;
  const int status = run_cli(args);
  return {status, capture.err()};
}

// One line, naming what failed.
void expect_one_line_failure(const Outcome& o, std::string_view needle) {
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_NE(o.err.find(needle), std::string::npos) << o.err;
}

TEST(SenderOutcome, NothingStoredIsAFailure) {
  struct Case {
    const char* name;
    void (*block)(const testing::TempHome& home);
    std::vector<std::string> args;
    const char* needle;
  };
  const Case cases[] = {
      {"perch path is a file",
       [](const testing::TempHome&) { testing::write_text(aviary_dir() / "b1", "not a folder"); },
       {"lark", "send", "b1", "hello"}, "Failed to queue message for b1"},
      {"pulse file's temporary path is a folder",
       [](const testing::TempHome&) { ASSERT_TRUE(create_dirs(pulse_dir() / "a1.json.tmp").ok()); },
       {"lark", "alarm", "a1", "+5", "wake"}, "Failed to store the alarm"},
      {"pulse file is a folder",
       [](const testing::TempHome&) { ASSERT_TRUE(create_dirs(pulse_dir() / "a1.json").ok()); },
       {"lark", "alarm", "a1", "+5", "wake"}, "Failed to store the alarm"},
      {"pulses folder is a file",
       [](const testing::TempHome& home) {
         ASSERT_TRUE(create_dirs(home.home()).ok());
         testing::write_text(home.home() / "pulses", "x");
       },
       {"lark", "alarm", "a1", "+5", "wake"}, "pulses"},
      // Stands in for a home that cannot be written (permissions do not stop root).
      {"home is a file",
       [](const testing::TempHome& home) { testing::write_text(home.home(), "x"); },
       {"lark", "send", "b1", "hello"}, ""},  // the platforms word it differently
      {"home is a file, alarm",
       [](const testing::TempHome& home) { testing::write_text(home.home(), "x"); },
       {"lark", "alarm", "a1", "+5", "wake"}, ""},
      {"alarm text not UTF-8", [](const testing::TempHome&) {},
       {"lark", "alarm", "a1", "+5", "bad \xFF text"}, "alarm text is not valid UTF-8"},
      {"body not UTF-8, nobody listening", [](const testing::TempHome&) {},
       {"lark", "send", "b1", "bad \xC3 text"}, "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    std::filesystem::create_directories(home.root());
    c.block(home);
    expect_one_line_failure(run(c.args), c.needle);
  }
}

// The listener drops a frame that is not UTF-8 without a word, so the sender must refuse it.
TEST(SenderOutcome, NonUtf8ToALiveListenerIsRefusedAtTheSender) {
  testing::TempHome home;
  AgentEndpoint listener = testing::must(start_agent_endpoint("a1", 100ms));
  expect_one_line_failure(run({"lark", "send", "a1", "caf\xE9"}), "not valid UTF-8");
  EXPECT_EQ(run({"lark", "send", "a1", "ok", "--from", "s\xFF"}).status, kUsageExitStatus);
  EXPECT_EQ(testing::receive_one(listener, steady_clock::now() + 300ms), std::nullopt);

  // The sender waits for the listener to read and close, so it runs beside the listener.
  std::optional<Outcome> sent;
  std::thread sender([&] { sent = run({"lark", "send", "a1", "caf\xC3\xA9"}); });
  // One receive waits at most one poll interval, and starting lark can take longer (wine).
  EXPECT_EQ(testing::receive_by(listener, steady_clock::now() + 10s), "caf\xC3\xA9\n");
  sender.join();
  EXPECT_EQ(sent->status, 0) << sent->err;
  EXPECT_FALSE(path_exists(spool_file(perch_path("a1"))));
}

TEST(SenderOutcome, StoredWorkSucceeds) {
  testing::TempHome home;
  EXPECT_EQ(run({"lark", "send", "b1", "hello"}).status, 0);
  EXPECT_EQ(testing::must(peek_undelivered("b1")).size(), 1u);
  EXPECT_EQ(run({"lark", "alarm", "a1", "+5", "wake"}).status, 0);
  EXPECT_EQ(load_pulse_file(pulse_file_path("a1")).entries.size(), 1u);
}

// With nothing writable (a full disk), a live listener is still reached: the registry is read
// even though it cannot be opened for writing. What has to go to a spool fails honestly.
TEST(SenderOutcome, AFullDiskStillReachesALiveListener) {
  testing::TempHome home;
  AgentEndpoint listener = testing::must(start_agent_endpoint("a1", 100ms));
  Result<DeliveryOutcome> live = make_error("not sent");
  Result<DeliveryOutcome> queued = make_error("not sent");
  std::optional<std::string> received;
  {
    platform::FileGrowthLimit full;
    if (!full.active()) GTEST_SKIP() << "no file-size limit on this platform";
    // The sender waits for the listener to read and close, so it runs beside the listener.
    std::thread sender([&] { live = deliver_message("a1", "s", "over the wire"); });
    received = testing::receive_by(listener, steady_clock::now() + 5s);
    sender.join();
    queued = deliver_message("b1", "s", "nowhere to go");
  }
  ASSERT_TRUE(live.ok()) << live.message();
  EXPECT_EQ(*live, Delivery::delivered);
  EXPECT_EQ(received, "__REPLY_TO__:s\nover the wire\n");
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.message().rfind("Failed to queue message for b1: ", 0), 0u) << queued.message();
}

// A lifetime too long for the clock used to end the run at once.
TEST(SenderOutcome, AHugeLifetimeDoesNotEndTheRun) {
  testing::ListenerSandbox sandbox("lark-lifetime");
  platform::ChildProcess child = sandbox.start_listener("a1", {"--pulse-timeout-secs", "9223372036"});
  ASSERT_TRUE(testing::ListenerSandbox::wait_registered("a1", child.pid(), 20s)) << child.stderr_text();
  EXPECT_EQ(child.wait_for_exit(1500ms), std::nullopt) << child.stdout_text() << child.stderr_text();
  EXPECT_EQ(child.stdout_text().find("PULSE_TRIGGER"), std::string::npos) << child.stdout_text();
  child.kill();
}

}  // namespace
}  // namespace lark
