#include <windows.h>

#include <array>
#include <fmt/format.h>

#include "platform/spawn.h"
#include "platform/win_command_line.h"

namespace lark::platform {

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::function<void()>& on_breakaway_refused, const SpawnExtras& extras) {
  const std::array<HANDLE, 3> standard = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                          GetStdHandle(STD_ERROR_HANDLE)};
  std::array<std::uintptr_t, 3> raw{};
  for (std::size_t i = 0; i < standard.size(); ++i) raw[i] = reinterpret_cast<std::uintptr_t>(standard[i]);
  std::vector<HANDLE> inherited;
  for (const std::uintptr_t h : inheritable_standard_handles(raw)) {
    HANDLE handle = reinterpret_cast<HANDLE>(h);
    // Only inheritable handles may appear in the list; the mark stays after the call.
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(handle);
  }
  if (extras.inherited_handle) {
    HANDLE handle = reinterpret_cast<HANDLE>(*extras.inherited_handle);
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(handle);
  }
  // Console events reach the child on its own (it shares our console): nothing to forward.
  (void)extras.forward_interrupts;
  auto usable = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE ? h : nullptr; };

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return make_error("InitializeProcThreadAttributeList size probe failed");
  std::vector<unsigned char> list_storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return make_error("InitializeProcThreadAttributeList init failed");
  }
  // The list keeps the child from inheriting anything but the standard handles, such as a
  // listening socket or a spool file some other thread has open.
  bool list_used = false;
  if (!inherited.empty()) {
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return make_error("UpdateProcThreadAttribute failed");
    }
    list_used = true;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = list_used ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = usable(standard[0]);
  startup.StartupInfo.hStdOutput = usable(standard[1]);
  startup.StartupInfo.hStdError = usable(standard[2]);
  if (list_used) startup.lpAttributeList = list;

  const std::u16string line = build_command_line(program, args);
  const std::optional<std::u16string> block = build_environment_block(env);
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (list_used) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION info{};
  DWORD err = 0;
  auto attempt = [&]() -> bool {
    // CreateProcessW may write into the command line, so every attempt gets a fresh copy.
    std::wstring command(line.begin(), line.end());
    std::wstring environment = block ? std::wstring(block->begin(), block->end()) : std::wstring();
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags,
                       block ? environment.data() : nullptr, nullptr, &startup.StartupInfo, &info)) {
      return true;
    }
    err = GetLastError();
    return false;
  };
  bool started = attempt();
  if (!started && err == ERROR_ACCESS_DENIED) {
    // Inside a job that forbids breakaway; the child then stays in that job.
    if (on_breakaway_refused) on_breakaway_refused();
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = attempt();
  }
  DeleteProcThreadAttributeList(list);
  if (extras.inherited_handle) {
    // Inherited by this child only; the handle stays ours and uninheritable otherwise.
    SetHandleInformation(reinterpret_cast<HANDLE>(*extras.inherited_handle), HANDLE_FLAG_INHERIT, 0);
  }
  if (!started) return make_error(fmt::format("CreateProcessW failed (err={})", err));

  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) code = 0;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  if (code == STILL_ACTIVE) return -1;
  return static_cast<int>(code);
}

std::intptr_t handle_in_child(std::intptr_t handle) { return handle; }

}  // namespace lark::platform
