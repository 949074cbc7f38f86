/*
 * The inputs for starting a child process are checked as plain values: a command line, an
 * environment block and a list of handles to inherit. build_command_line is compared with literal
 * text and also fed back through split_command_line, which must return the program and arguments
 * unchanged. split_command_line has its own table of expected results, so a mistake shared by the
 * two would not pass unnoticed.
 */
#include "platform/win_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/path_text.h"

namespace lark::platform {
namespace {

using namespace std::string_literals;

// ---- Command line -------------------------------------------------------------------------

std::u16string u16(std::string_view utf8) { return utf8_to_utf16_lossy(utf8); }

TEST(BuildCommandLine, QuotesProgramAndEveryArgument) {
  const std::u16string line =
      build_command_line(platform::path_from_text("C:\\x\\lark.exe"), {"poll", "a1", "listen"});
  // The NUL is appended as a character because a string built from a bare literal stops at the
  // literal's own terminator.
  EXPECT_EQ(line, std::u16string(u"\"C:\\x\\lark.exe\" \"poll\" \"a1\" \"listen\"") + u'\0');
  EXPECT_EQ(line.find(u'\0'), line.size() - 1) << "exactly one NUL, at the end";
}

TEST(BuildCommandLine, QuotingForm) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\b")"},
      {R"(a\)", R"("a\\")"},
      {R"(a\\)", R"("a\\\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(")", R"("\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument [" + c.arg + "]");
    EXPECT_EQ(build_command_line(platform::path_from_text("p"), {c.arg}), u16("\"p\" " + c.quoted) + u'\0');
  }
}

TEST(BuildCommandLine, RoundTripsThroughTheWindowsParsingRules) {
  const std::vector<std::string> args = {
      "plain",
      "with blank",
      "tab\there",
      "",
      R"(say "hi")",
      R"(trailing\)",
      R"(trailing\\\)",
      R"(\\server\share\)",
      R"(C:\Program Files\x\)",
      R"(a\"b)",
      R"(a\\"b)",
      R"(\")",
      R"("")",
      R"(\\)",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "--psyche",
  };
  const std::string program = "C:\\Program Files\\vask\\lark.exe";
  // The built line ends in a NUL, which must not come back as part of the last argument.
  const auto parsed = split_command_line(build_command_line(platform::path_from_text(program), args));
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(parsed[0], u16(program));
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(parsed[i + 1], u16(args[i])) << "argument " << i << " [" << args[i] << "]";
  }
  // Each argument alone too: a trailing backslash run must not swallow the closing quote even
  // when nothing follows it.
  for (const std::string& a : args) {
    const auto one = split_command_line(build_command_line(platform::path_from_text("p"), {a}));
    ASSERT_EQ(one.size(), 2u) << "[" << a << "]";
    EXPECT_EQ(one[1], u16(a)) << "[" << a << "]";
  }
}

// Microsoft's own examples of the rules, and what a program started with no arguments, or
// with blanks around them, sees.
TEST(SplitCommandLine, FollowsTheDocumentedExamples) {
  // Before a quote, each pair of backslashes yields one, and an odd one left over makes the quote
  // literal: three give \" and four give two backslashes and open a quoted part. Inside quotes, a
  // doubled quote yields one quote and the quoted part goes on, so a"b"" c d is the single
  // argument ab" c d.
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"p \"abc\" d e", {u"p", u"abc", u"d", u"e"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
      {u"\"C:\\Program Files\\lark.exe\"", {u"C:\\Program Files\\lark.exe"}},
      {u"\"C:\\a\\\"x", {u"C:\\a\\", u"x"}},
      {u"p  \t a  ", {u"p", u"a"}},
      {u"p \"\"", {u"p", u""}},
      {u"", {u""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.args) << utf16_to_utf8_lossy(c.line);
  }
}

TEST(BuildCommandLine, EncodesUtf16AndReplacesInvalidBytes) {
  const auto line = build_command_line(platform::path_from_text("p"), {"\xf0\x9f\x98\x80", "a\xff"});
  EXPECT_EQ(line, std::u16string(u"\"p\" \"\U0001F600\" \"a\uFFFD\"") + u'\0');
}

// ---- Environment block -------------------------------------------------------------------

TEST(BuildEnvironmentBlock, PairsInGivenOrderWithFinalNul) {
  const auto block = build_environment_block({{"B", "x=y"}, {"A", "1"}, {"N", "\xc3\xa9"}});
  ASSERT_TRUE(block);
  // The s suffix keeps the embedded NULs; without it the text would end after the first pair.
  EXPECT_EQ(*block, u"B=x=y\0A=1\0N=\u00e9\0\0"s);
}

TEST(BuildEnvironmentBlock, DocumentedPairsAndEmptyList) {
  const auto block = build_environment_block({{"A", "1"}, {"B", "x=y"}});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, u"A=1\0B=x=y\0\0"s);
  EXPECT_FALSE(build_environment_block({})) << "an empty list means: inherit";
}

// ---- Handle list -------------------------------------------------------------------------

TEST(InheritableStandardHandles, DropsUnusableAndRepeatedHandlesKeepingOrder) {
  // All bits set is the value of INVALID_HANDLE_VALUE on Windows.
  constexpr std::uintptr_t bad = ~std::uintptr_t{0};
  struct Case {
    const char* name;
    std::array<std::uintptr_t, 3> in;
    std::vector<std::uintptr_t> out;
  };
  // The first occurrence of a repeated handle keeps its place: {8, 4, 8} becomes {8, 4}.
  const Case cases[] = {
      {"all usable", {4, 8, 12}, {4, 8, 12}},
      {"none usable", {0, bad, 0}, {}},
      {"null and invalid dropped", {0, bad, 12}, {12}},
      {"output and error one pipe", {4, 8, 8}, {4, 8}},
      {"input repeated last", {8, 4, 8}, {8, 4}},
      {"one handle everywhere", {7, 7, 7}, {7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inheritable_standard_handles(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace lark::platform
