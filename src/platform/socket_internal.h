#pragma once
// Shared by the socket backends only.
#include <cstddef>
#include <optional>

#include "platform/socket.h"

namespace lark::platform {

// Milliseconds left until the deadline for one poll call, rounded up so that a wait never
// ends just before the deadline and spins; 0 once it has passed.
int timeout_until(SteadyTime deadline);

enum class Direction { receive, send };

// One non-blocking recv or send of as much as the system takes at once: the bytes moved (0 from
// a recv: the peer has closed), nothing when the call would block, or the error
// ("recv: <os error>", "send: <os error>"). A send only reads from buffer.
Result<std::optional<std::size_t>> transfer_some(Socket& stream, Direction direction, char* buffer,
                                                 std::size_t size);

// Waits until the stream can move bytes in that direction: true, or false once the deadline
// has passed.
Result<bool> wait_ready(const Socket& stream, Direction direction, SteadyTime deadline);

}  // namespace lark::platform
