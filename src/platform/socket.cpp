// The parts of the socket backends that are the same on every platform.
#include <algorithm>
#include <climits>

#include "platform/socket.h"
#include "platform/socket_internal.h"

namespace lark::platform {

namespace {

// Moves size bytes in one direction, waiting for the stream whenever the system takes none.
Status transfer_all(Socket& stream, Direction direction, char* buffer, std::size_t size, SteadyTime deadline) {
  const bool receiving = direction == Direction::receive;
  std::size_t done = 0;
  // The deadline is one absolute time for the whole transfer, so partial progress does not extend
  // it. Each round tries to move bytes before it waits, so data already there is taken even after
  // the deadline. A size of 0 succeeds without touching the stream.
  while (done < size) {
    Result<std::optional<std::size_t>> moved = transfer_some(stream, direction, buffer + done, size - done);
    if (!moved) return moved.error();
    if (*moved) {
      // An empty optional means nothing could move yet, while a received count of 0 means the peer
      // has closed.
      if (receiving && **moved == 0) return make_error("connection closed before the expected bytes arrived");
      done += **moved;
      continue;
    }
    Result<bool> ready = wait_ready(stream, direction, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error(receiving ? "recv: timed out" : "send: timed out");
  }
  return {};
}

}  // namespace

Status read_exact(Socket& stream, char* buffer, std::size_t size, SteadyTime deadline) {
  return transfer_all(stream, Direction::receive, buffer, size, deadline);
}

Result<std::size_t> read_available(Socket& stream, char* buffer, std::size_t size) {
  Result<std::optional<std::size_t>> moved = transfer_some(stream, Direction::receive, buffer, size);
  if (!moved) return moved.error();
  if (!*moved) return std::size_t{0};  // nothing there yet
  if (**moved == 0) return make_error("connection closed before the expected bytes arrived");
  return **moved;
}

Status write_all(Socket& stream, std::string_view bytes, SteadyTime deadline) {
  return transfer_all(stream, Direction::send, const_cast<char*>(bytes.data()), bytes.size(), deadline);
}

int timeout_until(SteadyTime deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  // Rounded up, so 0.3 ms left becomes 1; rounding down to 0 would make the caller poll without
  // waiting until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // Capped at INT_MAX ms, about 24 days, so a wait this long can end before its deadline.
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace lark::platform
