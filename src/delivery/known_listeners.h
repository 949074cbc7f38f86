#pragma once
// The listeners this process delivered to lately, so that the next message to the same agent
// need not ask the registry again. An entry keeps the listening socket's identity as the OS
// gives it (Linux: its inode), taken after the full check (our user, the registered process):
// a later connection that reaches a listening socket of our user with that same identity has
// reached that same listener, since the identity names one socket for as long as it exists
// and our sockets are never passed to another process. Anything else (a refused connect,
// another socket, no identity at all, as on Windows) goes back to the registry.
//
// It also keeps the connection of the last message to each agent open, for the next one: a
// listener that acknowledges keeps reading a connection after its acknowledgement, so a
// sender that sends again soon need not connect, nor name the listener, again. Thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "store/registry.h"

namespace lark {

struct KnownListener {
  std::string address;
  Wire wire = Wire::plain;
  std::uint64_t socket_id = 0;
};

std::optional<KnownListener> known_listener(const std::filesystem::path& aviary, std::string_view agent_id);
void remember_listener(const std::filesystem::path& aviary, std::string_view agent_id, const KnownListener& listener);
// Forgets the listener, and closes the connection kept to it.
void forget_listener(const std::filesystem::path& aviary, std::string_view agent_id);

// How long a sender keeps a connection unused: well within the listener's kept_connection_limit
// (delivery/agent_endpoint.h), so that the listener seldom drops one just as it is used again.
inline constexpr std::chrono::milliseconds kept_connection_reuse{1000};

// The connection kept to the agent's listener, taken out for one message (another thread
// meanwhile connects afresh); nothing when there is none, it has not been used for
// kept_connection_reuse (it is closed then), or it was kept by the process this one was forked
// from.
std::optional<platform::Socket> take_kept_connection(const std::filesystem::path& aviary, std::string_view agent_id);
// Keeps a connection whose message the agent's listener acknowledged, in place of any kept
// before.
void keep_connection(const std::filesystem::path& aviary, std::string_view agent_id, platform::Socket connection);

}  // namespace lark
