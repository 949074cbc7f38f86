/*
 * Sends each text either to the process's stream or, while a capture is active, to a buffer in
 * memory. One Capture shared by the whole process holds the switch and both buffers, and its mutex
 * guards them all.
 */
#include "runtime/output.h"

#include <mutex>

#include "runtime/fatal.h"
#include "platform/console.h"
#include "platform/error.h"

namespace lark {
namespace {

struct Capture {
  std::mutex mutex;
  bool active = false;
  std::string out;
  std::string err;
};

Capture& capture() {
  static Capture* c = new Capture;  // never destroyed: detached threads may still print
  return *c;
}

bool captured(std::string_view text, bool to_stdout) {
  Capture& c = capture();
  // Held over both the test and the append, so a capture cannot end between them and leave text in
  // an inactive buffer.
  std::lock_guard lock(c.mutex);
  if (!c.active) return false;
  (to_stdout ? c.out : c.err).append(text);
  return true;
}

}  // namespace

void write_stdout(std::string_view text) {
  if (captured(text, true)) return;
  if (!platform::write_stdout_raw(text)) {
    raise_fatal("Failed to write to stdout", platform::last_error_text());
  }
}

void write_stderr(std::string_view text) {
  if (captured(text, false)) return;
  // Ignored on failure: standard error is where failures would be reported.
  (void)platform::write_stderr_raw(text);
}

OutputCapture::OutputCapture() {
  std::lock_guard lock(capture().mutex);
  capture().active = true;
  capture().out.clear();
  capture().err.clear();
}

OutputCapture::~OutputCapture() {
  std::lock_guard lock(capture().mutex);
  // Only the switch is turned off; the collected text stays until the next OutputCapture clears
  // it.
  capture().active = false;
}

std::string OutputCapture::out() const {
  std::lock_guard lock(capture().mutex);
  return capture().out;
}

std::string OutputCapture::err() const {
  std::lock_guard lock(capture().mutex);
  return capture().err;
}

void OutputCapture::clear() {
  std::lock_guard lock(capture().mutex);
  capture().out.clear();
  capture().err.clear();
}

}  // namespace lark
