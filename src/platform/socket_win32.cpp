#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/socket.h"
#include "platform/socket_internal.h"
#include "platform/socket_address.h"
#include "platform/error.h"

namespace lark::platform {
namespace {

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

Error wsa_error(std::string_view what, int code) { return os_error(what, static_cast<unsigned long>(code)); }

Error wsa_error(std::string_view what) { return wsa_error(what, WSAGetLastError()); }

// Winsock is started once per process and never cleaned up: sockets may be in use on any
// thread until the process ends.
Status ensure_winsock() {
  static std::once_flag once;
  static int startup_error = 0;
  std::call_once(once, [] {
    WSADATA data;
    startup_error = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup_error != 0) return wsa_error("WSAStartup", startup_error);
  return {};
}

// A non-blocking TCP socket that child processes do not inherit.
Result<Socket> new_stream_socket() {
  if (Status s = ensure_winsock(); !s) return s.error();
  Socket s(static_cast<std::intptr_t>(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!s.valid()) return make_error(error_text(static_cast<unsigned long>(WSAGetLastError())));
  u_long non_blocking = 1;
  if (ioctlsocket(sock_of(s), FIONBIO, &non_blocking) != 0) return wsa_error("ioctlsocket");
  return s;
}

// True when the events came before the deadline, false on time-out.
Result<bool> wait_events(const Socket& socket, SHORT events, SteadyTime deadline) {
  WSAPOLLFD p{sock_of(socket), events, 0};
  const int n = WSAPoll(&p, 1, timeout_until(deadline));
  if (n < 0) return wsa_error("WSAPoll");
  return n > 0;
}

// A refused connect to a loopback port that nobody listens on would otherwise take about two
// seconds on Windows: the stack answers the peer's reset by sending the SYN again. Loopback has
// no losses that a retransmission could cover, so it is turned off there. Best effort: a
// Windows before 10 1607 (or wine) refuses the request and keeps its retransmissions.
void no_syn_retransmissions(const Socket& socket, const Ipv4Endpoint& endpoint) {
  if ((endpoint.address >> 24) != 127) return;
  TCP_INITIAL_RTO_PARAMETERS params{};
  params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)WSAIoctl(sock_of(socket), SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr,
                 nullptr);
}

}  // namespace

void close_socket(std::intptr_t handle) { closesocket(static_cast<SOCKET>(handle)); }

Result<Socket> listen_tcp(const Ipv4Endpoint& endpoint, int backlog) {
  Result<Socket> s = new_stream_socket();
  if (!s) return s;
  // No other socket may bind our port while we listen, not even one asking for SO_REUSEADDR.
  const BOOL exclusive = TRUE;
  if (setsockopt(sock_of(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0) {
    return wsa_error("setsockopt(SO_EXCLUSIVEADDRUSE)");
  }
  const sockaddr_in sa = to_sockaddr(endpoint);
  if (bind(sock_of(*s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(sock_of(*s), backlog) != 0) {
    return make_error(error_text(static_cast<unsigned long>(WSAGetLastError())));
  }
  return s;
}

bool report_connections_with_data(const Socket&, std::chrono::seconds) {
  return false;  // Winsock reports every connection at once
}

Result<Ipv4Endpoint> local_endpoint(const Socket& socket) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return make_error(error_text(static_cast<unsigned long>(WSAGetLastError())));
  }
  if (sa.sin_family != AF_INET) return make_error("not an IPv4 socket");
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool wait_readable(const Socket& listening, std::int32_t timeout_ms) {
  WSAPOLLFD p{sock_of(listening), POLLRDNORM, 0};
  const int n = WSAPoll(&p, 1, std::max<std::int32_t>(timeout_ms, 0));
  return n > 0 && (p.revents & POLLRDNORM) != 0;
}

bool stream_has_news(const Socket& stream) {
  WSAPOLLFD p{sock_of(stream), POLLRDNORM, 0};
  const int n = WSAPoll(&p, 1, 0);
  return n < 0 || (n > 0 && p.revents != 0);  // a failed look counts as news: the stream is not used
}

Result<Socket> accept_connection(const Socket& listening) {
  // The accepted socket takes over the listening socket's non-blocking mode.
  Socket s(static_cast<std::intptr_t>(accept(sock_of(listening), nullptr, nullptr)));
  if (!s.valid()) return wsa_error("accept");
  // Best effort: the listening socket was made without inheritance, which accepted sockets
  // normally share; this only covers a Winsock that does not pass the flag on.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock_of(s)), HANDLE_FLAG_INHERIT, 0);
  return s;
}

AcceptOutcome try_accept(const Socket& listening) {
  Socket s(static_cast<std::intptr_t>(accept(sock_of(listening), nullptr, nullptr)));
  if (!s.valid()) {
    const int error = WSAGetLastError();
    return {Socket(), error == WSAEMFILE || error == WSAENOBUFS};
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(sock_of(s)), HANDLE_FLAG_INHERIT, 0);  // as accept_connection
  return {std::move(s), false};
}

Result<Socket> connect_tcp(const Ipv4Endpoint& endpoint, SteadyTime deadline) {
  Result<Socket> s = new_stream_socket();
  if (!s) return s;
  no_syn_retransmissions(*s, endpoint);
  const sockaddr_in sa = to_sockaddr(endpoint);
  if (connect(sock_of(*s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return s;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return wsa_error("connect");
  // select rather than WSAPoll for the outcome: WSAPoll on Windows 10 before version 2004
  // does not report a refused connection and would wait out the whole limit.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock_of(*s), &writable);
  FD_SET(sock_of(*s), &failed);
  const int ms = timeout_until(deadline);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  const int n = select(0, nullptr, &writable, &failed, &tv);
  if (n < 0) return wsa_error("select");
  if (n == 0) return make_error("connect: timed out");
  if (FD_ISSET(sock_of(*s), &failed)) {
    int so_error = 0;
    int len = sizeof so_error;
    if (getsockopt(sock_of(*s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                   &len) != 0) {
      return wsa_error("getsockopt");
    }
    return wsa_error("connect", so_error);
  }
  return s;
}

Result<std::optional<std::size_t>> transfer_some(Socket& stream, Direction direction, char* buffer,
                                                 std::size_t size) {
  const bool receiving = direction == Direction::receive;
  const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int n = receiving ? recv(sock_of(stream), buffer, chunk, 0) : send(sock_of(stream), buffer, chunk, 0);
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::size_t>();
  return wsa_error(receiving ? "recv" : "send");
}

Result<bool> wait_ready(const Socket& stream, Direction direction, SteadyTime deadline) {
  return wait_events(stream, direction == Direction::receive ? POLLRDNORM : POLLWRNORM, deadline);
}

Status wait_peer_close(Socket& stream, SteadyTime deadline) {
  char discard[256];
  for (;;) {
    const int n = recv(sock_of(stream), discard, sizeof discard, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return wsa_error("recv");
    Result<bool> ready = wait_events(stream, POLLRDNORM, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error("recv: timed out");
  }
}

std::size_t bytes_waiting(const Socket& stream) {
  u_long n = 0;
  if (ioctlsocket(sock_of(stream), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

void reset_connection(Socket& stream) {
  if (!stream.valid()) return;
  const linger abort_on_close{1, 0};
  (void)setsockopt(sock_of(stream), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
                   sizeof abort_on_close);
  stream.close();
}

bool inherited_by_children(const Socket& socket) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(sock_of(socket)), &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace lark::platform
