#pragma once
// Ownership of one OS handle kept as an integer (a file descriptor, a HANDLE, a SOCKET), for
// the types that wrap one: moved, never copied, closed exactly once by Close.
#include <cstdint>
#include <utility>

namespace lark::platform {

template <void (*Close)(std::intptr_t), std::intptr_t Empty = -1>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(std::intptr_t handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != Empty; }
  std::intptr_t get() const { return handle_; }
  std::intptr_t release() { return std::exchange(handle_, Empty); }
  // Closes what is held (if anything) and takes handle instead.
  void reset(std::intptr_t handle = Empty) {
    if (handle_ != Empty) Close(handle_);
    handle_ = handle;
  }

 private:
  std::intptr_t handle_ = Empty;
};

}  // namespace lark::platform
