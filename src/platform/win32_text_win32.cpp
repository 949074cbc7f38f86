/*
 * Converts by way of char16_t, which the shared UTF-8 routines work with; wchar_t has the same
 * width here but is a distinct type.
 */
#include <windows.h>

#include "base/utf8.h"
#include "platform/win32_text.h"

namespace lark::platform::win32 {
namespace {
// Only a view: it must not outlive the caller's characters.
std::u16string_view as_u16(std::wstring_view w) {
  return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}
}  // namespace

std::wstring widen(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16_lossy(utf8);
  return std::wstring(u.begin(), u.end());
}

std::optional<std::string> narrow(std::wstring_view utf16) { return utf16_to_utf8(as_u16(utf16)); }

std::string narrow_lossy(std::wstring_view utf16) { return utf16_to_utf8_lossy(as_u16(utf16)); }

}  // namespace lark::platform::win32
