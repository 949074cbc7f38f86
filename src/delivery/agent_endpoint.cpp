#include "delivery/agent_endpoint.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "store/agent_id.h"
#include "store/aviary.h"
#include "store/info_record.h"
#include "store/listener_presence.h"
#include "delivery/peer_check.h"
#include "delivery/protocol.h"
#include "store/registry.h"
#include "store/spool.h"
#include "platform/process.h"

namespace lark {
namespace {

// Bursts from many senders must not overflow the accept queue: a refused SYN is retried only
// after a second. The system clamps this to its own limit.
constexpr int kBacklog = 4096;
constexpr platform::Ipv4Endpoint kBindEndpoint{0x7F000001, 0};  // 127.0.0.1:0
constexpr std::chrono::seconds connection_read_limit_s =
    std::chrono::duration_cast<std::chrono::seconds>(connection_read_limit);
constexpr std::int64_t kLongestWaitMs = std::numeric_limits<std::int32_t>::max();

using Clock = std::chrono::steady_clock;

// Milliseconds from now until t for one wait, rounded up so a wait never ends just before t.
std::int32_t wait_millis(Clock::time_point t) {
  const auto now = Clock::now();
  if (t <= now) return 0;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), kLongestWaitMs));
}

// The one place an accepted connection is let in; anything that vets a peer belongs here.
std::optional<PendingConnection> admit(const platform::Socket& listening, std::string_view agent_id) {
  Result<platform::Socket> connection = platform::accept_connection(listening);
  if (!connection) return std::nullopt;  // nothing waiting any more, or the peer left first
  // Closed unread: a process of another user must not be able to print into the session.
  if (!peer_may_send(*connection, agent_id)) return std::nullopt;
  return PendingConnection{std::move(connection).value(), Clock::now() + connection_read_limit, {}, true};
}

// Accepts the waiting connections, within the bounds per look and in all.
void accept_waiting(const platform::Socket& listening, std::string_view agent_id,
                    std::vector<PendingConnection>& pending) {
  for (std::size_t n = 0; n < max_accepts_per_look && pending.size() < max_connections_in_reading; ++n) {
    std::optional<PendingConnection> c = admit(listening, agent_id);
    if (!c) return;
    pending.push_back(std::move(*c));
  }
}

// Reads the connections that may have bytes (just accepted, or reported readable), in accept
// order. Whole frames go to texts; connections that failed or ran out of time are closed.
void read_pending(std::vector<PendingConnection>& pending, const std::vector<std::size_t>& readable,
                  std::vector<std::string>& texts) {
  for (const std::size_t i : readable) {
    if (i < pending.size()) pending[i].unread = true;
  }
  const auto now = Clock::now();
  std::vector<PendingConnection> kept;
  kept.reserve(pending.size());
  for (PendingConnection& c : pending) {
    if (c.unread) {
      c.unread = false;
      // A broken or refused frame is the sender's problem; the listener just carries on.
      if (c.reader.read_available(c.socket) == FrameReader::State::Complete) {
        texts.push_back(c.reader.take_payload());
        continue;
      }
    }
    if (c.reader.state() == FrameReader::State::Failed || now >= c.deadline) continue;
    kept.push_back(std::move(c));
  }
  pending = std::move(kept);
}

std::vector<const platform::Socket*> sockets_of(const std::vector<PendingConnection>& pending) {
  std::vector<const platform::Socket*> sockets;
  sockets.reserve(pending.size());
  for (const PendingConnection& c : pending) sockets.push_back(&c.socket);
  return sockets;
}

Clock::time_point earliest_deadline(const std::vector<PendingConnection>& pending, Clock::time_point bound) {
  for (const PendingConnection& c : pending) bound = std::min(bound, c.deadline);
  return bound;
}

// Saturating rather than wrapping: a huge interval must not turn into a tiny one.
std::uint32_t whole_millis_u32(std::chrono::milliseconds interval) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      interval.count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

// Writes the frame and keeps the connection open until the listener closes it: the listener
// can name the owner of a socket that is still open, not of one that has gone. An orderly close
// means the frame was read; a reset or no close in time means it may not have been, and the
// connection is reset so that a listener that gets to it later drops it (the spool takes over).
bool hand_over_frame(platform::Socket& connection, std::string_view sender_id, std::string_view body) {
  const Status written =
      write_frame(connection, sender_id, body, std::chrono::steady_clock::now() + frame_write_limit);
  if (written && platform::wait_peer_close(connection, std::chrono::steady_clock::now() + delivery_close_limit)) {
    connection.close();
    return true;
  }
  platform::reset_connection(connection);
  return false;
}

}  // namespace

AgentEndpoint::AgentEndpoint(std::string agent_id, std::filesystem::path aviary,
                             std::filesystem::path info_path,
                             std::optional<std::uint32_t> poll_interval_ms,
                             platform::Socket socket, std::string address, RegistryHold registry_hold)
    : agent_id_(std::move(agent_id)),
      aviary_(std::move(aviary)),
      info_path_(std::move(info_path)),
      poll_interval_ms_(poll_interval_ms),
      socket_(std::move(socket)),
      address_(std::move(address)),
      registry_hold_(std::move(registry_hold)) {}

AgentEndpoint::AgentEndpoint(AgentEndpoint&& other) noexcept
    : agent_id_(std::move(other.agent_id_)),
      aviary_(std::move(other.aviary_)),
      info_path_(std::move(other.info_path_)),
      poll_interval_ms_(other.poll_interval_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      registry_hold_(std::move(other.registry_hold_)),
      pending_(std::move(other.pending_)),
      ready_(std::move(other.ready_)),
      closed_(other.closed_),
      owns_row_(std::exchange(other.owns_row_, false)) {}

AgentEndpoint& AgentEndpoint::operator=(AgentEndpoint&& other) noexcept {
  if (this != &other) {
    // The listener being replaced ends here, exactly as if it were destroyed.
    end_of_life();
    agent_id_ = std::move(other.agent_id_);
    aviary_ = std::move(other.aviary_);
    info_path_ = std::move(other.info_path_);
    poll_interval_ms_ = other.poll_interval_ms_;
    socket_ = std::move(other.socket_);
    address_ = std::move(other.address_);
    registry_hold_ = std::move(other.registry_hold_);
    pending_ = std::move(other.pending_);
    ready_ = std::move(other.ready_);
    closed_ = other.closed_;
    owns_row_ = std::exchange(other.owns_row_, false);
  }
  return *this;
}

AgentEndpoint::~AgentEndpoint() { end_of_life(); }

void AgentEndpoint::end_of_life() noexcept {
  if (owns_row_ && !closed_) {
    // A destructor has no one to report to, and ending the process over a failed cleanup
    // would be worse than the stale row, which senders remove once the process is gone.
    try {
      close_endpoint_busy(*this);
    } catch (...) {
    }
  }
  owns_row_ = false;
  pending_.clear();
  ready_.clear();
  socket_.close();
}

Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id,
                                           std::chrono::milliseconds poll_interval) {
  std::filesystem::path aviary = aviary_dir();
  std::filesystem::path info_path = flat_info_path(agent_id);
  Result<platform::Socket> socket = platform::listen_tcp(kBindEndpoint, kBacklog);
  if (!socket) return make_error("Failed to bind TCP listener: " + socket.message());
  // Senders speak first: a connection that wakes the listener already has its frame, or the
  // part that fits, so an idle listener wakes once per message. A silent one comes in later
  // and then has its read limit as ever.
  (void)platform::report_connections_with_data(*socket, connection_read_limit_s);
  Result<platform::Ipv4Endpoint> bound = platform::local_endpoint(*socket);
  if (!bound) return make_error("Failed to get local address: " + bound.message());
  std::string address = socket_address_text(*bound);
  if (Status s = register_agent(agent_id, address, aviary); !s) {
    return make_error("Failed to register address: " + s.message());
  }
  RegistryHold hold = RegistryHold::take(aviary);
  return AgentEndpoint(std::string(agent_id), std::move(aviary), std::move(info_path),
                       whole_millis_u32(poll_interval), std::move(socket).value(),
                       std::move(address), std::move(hold));
}

Received receive_messages(AgentEndpoint& listener, Clock::time_point deadline, platform::ChangeWatch* watch) {
  const std::int64_t cap = listener.poll_interval_ms().value_or(default_poll_interval_ms);
  const Clock::time_point end = std::min(deadline, Clock::now() + std::chrono::milliseconds(cap));
  std::vector<PendingConnection>& pending = listener.pending_;
  Received received;
  bool anything = !pending.empty();  // connections carried over count as something going on
  for (;;) {
    const Clock::time_point wake = earliest_deadline(pending, end);
    const bool room = pending.size() < max_connections_in_reading;
    const platform::Activity activity =
        platform::wait_for_activity(room ? &listener.socket_ : nullptr, sockets_of(pending), watch, wait_millis(wake));
    if (activity.connection_waiting) accept_waiting(listener.socket_, listener.agent_id(), pending);
    read_pending(pending, activity.readable, received.texts);
    received.changed = activity.changed;
    if (!received.texts.empty() || received.changed) return received;
    const bool quiet = !activity.connection_waiting && activity.readable.empty();
    anything = anything || !quiet;
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      received.quiet = !anything;
      return received;
    }
    // A quiet wake before its time: a signal, whose flag the caller must see now.
    if (quiet && now < wake) return received;
  }
}

std::optional<std::string> receive_message(AgentEndpoint& listener, Clock::time_point deadline) {
  if (listener.ready_.empty()) {
    for (std::string& text : receive_messages(listener, deadline).texts) listener.ready_.push_back(std::move(text));
  }
  if (listener.ready_.empty()) return std::nullopt;
  std::string text = std::move(listener.ready_.front());
  listener.ready_.pop_front();
  return text;
}

namespace {

// The end of a listener: what the kernel accepted for it, and what it was still reading,
// goes to the agent's spool rather than away with the socket.
void salvage_into_spool(AgentEndpoint& listener, platform::Socket& listening, std::vector<PendingConnection>& pending,
                        std::deque<std::string>& ready) {
  if (!listening.valid()) return;
  const Clock::time_point until = Clock::now() + end_salvage_limit;
  std::vector<std::string> texts(std::make_move_iterator(ready.begin()), std::make_move_iterator(ready.end()));
  ready.clear();
  for (std::vector<std::size_t> readable;;) {
    const bool room = pending.size() < max_connections_in_reading;
    const std::int32_t wait = pending.empty() ? 0 : wait_millis(earliest_deadline(pending, until));
    const platform::Activity activity =
        platform::wait_for_activity(room ? &listening : nullptr, sockets_of(pending), nullptr, wait);
    if (activity.connection_waiting) accept_waiting(listening, listener.agent_id(), pending);
    read_pending(pending, activity.readable, texts);
    if (pending.empty() && !activity.connection_waiting) break;
    if (Clock::now() >= until) break;
  }
  pending.clear();
  for (const std::string& text : texts) {
    const ReplySplit split = split_reply_header(text);
    (void)enqueue_message(listener.agent_id(), split.sender, split.body);  // nobody left to tell
  }
}

}  // namespace

void close_endpoint(AgentEndpoint& listener) {
  (void)listener.registry_hold_.unregister(listener.agent_id_);  // closing never fails
  salvage_into_spool(listener, listener.socket_, listener.pending_, listener.ready_);
  listener.socket_.close();
  listener.closed_ = true;
}

void close_endpoint_busy(AgentEndpoint& listener) {
  close_endpoint(listener);
  mark_info_busy(listener.info_path_);
}

namespace {

// Connects to the recipient's registered listener and hands over the whole frame. False when
// there is no usable loopback address, the connect fails, the listener is not our user's or
// not the registered process, or the frame was not taken; then a registry row whose process
// is gone is removed.
bool send_to_listener(std::string_view recipient_id, std::string_view sender_id,
                      std::string_view body, const std::filesystem::path& aviary) {
  const LookupBatch lookups;  // address, pid, and the pid again for a stale row: one open
  const std::optional<std::string> address = lookup_agent_address(recipient_id, aviary);
  const std::optional<platform::Ipv4Endpoint> endpoint =
      address ? parse_loopback_address(*address) : std::nullopt;
  if (!endpoint) return false;
  Result<platform::Socket> connection =
      platform::connect_tcp(*endpoint, std::chrono::steady_clock::now() + connect_limit);
  // A listener of another user on a freed port counts as no listener at all.
  if (connection && reached_own_listener(*connection, recipient_id, aviary)) {
    return hand_over_frame(*connection, sender_id, body);
  }
  // Nobody listens there: if the registered process is gone too, its row is stale.
  const std::optional<std::uint32_t> pid = lookup_agent_pid(recipient_id, aviary);
  if (pid && !registered_listener_runs(recipient_id, *pid, aviary)) {
    // Only the row of that dead process: the agent may have registered again meanwhile.
    (void)unregister_stale_agent(recipient_id, *pid, aviary);  // another sender may have removed it
  }
  return false;
}

}  // namespace

Result<Delivery> deliver_message(std::string_view recipient_id, std::string_view sender_id,
                                 std::string_view body) {
  if (Status s = check_agent_id(recipient_id); !s) return s.error();
  if (!sender_id.empty()) {
    if (Status s = check_agent_id(sender_id); !s) return s.error();
  }
  // The listener drops a frame that is not UTF-8 without a word, so it is refused here.
  if (!is_valid_utf8(body)) return make_error("message body is not valid UTF-8");
  const std::filesystem::path aviary = aviary_dir();
  if (send_to_listener(recipient_id, sender_id, body, aviary)) return Delivery::delivered;
  if (Status queued = enqueue_message(recipient_id, sender_id, body); !queued) {
    return make_error("Failed to queue message for " + std::string(recipient_id) + ": " +
                      queued.message());
  }
  return Delivery::queued;
}

}  // namespace lark
