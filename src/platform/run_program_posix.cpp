/*
 * Starts one child directly from an argument vector, blocks until it ends, and folds a normal exit
 * or a death by signal into one int.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/path_text.h"
#include "platform/run_program.h"

extern char** environ;

namespace lark::platform {

Result<int> run_program(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into texts, so texts must be complete before this loop and outlive the
  // spawn call.
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return make_error("cannot start " + path_to_text_lossy(program) + ": " + std::strerror(rc));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(std::string("cannot wait for child: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL (9) gives 137, the same value as a child that itself exits with 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return make_error("child ended in an unknown way");
}

}  // namespace lark::platform
