// The parts of ChildProcess that are the same on every platform: starting the child and
// reading its captured output.
#include "kit/child_process.h"

#include <fmt/format.h>

#include "kit/captured_stream.h"
#include "kit/child_environment.h"
#include "platform/path_text.h"

namespace lark::platform {

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const ChildOptions& options) {
  StartOptions start;
  std::error_code ec;
  start.program = std::filesystem::absolute(program, ec);
  if (ec) start.program = program;
  start.args = args;
  start.env = child_environment(options.env_overrides);
  start.cwd = options.cwd;
  start.in = ChildStream::null;
  start.out = options.capture_stdout ? ChildStream::pipe : ChildStream::inherit;
  start.err = options.capture_stderr ? ChildStream::pipe : ChildStream::inherit;
  // A test runner that ignores SIGINT must not pass that on: interrupt() relies on it.
  start.default_signals = true;
  // kill() and interrupt() reach the child's group or job, and with it what the child started.
  start.new_process_group = true;
  start.kill_on_close_job = true;
  Result<StartedProcess> started = start_process(start);
  if (!started) {
    return make_error(fmt::format("cannot start {}: {}", path_to_text_lossy(start.program), started.message()));
  }
  auto output = std::make_unique<ChildOutput>();
  if (options.stdout_reader_gone) started->out.close();
  std::shared_ptr<CapturedStream> out = output->read(std::move(started->out), options.stdout_read_pause);
  std::shared_ptr<CapturedStream> err = output->read(std::move(started->err));
  return ChildProcess(watch(std::move(*started)), std::move(output), std::move(out), std::move(err));
}

ChildProcess::ChildProcess(ImplPtr impl, std::unique_ptr<ChildOutput> output,
                           std::shared_ptr<CapturedStream> out, std::shared_ptr<CapturedStream> err)
    : output_(std::move(output)), impl_(std::move(impl)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    impl_.reset();  // ends our child before its output is drained
    output_ = std::move(other.output_);
    impl_ = std::move(other.impl_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { impl_.reset(); }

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
