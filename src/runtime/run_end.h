#pragma once
// How a listener run ends the process. By default the whole process ends with the run's exit
// status, from whatever thread the run is on. A program that hosts runs on threads of its own
// (the alarm regression tests) installs a handler instead, so that a run ending one test
// cannot end the process while another test is still deciding its verdict.

namespace lark {

// Thrown by a handler that ends only the run's thread; run_thread_body() swallows it.
struct RunEnded {
  int status;
};

using RunEndHandler = void (*)(int status);

// Installs the handler for the whole process (nullptr restores the default). Not thread-safe
// against concurrent end_process calls: install it before starting runs.
void set_run_end_handler(RunEndHandler handler);

// Ends the run with the status: the handler when one is installed (it must not return),
// otherwise platform::exit_process.
[[noreturn]] void end_process(int status);

// A handler that throws RunEnded, ending only the calling thread's run.
[[noreturn]] void end_run_thread_only(int status);

}  // namespace lark
