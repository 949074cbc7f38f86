// The parts of ChildProcess that are the same on every platform: reading the captured output.
#include "kit/captured_stream.h"
#include "kit/child_process.h"

namespace lark::platform {

std::string ChildProcess::stdout_text() const { return out_ ? out_->text() : std::string(); }

std::string ChildProcess::stderr_text() const { return err_ ? err_->text() : std::string(); }

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  return out_ && out_->wait_for(needle, timeout);
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return err_ && err_->wait_for(needle, timeout);
}

bool ChildProcess::output_closed() const {
  return (!out_ || out_->closed()) && (!err_ || err_->closed());
}

}  // namespace lark::platform
