#pragma once
// Shared by the socket backends only.
#include "platform/socket.h"

namespace lark::platform {

// Milliseconds left until the deadline for one poll call, rounded up so that a wait never
// ends just before the deadline and spins; 0 once it has passed.
int timeout_until(SteadyTime deadline);

}  // namespace lark::platform
