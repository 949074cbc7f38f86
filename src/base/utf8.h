#pragma once
// UTF-8 and UTF-16 text checks and conversions, portable and allocation-light.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lark {

bool is_valid_utf8(std::string_view bytes);

// True when pos is 0, the end, or a byte that does not continue a multi-byte sequence.
bool is_char_boundary(std::string_view text, std::size_t pos);

// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16 <-> UTF-8. Strict forms give nothing on unpaired surrogates or invalid bytes;
// lossy forms substitute U+FFFD.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);
std::u16string utf8_to_utf16_lossy(std::string_view text);

}  // namespace lark
