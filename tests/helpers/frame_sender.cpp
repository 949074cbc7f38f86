// frame_sender <address> <sender> <body>: connects to a listener directly (as an intruder
// would, who has read its port somewhere), writes one frame and waits for the listener to
// close. Exits 0 when the listener read it and closed, 3 when it refused (reset) or never
// closed, 2 when the connection or write failed.
#include <chrono>
#include <cstdio>

#include "delivery/protocol.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 4) {
    std::fprintf(stderr, "usage: frame_sender <address> <sender> <body>\n");
    return 64;
  }
  const auto endpoint = lark::parse_socket_address(argv[1]);
  if (!endpoint) return 64;
  auto connection = lark::platform::connect_tcp(*endpoint, std::chrono::steady_clock::now() + 5s);
  if (!connection) return 2;
  if (!lark::write_frame(*connection, argv[2], argv[3], std::chrono::steady_clock::now() + 5s)) return 2;
  if (!lark::platform::wait_peer_close(*connection, std::chrono::steady_clock::now() + 5s)) return 3;
  return 0;
}
