// read_frame over a real socket: the input is everything a peer sends on one connection,
// followed by the peer closing its side. The protocol has no seam below the socket, so the
// bytes go through a connected local stream pair (a non-blocking reader, like an accepted
// listener connection), not a copy of the decoding logic.
//
// Invariants: no crash, hang or leak; a frame is accepted exactly when the input holds the
// 4-byte big-endian length, that length is at most max_frame_bytes, that many payload bytes
// follow and they are valid UTF-8 (checked by an independent validator); an accepted payload
// is those bytes, unchanged; a length above the limit fails with "Message too large: N bytes".
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "delivery/protocol.h"
#include "fuzz_support.h"

namespace {

using lark::fuzz::check;
using lark::fuzz::fail;
using lark::fuzz::printable;

// A local stream pair holds this much without a reader; larger inputs are sent from a thread.
constexpr std::size_t kInlineSendBytes = 64 * 1024;

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: the reader may give up (and close) before taking everything.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader has closed its end; what it did not read does not matter
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint32_t big_endian_length(std::string_view bytes) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[3])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = lark::fuzz::as_text(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  lark::platform::Socket reader(fds[0]);
  if (::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) fail("fcntl failed");
  const int writer = fds[1];

  std::thread sender;
  if (size <= kInlineSendBytes) {
    send_all(writer, input);
    ::shutdown(writer, SHUT_WR);
  } else {
    sender = std::thread([&] {
      send_all(writer, input);
      ::shutdown(writer, SHUT_WR);
    });
  }

  // The peer always closes, so the deadline is never what ends a read; reaching it means a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const lark::Result<std::string> frame = lark::read_frame(reader, deadline);
  reader.close();
  if (sender.joinable()) sender.join();
  ::close(writer);

  const std::string shown = printable(input);
  if (size < 4) {
    check(!frame, "a frame was accepted from fewer than 4 bytes", shown);
    return 0;
  }
  const std::uint32_t length = big_endian_length(input);
  if (length > lark::max_frame_bytes) {
    check(!frame, "a frame above the size limit was accepted", shown);
    check(frame.message() == fmt::format("Message too large: {} bytes", length),
          "wrong error for an oversized frame", frame.message());
    return 0;
  }
  if (size - 4 < length) {
    check(!frame, "a frame was accepted from a stream that ended early", shown);
    return 0;
  }
  const std::string_view payload = input.substr(4, length);
  if (!lark::fuzz::strict_utf8(payload)) {
    check(!frame, "a payload that is not valid UTF-8 was accepted", shown);
    return 0;
  }
  if (!frame) fail("a well-formed frame was refused", frame.message() + " for " + shown);
  check(*frame == payload, "the accepted payload differs from the bytes sent", shown);
  return 0;
}
