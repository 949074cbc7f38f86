#pragma once
// Starting a child process from one set of options: the single place where both backends
// turn a program, its arguments, environment and standard streams into a running child.
// spawn_and_wait, run_capture and the test kit's ChildProcess all start their children here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/unique_handle.h"

namespace lark::platform {

// Where one of the child's standard streams goes.
enum class ChildStream {
  inherit,  // our own standard handle for that stream (none when we have none)
  null,     // the null device: reads find the end at once, writes are dropped
  pipe,     // a new pipe; we read the other end (output and error only)
};

struct StartOptions {
  std::filesystem::path program;   // run directly, never through a shell
  std::vector<std::string> args;   // after the program name, which the child sees first
  // A bare name is looked up in the directories of PATH (on Windows only there, not in the
  // current or the system directories, and ".exe" is added to a name without extension).
  // Without it the program is used as it stands.
  bool search_path = false;
  // Exactly these variables, in this order; nothing or an empty list: the child inherits ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::filesystem::path> cwd;  // nothing: our current directory

  ChildStream in = ChildStream::inherit;  // ChildStream::pipe is not offered for input
  ChildStream out = ChildStream::inherit;
  ChildStream err = ChildStream::inherit;

  // POSIX: SIGINT and SIGPIPE start at their default actions in the child, whatever we have
  // set for ourselves (the signal mask is always emptied). Windows: no effect.
  bool default_signals = false;
  // A process group of its own (POSIX), or a console process group of its own (Windows), so
  // that a signal or a console event can be aimed at the child and what it starts.
  bool new_process_group = false;
  // Windows: the child runs in a job object of its own, created with kill-on-close: closing
  // the job (StartedProcess::~StartedProcess) ends the child and everything it started. The
  // child is held suspended until it is inside, so nothing it starts escapes. When no job can
  // be made, the child runs without one (StartedProcess::native_job() is then 0). POSIX: no
  // effect.
  bool kill_on_close_job = false;
  // Windows: leave the job we run in. When that job forbids it, on_breakaway_refused (when
  // set) is called and the start is tried again inside the job. POSIX: no effect.
  bool break_away_from_job = false;
  std::function<void()> on_breakaway_refused;
  // Windows: the child opens no console window. POSIX: no effect.
  bool no_window = false;
  // One more handle (descriptor) of ours that the child inherits beside its standard streams,
  // found there as handle_in_child() says. It stays ours, and inheritable by this child only.
  std::optional<std::intptr_t> inherited_handle;
};

// The value under which the child finds StartOptions::inherited_handle: descriptor 3 on
// POSIX, the same handle value on Windows.
std::intptr_t handle_in_child(std::intptr_t handle);

// Closes a pipe end, process or job handle (a file descriptor on POSIX, a HANDLE on Windows).
void close_process_handle(std::intptr_t handle);

// Our end of a pipe the child writes into. Move-only; closed when the object goes away.
class OutputPipe {
 public:
  OutputPipe() = default;
  explicit OutputPipe(std::intptr_t native) : native_(native) {}

  bool is_open() const { return native_.valid(); }
  // Blocks until the child writes; the number of bytes read into buffer, 0 once every writer
  // has closed its end or on a read error. For one thread at a time.
  std::size_t read(char* buffer, std::size_t size);
  // Everything until the end of the stream.
  std::string read_to_end();
  void close() { native_.reset(); }

 private:
  UniqueHandle<close_process_handle> native_;
};

struct ProcessExit {
  int code = -1;   // the exit status (Windows: the exit code as a signed 32-bit number)
  int signal = 0;  // POSIX: the signal that ended the child, 0 when it exited
};

// A started child and the handles we hold to it. Move-only. Letting it go neither waits for
// the child nor ends it, except that closing a kill-on-close job ends everything in it.
class StartedProcess {
 public:
  std::uint32_t pid() const { return pid_; }
  // Blocks without a time limit until the child ends, and reaps it on POSIX. Once only.
  // Errors: "waitpid failed (err=<errno>)", "GetExitCodeProcess failed (err=<code>)".
  Result<ProcessExit> wait();

  // Windows handles of the process and of its job (0 when there is none), for a caller that
  // watches the child itself; they stay ours. 0 on POSIX.
  std::intptr_t native_process() const { return process_.get(); }
  std::intptr_t native_job() const { return job_.get(); }
  // Closes the job and then the process handle now (Windows), as letting go would.
  void close_handles() {
    job_.reset();
    process_.reset();
  }

  OutputPipe out;  // open when StartOptions::out was ChildStream::pipe
  OutputPipe err;  // open when StartOptions::err was ChildStream::pipe

 private:
  friend Result<StartedProcess> start_process(const StartOptions& options);
  std::uint32_t pid_ = 0;
  UniqueHandle<close_process_handle, 0> process_;
  UniqueHandle<close_process_handle, 0> job_;  // declared last: closed first
};

// Starts the child described by options. The child inherits its three standard streams (and
// the inherited_handle) and nothing else of ours (POSIX: every other descriptor is closed; Windows: an explicit handle
// list), so a listening socket or a spool file another thread has open never outlives us in
// a child. Thread-safe.
// Errors: "program not found" (Windows, search_path), "cannot open the null device: <os>",
// "cannot create a pipe: <os>", "cannot prepare the handle list: <os>",
// "CreateProcessW failed (err=<code>)" on Windows; "cannot prepare the child: <os>" and
// "posix_spawn failed (err=<errno>)" on POSIX.
Result<StartedProcess> start_process(const StartOptions& options);

}  // namespace lark::platform
