#pragma once
// An agent's loopback listener and message delivery between agents. A listener binds
// 127.0.0.1 on a port the system chooses, registers "127.0.0.1:<port>" in the aviary's
// registry and hands back the messages of the connections it accepts. It reads many
// connections at once, each within its own limit, so a silent peer holds up nobody; at its end
// it queues what the kernel had already accepted for it into the agent's spool.
// deliver_message connects to a registered listener (or uses the connection it kept from its
// last message there) and writes one frame, or queues the message in the recipient's spool
// when that does not work, and says which of the two happened, or that neither did.
//
// A delivery is done when the message is safe: printed, or committed to the spool. The
// listener hands each frame to its caller with the connection still open, and the caller
// settles it (acknowledge / refuse) once it knows; a sender that sent a message key waits for
// the acknowledgement byte, and one that does not get it in time queues its copy under the
// same key, which the spool keeps only once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "delivery/protocol.h"
#include "delivery/peer_check.h"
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
// How long a listener keeps reading a connection after acknowledging its frame, for the
// sender's next frame, before it drops it. Kept connections that have sent nothing since are
// the first to give way when the listener needs room.
inline constexpr std::chrono::milliseconds kept_connection_limit{2000};
// How long deliver_message spends writing its frame before it falls back to the spool.
inline constexpr std::chrono::milliseconds frame_write_limit{10000};
// How long deliver_message then waits for the listener to close the connection, the sign that
// the frame was read, before it resets the connection and falls back to the spool.
inline constexpr std::chrono::milliseconds delivery_close_limit{5000};
// Connections read at the same time, at most, however high the open-file limit: each costs a
// descriptor, a slot in every readiness wait and a little memory (nothing for its frame until
// its bytes come).
inline constexpr std::size_t most_connections_in_reading = 32768;
// Descriptors a listener keeps for itself beside the connections it reads: standard streams,
// spool and registry files, watches, the pipes of the processes it starts.
inline constexpr std::size_t descriptors_kept_for_self = 64;
// Connections read at once, at least, even under a tiny open-file limit.
inline constexpr std::size_t fewest_connections_in_reading = 16;
// How many connections a listener reads at once under this soft open-file limit (nothing: the
// system has none): what the limit leaves beside descriptors_kept_for_self, within
// fewest_connections_in_reading and most_connections_in_reading. A listener that is full
// makes room by dropping the oldest connection that has sent nothing.
std::size_t reading_capacity_for(std::optional<std::uint64_t> open_file_limit);
// Connections accepted in one look, so a flood cannot keep a pass from its other duties for
// long; the next look follows at once.
inline constexpr std::size_t max_accepts_per_look = 1024;
// The read limit of a connection accepted while the listener is this full: connection_read_limit
// up to half its capacity, then less and less, down to shortest_read_limit when full, so that
// peers that hold connections open and send nothing are dropped sooner the more there are.
inline constexpr std::chrono::milliseconds shortest_read_limit{250};
std::chrono::milliseconds read_limit_when(std::size_t in_reading, std::size_t capacity);
// How long a listener that ends spends on the connections that are waiting or half read.
inline constexpr std::chrono::milliseconds end_salvage_limit{250};
// How long accepting pauses when the system has no descriptor left for a new connection.
inline constexpr std::chrono::milliseconds accept_pause{250};

// A frame received whole. Its connection stays open until the caller settles it.
struct ReceivedFrame {
  std::string text;                 // the payload, without its message key
  std::optional<std::string> key;   // the sender's message key: it waits for the acknowledgement
  std::optional<std::string> held;  // why it is kept back (its sender could not be named): not to be printed
  std::uint64_t ticket = 0;         // names its connection for acknowledge / refuse
};

// What one wait brought.
struct Received {
  std::vector<ReceivedFrame> frames;  // in the order their connections were accepted
  bool changed = false;               // the change watch reported a change
  // Accepting failed for lack of descriptors during this wait: accepting pauses for
  // accept_pause, and the connections already open are still served.
  bool out_of_descriptors = false;
  // The watch reported no change through the whole wait, and no signal cut it short: only
  // then may a caller take a silent watch as news that its files are as before. Connections
  // and bytes do not spoil it where the system takes the watch's notices in the same look
  // (platform::Activity::changes_seen); elsewhere they do.
  bool quiet = false;
};

// A connection accepted and not yet read whole.
struct PendingConnection {
  platform::Socket socket;
  std::chrono::steady_clock::time_point deadline;  // accept time + read_limit_when at that time
  FrameReader reader{};
  bool unread = true;     // accepted or reported readable since the last read; bytes may be there
  bool reported = false;  // the last wait reported it readable: bytes, or its end
  // Its sender was asked after. Where the system reports connections only with their first
  // bytes (Linux), that waits for them: a peer that sends nothing is never looked up, so a
  // crowd of them costs little and delays nobody's naming. Elsewhere it is done at accept.
  bool named = false;
  std::optional<std::string> held{};  // why its frame is to be kept back (the sender was not named)
  bool kept = false;  // kept open after an acknowledged frame, for the sender's next one
};

// A connection whose frame was handed out and that waits for its verdict.
struct UnsettledConnection {
  std::uint64_t ticket = 0;
  platform::Socket socket;
  bool keyed = false;  // its sender waits for the acknowledgement byte
};

// The files an endpoint works with, resolved by its caller once: the aviary (its registry),
// the flat perch's info.json (marked busy at the end) and the perch whose spool takes what
// the endpoint salvages as it closes.
struct EndpointPlaces {
  std::filesystem::path aviary;
  std::filesystem::path flat_info_path;
  std::filesystem::path spool_perch;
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
  const std::filesystem::path& spool_perch() const { return spool_perch_; }
  std::optional<std::uint32_t> poll_interval_ms() const { return poll_interval_ms_; }
  // The registered address text, "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  bool closed() const { return closed_; }
  const platform::Socket& socket() const { return socket_; }
  // Accepted connections whose frame has not come whole yet, in accept order, kept ones too.
  std::size_t connections_in_reading() const { return pending_.size(); }
  // Those of them that are not kept connections waiting for their sender's next frame.
  std::size_t connections_under_way() const;
  // Connections whose frame was handed out and not settled yet.
  std::size_t connections_unsettled() const { return unsettled_.size(); }
  // Whom the listener lets in besides its own user's processes; none by default.
  void set_trust(const PeerTrust& trust) { trust_ = trust; }
  // Connections read at once: reading_capacity_for the open-file limit at start (raised to
  // the hard limit then, where allowed), unless set here (at least 1).
  std::size_t reading_capacity() const { return reading_capacity_; }
  void set_reading_capacity(std::size_t capacity) { reading_capacity_ = std::max<std::size_t>(capacity, 1); }

 private:
  friend Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                                    std::chrono::milliseconds poll_interval,
                                                    const EndpointPlaces& places);
  friend void close_endpoint(AgentEndpoint& listener);
  friend void close_endpoint_busy(AgentEndpoint& listener);
  friend Received receive_messages(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline,
                                   platform::ChangeWatch* watch);
  friend void acknowledge(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames);
  friend void admit_waiting(AgentEndpoint& listener);
  friend void refuse(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames);
  std::optional<UnsettledConnection> take_unsettled(std::uint64_t ticket);
  // After the acknowledgement: the connection is read on, for the same sender's next frame.
  void keep_for_next_frame(platform::Socket socket);
  std::vector<ReceivedFrame> take_frames(std::vector<PendingConnection>& done);

  AgentEndpoint(std::string agent_id, EndpointPlaces places, std::optional<std::uint32_t> poll_interval_ms,
                platform::Socket socket, std::string address, RegistryHold registry_hold);
  void end_of_life() noexcept;

  std::string agent_id_;
  std::filesystem::path aviary_;
  std::filesystem::path info_path_;
  std::filesystem::path spool_perch_;
  std::optional<std::uint32_t> poll_interval_ms_;
  platform::Socket socket_;
  std::string address_;
  RegistryHold registry_hold_;  // for removing the row quickly on the way out
  std::vector<PendingConnection> pending_;
  std::vector<UnsettledConnection> unsettled_;
  std::uint64_t next_ticket_ = 1;
  PeerTrust trust_;
  std::size_t reading_capacity_ = fewest_connections_in_reading;
  bool name_at_accept_ = true;  // the system reports connections before their first bytes
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until_;
  bool closed_ = false;
  bool keeps_connections_ = true;  // false once closing
  bool owns_row_ = true;  // false once moved from
};

// The places of the agent in the vask home as it is now (aviary_dir() is created; fatal when
// it cannot be).
EndpointPlaces endpoint_places(std::string_view agent_id);

// Binds, reads the bound address and registers it for the agent in places.aviary. The poll
// interval is kept in whole milliseconds, limited to 0..4294967295. Errors: "Failed to bind
// TCP listener: {}", "Failed to get local address: {}" (system texts), "Failed to register
// address: {}" (SQLite's text); the socket is closed then. The form without places takes
// endpoint_places(agent_id).
Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id, std::chrono::milliseconds poll_interval,
                                           const EndpointPlaces& places);
Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                           std::chrono::milliseconds poll_interval);

// Waits until the deadline, but at most one poll interval (a passed deadline just looks), for
// whole frames, a change the watch reports (the watch may be null) or an interrupting signal,
// whichever comes first. Meanwhile it accepts every waiting connection (up to
// max_accepts_per_look per look and the reading capacity in all; when full, or when the system
// has no descriptor left, it resets the oldest connection that has sent nothing yet to make
// room), asks the OS once per look for the senders of the connections whose first bytes have
// come, or of all those just accepted where the system reports connections before their bytes
// (admit_connections: another user's are closed unread, unnamed ones are read and their frames
// marked held), and reads the named ones as their bytes come; a connection whose frame is not
// whole and valid within its read limit (read_limit_when) is reset and forgotten. Connections
// still being read stay with the listener for the next call. A sender's messages come in the order it sent them: it writes each frame
// whole, and waits for its verdict, before it connects for the next.
Received receive_messages(AgentEndpoint& listener, std::chrono::steady_clock::time_point deadline,
                          platform::ChangeWatch* watch = nullptr);

// Accepts the connections waiting right now and names their senders as receive_messages
// does, without waiting and without reading them (the next receive_messages reads them). For a caller busy with a long batch: a sender
// that closes right after writing can be named only for a short while after it connected.
void admit_waiting(AgentEndpoint& listener);

// Settles frames handed out by receive_messages. acknowledge: the messages are safe (printed,
// or committed to the spool); a keyed sender gets the acknowledgement byte, and each
// connection is closed. refuse: they are not; each connection is reset, so a sender that
// waits queues the message itself. A frame settled already, or of another listener, is
// skipped. Frames still unsettled when the listener closes or is destroyed are refused.
void acknowledge(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames);
void refuse(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames);

// Unregisters the agent (outcome ignored), so that senders turn to the spool; then accepts
// what is waiting and finishes the connections being read, within end_salvage_limit, and
// queues their messages in the agent's own spool in one commit, held ones held; they are
// acknowledged once queued, and refused (reset) when the commit fails, so that their senders
// queue them themselves. Refuses the frames still unsettled, closes the socket and marks the
// listener closed. Calling again unregisters again.
void close_endpoint(AgentEndpoint& listener);

// As close_endpoint, and then marks the agent's flat info.json busy.
void close_endpoint_busy(AgentEndpoint& listener);

// Where a message went.
enum class Delivery {
  delivered,  // a live listener of ours has it: printed, or safe in its spool
  queued,     // the row is committed to the recipient's spool
};

// Why a message was queued rather than handed to a listener.
enum class QueueReason {
  none,              // it was not queued
  not_listening,     // no usable registered address, nobody there, or not our user's listener
  did_not_answer,    // a listener took the connection but gave no verdict within delivery_close_limit
  refused,           // the listener reset the connection: it could not keep the message
};

struct DeliveryOutcome {
  Delivery delivery = Delivery::queued;
  QueueReason reason = QueueReason::none;
  friend bool operator==(const DeliveryOutcome& outcome, Delivery d) { return outcome.delivery == d; }
};

// Sends one message to the recipient's registered listener (connect within connect_limit,
// write within frame_write_limit, then wait within delivery_close_limit for the listener's
// verdict: the acknowledgement byte from a listener that acknowledges, the close from one of
// an earlier build) or, when there is no usable loopback address, the listener is not our
// user's or not the registered process, or the connect, write or verdict fails, queues it in
// the recipient's spool with the sender as from_id (and, for a listener that acknowledges,
// under the frame's message key: when the listener has the message already, nothing is queued
// and it counts as delivered). After a failed connect or a refused listener, a registry row
// whose process no longer exists is removed. An error means the message is neither taken by a
// listener nor in the spool: check_agent_id's text for the recipient or a non-empty sender,
// "message body is not valid UTF-8" (a listener would drop the frame unread), or "Failed to
// queue message for <recipient>: <cause>". aviary_dir() may raise a fatal error. Any thread,
// any number of processes. The _in form works in an aviary its caller resolved already.
Result<DeliveryOutcome> deliver_message(std::string_view recipient_id, std::string_view sender_id,
                                        std::string_view body);
Result<DeliveryOutcome> deliver_message_in(const std::filesystem::path& aviary, std::string_view recipient_id,
                                           std::string_view sender_id, std::string_view body);

}  // namespace lark
