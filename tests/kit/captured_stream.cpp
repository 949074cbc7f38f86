/*
 * Collects a child's output in memory while it runs, with one thread per pipe. ChildOutput::read
 * starts a thread that appends each chunk to a shared CapturedStream and marks it closed once a
 * read returns nothing. Waiters sleep on the stream's condition variable and recheck its text or
 * closed flag under the mutex.
 */
#include "kit/captured_stream.h"

#include <algorithm>

namespace lark::platform {

void CapturedStream::append(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    text_.append(bytes);
  }
  changed_.notify_all();
}

void CapturedStream::mark_closed() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string CapturedStream::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool CapturedStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool CapturedStream::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Only the text that arrived since the last look (plus an overlap for a needle cut in two)
  // is searched again, so a chatty child does not make the wait quadratic.
  std::size_t from = 0;
  for (;;) {
    if (text_.find(needle, from) != std::string::npos) return true;
    if (closed_) return false;
    // After 10 bytes searched for a 4-byte needle, the next search starts at 7, so a match
    // beginning in the last 3 bytes is still found.
    from = text_.size() >= needle.size() ? text_.size() - needle.size() + 1 : 0;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Bytes may arrive just as the deadline passes, so a timeout still gets one last search.
      return text_.find(needle, from) != std::string::npos;
    }
  }
}

bool CapturedStream::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

namespace {

constexpr auto kDrainGrace = std::chrono::seconds(2);

void read_until_end(OutputPipe pipe, const std::shared_ptr<CapturedStream>& stream) {
  char buffer[8192];
  while (const std::size_t n = pipe.read(buffer, std::min(sizeof buffer, stream->read_size()))) {
    stream->append(std::string_view(buffer, n));
    stream->after_read();
  }
  pipe.close();
  stream->mark_closed();
}

}  // namespace

std::shared_ptr<CapturedStream> ChildOutput::read(OutputPipe pipe, std::chrono::milliseconds pause_after_read) {
  if (!pipe.is_open()) return nullptr;
  auto stream = std::make_shared<CapturedStream>(pause_after_read);
  // Both vectors grow together; the destructor relies on equal indexes to pair a reader with its
  // stream.
  streams_.push_back(stream);
  readers_.emplace_back(read_until_end, std::move(pipe), stream);
  return stream;
}

void ChildOutput::wait_drained() const {
  const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
  for (const auto& s : streams_) {
    // The deadline is shared: if the first stream takes 1.5 s, 0.5 s remains for the rest.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    s->wait_closed(std::max(left, std::chrono::milliseconds(0)));
  }
}

ChildOutput::~ChildOutput() {
  wait_drained();
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (streams_[i]->closed()) {
      readers_[i].join();
    } else {
      // Destroying a joinable std::thread would terminate the process.
      readers_[i].detach();
    }
  }
}

}  // namespace lark::platform
