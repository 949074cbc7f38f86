#pragma once
// The listener's status lines on standard error: "{colour}{icon} {text}{reset}\n".
#include <string_view>

namespace lark {

inline constexpr std::string_view kIconOk = "\xE2\x9C\x93";       // check mark
inline constexpr std::string_view kIconStop = "\xE2\x9C\x96";     // heavy multiplication x
inline constexpr std::string_view kIconWarning = "\xE2\x9A\xA0";  // warning sign

// Cyan status line with the given icon.
void status_line(std::string_view icon, std::string_view text);
// Red warning line with the warning icon.
void warning_line(std::string_view text);
// A plain line without colour or icon; the LF is added here.
void plain_line(std::string_view text);

}  // namespace lark
