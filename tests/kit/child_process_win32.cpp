#include <windows.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <thread>

#include "platform/win_command_line.h"
#include "kit/captured_stream.h"
#include "kit/child_process.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr UINT kKilledExitCode = 137;  // what a SIGKILLed child reports on POSIX

void read_until_end(HANDLE pipe, std::shared_ptr<CapturedStream> stream) {
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min(sizeof buf, stream->read_size()));
    if (!ReadFile(pipe, buf, wanted, &got, nullptr) || got == 0) break;
    stream->append(std::string_view(buf, got));
    stream->after_read();
  }
  CloseHandle(pipe);
  stream->mark_closed();
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_env_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  auto pairs = environment_pairs();
  for (const auto& [name, value] : overrides) {
    std::erase_if(pairs, [&name](const auto& p) { return same_env_name(p.first, name); });
    if (value) pairs.emplace_back(name, *value);
  }
  return pairs;
}

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Our own standard handle for a stream the child shares with us, marked inheritable so it
// can go into the handle list; null when we have none.
HANDLE shared_standard_handle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (!usable(h)) return nullptr;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

struct PipeEnds {
  HANDLE ours = nullptr;
  HANDLE child = nullptr;
  bool owned_child_end = false;
};

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // null when the child could not be put into one
  DWORD pid = 0;
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<CapturedStream>> streams;

  void terminate() {
    if (job != nullptr) {
      TerminateJobObject(job, kKilledExitCode);
    } else if (process != nullptr) {
      TerminateProcess(process, kKilledExitCode);
    }
  }

  void wait_drained() {
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    for (const auto& s : streams) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      s->wait_closed(std::max(left, std::chrono::milliseconds(0)));
    }
  }

  ~Impl() {
    if (process != nullptr) {
      // Also ends what an already finished child left running in its job.
      terminate();
      WaitForSingleObject(process, 10000);
    }
    if (job != nullptr) CloseHandle(job);
    if (process != nullptr) CloseHandle(process);
    wait_drained();
    finish_readers(readers, streams);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl, std::shared_ptr<CapturedStream> out,
                           std::shared_ptr<CapturedStream> err)
    : impl_(std::move(impl)), out_(std::move(out)), err_(std::move(err)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const ChildOptions& options) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  if (ec) absolute = program;
  const std::string program_text = path_to_text_lossy(absolute);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::array<PipeEnds, 2> pipes;  // output, error
  auto close_all = [&pipes](HANDLE input) {
    if (input != nullptr && input != INVALID_HANDLE_VALUE) CloseHandle(input);
    for (PipeEnds& p : pipes) {
      if (p.ours != nullptr) CloseHandle(p.ours);
      if (p.owned_child_end && p.child != nullptr) CloseHandle(p.child);
      p = PipeEnds{};
    }
  };
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  if (input == INVALID_HANDLE_VALUE) {
    return make_error(fmt::format("cannot start {}: cannot open NUL ({})", program_text,
                                  win32::error_text(GetLastError())));
  }
  const std::array<bool, 2> capture = {options.capture_stdout, options.capture_stderr};
  const std::array<DWORD, 2> which = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (!capture[i]) {
      pipes[i].child = shared_standard_handle(which[i]);
      continue;
    }
    if (!CreatePipe(&pipes[i].ours, &pipes[i].child, &inherit, 0)) {
      const DWORD e = GetLastError();
      close_all(input);
      return make_error(fmt::format("cannot start {}: CreatePipe failed (err={})", program_text, e));
    }
    pipes[i].owned_child_end = true;
    SetHandleInformation(pipes[i].ours, HANDLE_FLAG_INHERIT, 0);
  }

  // Only the three standard handles go to the child, not whatever else of ours is inheritable.
  std::vector<HANDLE> inherited;
  for (const std::uintptr_t h : inheritable_standard_handles({reinterpret_cast<std::uintptr_t>(input),
                                                              reinterpret_cast<std::uintptr_t>(pipes[0].child),
                                                              reinterpret_cast<std::uintptr_t>(pipes[1].child)})) {
    inherited.push_back(reinterpret_cast<HANDLE>(h));
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD e = GetLastError();
    if (size != 0) DeleteProcThreadAttributeList(list);
    close_all(input);
    return make_error(fmt::format("cannot start {}: attribute list failed (err={})", program_text, e));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = pipes[0].child;
  startup.StartupInfo.hStdError = pipes[1].child;
  startup.lpAttributeList = list;

  const std::u16string line = build_command_line(absolute, args);
  std::wstring command(line.begin(), line.end());
  const auto block = build_environment_block(child_environment(options.env_overrides));
  std::wstring environment = block ? std::wstring(block->begin(), block->end()) : std::wstring();
  const std::wstring application = absolute.wstring();
  const std::wstring directory = options.cwd ? options.cwd->wstring() : std::wstring();
  // Suspended until it is in its job, so nothing it starts can escape the job. A process group
  // of its own lets interrupt() address it.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                                      block ? environment.data() : nullptr,
                                      options.cwd ? directory.c_str() : nullptr, &startup.StartupInfo, &info);
  const DWORD start_error = started ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  CloseHandle(input);
  for (PipeEnds& p : pipes) {
    if (p.owned_child_end) CloseHandle(p.child);
    p.child = nullptr;
    p.owned_child_end = false;
  }
  if (!started) {
    close_all(nullptr);
    return make_error(fmt::format("cannot start {}: CreateProcessW failed (err={})", program_text, start_error));
  }

  auto impl = std::make_unique<Impl>();
  impl->process = info.hProcess;
  impl->pid = info.dwProcessId;
  impl->job = CreateJobObjectW(nullptr, nullptr);
  if (impl->job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(impl->job, info.hProcess)) {
      CloseHandle(impl->job);
      impl->job = nullptr;
    }
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);

  std::array<std::shared_ptr<CapturedStream>, 2> streams;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    if (!capture[i]) continue;
    if (i == 0 && options.stdout_reader_gone) {
      CloseHandle(pipes[i].ours);
      pipes[i].ours = nullptr;
      continue;
    }
    streams[i] = std::make_shared<CapturedStream>(i == 0 ? options.stdout_read_pause : std::chrono::milliseconds{});
    impl->streams.push_back(streams[i]);
    impl->readers.emplace_back(read_until_end, pipes[i].ours, streams[i]);
    pipes[i].ours = nullptr;
  }
  return ChildProcess(std::move(impl), std::move(streams[0]), std::move(streams[1]));
}

std::uint32_t ChildProcess::pid() const { return impl_ ? impl_->pid : 0; }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->wait_drained();
  return static_cast<int>(code);
}

void ChildProcess::kill() {
  if (impl_) impl_->terminate();
}

void ChildProcess::interrupt() {
  if (impl_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid);
}

bool send_signal(std::uint32_t, Signal) { return false; }

}  // namespace lark::platform
