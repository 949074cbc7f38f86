#pragma once
// Loopback TCP sockets: POSIX sockets with poll, Winsock with WSAPoll. Every socket made here
// is kept out of child processes (close-on-exec / no handle inheritance), so a spawned
// successor cannot keep our port or a peer's connection open.
//
// A Socket is owned by one thread at a time; distinct sockets may be used from any threads.
// Waits take a monotonic deadline; a deadline that has passed still polls once without waiting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/unique_handle.h"

namespace lark::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// An IPv4 endpoint: the address in host byte order (127.0.0.1 is 0x7F000001) and the port.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// Closes an OS socket (close on POSIX, closesocket on Windows).
void close_socket(std::intptr_t handle);

// Owns one OS socket (a descriptor on POSIX, a SOCKET on Windows) and closes it on destruction.
// Movable, not copyable; a moved-from or default-made Socket holds nothing.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}

  bool valid() const { return handle_.valid(); }
  std::intptr_t handle() const { return handle_.get(); }
  void close() { handle_.reset(); }

 private:
  UniqueHandle<close_socket> handle_;  // empty is -1, also INVALID_SOCKET's bit pattern
};

// A listening socket bound to the endpoint (port 0: the system chooses), with this backlog.
// It does not block in accept: a connection that vanished between the wait and the accept
// gives an error instead of a hang. Errors carry the system's text.
Result<Socket> listen_tcp(const Ipv4Endpoint& endpoint, int backlog);

// Asks the system to report a connection on this listening socket only once the peer has sent
// its first bytes, so that a server whose peers speak first wakes once per connection, not
// once for the connect and again for the bytes. A peer that stays silent is reported after
// about `silent_limit` all the same. Best effort: false where the system has no such thing
// (Windows), and connections are then reported at once, as without the call.
bool report_connections_with_data(const Socket& listening, std::chrono::seconds silent_limit);

// The endpoint a socket is bound to.
Result<Ipv4Endpoint> local_endpoint(const Socket& socket);

// Waits up to timeout_ms (0: just look) until the listening socket has a connection waiting.
// False on time-out and on failure, which are not told apart.
bool wait_readable(const Socket& listening, std::int32_t timeout_ms);

// Accepts one waiting connection without blocking.
Result<Socket> accept_connection(const Socket& listening);

// accept_connection that says why nothing was accepted: a system out of descriptors (handles,
// buffers) for a new socket leaves the connection waiting, and the listening socket stays
// readable, so a caller that simply waits again would spin.
struct AcceptOutcome {
  Socket socket;  // valid when a connection was accepted
  bool out_of_descriptors = false;
};
AcceptOutcome try_accept(const Socket& listening);

// Connects without blocking past the deadline (non-blocking connect and a wait for the
// outcome). Refusal, time-out and every other failure are errors.
Result<Socket> connect_tcp(const Ipv4Endpoint& endpoint, SteadyTime deadline);

// Reads exactly size bytes into buffer, waiting no later than the deadline. A peer that
// closes first, a read error and the deadline are errors.
Status read_exact(Socket& stream, char* buffer, std::size_t size, SteadyTime deadline);

// Reads what has arrived so far, without waiting: the number of bytes read, 0 when nothing
// is there yet. A peer that has closed before sending anything more is the error
// "connection closed before the expected bytes arrived", like a read error.
Result<std::size_t> read_available(Socket& stream, char* buffer, std::size_t size);

// The number of bytes that have arrived on the stream and wait to be read; 0 also when the
// system cannot tell, or the peer closed without sending more.
std::size_t bytes_waiting(const Socket& stream);

// True when the stream has anything to be read now, without waiting: bytes, the peer's end, a
// reset or another error. For a connection the peer is not expected to write on, that means
// it is no longer of use.
bool stream_has_news(const Socket& stream);

// Writes all bytes, retrying partial writes, waiting no later than the deadline. Writing to a
// peer that has gone is an error, never a signal that ends the process.
Status write_all(Socket& stream, std::string_view bytes, SteadyTime deadline);

// Waits until the peer closes its end, discarding whatever it sends. Success on an orderly
// close; a reset (the peer closed without reading what we sent) and the deadline are errors.
Status wait_peer_close(Socket& stream, SteadyTime deadline);

// Ends the connection with a reset instead of an orderly close, so the peer cannot mistake
// it for a finished one; the socket is closed.
void reset_connection(Socket& stream);

// True when a child process started with handle inheritance would get this socket; every
// socket made here answers false.
bool inherited_by_children(const Socket& socket);

}  // namespace lark::platform
