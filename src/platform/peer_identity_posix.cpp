// Linux: one exact socket-diagnostics lookup per question. The kernel finds the socket by its
// two ends as it would for an arriving packet, so the answer is the socket itself, not a scan
// of the whole table (/proc/net/tcp would cost a read of every socket of the machine).
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/peer_identity.h"

namespace lark::platform {
namespace {

constexpr std::uint8_t kTimeWaitTimer = 3;  // inet_diag's timer code of a TIME_WAIT entry

struct Listed {
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
  std::uint8_t state = 0;
  std::uint8_t timer = 0;
  std::uint16_t local_port = 0;   // network order
  std::uint16_t remote_port = 0;  // network order
};

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

bool local_and_remote(const Socket& socket, sockaddr_in& local, sockaddr_in& remote) {
  socklen_t len = sizeof local;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof remote;
  if (::getpeername(fd_of(socket), reinterpret_cast<sockaddr*>(&remote), &len) != 0) return false;
  return local.sin_family == AF_INET && remote.sin_family == AF_INET;
}

// One socket-diagnostics socket per process, kept: making one for each question would cost as
// much again as the question. Questions are asked one at a time; each answer carries the
// question's sequence number, and any other (left over from a question given up on) is skipped.
class DiagnosticsSocket {
 public:
  // The TCP socket whose own end is `own` and whose other end is `other` (0.0.0.0:0 finds the
  // listening socket on `own`). Nothing when the kernel lists none or cannot be asked.
  std::optional<Listed> lookup(const sockaddr_in& own, const sockaddr_in& other) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return std::nullopt;
    const std::uint32_t seq = ++seq_;
    if (!ask(own, other, seq)) return drop();
    for (;;) {
      alignas(nlmsghdr) char answer[4096];
      const ssize_t n = ::recv(fd_, answer, sizeof answer, 0);
      if (n < 0 && errno == EINTR) continue;
      const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
      if (n <= 0 || !NLMSG_OK(header, static_cast<unsigned>(n))) return drop();
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // not listed (the kernel answers with an error message)
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      return Listed{m->idiag_uid, m->idiag_inode, m->idiag_state, m->idiag_timer, m->id.idiag_sport,
                    m->id.idiag_dport};
    }
  }

 private:
  bool ask(const sockaddr_in& own, const sockaddr_in& other, std::uint32_t seq) const {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = own.sin_port;
    message.request.id.idiag_dport = other.sin_port;
    message.request.id.idiag_src[0] = own.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = other.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof message);
  }

  // A socket that failed is made anew for the next question.
  std::optional<Listed> drop() {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

std::optional<Listed> lookup(const sockaddr_in& own, const sockaddr_in& other) {
  static DiagnosticsSocket* socket = new DiagnosticsSocket;  // lives as long as the process
  return socket->lookup(own, other);
}

// A TIME_WAIT entry is all that is left of a closed socket; it carries no owner.
bool only_time_wait(const Listed& l) { return l.state == TCP_TIME_WAIT || l.timer == kTimeWaitTimer; }

PeerCheck by_uid(std::uint32_t uid) {
  if (uid == ::geteuid()) return {PeerOwner::SameUser, "uid " + std::to_string(uid)};
  return {PeerOwner::OtherUser, "uid " + std::to_string(uid)};
}

enum class Holds { Yes, No, Unknown };

// Whether the process has the socket with this inode among its descriptors.
Holds process_holds_socket(std::uint32_t pid, std::uint32_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return errno == ENOENT ? Holds::No : Holds::Unknown;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  Holds result = Holds::No;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      result = Holds::Yes;
      break;
    }
  }
  ::closedir(fds);
  return result;
}

// Which process holds a listening socket is looked up once per socket and process: a
// sender that delivers often would otherwise read every descriptor of the listener each time,
// long enough for the listener to wake twice per message. The socket's inode names that one
// socket for as long as it exists (inode numbers are not handed out again in practice), and
// the uid is still asked of the kernel on every call.
class HeldSockets {
 public:
  bool known(std::uint32_t pid, std::uint32_t inode) {
    std::lock_guard lock(mutex_);
    return std::find(pairs_.begin(), pairs_.end(), std::pair{pid, inode}) != pairs_.end();
  }
  void add(std::uint32_t pid, std::uint32_t inode) {
    std::lock_guard lock(mutex_);
    pairs_[next_++ % pairs_.size()] = {pid, inode};
  }

 private:
  std::mutex mutex_;
  std::array<std::pair<std::uint32_t, std::uint32_t>, 16> pairs_{};  // pid 0 never holds a socket
  std::size_t next_ = 0;
};

HeldSockets& held_sockets() {
  static HeldSockets* sockets = new HeldSockets;  // lives as long as the process
  return *sockets;
}

Holds process_holds_listening_socket(std::uint32_t pid, std::uint32_t inode) {
  if (held_sockets().known(pid, inode)) return Holds::Yes;
  const Holds holds = process_holds_socket(pid, inode);
  if (holds == Holds::Yes) held_sockets().add(pid, inode);
  return holds;
}

}  // namespace

PeerCheck connecting_peer_owner(const Socket& accepted) {
  sockaddr_in local{}, remote{};
  if (!local_and_remote(accepted, local, remote)) return {PeerOwner::Reset, "no peer address"};
  const std::optional<Listed> peer = lookup(remote, local);
  if (!peer || peer->state == TCP_LISTEN || peer->local_port != remote.sin_port ||
      peer->remote_port != local.sin_port) {
    return {PeerOwner::Gone, "not listed"};
  }
  if (only_time_wait(*peer)) return {PeerOwner::Gone, "closed (TIME_WAIT)"};
  return by_uid(peer->uid);
}

// One exact lookup per connection, right after the batch was accepted. A dump filtered by
// the port was tried and is slower here: the kernel walks every socket of the machine for
// it, TIME_WAIT entries of earlier senders included, which a burst leaves by the thousand.
std::vector<PeerCheck> connecting_peer_owners(const Socket& /*listening*/, const std::vector<const Socket*>& accepted) {
  std::vector<PeerCheck> checks;
  checks.reserve(accepted.size());
  for (const Socket* socket : accepted) checks.push_back(connecting_peer_owner(*socket));
  return checks;
}

PeerCheck listening_peer_owner(const Socket& connected, std::optional<std::uint32_t> expected_pid) {
  sockaddr_in local{}, remote{};
  if (!local_and_remote(connected, local, remote)) return {PeerOwner::Gone, "no addresses"};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  const std::optional<Listed> listening = lookup(remote, any);
  if (!listening || listening->state != TCP_LISTEN) return {PeerOwner::Gone, "no listening socket listed"};
  PeerCheck check = by_uid(listening->uid);
  check.socket_id = listening->inode;
  if (check.owner != PeerOwner::SameUser || !expected_pid) return check;
  if (process_holds_listening_socket(*expected_pid, listening->inode) == Holds::No) {
    return {PeerOwner::OtherUser, "not held by pid " + std::to_string(*expected_pid), listening->inode};
  }
  return check;
}

}  // namespace lark::platform
