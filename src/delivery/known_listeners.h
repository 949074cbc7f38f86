#pragma once
// The listeners this process delivered to lately, so that the next message to the same agent
// need not ask the registry again. An entry keeps the listening socket's identity as the OS
// gives it (Linux: its inode), taken after the full check (our user, the registered process):
// a later connection that reaches a listening socket of our user with that same identity has
// reached that same listener, since the identity names one socket for as long as it exists
// and our sockets are never passed to another process. Anything else (a refused connect,
// another socket, no identity at all, as on Windows) goes back to the registry. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/registry.h"

namespace lark {

struct KnownListener {
  std::string address;
  Wire wire = Wire::plain;
  std::uint64_t socket_id = 0;
};

std::optional<KnownListener> known_listener(const std::filesystem::path& aviary, std::string_view agent_id);
void remember_listener(const std::filesystem::path& aviary, std::string_view agent_id, const KnownListener& listener);
void forget_listener(const std::filesystem::path& aviary, std::string_view agent_id);

}  // namespace lark
