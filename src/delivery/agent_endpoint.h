#pragma once
// An agent's loopback listener and message delivery between agents. A listener binds
// 127.0.0.1 on a port the system chooses, registers "127.0.0.1:<port>" in the aviary's
// registry and hands back one message per accepted connection. It reads many connections at
// once, each within its own limit, so a silent peer holds up nobody; at its end it queues
// what the kernel had already accepted for it into the agent's spool. deliver_message connects to a
// registered listener and writes one frame, or queues the message in the recipient's spool
// when that does not work, and says which of the two happened, or that neither did.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <deque>
#include <vector>

#include "base/result.h"
#include "delivery/protocol.h"
#include "platform/change_watch.h"
#include "platform/socket.h"
#include "store/registry.h"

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
// Connections read at the same time. More wait in the kernel's backlog until one is done;
// this bounds the listener's open files (these, plus about a dozen of its own).
inline constexpr std::size_t max_connections_in_reading = 256;
// Connections accepted in one look, so a flood cannot keep a pass from its other duties.
inline constexpr std::size_t max_accepts_per_look = 64;
// How long a listener that ends spends on the connections that are waiting or half read.
inline constexpr std::chrono::milliseconds end_salvage_limit{250};

// What one wait brought.
struct Received {
  std::vector<std::string> texts;  // whole frames' payloads, in the order their connections were accepted
  bool changed = false;            // the change watch reported a change
  // The wait ran to its end with nothing at all: no connection, no bytes, no change, no
  // signal. Only then may a caller take a silent watch as news that its files are as before.
  bool quiet = false;
};

// A connection accepted and not yet read whole.
struct PendingConnection {
  platform::Socket socket;
  std::chrono::steady_clock::time_point deadline;  // accept time + connection_read_limit
  FrameReader reader;
  bool unread = true;  // accepted since the last read; bytes may be there already
};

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
  // Accepted connections whose frame has not come whole yet, in accept order.
  std::size_t connections_in_reading() const { return pending_.size(); }

 private:
  friend Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                                    std::chrono::milliseconds poll_interval);
  friend void close_endpoint(AgentEndpoint& listener);
  friend void close_endpoint_busy(AgentEndpoint& listener);
  friend Received receive_messages(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline,
                                   platform::ChangeWatch* watch);
  friend std::optional<std::string> receive_message(AgentEndpoint& listener,
                                                    std::chrono::steady_clock::time_point deadline);

  AgentEndpoint(std::string agent_id, std::filesystem::path aviary, std::filesystem::path info_path,
                std::optional<std::uint32_t> poll_interval_ms, platform::Socket socket,
                std::string address, RegistryHold registry_hold);
  void end_of_life() noexcept;

  std::string agent_id_;
  std::filesystem::path aviary_;
  std::filesystem::path info_path_;
  std::optional<std::uint32_t> poll_interval_ms_;
  platform::Socket socket_;
  std::string address_;
  RegistryHold registry_hold_;  // for removing the row quickly on the way out
  std::vector<PendingConnection> pending_;
  std::deque<std::string> ready_;  // whole frames not handed out yet by receive_message
  bool closed_ = false;
  bool owns_row_ = true;  // false once moved from
};

// Binds, reads the bound address and registers it for the agent (aviary_dir() is created;
// fatal when it cannot be). The poll interval is kept in whole milliseconds, limited to
// 0..4294967295. Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}"
// (system texts), "Failed to register address: {}" (SQLite's text); the socket is closed then.
Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                           std::chrono::milliseconds poll_interval);

// Waits until the deadline, but at most one poll interval (a passed deadline just looks), for
// whole frames, a change the watch reports (the watch may be null) or an interrupting signal,
// whichever comes first. Meanwhile it accepts every waiting connection (up to
// max_accepts_per_look per look and max_connections_in_reading in all) and reads all of them
// as their bytes come; a connection whose frame is not whole and valid within
// connection_read_limit of its accept is closed and forgotten. Connections still being read
// stay with the listener for the next call. A sender's messages come in the order it sent
// them: it writes each frame whole before it connects for the next.
Received receive_messages(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline,
                          platform::ChangeWatch* watch = nullptr);

// receive_messages one frame at a time: frames that came together wait in the listener for
// the next calls (a waiting frame is handed out without waiting), and an ending listener
// queues them in the spool with the rest.
std::optional<std::string> receive_message(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline);

// Unregisters the agent (outcome ignored), so that senders turn to the spool; then accepts
// what is waiting and finishes the connections being read, within end_salvage_limit, and
// queues their messages in the agent's own spool (failures ignored: there is no one left to
// tell), closes the socket and marks the listener closed. Calling again unregisters again.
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
