#pragma once
// Shared by the socket backends only, and included after their system socket headers
// (<netinet/in.h> and <arpa/inet.h>, or <winsock2.h>), which both define sockaddr_in alike.
#include "platform/socket.h"

namespace lark::platform {

inline sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(endpoint.address);
  sa.sin_port = htons(endpoint.port);
  return sa;
}

}  // namespace lark::platform
