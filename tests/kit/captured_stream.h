#pragma once
// The text read so far from one of a child's output pipes, filled by a reader thread and read
// by any thread, and the reader threads of one child.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <memory>
#include <thread>
#include <vector>

#include "platform/process_start.h"

namespace lark::platform {

// Thread-safe.
class CapturedStream {
 public:
  // A reader that pauses after each read takes at most 1 KB at a time.
  explicit CapturedStream(std::chrono::milliseconds pause_after_read = {}) : pause_(pause_after_read) {}

  // How much the reader thread asks for in one read, and what it does after each.
  std::size_t read_size() const { return pause_.count() > 0 ? 1024 : 8192; }
  void after_read() const {
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  }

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
  const std::chrono::milliseconds pause_;
};

// The captured output streams of one child and the threads that read them. Not thread-safe;
// the streams it hands out are.
class ChildOutput {
 public:
  // Waits for the streams as wait_drained() does, then joins the reader of every stream that
  // has ended. A reader still blocked belongs to a pipe some escaped process holds open; it
  // owns its end and its stream, so it is detached and may finish on its own.
  ~ChildOutput();

  // A stream filled by a new reader thread until pipe reaches its end, pausing after each read
  // as CapturedStream says; null when pipe is not open.
  std::shared_ptr<CapturedStream> read(OutputPipe pipe, std::chrono::milliseconds pause_after_read = {});
  // Waits up to two seconds in all for every stream to reach its end.
  void wait_drained() const;

 private:
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<CapturedStream>> streams_;
};

}  // namespace lark::platform
