/*
 * Runs the Windows side of a child: it builds the child's environment, and waits for, ends and
 * interrupts the child through the handles in StartedProcess. The process handle itself can be
 * waited on, so no watcher thread or lock is used here. The handles stay open until ~Impl, which
 * keeps the pid from being reused while a ChildProcess still holds it.
 */
#include <windows.h>

#include <algorithm>

#include "kit/captured_stream.h"
#include "kit/child_environment.h"
#include "kit/child_process.h"
#include "platform/env.h"

namespace lark::platform {
namespace {

constexpr UINT kKilledExitCode = 137;  // what a SIGKILLed child reports on POSIX

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_env_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from the second name
  // as the first one has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  auto pairs = environment_pairs();
  for (const auto& [name, value] : overrides) {
    // Every spelling of the name goes first: with Path inherited and PATH overridden, only the new
    // PATH is left.
    std::erase_if(pairs, [&name](const auto& p) { return same_env_name(p.first, name); });
    if (value) pairs.emplace_back(name, *value);
  }
  return pairs;
}

struct ChildProcess::Impl {
  StartedProcess process;

  HANDLE handle() const { return reinterpret_cast<HANDLE>(process.native_process()); }
  HANDLE job() const { return reinterpret_cast<HANDLE>(process.native_job()); }  // null without one

  void terminate() {
    if (job() != nullptr) {
      TerminateJobObject(job(), kKilledExitCode);
    } else {
      TerminateProcess(handle(), kKilledExitCode);
    }
  }

  ~Impl() {
    // Also ends what an already finished child left running in its job.
    terminate();
    // Termination only starts the end of the process, so this waits for it, at most 10 seconds,
    // before the handles are closed.
    WaitForSingleObject(handle(), 10000);
    process.close_handles();
  }
};

void ChildProcess::ImplDeleter::operator()(Impl* impl) const { delete impl; }

ChildProcess::ImplPtr ChildProcess::watch(StartedProcess started) { return ImplPtr(new Impl{std::move(started)}); }

std::uint32_t ChildProcess::pid() const { return impl_ ? impl_->process.pid() : 0; }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!impl_) return std::nullopt;
  // A negative timeout becomes 0, a plain poll, and a huge one stays one below INFINITE, which
  // would wait forever.
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  if (WaitForSingleObject(impl_->handle(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(impl_->handle(), &code);
  output_->wait_drained();
  return static_cast<int>(code);
}

void ChildProcess::kill() {
  if (impl_) impl_->terminate();
}

void ChildProcess::interrupt() {
  if (impl_) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->process.pid());
}

bool send_signal(std::uint32_t, Signal) { return false; }

bool kill_alone(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  const bool ended = TerminateProcess(process, kKilledExitCode) != FALSE;
  CloseHandle(process);
  return ended;
}

}  // namespace lark::platform
