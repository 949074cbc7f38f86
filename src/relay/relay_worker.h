#pragma once
// A thread of the relay that works for one agent until it is told to stop. Stopping waits for
// the thread, which looks at its flag at least every second.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace lark {

class RelayWorker {
 public:
  // body runs on its own thread behind a fault barrier and should return soon after
  // stopping() turns true.
  explicit RelayWorker(std::function<void(const std::atomic<bool>& stopping)> body);
  ~RelayWorker();
  RelayWorker(const RelayWorker&) = delete;
  RelayWorker& operator=(const RelayWorker&) = delete;
  // Tells the thread to stop without waiting, so that many can be stopped at once.
  void request_stop() { stopping_ = true; }
  // request_stop, then waits for the thread.
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sleeps for up to `total`, waking early when the flag turns true.
void sleep_unless(const std::atomic<bool>& flag, std::chrono::milliseconds total);

}  // namespace lark
