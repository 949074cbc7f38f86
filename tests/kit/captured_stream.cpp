#include "kit/captured_stream.h"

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
    from = text_.size() >= needle.size() ? text_.size() - needle.size() + 1 : 0;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return text_.find(needle, from) != std::string::npos;
    }
  }
}

bool CapturedStream::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

void finish_readers(std::vector<std::thread>& readers,
                    const std::vector<std::shared_ptr<CapturedStream>>& streams) {
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (streams[i]->closed()) {
      readers[i].join();
    } else {
      readers[i].detach();
    }
  }
}

}  // namespace lark::platform
