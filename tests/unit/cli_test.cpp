#include <cstdio>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "listener/cli.h"
#include "store/pulse_file.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "support/test_support.h"

namespace lark {
namespace {

TEST(Cli, AlarmWhenForms) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"1766198028", 1766198028}, {"+5", now + 5},       {"-5", now - 5},     {"+0", now},
      {"0", 0},                   {"", std::nullopt},    {"+", std::nullopt}, {"-", std::nullopt},
      {"5s", std::nullopt},       {" 5", std::nullopt},  {"+-5", std::nullopt}, {"1.5", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"+9223372036854775807", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_alarm_when(c.text, now), c.expected) << '"' << c.text << '"';
  }
}

TEST(Cli, UsageErrorsExitWith64AndPrintTheUsage) {
  testing::TempHome home;
  const std::vector<std::vector<std::string>> cases = {
      {"lark"},
      {"lark", "frobnicate"},
      {"lark", "poll"},
      {"lark", "poll", "a1"},
      {"lark", "poll", "a1", "talk"},
      {"lark", "poll", "a1", "listen", "--poll-interval-ms", "soon"},
      {"lark", "poll", "a1", "listen", "--no-such-flag"},
      {"lark", "alarm", "a1", "tomorrow", "text"},
      {"lark", "alarm", "a1", "+5"},
      {"lark", "send", "a1"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    OutputCapture capture;
    EXPECT_EQ(run_cli(args), kUsageExitStatus) << joined;
    EXPECT_NE(capture.err().find("error: "), std::string::npos) << joined << capture.err();
    EXPECT_NE(capture.err().find("Usage:"), std::string::npos) << joined << capture.err();
  }
  // Nothing was scheduled by the refused alarm.
  EXPECT_FALSE(std::filesystem::exists(pulse_file_path("a1")));
}

TEST(Cli, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lark", "--help"}, {"lark", "poll", "--help"}, {"lark", "send", "--help"}}) {
    OutputCapture capture;
    EXPECT_EQ(run_cli(args), 0);
    EXPECT_NE(capture.out().find("Usage:"), std::string::npos) << capture.out();
  }
  OutputCapture capture;
  EXPECT_EQ(run_cli({"lark", "--version"}), 0);
  EXPECT_EQ(capture.out(), std::string("lark ") + LARK_VERSION + " (vask v1.11.17)\n");
}

TEST(Cli, AlarmAndSendReachTheirStores) {
  testing::TempHome home;
  const std::int64_t before = now_secs();
  ASSERT_EQ(run_cli({"lark", "alarm", "a1", "+30", "wake \"up\""}), 0);
  const LoadedPulses loaded = load_pulse_file(pulse_file_path("a1"));
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(loaded.entries[0].message, "wake \"up\"");
  EXPECT_GE(loaded.entries[0].epoch, before + 30);
  EXPECT_LE(loaded.entries[0].epoch, now_secs() + 30);

  // Nobody listens for b1: the message waits in its spool, with the sender for replies.
  ASSERT_EQ(run_cli({"lark", "send", "b1", "hello", "--from", "a1"}), 0);
  auto rows = peek_undelivered("b1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "a1");
  EXPECT_EQ((*rows)[0].body, "hello");
}

// "-" takes the message from standard input as bytes: the C runtime's text mode turned CRLF
// into LF and ended the input at a Ctrl-Z on Windows.
TEST(Cli, SendFromStandardInputKeepsEveryByte) {
  testing::TempHome home;
  testing::TempDir dir("lark-stdin");
  const std::string body = "line one\r\nline two\x1a after ctrl-z \xc3\xa9\n";
  testing::write_text(dir / "body", body);
  ASSERT_NE(std::freopen(platform::path_to_text_lossy(dir / "body").c_str(), "rb", stdin), nullptr);
  ASSERT_EQ(run_cli({"lark", "send", "b1", "-"}), 0);
  auto rows = peek_undelivered("b1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, body);
}

}  // namespace
}  // namespace lark
