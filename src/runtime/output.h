#pragma once
// The listener's two output streams. Each call is one write of the whole text, so lines
// written by different threads or processes sharing a console never interleave mid-line.
// Thread-safe.
#include <string>
#include <string_view>

namespace lark {

// Writes to standard output; a failed write is a fatal error ("Failed to write to stdout").
void write_stdout(std::string_view text);
// Writes to standard error; a failure is ignored, there is nowhere left to report it.
void write_stderr(std::string_view text);

// Test hook: while an OutputCapture lives, both streams are collected in memory instead of
// being written. Captures do not nest.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string out() const;
  std::string err() const;
  void clear();
};

}  // namespace lark
