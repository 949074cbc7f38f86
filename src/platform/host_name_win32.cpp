/*
 * Asks Windows for the DNS host name and converts it from UTF-16.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/win32_text.h"

namespace lark::platform {

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "unknown";
  // On success size leaves out the terminating null, so the view holds just the name.
  return win32::narrow_lossy(std::wstring_view(name, size));
}

}  // namespace lark::platform
