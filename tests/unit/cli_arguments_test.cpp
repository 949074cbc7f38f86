// What the command line accepts: strict whole numbers, checked agent ids, texts that begin
// with "-", and "--" ending the options.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/cli_args.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "store/agent_id.h"
#include "store/file_ops.h"
#include "store/pulse_file.h"
#include "store/spool.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::chrono_literals;

// Brackets keep empty arguments and blanks visible in a failure message: {"a", ""} gives "[a][]".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

// Keeps the order in which the spool returns the messages, which the comparison with the sends
// relies on.
std::vector<std::string> bodies(std::string_view agent) {
  std::vector<std::string> out;
  for (const SpoolMessage& m : testing::must(peek_undelivered(agent))) out.push_back(m.body);
  return out;
}

// The limit is the largest unsigned 64-bit value: 18446744073709551615 parses, and one more gives
// nullopt instead of wrapping to 0. A leading zero does not mean octal, so "010" is 10, not 8.
TEST(CliArguments, WholeNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},           {"10", 10},          {"010", 10},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+3", std::nullopt}, {"0x10", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_whole_number(c.text), c.expected) << '"' << c.text << '"';
  }
}

// Refused before any listener starts, for every numeric option.
TEST(CliArguments, NumericOptionsTakeOnlyWholeDecimalNumbers) {
  testing::TempHome home;
  for (const char* option : {"--poll-interval-ms", "--pulse-timeout-secs"}) {
    for (const char* value : {"-1", "0x10", "+3", "1e3", " 7", "99999999999999999999", ""}) {
      // Option and value are separate arguments, so "-1" must be read as the option's value and
      // not as another option, and "" still counts as a value that was given.
      const std::vector<std::string> args = {"lark", "poll", "a1", "listen", option, value};
      OutputCapture capture;
      EXPECT_EQ(run_cli(args), kUsageExitStatus) << joined(args);
      EXPECT_NE(capture.err().find("error: "), std::string::npos) << joined(args) << capture.err();
    }
  }
  EXPECT_FALSE(path_exists(home.home() / "aviary" / "a1"));
}

// Every numeric option and argument tells a value that is no number from one out of range.
TEST(CliArguments, NumericValuesSayWhatIsWrong) {
  testing::TempHome home;
  struct Where {
    std::vector<std::string> before;  // the arguments before the value
    std::string name;                 // as the error names it
    std::string range;
  };
  // The last range ends at the largest unsigned 64-bit value, so the twenty nines below lie
  // outside all three ranges and one list of values serves every place.
  const std::vector<Where> places = {
      {{"poll", "a1", "listen", "--poll-interval-ms"}, "--poll-interval-ms", "1 to 86400000"},
      {{"poll", "a1", "listen", "--pulse-timeout-secs"}, "--pulse-timeout-secs", "0 to 18446744073709551615"},
      {{"stop", "a1", "--timeout"}, "--timeout", "1 to 86400"},
  };
  struct Value {
    const char* text;
    bool is_number;  // digits only: then the error gives the range
  } values[] = {
      {"abc", false}, {"", false}, {"-1", false}, {"+3", false}, {"0x10", false}, {"1e3", false},
      {" 7", false},  {"1.5", false}, {"99999999999999999999", true},
  };
  for (const Where& where : places) {
    for (const Value& v : values) {
      std::vector<std::string> args = {"lark"};
      args.insert(args.end(), where.before.begin(), where.before.end());
      args.push_back(v.text);
      OutputCapture capture;
      EXPECT_EQ(run_cli(args), kUsageExitStatus) << joined(args);
      const std::string expected =
          v.is_number ? fmt::format("invalid {} '{}': expected a whole number from {}", where.name, v.text, where.range)
                      : fmt::format("invalid {} '{}': not a whole decimal number", where.name, v.text);
      // Only the first line is compared, since a usage error goes on with the usage line and a
      // hint.
      EXPECT_EQ(capture.err().substr(0, capture.err().find('\n')), "lark: error: " + expected) << joined(args);
    }
  }
  // These values fit in 64 bits but miss their range by one: 0 is under 1, and 86401 is over
  // 86400, here in the joined "--timeout=" form. The first element names its type so that the
  // braced list has one to deduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lark", "poll", "a1", "listen", "--poll-interval-ms", "0"},
        {"lark", "stop", "a1", "--timeout=86401"}}) {
    OutputCapture capture;
    EXPECT_EQ(run_cli(args), kUsageExitStatus) << joined(args);
    EXPECT_NE(capture.err().find("': expected a whole number from "), std::string::npos) << joined(args) << capture.err();
  }
  EXPECT_FALSE(path_exists(home.home() / "aviary" / "a1"));
}

// Every way an agent id enters the command line is checked, and the message names the id.
TEST(CliArguments, BadAgentIdsAreUsageErrorsNamingTheId) {
  testing::TempHome home;
  testing::TempDir outside;
  // Joining a folder with an absolute path drops the folder, so an unchecked id of this form would
  // lead into the outside folder, not below the home.
  const std::string escaping = (outside.path() / "abs").string();
  struct Case {
    std::vector<std::string> args;
    std::string id;
  };
  const std::vector<Case> cases = {
      {{"lark", "send", escaping, "x"}, escaping},
      {{"lark", "send", "b1", "x", "--from", "../s"}, "../s"},
      {{"lark", "send", "", "x"}, ""},
      {{"lark", "alarm", "../x", "+5", "y"}, "../x"},
      {{"lark", "alarm", "CON", "+5", "y"}, "CON"},
      {{"lark", "poll", "a/b", "listen"}, "a/b"},
      {{"lark", "poll", "demo-psyche", "listen", "--parent", ".."}, ".."},
  };
  for (const Case& c : cases) {
    OutputCapture capture;
    EXPECT_EQ(run_cli(c.args), kUsageExitStatus) << joined(c.args);
    EXPECT_NE(capture.err().find("invalid agent id \"" + printable_agent_id(c.id) + "\""), std::string::npos)
        << joined(c.args) << capture.err();
  }
  // Each path is where one of the ids above would end up if used unchecked: the absolute one
  // outside the home, "../x" one level above pulses, and CON, a Windows device name, inside it.
  EXPECT_FALSE(path_exists(outside.path() / "abs"));
  EXPECT_FALSE(path_exists(home.home() / "x.json"));
  EXPECT_FALSE(path_exists(home.home() / "pulses" / "CON.json"));
}

TEST(CliArguments, TextsMayBeginWithADash) {
  testing::TempHome home;
  // The order matters, as all five go to one spool and are compared as a list. After "--"
  // everything is positional, so "demo" is still the agent and "-h" is a body, not a request for
  // help.
  const std::vector<std::vector<std::string>> sends = {
      {"lark", "send", "demo", "-hello"},
      {"lark", "send", "demo", "--from", "s", "-x"},
      {"lark", "send", "demo", "-y", "--from", "s"},
      {"lark", "send", "--from", "s", "--", "demo", "--z"},
      {"lark", "send", "demo", "--", "-h"},
  };
  for (const auto& args : sends) {
    OutputCapture capture;
    EXPECT_EQ(run_cli(args), 0) << joined(args) << capture.err();
    EXPECT_EQ(capture.out(), "") << joined(args);
  }
  EXPECT_EQ(bodies("demo"), (std::vector<std::string>{"-hello", "-x", "-y", "--z", "-h"}));

  // Taken before the commands run, as the lower bound for the time "-5" is counted from.
  const std::int64_t before = now_secs();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lark", "alarm", "a1", "+30", "-wake"}, {"lark", "alarm", "a1", "-5", "-late"},
        {"lark", "alarm", "--", "a1", "+30", "--both"}}) {
    OutputCapture capture;
    EXPECT_EQ(run_cli(args), 0) << joined(args) << capture.err();
  }
  const LoadedPulses loaded = load_pulse_file(pulse_file_path("a1"));
  // Must stop the test here on a wrong count, because the lines below index the entries. They
  // stand in the order they were added, not by time: "-late" is the earliest but stays second.
  ASSERT_EQ(loaded.entries.size(), 3u);
  EXPECT_EQ(loaded.entries[0].message, "-wake");
  EXPECT_EQ(loaded.entries[1].message, "-late");
  // The command read the clock somewhere between the two readings, so the epoch is bounded, not
  // exact: with before at 1000 and the command run at 1001, it is 996, which is at least 995.
  EXPECT_LE(loaded.entries[1].epoch, now_secs() - 5);
  EXPECT_GE(loaded.entries[1].epoch, before - 5);
  EXPECT_EQ(loaded.entries[2].message, "--both");
}

// A leading dash makes a text only where the word is not a long option: "--frm" after the body is
// refused, and the message before it is not queued either.
TEST(CliArguments, UnknownLongOptionsAreStillUsageErrors) {
  testing::TempHome home;
  OutputCapture capture;
  EXPECT_EQ(run_cli({"lark", "send", "demo", "hi", "--frm", "s"}), kUsageExitStatus);
  EXPECT_TRUE(testing::must(peek_undelivered("demo")).empty());
}

TEST(CliArguments, LifetimesTheClockCannotHoldAreNone) {
  const auto zero = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(steady_after_secs(zero, 5), zero + 5s);
  EXPECT_EQ(steady_after_secs(std::chrono::steady_clock::time_point::max(), 1), std::nullopt);
  // On a clock counting nanoseconds in 64 bits, 9223372036 seconds fits alone, the limit being
  // about 9223372036.85, but not once added to a now more than a second past the clock's zero.
  EXPECT_EQ(steady_after_secs(std::chrono::steady_clock::now(), 9223372036), std::nullopt);
  // Converted to a signed count this would become -1, a moment before zero, so the size has to be
  // checked before any conversion.
  EXPECT_EQ(steady_after_secs(zero, 18446744073709551615ull), std::nullopt);
}

}  // namespace
}  // namespace lark
