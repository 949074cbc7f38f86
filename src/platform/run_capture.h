#pragma once
// Runs a short-lived program to read its answer, such as git. Thread-safe. The child's pipe
// ends go to that child alone (close-on-exec on POSIX, an explicit handle list on Windows); on
// Windows a spawner elsewhere that lets its child inherit every inheritable handle could still
// catch them while a run is starting.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lark::platform {

struct CapturedRun {
  int exit_code = -1;  // the program's exit status; -1 when a signal ended it
  std::string out;     // everything it wrote to standard output
};

// Starts the program with the argument vector, never through a shell, and waits for it to
// end, without a time limit. A bare name is looked up in the directories of PATH (on Windows
// only there, not in the current or the system directories, so a repository cannot plant its
// own git.exe; ".exe" is added to a name without extension); a name with a directory part is
// used as it stands. The child gets an empty, closed standard input, its standard output is
// captured, its standard error discarded, and on Windows it opens no console window and runs
// in a kill-on-close job, which ends whatever it left running once the run is over. The error
// is for a program that could not be started; any exit status is a value.
Result<CapturedRun> run_capture(std::string_view program, const std::vector<std::string>& args);

}  // namespace lark::platform
