#pragma once
// Who owns the other end of a loopback TCP connection. An agent trusts only processes of its
// own user: a listener asks who connected before it reads a byte, a sender asks who listens
// before it writes one. Each call asks the OS afresh; thread-safe.
//
// Linux answers from the socket-diagnostics netlink family (one exact lookup by address and
// port; the owner's uid, and the socket's inode for the process check). Windows answers from
// the TCP table's owning pid and that process's token user. Neither can name the owner of a
// socket its process has already closed far enough to leave only a TIME_WAIT entry: that is
// PeerOwner::Gone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace lark::platform {

enum class PeerOwner {
  SameUser,   // the OS names the owner and it is this process's user (and the expected process)
  OtherUser,  // the OS names an owner that is another user, or another process than expected
  Unnamed,    // this OS names no socket owners at all (wine gives every socket, ours too, pid 0)
  Gone,       // the OS does not list the other end with an owner: closed, or not local
  Reset,      // the connection was reset before anyone looked: its sender gave up on it
};

struct PeerCheck {
  PeerOwner owner = PeerOwner::Gone;
  std::string detail;  // what the OS said, for trace lines: "uid 1001", "pid 0", "not listed"
  // For a listening socket, where the OS names sockets (Linux: the inode): the same value
  // means the same socket for as long as it exists.
  std::optional<std::uint64_t> socket_id{};
};

// For an accepted connection: the owner of the connecting socket.
PeerCheck connecting_peer_owner(const Socket& accepted);

// For a batch of connections accepted from one listening socket: the owner of each connecting
// socket, in the same order (Linux: one exact lookup each, which costs microseconds; Windows:
// one TCP table for the whole batch, since each fetch costs milliseconds). A sender that
// closes right after writing soon leaves nothing to name, so a listener asks right when
// connections come, for all of them before it reads any.
std::vector<PeerCheck> connecting_peer_owners(const Socket& listening, const std::vector<const Socket*>& accepted);

// For a connection we made: the owner of the listening socket it reached and, when a pid is
// given and the OS can tell, whether that process holds the socket; a socket of our user held
// by another process counts as OtherUser.
PeerCheck listening_peer_owner(const Socket& connected, std::optional<std::uint32_t> expected_pid);

// "same user", "other user", "no owner named", "gone", "reset".
const char* peer_owner_text(PeerOwner owner);

}  // namespace lark::platform
