#pragma once
// Text with ANSI colour codes, split for a console that cannot show them: what each piece says
// and which colour it asks for. Portable; used by the Windows console writer. Pure functions.
#include <cstddef>
#include <string_view>
#include <vector>

namespace lark::platform {

// A run of text and the foreground colour the escape codes before it select: -1 for the
// console's own colour (reset), else the ANSI colour number 0..7, plus 8 for the bright forms.
struct ColouredRun {
  int colour = -1;
  std::string_view text;
  bool operator==(const ColouredRun&) const = default;
};

// Splits at "ESC [ ... m" (select graphic rendition). The codes 0 (and an empty list), 39,
// 30..37 and 90..97 change the colour; other codes are dropped without effect, as are other
// escape sequences of the "ESC [ ... final" form and a lone ESC. Runs hold no escape bytes; empty runs are
// left out. An unfinished sequence at the end is dropped.
std::vector<ColouredRun> split_colour_codes(std::string_view text);

// Where a piece of UTF-16 text written from `from` in pieces of at most max_units should end:
// never between the two halves of a surrogate pair, which the console would show as two
// replacement marks. At least one unit when any is left, whatever max_units is.
std::size_t console_piece_end(std::u16string_view text, std::size_t from, std::size_t max_units);

}  // namespace lark::platform
