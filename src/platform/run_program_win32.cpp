#include <windows.h>

#include "platform/path_text.h"
#include "platform/run_program.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

// The standard quoting rule, so that the child's command-line parser gives back each argument
// exactly: quotes are escaped, and runs of backslashes before a quote or the end are doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

}  // namespace

Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const std::string& arg : arguments) {
    line.push_back(L' ');
    append_quoted(line, win32::widen(arg));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return make_error("cannot start " + path_to_text_lossy(program) + ": " +
                      win32::error_text(GetLastError()));
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL got = GetExitCodeProcess(info.hProcess, &code);
  const DWORD err = GetLastError();
  CloseHandle(info.hProcess);
  if (!got) return make_error("cannot read the child's exit code: " + win32::error_text(err));
  return static_cast<int>(code);
}

}  // namespace lark::platform
