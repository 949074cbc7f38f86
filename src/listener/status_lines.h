#pragma once
// The listener's status lines on standard error: "{colour}{icon} {text}{reset}\n", or without
// the colour codes when colour is off for the process (see choose_status_colour).
#include <optional>
#include <string_view>

namespace lark {

inline constexpr std::string_view kIconOk = "\xE2\x9C\x93";       // check mark
inline constexpr std::string_view kIconStop = "\xE2\x9C\x96";     // heavy multiplication x
inline constexpr std::string_view kIconWarning = "\xE2\x9A\xA0";  // warning sign

enum class ColourChoice { Always, Never, Auto };

// "always", "never" or "auto"; nothing for anything else.
std::optional<ColourChoice> parse_colour_choice(std::string_view text);

// Decides once for the process whether status lines carry colour codes. An explicit choice
// wins; without one, colour is on unless NO_COLOR is set to a non-empty value: the host reads
// the coloured bytes, so the default stays as it always was. Auto means: when standard error
// is a terminal and NO_COLOR is not set. Call before any thread prints.
void choose_status_colour(std::optional<ColourChoice> explicit_choice);

// Cyan status line with the given icon.
void status_line(std::string_view icon, std::string_view text);
// Red warning line with the warning icon.
void warning_line(std::string_view text);
// A plain line without colour or icon; the LF is added here.
void plain_line(std::string_view text);

}  // namespace lark
