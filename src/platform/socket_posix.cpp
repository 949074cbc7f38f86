/*
 * Implements the socket operations with POSIX and Linux calls. Sockets created or accepted here
 * are non-blocking and close-on-exec from the start, so a call that cannot finish returns at once
 * and the waiting is done in poll. transfer_some makes one attempt and reports would-block as an
 * empty optional, which wait_ready can wait out before the next attempt. connect_tcp and
 * wait_peer_close run that try-then-poll cycle themselves through wait_events, measured against an
 * absolute deadline.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "platform/socket.h"
#include "platform/socket_internal.h"
#include "platform/socket_address.h"

namespace lark::platform {
namespace {

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// Waits for the events until the deadline; true when they came, false on time-out. A signal
// that interrupts the wait resumes it with the time that is left.
Result<bool> wait_events(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_until(deadline));
    // poll also reports POLLERR and POLLHUP unasked, so true means the next call will not block,
    // not that it will succeed.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return os_error("poll");
  }
}

}  // namespace

void close_socket(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

Result<Socket> listen_tcp(const Ipv4Endpoint& endpoint, int backlog) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return make_error(last_error_text());
  const sockaddr_in sa = to_sockaddr(endpoint);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return make_error(last_error_text());
  }
  if (::listen(fd_of(s), backlog) != 0) return make_error(last_error_text());
  return s;
}

bool report_connections_with_data(const Socket& listening, std::chrono::seconds silent_limit) {
  // Clamped before narrowing, so a huge count cannot overflow the int: 0 becomes 1, since zero
  // would switch the option off, and 7200 becomes 3600.
  const int seconds = static_cast<int>(std::clamp<std::int64_t>(silent_limit.count(), 1, 3600));
  return ::setsockopt(fd_of(listening), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

Result<Ipv4Endpoint> local_endpoint(const Socket& socket) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return make_error(last_error_text());
  }
  // The sin_ fields mean something only for AF_INET, so the family is checked before they are
  // read.
  if (sa.sin_family != AF_INET) return make_error("not an IPv4 socket");
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool wait_readable(const Socket& listening, std::int32_t timeout_ms) {
  pollfd p{fd_of(listening), POLLIN, 0};
  // A negative timeout would make poll wait forever; here it becomes an immediate look.
  const int n = ::poll(&p, 1, std::max<std::int32_t>(timeout_ms, 0));
  return n > 0 && (p.revents & POLLIN) != 0;
}

// Looks without waiting. Data, the peer's close and a socket error all set revents, so an idle
// healthy stream is the only case that gives false.
bool stream_has_news(const Socket& stream) {
  pollfd p{fd_of(stream), POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n < 0 || (n > 0 && p.revents != 0);  // a failed look counts as news: the stream is not used
}

Result<Socket> accept_connection(const Socket& listening) {
  for (;;) {
    // On Linux an accepted socket does not take over the listener's non-blocking mode, so both
    // flags are asked for again.
    const int fd = ::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(fd);
    if (errno != EINTR) return os_error("accept");
  }
}

AcceptOutcome try_accept(const Socket& listening) {
  for (;;) {
    const int fd = ::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return {Socket(fd), false};
    if (errno == EINTR) continue;
    // True marks a shortage of descriptors or memory. Other failures, such as EAGAIN with no
    // connection pending, give false.
    return {Socket(), errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM};
  }
}

Result<Socket> connect_tcp(const Ipv4Endpoint& endpoint, SteadyTime deadline) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return os_error("socket");
  const sockaddr_in sa = to_sockaddr(endpoint);
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return s;
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS;
  // calling connect again would fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return os_error("connect");
  Result<bool> ready = wait_events(fd_of(s), POLLOUT, deadline);
  if (!ready) return ready.error();
  if (!*ready) return make_error("connect: timed out");
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // A refused connect also ends the wait, so only SO_ERROR tells success from failure.
  if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    return os_error("getsockopt");
  }
  if (so_error != 0) {
    // os_error takes its code from errno, which getsockopt leaves untouched when it succeeds.
    errno = so_error;
    return os_error("connect");
  }
  return s;
}

Result<std::optional<std::size_t>> transfer_some(Socket& stream, Direction direction, char* buffer,
                                                 std::size_t size) {
  const bool receiving = direction == Direction::receive;
  for (;;) {
    // MSG_NOSIGNAL: a peer that has closed gives EPIPE here instead of SIGPIPE.
    const ssize_t n = receiving ? ::recv(fd_of(stream), buffer, size, 0)
                                : ::send(fd_of(stream), buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return os_error(receiving ? "recv" : "send");
  }
}

Result<bool> wait_ready(const Socket& stream, Direction direction, SteadyTime deadline) {
  return wait_events(fd_of(stream), direction == Direction::receive ? POLLIN : POLLOUT, deadline);
}

Status wait_peer_close(Socket& stream, SteadyTime deadline) {
  char discard[256];
  for (;;) {
    // Leftover bytes are read and dropped, because the peer's close shows up as 0 only after all
    // data before it is consumed.
    const ssize_t n = ::recv(fd_of(stream), discard, sizeof discard, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error("recv");
    Result<bool> ready = wait_events(fd_of(stream), POLLIN, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error("recv: timed out");
  }
}

std::size_t bytes_waiting(const Socket& stream) {
  int n = 0;
  if (::ioctl(fd_of(stream), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

void reset_connection(Socket& stream) {
  if (!stream.valid()) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset, so it must be set
  // before the close.
  const linger abort_on_close{1, 0};
  (void)::setsockopt(fd_of(stream), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  stream.close();
}

bool inherited_by_children(const Socket& socket) {
  const int flags = ::fcntl(fd_of(socket), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

}  // namespace lark::platform
