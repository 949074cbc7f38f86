#pragma once
// Only the agent's own user may reach it: whoever can write an event can steer the agent.
// Both ends of a delivery ask the OS who owns the other socket (platform/peer_identity.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace lark {

// What a listener does with an accepted connection.
enum class Admission {
  admit,   // the sender is our user's (or this system names no owners at all, as wine)
  hold,    // the sender could not be named: its frame is read and kept back, not printed
  refuse,  // the sender is another user's, or reset the connection already: closed unread
};

struct AdmissionDecision {
  Admission admission = Admission::hold;
  std::string reason;  // for a held frame, why: "sender not named: closed (TIME_WAIT)"
};

// Whom a listener lets in besides its own user's processes.
struct PeerTrust {
  // Senders the OS cannot name (they closed right after writing) count as our user's. Only
  // for a machine where no other user can reach the loopback interface.
  bool unnamed_senders = false;
};

// For a batch of connections just accepted from the listening socket, before reading
// anything: one decision each, in order, from one question to the OS. Refusals are traced as
// "[PEER-REFUSED] ..." when tracing is on.
std::vector<AdmissionDecision> admit_connections(const platform::Socket& listening,
                                                 const std::vector<const platform::Socket*>& accepted,
                                                 std::string_view agent_id, const PeerTrust& trust);

// For a connection a sender made, before writing: ours when the listening socket belongs to
// our user and, where the OS tells, to the process the recipient's registry row names (or the
// OS names no owner, as under wine). Anything else is someone on a freed port. Traced as above.
// Without an expected pid only the user is checked. The socket's identity comes with it where
// the OS gives one (platform::PeerCheck::socket_id).
struct ReachedListener {
  bool ours = false;
  std::optional<std::uint64_t> socket_id;
};
ReachedListener check_reached_listener(const platform::Socket& connected, std::string_view recipient_id,
                                       std::optional<std::uint32_t> expected_pid);

}  // namespace lark
