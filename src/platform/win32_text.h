#pragma once
// Shared by the *_win32.cpp backends only: UTF-8 <-> wide strings at the Win32 boundary.
// Kept free of <windows.h>; wchar_t is UTF-16 on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace lark::platform::win32 {

std::wstring widen(std::string_view utf8);                      // invalid bytes -> U+FFFD
std::optional<std::string> narrow(std::wstring_view utf16);     // nothing on unpaired surrogates
std::string narrow_lossy(std::wstring_view utf16);

}  // namespace lark::platform::win32
