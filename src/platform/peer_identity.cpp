/*
 * Maps a peer verdict to a string literal, which the caller must not free.
 */
#include "platform/peer_identity.h"

namespace lark::platform {

const char* peer_owner_text(PeerOwner owner) {
  switch (owner) {
    case PeerOwner::SameUser: return "same user";
    case PeerOwner::OtherUser: return "other user";
    case PeerOwner::Unnamed: return "no owner named";
    case PeerOwner::Gone: return "gone";
    case PeerOwner::Reset: return "reset";
  }
  // Reached only by a value outside the enum; having no default case lets compilers warn about an
  // unhandled enumerator.
  return "gone";
}

}  // namespace lark::platform
