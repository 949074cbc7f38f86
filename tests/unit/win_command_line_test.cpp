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

// Splits a command line the way the MSVC runtime (and CommandLineToArgvW) does, written from
// Microsoft's description of the rules so the quoting is checked against them, not against
// itself:
// - arguments are separated by blanks and tabs outside quotes;
// - argv[0] runs to the next double quote when it starts with one, with no escapes;
// - 2n backslashes before a double quote give n backslashes, and the quote opens or closes a
//   quoted part; 2n+1 backslashes before one give n backslashes and a literal quote;
// - inside a quoted part, "" gives a literal quote;
// - backslashes not followed by a double quote are literal.
std::vector<std::u16string> parse_command_line(std::u16string_view line) {
  if (!line.empty() && line.back() == u'\0') line.remove_suffix(1);
  std::vector<std::u16string> out;
  std::size_t i = 0;
  std::u16string arg0;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') arg0 += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != u' ' && line[i] != u'\t') arg0 += line[i++];
  }
  out.push_back(arg0);
  for (;;) {
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char16_t c = line[i];
      if (c == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == u' ' || c == u'\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::u16string u16(std::string_view utf8) { return utf8_to_utf16_lossy(utf8); }

TEST(BuildCommandLine, QuotesProgramAndEveryArgument) {
  const std::u16string line =
      build_command_line(platform::path_from_text("C:\\x\\lark.exe"), {"poll", "a1", "listen"});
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
  const auto parsed = parse_command_line(build_command_line(platform::path_from_text(program), args));
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(parsed[0], u16(program));
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(parsed[i + 1], u16(args[i])) << "argument " << i << " [" << args[i] << "]";
  }
  // Each argument alone too: a trailing backslash run must not swallow the closing quote even
  // when nothing follows it.
  for (const std::string& a : args) {
    const auto one = parse_command_line(build_command_line(platform::path_from_text("p"), {a}));
    ASSERT_EQ(one.size(), 2u) << "[" << a << "]";
    EXPECT_EQ(one[1], u16(a)) << "[" << a << "]";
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
  constexpr std::uintptr_t bad = ~std::uintptr_t{0};
  struct Case {
    const char* name;
    std::array<std::uintptr_t, 3> in;
    std::vector<std::uintptr_t> out;
  };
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
