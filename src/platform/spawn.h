#pragma once
// Starting another program on our own console and waiting for it: the handoff's way of
// running the installed listener build.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process_start.h"

namespace lark::platform {

// Starts program (used as it stands, never searched for) with args, sharing our standard
// input, output and error (and console), and blocks the calling thread without a time limit
// until it ends. With a non-empty env the child gets exactly those variables, in that order;
// with an empty one it inherits ours. Only the standard handles are passed on (see
// start_process in platform/process_start.h).
// Result: the child's exit code as a signed 32-bit number. Windows: STILL_ACTIVE (259) reads
// as -1; the child leaves the job we run in, and inside a job that forbids breakaway the start
// is retried within it, on_breakaway_refused (when set) being called first, before the retry.
// POSIX: a child ended by a signal gives 128 + the signal number.
// Errors: those of start_process and StartedProcess::wait, among them
// "CreateProcessW failed (err=<code>)" on Windows and "posix_spawn failed (err=<errno>)" on
// POSIX.
// Thread-safe; the child is neither killed nor detached.
//
// With the extras: one more handle (descriptor) that the child inherits, where it finds it as
// handle_in_child() (process_start.h) says (a handoff successor runs under its trampoline's
// listener lock), and the signals our interrupt handler catches while the child runs passed on
// to the child (console.h, forward_interrupts_to).
// kill_on_close_job and no_window are those of StartOptions (Windows only).
struct SpawnExtras {
  std::optional<std::intptr_t> inherited_handle;
  bool forward_interrupts = false;
  bool kill_on_close_job = false;
  bool no_window = false;
};
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           const std::function<void()>& on_breakaway_refused = {}, const SpawnExtras& extras = {});

}  // namespace lark::platform
