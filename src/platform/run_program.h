#pragma once
// Runs a program as a child process from an argument vector (never through a shell) and waits
// for it. The child inherits this process's environment and current directory. Its standard
// streams are inherited on POSIX; on Windows no handle is inherited (the child shares the
// console, if any), so callers learn results from files and the exit status. Used by the
// tests to start their helper programs; thread-safe, so several children can run at once.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace lark::platform {

// The child's exit status, or an error when it could not be started or waited for. A child
// ended by a signal (POSIX) yields 128 plus the signal number.
Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments);

}  // namespace lark::platform
