#include "platform/console_text.h"

#include <algorithm>

namespace lark::platform {
namespace {

// Applies the parameter list of one "m" sequence to the current colour.
int apply_sgr(std::string_view params, int colour) {
  if (params.empty()) return -1;
  int value = 0;
  bool have_digit = false;
  auto finish = [&] {
    const int code = have_digit ? value : 0;
    if (code == 0 || code == 39) colour = -1;
    else if (code >= 30 && code <= 37) colour = code - 30;
    else if (code >= 90 && code <= 97) colour = code - 90 + 8;
    value = 0;
    have_digit = false;
  };
  for (const char c : params) {
    if (c >= '0' && c <= '9') {
      if (value < 1000) value = value * 10 + (c - '0');
      have_digit = true;
    } else if (c == ';') {
      finish();
    }
  }
  finish();
  return colour;
}

}  // namespace

std::vector<ColouredRun> split_colour_codes(std::string_view text) {
  std::vector<ColouredRun> runs;
  int colour = -1;
  std::size_t start = 0;  // first byte of the run being collected
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) runs.push_back({colour, text.substr(start, end - start)});
  };
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      ++i;
      continue;
    }
    flush(i);
    if (i + 1 >= text.size() || text[i + 1] != '[') {
      start = i = i + 1;  // an escape that starts no sequence we know: only the ESC goes
      continue;
    }
    // Parameter and intermediate bytes run from 0x20 to 0x3F; the final byte is 0x40..0x7E.
    std::size_t j = i + 2;
    while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x3F) ++j;
    if (j >= text.size()) return runs;  // unfinished at the end
    if (text[j] == 'm') colour = apply_sgr(text.substr(i + 2, j - i - 2), colour);
    start = i = j + 1;
  }
  flush(text.size());
  return runs;
}

std::size_t console_piece_end(std::u16string_view text, std::size_t from, std::size_t max_units) {
  if (from >= text.size()) return text.size();
  std::size_t end = from + std::min(text.size() - from, std::max<std::size_t>(max_units, 1));
  const bool splits_pair = end < text.size() && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF &&
                           text[end] >= 0xDC00 && text[end] <= 0xDFFF;
  if (splits_pair) end = end - 1 > from ? end - 1 : end + 1;
  return end;
}

}  // namespace lark::platform
