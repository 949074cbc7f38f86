#include "runtime/run_end.h"

#include <atomic>

#include "platform/process.h"

namespace lark {
namespace {
std::atomic<RunEndHandler> g_handler{nullptr};
}  // namespace

void set_run_end_handler(RunEndHandler handler) { g_handler.store(handler); }

void end_process(int status) {
  if (RunEndHandler handler = g_handler.load()) handler(status);
  platform::exit_process(status);
}

void end_run_thread_only(int status) { throw RunEnded{status}; }

}  // namespace lark
