#pragma once
// A test that is itself the listener: receives frames and settles them at once, as the wait
// loop does once a message is safe, so that senders waiting for the verdict go on.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "delivery/agent_endpoint.h"

namespace lark::testing {

// One wait: every whole frame's text (without its key), each acknowledged.
std::vector<std::string> receive_acknowledged(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline);

// The first whole frame of one wait, or nothing; more than one frame fails the test.
std::optional<std::string> receive_one(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline);

// The first whole frame before the deadline, over as many waits as it takes: one wait ends
// after at most one poll interval, and a sender started just before may connect later than
// that on a loaded machine (or under wine).
std::optional<std::string> receive_by(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline);

}  // namespace lark::testing
