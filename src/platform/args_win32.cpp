#include <windows.h>

#include "base/utf8.h"
#include "platform/args.h"
#include "platform/win_command_line.h"

namespace lark::platform {

// Split here rather than by shell32's CommandLineToArgvW: a console program that imports
// shell32 (and with it user32) gets no logoff or shutdown event in its console handler.
std::vector<std::string> command_line_args(int, char**) {
  const wchar_t* line = GetCommandLineW();
  std::wstring_view wide = line ? std::wstring_view(line) : std::wstring_view();
  std::vector<std::string> args;
  for (const std::u16string& arg :
       split_command_line(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()))) {
    args.push_back(utf16_to_utf8_lossy(arg));
  }
  return args;
}

}  // namespace lark::platform
