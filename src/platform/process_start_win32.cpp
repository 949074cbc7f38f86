#include <windows.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/process_start.h"
#include "platform/win32_handle_list.h"
#include "platform/win32_text.h"
#include "platform/win_command_line.h"

namespace lark::platform {
namespace {

// Owns a kernel handle for the length of one start.
class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

bool is_file(const std::wstring& path) {
  const DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(std::wstring_view name) {
  const auto dot = name.find_last_of(L'.');
  const auto sep = name.find_last_of(L"\\/");
  return dot != std::wstring_view::npos && (sep == std::wstring_view::npos || dot > sep);
}

// CreateProcessW's own search would look in the current directory first, where a checked-out
// repository could hold a git.exe of its own; we search PATH alone.
std::optional<std::wstring> find_program(const std::wstring& program) {
  const bool has_dir = program.find_first_of(L"\\/:") != std::wstring::npos;
  const std::wstring exe_name = has_extension(program) ? program : program + L".exe";
  if (has_dir) {
    if (is_file(program)) return program;
    if (is_file(exe_name)) return exe_name;
    return std::nullopt;
  }
  const std::wstring path = win32::widen(env_text("PATH").value_or(""));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (is_file(dir + exe_name)) return dir + exe_name;
  }
  return std::nullopt;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Only inheritable handles may go into the handle list; the mark stays after the start.
bool make_inheritable(HANDLE h) { return SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != FALSE; }

// The handle the child gets for one standard stream: ours, the null device or the write end
// of a new pipe. A handle we open for the child is kept in owned until the child has its copy.
// Our own handles and new ones are created uninheritable and marked inheritable here, only to
// go into the handle list.
Result<HANDLE> child_stream(ChildStream how, DWORD which, Handle& owned, OutputPipe& ours) {
  switch (how) {
    case ChildStream::inherit: {
      HANDLE h = GetStdHandle(which);
      if (!usable(h)) return HANDLE{nullptr};
      make_inheritable(h);
      return h;
    }
    case ChildStream::null:
      owned.reset(CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      if (owned.get() == nullptr) return os_error("cannot open the null device");
      break;
    case ChildStream::pipe: {
      Handle read_end;
      if (!CreatePipe(read_end.put(), owned.put(), nullptr, 0)) return os_error("cannot create a pipe");
      ours = OutputPipe(reinterpret_cast<std::intptr_t>(read_end.release()));
      break;
    }
  }
  if (!make_inheritable(owned.get())) return os_error("cannot pass a handle to the child");
  return owned.get();
}

// A job of its own for the child, which ends everything in it when its last handle closes;
// null when none can be made.
HANDLE kill_on_close_job(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

DWORD creation_flags(const StartOptions& options, bool has_list, bool has_environment) {
  DWORD flags = 0;
  if (has_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (has_environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  // Held until it is in its job, so nothing it starts can escape the job.
  if (options.kill_on_close_job) flags |= CREATE_SUSPENDED;
  if (options.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  if (options.break_away_from_job) flags |= CREATE_BREAKAWAY_FROM_JOB;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  return flags;
}

}  // namespace

void close_process_handle(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::intptr_t handle_in_child(std::intptr_t handle) { return handle; }

std::size_t OutputPipe::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  // Fails with ERROR_BROKEN_PIPE once every writer has closed its end.
  if (!ReadFile(reinterpret_cast<HANDLE>(native_.get()), buffer, want, &got, nullptr)) return 0;
  return got;
}

Result<ProcessExit> StartedProcess::wait() {
  const HANDLE process = reinterpret_cast<HANDLE>(process_.get());
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return make_error(fmt::format("GetExitCodeProcess failed (err={})", GetLastError()));
  }
  return ProcessExit{static_cast<int>(code), 0};
}

Result<StartedProcess> start_process(const StartOptions& options) {
  std::filesystem::path program = options.program;
  if (options.search_path) {
    const std::optional<std::wstring> found = find_program(program.wstring());
    if (!found) return make_error("program not found");
    program = *found;
  }

  StartedProcess started;
  std::array<Handle, 3> owned;  // what we open for the child: closed once it has its copies
  const Result<HANDLE> in = child_stream(options.in == ChildStream::pipe ? ChildStream::null : options.in,
                                         STD_INPUT_HANDLE, owned[0], started.out);
  if (!in) return in.error();
  const Result<HANDLE> out = child_stream(options.out, STD_OUTPUT_HANDLE, owned[1], started.out);
  if (!out) return out.error();
  const Result<HANDLE> err = child_stream(options.err, STD_ERROR_HANDLE, owned[2], started.err);
  if (!err) return err.error();

  // The list keeps the child from inheriting anything but its standard handles, such as a
  // listening socket or a spool file some other thread has open. Without it nothing at all
  // is inherited.
  win32::InheritedHandles inherited;
  std::vector<void*> listed;
  for (const std::uintptr_t h : inheritable_standard_handles({reinterpret_cast<std::uintptr_t>(*in),
                                                              reinterpret_cast<std::uintptr_t>(*out),
                                                              reinterpret_cast<std::uintptr_t>(*err)})) {
    listed.push_back(reinterpret_cast<HANDLE>(h));
  }
  const HANDLE extra = options.inherited_handle ? reinterpret_cast<HANDLE>(*options.inherited_handle) : nullptr;
  if (extra != nullptr) {
    if (!make_inheritable(extra)) return os_error("cannot pass a handle to the child");
    listed.push_back(extra);
  }
  if (Status built = inherited.build(std::move(listed)); !built) return built.error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = inherited.empty() ? sizeof(STARTUPINFOW) : sizeof(STARTUPINFOEXW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = *in;
  startup.StartupInfo.hStdOutput = *out;
  startup.StartupInfo.hStdError = *err;
  startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(inherited.list());

  const std::u16string line = build_command_line(program, options.args);
  const std::optional<std::u16string> block =
      options.env ? build_environment_block(*options.env) : std::nullopt;
  const std::wstring application = program.wstring();
  const std::wstring directory = options.cwd ? options.cwd->wstring() : std::wstring();
  DWORD flags = creation_flags(options, !inherited.empty(), block.has_value());

  PROCESS_INFORMATION info{};
  DWORD error = 0;
  auto attempt = [&]() -> bool {
    // CreateProcessW may write into the command line, so every attempt gets a fresh copy.
    std::wstring command(line.begin(), line.end());
    std::wstring environment = block ? std::wstring(block->begin(), block->end()) : std::wstring();
    if (CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, !inherited.empty(), flags,
                       block ? environment.data() : nullptr, options.cwd ? directory.c_str() : nullptr,
                       &startup.StartupInfo, &info)) {
      return true;
    }
    error = GetLastError();
    return false;
  };
  bool created = attempt();
  if (!created && error == ERROR_ACCESS_DENIED && options.break_away_from_job) {
    // Inside a job that forbids breakaway; the child then stays in that job.
    if (options.on_breakaway_refused) options.on_breakaway_refused();
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    created = attempt();
  }
  // Inherited by this child only; the handle stays ours and uninheritable otherwise.
  if (extra != nullptr) SetHandleInformation(extra, HANDLE_FLAG_INHERIT, 0);
  if (!created) return make_error(fmt::format("CreateProcessW failed (err={})", error));

  started.pid_ = info.dwProcessId;
  started.process_.reset(reinterpret_cast<std::intptr_t>(info.hProcess));
  if (options.kill_on_close_job) {
    started.job_.reset(reinterpret_cast<std::intptr_t>(kill_on_close_job(info.hProcess)));
    ResumeThread(info.hThread);
  }
  CloseHandle(info.hThread);
  return started;
}

}  // namespace lark::platform
