#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

#include "platform/process.h"
#include "platform/win32_text.h"

namespace lark::platform {

std::uint32_t current_pid() { return GetCurrentProcessId(); }

bool is_process_alive(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  // A process that has ended stays openable while anyone still holds a handle to it, so an
  // open alone does not prove it runs. A process that exited with 259 (STILL_ACTIVE) itself
  // still counts as running: the exit code cannot tell it apart.
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  CloseHandle(h);
  return !ended;
}

std::optional<std::int64_t> process_start_time_ns(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  FILETIME created, exited, kernel, user;
  const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  constexpr std::int64_t kEpochDeltaTicks = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  const std::int64_t ticks = (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return (ticks - kEpochDeltaTicks) * 100;
}

std::optional<std::unordered_map<std::uint32_t, ProcessEntry>> snapshot_processes() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  std::unordered_map<std::uint32_t, ProcessEntry> table;
  PROCESSENTRY32W pe;
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    std::size_t len = 0;
    while (len < MAX_PATH && pe.szExeFile[len] != L'\0') ++len;
    table[pe.th32ProcessID] =
        ProcessEntry{pe.th32ParentProcessID, win32::narrow_lossy(std::wstring_view(pe.szExeFile, len))};
  }
  CloseHandle(snap);
  return table;
}

std::optional<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // TerminateProcess skips DLL detach and CRT teardown, which could otherwise deadlock or
  // crash under threads that are still running.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace lark::platform

namespace lark::platform {
const char* executable_suffix() { return ".exe"; }
}  // namespace lark::platform
