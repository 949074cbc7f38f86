#include <windows.h>

#include "base/utf8.h"
#include "platform/win32_text.h"

namespace lark::platform::win32 {
namespace {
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

std::string error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow_lossy(std::wstring_view(buf, n)) : std::string("unknown error");
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace lark::platform::win32
