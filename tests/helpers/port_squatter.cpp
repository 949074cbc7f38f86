// port_squatter <port> <seconds>: binds 127.0.0.1:<port> (a port a crashed listener left in
// the registry), prints "listening", then prints every frame it is sent, one per line, for
// the given time.
#include <chrono>
#include <cstdio>
#include <string>

#include "delivery/protocol.h"
#include "platform/socket.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  if (argc != 3) {
    std::fprintf(stderr, "usage: port_squatter <port> <seconds>\n");
    return 64;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  auto socket = lark::platform::listen_tcp({0x7F000001, port}, 16);
  if (!socket) {
    std::fprintf(stderr, "cannot bind: %s\n", socket.message().c_str());
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  const auto until = steady_clock::now() + seconds(std::stoi(argv[2]));
  while (steady_clock::now() < until) {
    if (!lark::platform::wait_readable(*socket, 100)) continue;
    auto connection = lark::platform::accept_connection(*socket);
    if (!connection) continue;
    auto payload = lark::read_frame(*connection, steady_clock::now() + seconds(2));
    if (payload) std::printf("got: %s\n", payload->c_str());
    std::fflush(stdout);
  }
  return 0;
}
