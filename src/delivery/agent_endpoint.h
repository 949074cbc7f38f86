#pragma once
// An agent's loopback listener and message delivery between agents. A listener binds
// 127.0.0.1 on a port the system chooses, registers "127.0.0.1:<port>" in the aviary's
// registry and hands back one message per accepted connection. deliver_message connects to a
// registered listener and writes one frame, or queues the message in the recipient's spool
// when that does not work, and says which of the two happened, or that neither did.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/socket.h"

namespace lark {

// Longest single readiness wait when the listener has no poll interval.
inline constexpr std::uint32_t default_poll_interval_ms = 500;
// How long deliver_message waits for a connection.
inline constexpr std::chrono::milliseconds connect_limit{2000};
// How long a listener spends reading one accepted connection before dropping it.
inline constexpr std::chrono::milliseconds connection_read_limit{2000};
// How long deliver_message spends writing its frame before it falls back to the spool.
inline constexpr std::chrono::milliseconds frame_write_limit{10000};
// How long deliver_message then waits for the listener to close the connection, the sign that
// the frame was read, before it resets the connection and falls back to the spool.
inline constexpr std::chrono::milliseconds delivery_close_limit{5000};

// Owns the listening socket and the agent's registry row. Used by one thread at a time; no
// lock guards it. Not copyable; movable, and a moved-from listener does nothing on
// destruction. Destroying a listener that is still open unregisters the agent and marks its
// flat info.json busy (as close_endpoint_busy does); after a close it only closes the socket.
class AgentEndpoint {
 public:
  AgentEndpoint(AgentEndpoint&& other) noexcept;
  AgentEndpoint& operator=(AgentEndpoint&& other) noexcept;
  AgentEndpoint(const AgentEndpoint&) = delete;
  AgentEndpoint& operator=(const AgentEndpoint&) = delete;
  ~AgentEndpoint();

  const std::string& agent_id() const { return agent_id_; }
  const std::filesystem::path& aviary() const { return aviary_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> poll_interval_ms() const { return poll_interval_ms_; }
  // The registered address text, "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  bool closed() const { return closed_; }
  const platform::Socket& socket() const { return socket_; }

 private:
  friend Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                                    std::chrono::milliseconds poll_interval);
  friend void close_endpoint(AgentEndpoint& listener);
  friend void close_endpoint_busy(AgentEndpoint& listener);

  AgentEndpoint(std::string agent_id, std::filesystem::path aviary, std::filesystem::path info_path,
                std::optional<std::uint32_t> poll_interval_ms, platform::Socket socket,
                std::string address);
  void end_of_life() noexcept;

  std::string agent_id_;
  std::filesystem::path aviary_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> poll_interval_ms_;
  platform::Socket socket_;
  std::string address_;
  bool closed_ = false;
  bool owns_row_ = true;  // false once moved from
};

// Binds, reads the bound address and registers it for the agent (aviary_dir() is created;
// fatal when it cannot be). The poll interval is kept in whole milliseconds, limited to
// 0..4294967295. Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}"
// (system texts), "Failed to register address: {}" (SQLite's text); the socket is closed then.
Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                           std::chrono::milliseconds poll_interval);

// Waits for one connection until the deadline, but at most one poll interval (a passed
// deadline just looks), then reads its frame: the payload text, or nothing when no connection
// came or its frame was not received whole and valid.
std::optional<std::string> receive_message(AgentEndpoint& listener,
                                           std::chrono::steady_clock::time_point deadline);

// Accepts one waiting connection and, when its sender is of our own user (peer_check.h), reads
// its frame within connection_read_limit, so a silent peer cannot hold the listener; then
// closes the connection. Nothing on any failure and for a refused sender.
std::optional<std::string> accept_one_message(AgentEndpoint& listener);

// Unregisters the agent (outcome ignored) and marks the listener closed. The socket stays
// open until the listener is destroyed. Calling again unregisters again.
void close_endpoint(AgentEndpoint& listener);

// As close_endpoint, and then marks the agent's flat info.json busy.
void close_endpoint_busy(AgentEndpoint& listener);

// Where a message went.
enum class Delivery {
  delivered,  // a live listener of ours took the whole frame
  queued,     // the row is committed to the recipient's spool
};

// Sends one message to the recipient's registered listener (connect within connect_limit,
// write within frame_write_limit, then wait within delivery_close_limit for the listener to
// close) or, when there is no usable loopback address, the listener is not our user's or not
// the registered process, or the connect, write or close fails, queues it in the recipient's
// spool with the sender as from_id. After a failed connect or a refused listener, a registry
// row whose process no longer exists is removed. An error means the message is neither taken
// by a listener nor in the spool: check_agent_id's text for the recipient or a non-empty
// sender, "message body is not valid UTF-8" (a listener would drop the frame unread), or
// "Failed to queue message for <recipient>: <cause>". aviary_dir() may raise a fatal error.
// Any thread, any number of processes.
Result<Delivery> deliver_message(std::string_view recipient_id, std::string_view sender_id,
                                 std::string_view body);

}  // namespace lark
