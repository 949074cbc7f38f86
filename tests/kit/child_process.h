#pragma once
// Running a real program as a child with its output captured, for tests and benchmarks that
// drive the listener and the helper programs. It starts its children through the same
// start_process (platform/process_start.h) as the listener's spawn_and_wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process_start.h"

namespace lark::platform {

class CapturedStream;
class ChildOutput;

struct ChildOptions {
  // Applied in order on top of our own environment: a value sets the variable, nothing removes
  // it. Names compare as the platform does (without case on Windows).
  std::vector<std::pair<std::string, std::optional<std::string>>> env_overrides;
  std::optional<std::filesystem::path> cwd;  // nothing: our current directory
  // Captured streams go to pipes read by background threads; a stream not captured is our own
  // standard output or error. Standard input is always the null device.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // A captured standard output read like a host that cannot keep up: at most 1 KB per read,
  // then this pause. Zero: read at once.
  std::chrono::milliseconds stdout_read_pause{0};
  // A captured standard output whose reader has gone: the read end is closed at once, so the
  // child's writes fail (a broken pipe) and nothing is captured.
  bool stdout_reader_gone = false;
};

// One child process. The child runs in a process group (POSIX) or job object (Windows) of its
// own, so kill() and the destructor also end the processes it started, such as a handoff
// successor.
// Move-only. The destructor kills a child that still runs, reaps it, and waits briefly for the
// output pipes to close. The output accessors are thread-safe; the other members are for the
// owning thread, except that kill() and interrupt() may be called while another thread is in
// wait_for_exit().
class ChildProcess {
 public:
  // program is run directly (no shell, no search of PATH).
  static Result<ChildProcess> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const ChildOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  std::uint32_t pid() const;

  // The exit code once the child has ended, or nothing when timeout passes first. A child
  // ended by a signal gives 128 + the signal number; one ended by kill() gives 137 on both
  // platforms. After the end this waits up to two more seconds for the captured pipes to reach
  // end of file, so stdout_text() then holds everything the child wrote.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Ends the child and everything in its group or job at once (SIGKILL, TerminateJobObject).
  void kill();
  // Like Ctrl-C on a terminal, for the child and everything in its group: SIGINT on POSIX.
  // On Windows a CTRL_BREAK_EVENT to the child's console process group (Ctrl-C cannot be aimed
  // at one group), best effort: it can only reach a child that shares our console, and under
  // wine it reaches none, so there this does nothing.
  void interrupt();

  // Everything read from the child's captured output so far (empty when not captured).
  std::string stdout_text() const;
  std::string stderr_text() const;
  // True as soon as the captured text contains needle; false after timeout, or at once when the
  // stream has ended without it.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) const;
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const;
  // True once every captured stream has reached end of file: the child and everything it
  // started have closed their ends.
  bool output_closed() const;

 private:
  // Per backend: watching the started child, waiting for it and ending it.
  struct Impl;
  // Defined where Impl is complete, so the portable part can own one.
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;
  static ImplPtr watch(StartedProcess started);
  ChildProcess(ImplPtr impl, std::unique_ptr<ChildOutput> output,
               std::shared_ptr<CapturedStream> out, std::shared_ptr<CapturedStream> err);

  // The child is ended (impl_) before its output is drained and its readers finished.
  std::unique_ptr<ChildOutput> output_;
  ImplPtr impl_;
  std::shared_ptr<CapturedStream> out_;
  std::shared_ptr<CapturedStream> err_;
};

// A POSIX signal sent to one process alone, not to its group: for tests of how a process
// handles signals that only it receives. False when it could not be sent; always false on
// Windows, which has no such signals (tests of them are skipped there).
// Stop and Continue pause and resume the process, as a debugger or a loaded machine would.
enum class Signal { Interrupt, Terminate, HangUp, Kill, Stop, Continue };
bool send_signal(std::uint32_t pid, Signal signal);

// Ends one process at once and alone, as a crash or a task manager would: SIGKILL to that
// process (not its group) on POSIX, TerminateProcess on Windows. False when it could not.
bool kill_alone(std::uint32_t pid);

}  // namespace lark::platform
