/*
 * Turns untrusted text, times, rows and JSON values into the strings that commands print. Text is
 * repaired to valid UTF-8 and then escaped character by character, and cutting works on the
 * escaped result. Tables are laid out in two passes, first measuring each row and then padding the
 * cells. Lengths are counted in characters instead of bytes, so cutting and alignment hold for
 * text beyond ASCII.
 */
#include "cli/commands/text_format.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "runtime/clock.h"

namespace lark {
namespace {

// The bidirectional formatting characters (embeddings, overrides, isolates and marks): shown
// raw they reorder what the terminal displays around them, so an id or message could make a
// listing read differently from what it holds.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The scalar value of the valid UTF-8 sequence at text[i] and its length in bytes.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t i) {
  // The first byte alone decides the length, and the bytes after it are read unchecked, so the
  // text must already be valid. For E2 80 AE the result is 0x2000 | 0 | 0x2E = 0x202E, with length
  // 3.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each character: "é"
// is C3 A9 and counts as 1.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string printable(std::string_view text) {
  // Most texts are plain printable ASCII, shown as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(text);
  // The repair has to come before the loop, since scalar_at relies on complete sequences and could
  // otherwise read past the end.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto [c, len] = scalar_at(valid, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xA0) || is_bidi_control(c)) {  // C1 controls and bidi controls
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

// Escapes before it cuts, so an escape such as "\x1b" counts as the four characters it takes up on
// screen.
std::string printable_cut(std::string_view text, std::size_t max_chars) {
  std::string shown = printable(text);
  if (char_count(shown) <= max_chars) return shown;
  std::size_t chars = 0;
  std::size_t end = 0;
  const std::size_t keep = max_chars > 3 ? max_chars - 3 : 0;
  while (end < shown.size()) {
    if ((static_cast<unsigned char>(shown[end]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the last one kept, so the continuation
      // bytes of the kept one are included and no sequence is split. With max_chars 10, seven
      // characters stay before the dots.
      if (chars == keep) break;
      ++chars;
    }
    ++end;
  }
  return shown.substr(0, end) + "...";
}

// Only the unit right after the largest is considered, and it is left out when zero: 7500 gives
// "2h 5m", but 86700 (one day and five minutes) gives "1d".
std::string duration_text(std::int64_t secs) {
  if (secs < 0) secs = 0;
  const std::int64_t d = secs / 86400, h = secs / 3600 % 24, m = secs / 60 % 60, s = secs % 60;
  if (d > 0) return h > 0 ? fmt::format("{}d {}h", d, h) : fmt::format("{}d", d);
  if (h > 0) return m > 0 ? fmt::format("{}h {}m", h, m) : fmt::format("{}h", h);
  if (m > 0) return s > 0 ? fmt::format("{}m {}s", m, s) : fmt::format("{}m", m);
  return fmt::format("{}s", s);
}

std::string relative_text(std::int64_t epoch, std::int64_t now) {
  if (epoch == now) return "now";
  // Far-apart instants cannot overflow the difference: saturate instead.
  if (epoch > now) {
    // The difference can overflow only when now is negative, and then INT64_MAX + now is itself in
    // range. With now at -1 and epoch at INT64_MAX the test holds and the span becomes INT64_MAX.
    const std::int64_t span = now < 0 && epoch > INT64_MAX + now ? INT64_MAX : epoch - now;
    return "in " + duration_text(span);
  }
  const std::int64_t span = epoch < 0 && now > INT64_MAX + epoch ? INT64_MAX : now - epoch;
  return duration_text(span) + " ago";
}

std::string local_time_display(std::int64_t epoch) { return format_local_display(local_stamp(epoch)); }

// Widths only grow, and a longer row adds columns. Every row to be printed has to pass through
// here before table_row_text lays out the first one.
void widen_columns(std::vector<std::size_t>& widths, const std::vector<std::string>& row) {
  if (widths.size() < row.size()) widths.resize(row.size(), 0);
  for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], char_count(row[c]));
}

std::string table_row_text(const std::vector<std::string>& row, const std::vector<std::size_t>& widths) {
  std::string out;
  for (std::size_t c = 0; c < row.size(); ++c) {
    out += row[c];
    // The subtraction is unsigned: a cell wider than its column would wrap round to a huge
    // padding, which is why the widths must already cover this row.
    if (c + 1 < row.size()) out += std::string(widths[c] - char_count(row[c]) + 2, ' ');
  }
  out += '\n';
  return out;
}

std::string table_text(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) widen_columns(widths, row);
  std::string out;
  for (const auto& row : rows) out += table_row_text(row, widths);
  return out;
}

// dump throws on a string that is not valid UTF-8, so outside text has to go through json_text
// before it is put into value.
std::string json_output(const nlohmann::ordered_json& value) { return value.dump(2) + "\n"; }

std::string json_text(std::string_view text) { return utf8_lossy(text); }

}  // namespace lark
