/*
 * Carries a fatal condition as an exception from raise_fatal up to a barrier, which either returns
 * its text, reports it and ends the thread's body, or reports it and ends the process.
 */
#include "runtime/fatal.h"

#include "runtime/output.h"
#include "platform/process.h"

namespace lark {

// The base is initialised first, so it builds the what() text from both strings before they are
// moved into the members.
FatalError::FatalError(std::string message, std::string cause)
    : std::runtime_error(message + ": " + cause),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

void raise_fatal(std::string message, std::string cause) {
  throw FatalError(std::move(message), std::move(cause));
}

std::optional<std::string> catch_fault(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown fault");
  }
}

namespace {
void report(const std::exception& e, std::string_view prefix = {}) {
  write_stderr(std::string(prefix) + e.what() + "\n");
}
}  // namespace

bool run_thread_body(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    report(e);
    return false;
  }
}

int run_main_body(const std::function<int()>& body, std::string_view prefix) {
  try {
    return body();
  } catch (const std::exception& e) {
    report(e, prefix);
    // Does not return, so this path needs no status of its own.
    platform::exit_process(kFatalExitStatus);
  }
}

}  // namespace lark
