#include <windows.h>
#include <shellapi.h>

#include "platform/args.h"
#include "platform/win32_text.h"

namespace lark::platform {

std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow_lossy(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace lark::platform
