/*
 * Turns the OS's answer about who owns the other end of a connection into a verdict, for both
 * sides of a delivery. The listening side gets admit, hold or refuse for each accepted connection;
 * the sending side gets a yes or no before it writes. Both begin with the same owner test, so
 * SameUser and Unnamed pass in either direction.
 */
#include "delivery/peer_check.h"

#include <fmt/format.h>

#include "platform/peer_identity.h"
#include "runtime/trace.h"

namespace lark {
namespace {

bool trusted(const platform::PeerCheck& check) {
  return check.owner == platform::PeerOwner::SameUser || check.owner == platform::PeerOwner::Unnamed;
}

// Only a Gone owner depends on the trust setting: unnamed_senders admits it, otherwise it is held
// with the check's detail in the reason. Owners left after that are refused with an empty reason.
AdmissionDecision decide(const platform::PeerCheck& check, std::string_view agent_id, const PeerTrust& trust) {
  if (trusted(check)) return {Admission::admit, {}};
  if (check.owner == platform::PeerOwner::Gone) {
    if (trust.unnamed_senders) return {Admission::admit, {}};
    if (trace_enabled()) trace(fmt::format("[PEER-HELD] {}: sender not named ({})\n", agent_id, check.detail));
    return {Admission::hold, "sender not named: " + check.detail};
  }
  // Reset: the sender took its frame back (and queued it itself, if it is one of ours).
  if (trace_enabled()) {
    trace(fmt::format("[PEER-REFUSED] {}: connection closed unread, its sender is {} ({})\n", agent_id,
                      platform::peer_owner_text(check.owner), check.detail));
  }
  return {Admission::refuse, {}};
}

}  // namespace

std::vector<AdmissionDecision> admit_connections(const platform::Socket& listening,
                                                 const std::vector<const platform::Socket*>& accepted,
                                                 std::string_view agent_id, const PeerTrust& trust) {
  std::vector<AdmissionDecision> decisions;
  decisions.reserve(accepted.size());
  // Decisions carry no socket of their own, so a caller matches them to connections by position
  // alone.
  for (const platform::PeerCheck& check : platform::connecting_peer_owners(listening, accepted)) {
    decisions.push_back(decide(check, agent_id, trust));
  }
  return decisions;
}

ReachedListener check_reached_listener(const platform::Socket& connected, std::string_view recipient_id,
                                       std::optional<std::uint32_t> expected_pid) {
  const platform::PeerCheck check = platform::listening_peer_owner(connected, expected_pid);
  if (trusted(check)) return {true, check.socket_id};
  if (trace_enabled()) {
    trace(fmt::format("[PEER-REFUSED] {}: nothing sent, the listening socket is {} ({})\n", recipient_id,
                      platform::peer_owner_text(check.owner), check.detail));
  }
  // The identity is passed on in a refusal too, so look at ours before using it.
  return {false, check.socket_id};
}

}  // namespace lark
