#include "platform/console_text.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

using platform::ColouredRun;

std::string show(const std::vector<ColouredRun>& runs) {
  std::string out;
  for (const ColouredRun& r : runs) out += "[" + std::to_string(r.colour) + ":" + std::string(r.text) + "]";
  return out;
}

TEST(SplitColourCodes, Cases) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* runs;
  };
  const Case cases[] = {
      {"plain text", "hello\n", "[-1:hello\n]"},
      {"empty", "", ""},
      {"status line", "\x1b[36m\xe2\x9c\x93 READY:a\x1b[0m\n", "[6:\xe2\x9c\x93 READY:a][-1:\n]"},
      {"warning line", "\x1b[31m! DUPLICATE\x1b[0m\n", "[1:! DUPLICATE][-1:\n]"},
      {"empty list resets", "\x1b[32mg\x1b[mx", "[2:g][-1:x]"},
      {"bright and default colour", "\x1b[94mb\x1b[39mx", "[12:b][-1:x]"},
      {"several codes, last colour wins", "\x1b[1;33;35mm", "[5:m]"},
      {"codes without colour keep it", "\x1b[31m\x1b[1mr", "[1:r]"},
      {"other sequences are dropped", "a\x1b[2Kb\x1b[?25lc", "[-1:a][-1:b][-1:c]"},
      {"lone escape is dropped", "a\x1b" "b\x1b", "[-1:a][-1:b]"},
      {"unfinished sequence at the end", "a\x1b[3", "[-1:a]"},
      {"no text between codes", "\x1b[31m\x1b[0m", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(platform::split_colour_codes(c.text)), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace lark

namespace lark::platform {
namespace {

// Pieces for WriteConsoleW end before a surrogate pair rather than inside it.
TEST(ConsolePieceEnd, NeverSplitsASurrogatePair) {
  const std::u16string text = u"ab\U0001F600cd";  // a b [high low] c d
  struct Case {
    std::size_t from, max, end;
  } cases[] = {
      {0, 2, 2},   // up to the pair
      {0, 3, 2},   // would end inside the pair: before it
      {0, 4, 4},   // with the pair
      {2, 1, 4},   // a piece of one unit at the pair takes the whole pair
      {2, 16384, 6},
      {6, 5, 6},   // nothing left
      {1, 0, 2},   // at least one unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_piece_end(text, c.from, c.max), c.end) << "from " << c.from << " max " << c.max;
  }
}

}  // namespace
}  // namespace lark::platform
