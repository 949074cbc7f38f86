#include "relay/relay_worker.h"

#include <algorithm>
#include <chrono>

#include "runtime/fatal.h"

namespace lark {

RelayWorker::RelayWorker(std::function<void(const std::atomic<bool>& stopping)> body)
    : thread_([this, body = std::move(body)] { (void)run_thread_body([&] { body(stopping_); }); }) {}

RelayWorker::~RelayWorker() { stop(); }

void RelayWorker::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void sleep_unless(const std::atomic<bool>& flag, std::chrono::milliseconds total) {
  // The flag may be set by a signal handler, which cannot wake a condition variable: a look
  // every slice, a few times a second, is what a stop waits for at most.
  constexpr std::chrono::milliseconds kSlice{200};
  const auto until = std::chrono::steady_clock::now() + total;
  while (!flag && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kSlice, until - std::chrono::steady_clock::now()));
  }
}

}  // namespace lark
