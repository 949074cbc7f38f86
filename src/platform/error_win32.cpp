/*
 * Turns Windows error codes into the system's message, or "unknown error", with the number
 * appended.
 */
#include <windows.h>

#include "platform/error.h"
#include "platform/win32_text.h"

namespace lark::platform {

std::string error_text(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address in buf, hence the cast and the LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? win32::narrow_lossy(std::wstring_view(buf, n)) : std::string("unknown error");
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a full stop and line break, which would split the suffix off.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace lark::platform
