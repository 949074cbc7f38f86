#pragma once
// Shared by the child_process backends: the text read so far from one of a child's output
// pipes, filled by a reader thread and read by any thread. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace lark::platform {

class CapturedStream {
 public:
  void append(std::string_view bytes);
  void mark_closed();  // end of file

  std::string text() const;
  bool closed() const;
  // True once the text contains needle; false on timeout or when the stream ends without it.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) const;
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace lark::platform
