// The parts of Socket that are the same on every platform: ownership moves and the close at
// the end of life. Closing itself is the backend's.
#include "platform/socket.h"

namespace lark::platform {

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

Socket::~Socket() { close(); }

}  // namespace lark::platform
