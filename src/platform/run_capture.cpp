#include "platform/run_capture.h"

#include "platform/path_text.h"
#include "platform/process_start.h"

namespace lark::platform {

Result<CapturedRun> run_capture(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  StartOptions options;
  options.program = path_from_text(name);
  options.args = args;
  options.search_path = true;
  options.in = ChildStream::null;
  options.out = ChildStream::pipe;
  options.err = ChildStream::null;
  // SIGPIPE ignored here must not become the child's: it would write on into a closed pipe.
  options.default_signals = true;
  options.no_window = true;
  // What the program leaves running (git starts helpers of its own) ends with the run, and
  // with us should we be ended while it runs.
  options.kill_on_close_job = true;
  Result<StartedProcess> started = start_process(options);
  if (!started) return make_error("cannot start " + name + ": " + started.message());

  CapturedRun run;
  // Ends once the child (and anything it passed the pipe to) has closed its end; a read error
  // ends it too, and the exit status still tells the outcome.
  run.out = started->out.read_to_end();
  started->out.close();
  Result<ProcessExit> exit = started->wait();
  if (!exit) return make_error("cannot wait for " + name + ": " + exit.message());
  run.exit_code = exit->signal != 0 ? -1 : exit->code;
  return run;
}

}  // namespace lark::platform
