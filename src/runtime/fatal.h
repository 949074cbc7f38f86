#pragma once
// Fatal errors: conditions the listener cannot work without. Raising one ends the current
// thread of work at its fault barrier (run_thread_body, run_main_body). On the way, a few steps
// intercept them: the alarm firing step (around its spool write) and the wait loop (around
// forwarding a file drop) report and go on; the wait loop's delivery of received frames and its
// idle drain finish what must not be lost (queueing the unprinted frames, recording the fired
// alarms) and raise the fault again; `lark send` and `lark alarm` (run_work, in
// cli/commands) turn one into their error line.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lark {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string cause);
  // The fixed message, e.g. "Failed to create aviary directory".
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }
  // what() is "message: cause".

 private:
  std::string message_;
  std::string cause_;
};

[[noreturn]] void raise_fatal(std::string message, std::string cause);

// A fault barrier: runs body and returns the text of a fault (a FatalError or any other
// exception) raised inside it, or nothing when it completed.
std::optional<std::string> catch_fault(const std::function<void()>& body);

// Status of a process whose main thread met a fatal error; distinct from the listener's own
// exit statuses (0, 1, 2, 42).
inline constexpr int kFatalExitStatus = 101;

// Runs a thread body. A fatal error (or any other exception) that escapes is reported as one
// line "message: cause" on standard error and ends only this thread: the function returns false.
bool run_thread_body(const std::function<void()>& body);

// Runs the body of the main thread; a fatal error is reported as above, after the prefix
// (the program's "lark: "), and ends the process with kFatalExitStatus.
int run_main_body(const std::function<int()>& body, std::string_view prefix = {});

}  // namespace lark
