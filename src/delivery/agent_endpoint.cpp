#include "delivery/agent_endpoint.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "store/agent_id.h"
#include "store/aviary.h"
#include "store/info_record.h"
#include "store/listener_presence.h"
#include "delivery/known_listeners.h"
#include "store/perch_path.h"
#include "delivery/peer_check.h"
#include "delivery/protocol.h"
#include "store/registry.h"
#include "store/spool.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"

namespace lark {
namespace {

// Bursts from many senders must not overflow the accept queue: a refused SYN is retried only
// after a second. The system clamps this to its own limit.
constexpr int kBacklog = 4096;
constexpr platform::Ipv4Endpoint kBindEndpoint{0x7F000001, 0};  // 127.0.0.1:0
constexpr std::chrono::seconds connection_read_limit_s =
    std::chrono::duration_cast<std::chrono::seconds>(connection_read_limit);

using Clock = std::chrono::steady_clock;

// A connection that has been looked at and sent nothing: the first to go when the listener
// needs room. One just accepted may have its frame waiting unread.
bool idle(const PendingConnection& c) { return !c.unread && !c.reader.started() && c.socket.valid(); }

// Resets the oldest idle connection from `from` on; false when there is none. The reset
// (rather than a close) tells a sender of an earlier build, which counts a close as done, that
// its frame was not taken. The connection leaves `pending` at the next compact().
bool evict_oldest_idle(std::vector<PendingConnection>& pending, std::size_t& from) {
  for (; from < pending.size(); ++from) {
    if (!idle(pending[from])) continue;
    platform::reset_connection(pending[from].socket);
    ++from;
    return true;
  }
  return false;
}

void compact(std::vector<PendingConnection>& pending) {
  std::erase_if(pending, [](const PendingConnection& c) { return !c.socket.valid(); });
}

// Who may be let in, for the one place that vets a peer.
struct Vetting {
  const platform::Socket& listening;
  std::string_view agent_id;
  const PeerTrust& trust;
  // The system reports a connection as soon as it is made, before its sender wrote (Windows):
  // its sender is named at once, while it surely still holds its socket. Where a connection is
  // reported only with its first bytes, one that comes without any is a silent peer.
  bool name_at_accept = false;
};

// Names the senders of the connections whose first bytes have come, before any byte is read,
// with one question to the OS for all of them: a sender that closed at once soon leaves
// nothing to name. Another user's are closed unread, unnamed ones are marked held. A
// connection that has sent nothing is left for later, or dropped when the wait reported its end.
void name_senders(const Vetting& vetting, std::vector<PendingConnection>& pending) {
  std::vector<std::size_t> asking;
  bool dropped = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PendingConnection& c = pending[i];
    if (c.named || !c.unread) continue;
    if ((vetting.name_at_accept && !c.reported) || platform::bytes_waiting(c.socket) > 0) {
      asking.push_back(i);
    } else if (c.reported) {
      platform::reset_connection(c.socket);  // closed, or failed, before sending anything
      dropped = true;
    } else {
      c.unread = false;  // just accepted and silent: the wait reports its bytes when they come
    }
  }
  if (!asking.empty()) {
    std::vector<const platform::Socket*> sockets;
    sockets.reserve(asking.size());
    for (const std::size_t i : asking) sockets.push_back(&pending[i].socket);
    const std::vector<AdmissionDecision> decisions =
        admit_connections(vetting.listening, sockets, vetting.agent_id, vetting.trust);
    for (std::size_t k = 0; k < asking.size(); ++k) {
      PendingConnection& c = pending[asking[k]];
      c.named = true;
      // Closed unread: a process of another user must not be able to print into the session.
      if (decisions[k].admission == Admission::refuse) {
        c.socket.close();
        dropped = true;
      } else if (decisions[k].admission == Admission::hold) {
        c.held = decisions[k].reason;
      }
    }
  }
  if (dropped) compact(pending);
}

// Accepts the waiting connections, within the bounds per look and in all, and names those
// whose bytes are there already. When the listener is full, or the system has no descriptor
// for the next connection, the oldest idle connections make room. Gives true when accepting
// stopped because the system has no descriptor left, nothing was accepted and no idle
// connection could give one back.
bool accept_waiting(const Vetting& vetting, std::size_t capacity, std::vector<PendingConnection>& pending) {
  std::vector<platform::Socket> accepted;
  bool out_of_descriptors = false;
  std::size_t evicted = 0;
  std::size_t evict_from = 0;
  while (accepted.size() < max_accepts_per_look) {
    if (pending.size() - evicted + accepted.size() >= capacity) {
      // Room is made only for a connection that is there to take it.
      if (!platform::wait_readable(vetting.listening, 0) || !evict_oldest_idle(pending, evict_from)) break;
      ++evicted;
    }
    platform::AcceptOutcome outcome = platform::try_accept(vetting.listening);
    if (outcome.socket.valid()) {
      accepted.push_back(std::move(outcome.socket));
      continue;
    }
    // Nothing waiting any more, the peer left first, or no descriptors.
    if (outcome.out_of_descriptors && evict_oldest_idle(pending, evict_from)) {
      ++evicted;
      continue;
    }
    // Out of descriptors with a batch just taken in: once read, its idle ones make room for
    // the next look. Only with nothing at all to give back would waiting on the socket spin.
    out_of_descriptors = outcome.out_of_descriptors && accepted.empty();
    break;
  }
  if (evicted > 0) compact(pending);
  const auto deadline = Clock::now() + read_limit_when(pending.size(), capacity);
  for (platform::Socket& socket : accepted) pending.push_back(PendingConnection{std::move(socket), deadline});
  name_senders(vetting, pending);
  return out_of_descriptors;
}

// Whether a look at the listening socket could take a connection in now.
bool has_room(const std::vector<PendingConnection>& pending, std::size_t capacity) {
  return pending.size() < capacity || std::any_of(pending.begin(), pending.end(), idle);
}

// Reads the named connections that may have bytes (just accepted, or reported readable), in
// accept order. Connections whose frame came whole go to done, still open; those that failed
// or ran out of time are reset.
void read_pending(std::vector<PendingConnection>& pending, std::vector<PendingConnection>& done) {
  const auto now = Clock::now();
  std::vector<PendingConnection> kept;
  kept.reserve(pending.size());
  for (PendingConnection& c : pending) {
    c.reported = false;
    if (c.unread && c.named) {
      c.unread = false;
      // A broken or refused frame is the sender's problem; the listener just carries on.
      if (c.reader.read_available(c.socket) == FrameReader::State::Complete) {
        done.push_back(std::move(c));
        continue;
      }
      // The next frame on a kept connection has the time of a frame on a new one.
      if (c.kept && c.reader.started()) {
        c.kept = false;
        c.deadline = now + connection_read_limit;
      }
    }
    if (c.reader.state() == FrameReader::State::Failed || now >= c.deadline) {
      platform::reset_connection(c.socket);
      continue;
    }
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

}  // namespace

std::size_t reading_capacity_for(std::optional<std::uint64_t> open_file_limit) {
  if (!open_file_limit) return most_connections_in_reading;
  const std::uint64_t left = *open_file_limit > descriptors_kept_for_self ? *open_file_limit - descriptors_kept_for_self : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, fewest_connections_in_reading, most_connections_in_reading));
}

std::chrono::milliseconds read_limit_when(std::size_t in_reading, std::size_t capacity) {
  const std::size_t half = std::max<std::size_t>(capacity / 2, 1);
  if (in_reading <= half) return connection_read_limit;
  const std::size_t over = std::min(in_reading - half, half);
  const auto span = connection_read_limit - shortest_read_limit;
  return connection_read_limit - span * static_cast<std::int64_t>(over) / static_cast<std::int64_t>(half);
}

namespace {

// Saturating rather than wrapping: a huge interval must not turn into a tiny one.
std::uint32_t whole_millis_u32(std::chrono::milliseconds interval) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      interval.count(), 0, std::numeric_limits<std::uint32_t>::max()));
}

// What became of a frame handed to a listener.
enum class Handover { taken, not_taken, no_answer };

// Writes the frame and keeps the connection open for the listener's verdict: the listener can
// name the owner of a socket that is still open, not of one that has gone. A listener that
// acknowledges sends one byte once the message is safe; one of an earlier build closes the
// connection once it has read the frame. Anything else (a reset, a close without the byte, no
// verdict in time) means it may not have it: the connection is reset, so that a listener
// that gets to it later cannot mistake it for a finished one, and the spool takes over. A
// connection whose frame was taken stays open for the caller, to close or keep.
Handover hand_over_frame(platform::Socket& connection, std::string_view payload, Wire wire) {
  const auto now = std::chrono::steady_clock::now;
  if (!write_payload(connection, payload, now() + frame_write_limit)) {
    platform::reset_connection(connection);
    return Handover::not_taken;
  }
  const auto verdict_by = now() + delivery_close_limit;
  bool taken = false;
  if (wire == Wire::acknowledged) {
    char answer = 0;
    taken = platform::read_exact(connection, &answer, 1, verdict_by) && answer == kAcknowledgement;
  } else {
    taken = platform::wait_peer_close(connection, verdict_by).ok();
  }
  const bool timed_out = !taken && now() >= verdict_by;
  if (taken) return Handover::taken;
  platform::reset_connection(connection);
  return timed_out ? Handover::no_answer : Handover::not_taken;
}

}  // namespace

AgentEndpoint::AgentEndpoint(std::string agent_id, EndpointPlaces places,
                             std::optional<std::uint32_t> poll_interval_ms,
                             platform::Socket socket, std::string address, RegistryHold registry_hold)
    : agent_id_(std::move(agent_id)),
      aviary_(std::move(places.aviary)),
      info_path_(std::move(places.flat_info_path)),
      spool_perch_(std::move(places.spool_perch)),
      poll_interval_ms_(poll_interval_ms),
      socket_(std::move(socket)),
      address_(std::move(address)),
      registry_hold_(std::move(registry_hold)) {}

AgentEndpoint::AgentEndpoint(AgentEndpoint&& other) noexcept
    : agent_id_(std::move(other.agent_id_)),
      aviary_(std::move(other.aviary_)),
      info_path_(std::move(other.info_path_)),
      spool_perch_(std::move(other.spool_perch_)),
      poll_interval_ms_(other.poll_interval_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      registry_hold_(std::move(other.registry_hold_)),
      pending_(std::move(other.pending_)),
      unsettled_(std::move(other.unsettled_)),
      next_ticket_(other.next_ticket_),
      trust_(other.trust_),
      reading_capacity_(other.reading_capacity_),
      name_at_accept_(other.name_at_accept_),
      accept_paused_until_(other.accept_paused_until_),
      closed_(other.closed_),
      keeps_connections_(other.keeps_connections_),
      owns_row_(std::exchange(other.owns_row_, false)) {}

AgentEndpoint& AgentEndpoint::operator=(AgentEndpoint&& other) noexcept {
  if (this != &other) {
    // The listener being replaced ends here, exactly as if it were destroyed.
    end_of_life();
    agent_id_ = std::move(other.agent_id_);
    aviary_ = std::move(other.aviary_);
    info_path_ = std::move(other.info_path_);
    spool_perch_ = std::move(other.spool_perch_);
    poll_interval_ms_ = other.poll_interval_ms_;
    socket_ = std::move(other.socket_);
    address_ = std::move(other.address_);
    registry_hold_ = std::move(other.registry_hold_);
    pending_ = std::move(other.pending_);
    unsettled_ = std::move(other.unsettled_);
    next_ticket_ = other.next_ticket_;
    trust_ = other.trust_;
    reading_capacity_ = other.reading_capacity_;
    name_at_accept_ = other.name_at_accept_;
    accept_paused_until_ = other.accept_paused_until_;
    closed_ = other.closed_;
    keeps_connections_ = other.keeps_connections_;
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
  for (UnsettledConnection& c : unsettled_) platform::reset_connection(c.socket);  // their senders queue
  unsettled_.clear();
  socket_.close();
}

EndpointPlaces endpoint_places(std::string_view agent_id) {
  EndpointPlaces places;
  places.aviary = aviary_dir();
  places.flat_info_path = flat_perch_dir_in(places.aviary, agent_id) / "info.json";
  places.spool_perch = perch_path_in(places.aviary, agent_id);
  return places;
}

Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id, std::chrono::milliseconds poll_interval) {
  return start_agent_endpoint(agent_id, poll_interval, endpoint_places(agent_id));
}

Result<AgentEndpoint> start_agent_endpoint(std::string_view agent_id, std::chrono::milliseconds poll_interval,
                                           const EndpointPlaces& places) {
  Result<platform::Socket> socket = platform::listen_tcp(kBindEndpoint, kBacklog);
  if (!socket) return make_error("Failed to bind TCP listener: " + socket.message());
  // Senders speak first: a connection that wakes the listener already has its frame, or the
  // part that fits, so an idle listener wakes once per message. A silent one comes in later
  // and then has its read limit as ever.
  const bool reported_with_data = platform::report_connections_with_data(*socket, connection_read_limit_s);
  Result<platform::Ipv4Endpoint> bound = platform::local_endpoint(*socket);
  if (!bound) return make_error("Failed to get local address: " + bound.message());
  std::string address = socket_address_text(*bound);
  if (Status s = register_agent(agent_id, address, places.aviary, Wire::acknowledged); !s) {
    return make_error("Failed to register address: " + s.message());
  }
  RegistryHold hold = RegistryHold::take(places.aviary);
  AgentEndpoint listener(std::string(agent_id), places, whole_millis_u32(poll_interval), std::move(socket).value(),
                         std::move(address), std::move(hold));
  // A soft limit of 1024 would let a thousand silent peers shut everyone else out.
  listener.reading_capacity_ = reading_capacity_for(platform::raise_open_file_limit());
  listener.name_at_accept_ = !reported_with_data;
  return listener;
}

std::vector<ReceivedFrame> AgentEndpoint::take_frames(std::vector<PendingConnection>& done) {
  std::vector<ReceivedFrame> frames;
  frames.reserve(done.size());
  for (PendingConnection& c : done) {
    KeyedPayload payload = split_message_key(c.reader.take_payload());
    const std::uint64_t ticket = next_ticket_++;
    const bool keyed = payload.key.has_value();
    frames.push_back(ReceivedFrame{std::move(payload.text), std::move(payload.key), std::move(c.held), ticket});
    unsettled_.push_back(UnsettledConnection{ticket, std::move(c.socket), keyed});
  }
  done.clear();
  return frames;
}

std::optional<UnsettledConnection> AgentEndpoint::take_unsettled(std::uint64_t ticket) {
  for (auto it = unsettled_.begin(); it != unsettled_.end(); ++it) {
    if (it->ticket != ticket) continue;
    UnsettledConnection c = std::move(*it);
    unsettled_.erase(it);
    return c;
  }
  return std::nullopt;
}

Received receive_messages(AgentEndpoint& listener, Clock::time_point deadline, platform::ChangeWatch* watch) {
  const std::int64_t cap = listener.poll_interval_ms().value_or(default_poll_interval_ms);
  const Clock::time_point end = std::min(deadline, Clock::now() + std::chrono::milliseconds(cap));
  std::vector<PendingConnection>& pending = listener.pending_;
  Received received;
  std::vector<PendingConnection> done;
  // Every wake so far either had nothing on the sockets or took the watch's notices with them.
  bool watch_vouched = true;
  for (;;) {
    auto& paused = listener.accept_paused_until_;
    if (paused && Clock::now() >= *paused) paused.reset();
    const Clock::time_point wake = earliest_deadline(pending, paused ? std::min(end, *paused) : end);
    const bool room = !paused && has_room(pending, listener.reading_capacity_);
    const platform::Activity activity =
        platform::wait_for_activity(room ? &listener.socket_ : nullptr, sockets_of(pending), watch, platform::wait_timeout(wake, Clock::now()));
    for (const std::size_t i : activity.readable) {
      if (i < pending.size()) pending[i].unread = pending[i].reported = true;
    }
    const Vetting vetting{listener.socket_, listener.agent_id(), listener.trust_, listener.name_at_accept_};
    if (activity.connection_waiting && accept_waiting(vetting, listener.reading_capacity_, pending)) {
      // The connection stays in the backlog and the socket readable: waiting on it now would spin.
      paused = Clock::now() + accept_pause;
      received.out_of_descriptors = true;
    }
    name_senders(vetting, pending);
    read_pending(pending, done);
    received.frames = listener.take_frames(done);
    received.changed = activity.changed;
    const bool quiet = !activity.connection_waiting && activity.readable.empty();
    watch_vouched = watch_vouched && (quiet || activity.changes_seen);
    if (!received.frames.empty() || received.changed) {
      received.quiet = watch_vouched && !received.changed;
      return received;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      received.quiet = watch_vouched;
      return received;
    }
    // A quiet wake before its time: a signal, whose flag the caller must see now.
    if (quiet && now < wake) return received;
  }
}

void admit_waiting(AgentEndpoint& listener) {
  auto& paused = listener.accept_paused_until_;
  if (paused || !listener.socket_.valid()) return;
  if (accept_waiting({listener.socket_, listener.agent_id(), listener.trust_, listener.name_at_accept_},
                     listener.reading_capacity_, listener.pending_)) {
    paused = Clock::now() + accept_pause;
  }
}

void acknowledge(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames) {
  bool told = false;
  for (const ReceivedFrame& frame : frames) {
    std::optional<UnsettledConnection> c = listener.take_unsettled(frame.ticket);
    if (!c) continue;
    if (c->keyed) {
      // A sender that gave up meanwhile has queued its copy under the same key; whether this
      // byte still reaches it changes nothing, so its failure is ignored.
      if (platform::write_all(c->socket, std::string_view(&kAcknowledgement, 1), Clock::now())) {
        told = true;
        listener.keep_for_next_frame(std::move(c->socket));
        continue;
      }
    }
    c->socket.close();
  }
  // The system tends to wake a sender (and the reader of the listener's output) on the
  // listener's own processor, expecting the listener to wait now; but the listener has its
  // book-keeping to do first, and they would wait for the end of it. They go first.
  if (told) std::this_thread::yield();
}

void AgentEndpoint::keep_for_next_frame(platform::Socket socket) {
  // A listener on its way out, or full, has no use for it; the sender connects afresh.
  if (!keeps_connections_ || pending_.size() >= reading_capacity_) return;
  PendingConnection kept{std::move(socket), Clock::now() + kept_connection_limit};
  kept.unread = false;  // the wait reports its next bytes, or its end
  kept.named = true;    // named when it was accepted: the same sender holds it
  kept.kept = true;
  pending_.push_back(std::move(kept));
}

std::size_t AgentEndpoint::connections_under_way() const {
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const PendingConnection& c) { return !(c.kept && idle(c)); }));
}

void refuse(AgentEndpoint& listener, const std::vector<ReceivedFrame>& frames) {
  for (const ReceivedFrame& frame : frames) {
    if (std::optional<UnsettledConnection> c = listener.take_unsettled(frame.ticket)) {
      platform::reset_connection(c->socket);
    }
  }
}

namespace {

// The end of a listener: what the kernel accepted for it, and what it was still reading,
// goes to the agent's spool rather than away with the socket, in one commit. Their senders
// are told only once the commit is done.
void salvage_into_spool(AgentEndpoint& listener) {
  const platform::Socket& listening = listener.socket();
  if (!listening.valid()) return;
  const Clock::time_point until = Clock::now() + end_salvage_limit;
  std::vector<ReceivedFrame> frames;
  for (;;) {
    Received got = receive_messages(listener, std::min(until, Clock::now() + std::chrono::milliseconds(10)));
    for (ReceivedFrame& f : got.frames) frames.push_back(std::move(f));
    if (listener.connections_under_way() == 0 && !platform::wait_readable(listening, 0)) break;
    if (Clock::now() >= until) break;
  }
  // An unnamed sender that waits for the answer queues its message itself if it is ours.
  std::vector<ReceivedFrame> unnamed_keyed;
  std::erase_if(frames, [&](ReceivedFrame& f) {
    if (!f.held || !f.key) return false;
    unnamed_keyed.push_back(std::move(f));
    return true;
  });
  refuse(listener, unnamed_keyed);
  if (frames.empty()) return;
  std::vector<SpoolEntry> entries;
  entries.reserve(frames.size());
  for (const ReceivedFrame& f : frames) {
    ReplySplit split = split_reply_header(f.text);
    entries.push_back(SpoolEntry{std::move(split.sender), std::move(split.body), f.key, f.held});
  }
  if (enqueue_entries_in(listener.spool_perch(), entries)) {
    acknowledge(listener, frames);
  } else {
    refuse(listener, frames);  // a sender that waits queues its own copy; one that left is lost
  }
}

}  // namespace

void close_endpoint(AgentEndpoint& listener) {
  (void)listener.registry_hold_.unregister(listener.agent_id_);  // closing never fails
  listener.keeps_connections_ = false;
  salvage_into_spool(listener);
  listener.pending_.clear();
  for (UnsettledConnection& c : listener.unsettled_) platform::reset_connection(c.socket);  // their senders queue
  listener.unsettled_.clear();
  listener.socket_.close();
  listener.closed_ = true;
}

void close_endpoint_busy(AgentEndpoint& listener) {
  close_endpoint(listener);
  mark_info_busy(listener.info_path_);
}

namespace {

// How a message got to the listener, or why it did not.
struct SendAttempt {
  Handover handover = Handover::not_taken;
  bool reached = false;                // a listener of ours took the connection
  std::optional<std::string> key;      // the frame's message key, for the copy queued instead
};

// Writes the frame to a listener of ours that took the connection, keyed where it acknowledges.
SendAttempt hand_over_message(platform::Socket& connection, Wire listener_wire, std::string_view sender_id,
                              std::string_view body) {
  SendAttempt attempt;
  attempt.reached = true;
  std::string payload = frame_payload(sender_id, body);
  Wire wire = Wire::plain;
  // A message at the very size limit goes without a key: the listener then closes, as
  // listeners always have, rather than acknowledge.
  if (listener_wire != Wire::plain &&
      payload.size() + kMessageKeyPrefix.size() + kMessageKeyDigits + 1 <= max_frame_bytes) {
    attempt.key = new_message_key();
    payload = keyed_frame_payload(*attempt.key, sender_id, body);
    wire = Wire::acknowledged;
  }
  attempt.handover = hand_over_frame(connection, payload, wire);
  return attempt;
}

// After a message was taken: a listener that acknowledged it keeps reading the connection, so
// it is kept for the next message to the agent; any other is closed.
void finish_taken(const std::filesystem::path& aviary, std::string_view recipient_id, const SendAttempt& attempt,
                  platform::Socket& connection) {
  if (attempt.key) {
    keep_connection(aviary, recipient_id, std::move(connection));
  } else {
    connection.close();
  }
}

// Sends over the connection kept from the last message to the agent. Nothing when there is
// none, the listener has closed it (one of an earlier build closes after each message; one of
// this build drops a connection unused for kept_connection_limit, or when it needs the room,
// or ends), or the frame was not taken on it: the listener reset it before reading the frame,
// or refused the frame, and has not got the message either way, so a fresh connection tries
// again. A listener that gives no verdict in time may still print it: as on any connection,
// the caller queues it under its key.
std::optional<SendAttempt> send_over_kept_connection(std::string_view recipient_id, std::string_view sender_id,
                                                     std::string_view body, const std::filesystem::path& aviary) {
  std::optional<platform::Socket> kept = take_kept_connection(aviary, recipient_id);
  if (!kept || platform::stream_has_news(*kept)) return std::nullopt;
  SendAttempt attempt = hand_over_message(*kept, Wire::acknowledged, sender_id, body);
  if (attempt.handover == Handover::not_taken) return std::nullopt;
  if (attempt.handover == Handover::taken) finish_taken(aviary, recipient_id, attempt, *kept);
  return attempt;
}

Result<platform::Socket> connect_loopback(std::string_view address) {
  const std::optional<platform::Ipv4Endpoint> endpoint = parse_loopback_address(address);
  if (!endpoint) return make_error("not a loopback address");
  return platform::connect_tcp(*endpoint, std::chrono::steady_clock::now() + connect_limit);
}

// The listener this process delivered to last, when a connection reaches the very same
// listening socket again (delivery/known_listeners.h); nothing, and the entry is forgotten,
// when it does not.
std::optional<SendAttempt> send_to_known_listener(std::string_view recipient_id, std::string_view sender_id,
                                                  std::string_view body, const std::filesystem::path& aviary) {
  const std::optional<KnownListener> known = known_listener(aviary, recipient_id);
  if (!known) return std::nullopt;
  Result<platform::Socket> connection = connect_loopback(known->address);
  if (connection) {
    const ReachedListener reached = check_reached_listener(*connection, recipient_id, std::nullopt);
    if (reached.ours && reached.socket_id == known->socket_id) {
      SendAttempt attempt = hand_over_message(*connection, known->wire, sender_id, body);
      if (attempt.handover == Handover::taken) {
        finish_taken(aviary, recipient_id, attempt, *connection);
      } else {
        forget_listener(aviary, recipient_id);
      }
      return attempt;
    }
    platform::reset_connection(*connection);
  }
  forget_listener(aviary, recipient_id);
  return std::nullopt;
}

// Connects to the recipient's registered listener and hands over the whole frame. Not taken
// when there is no usable loopback address, the connect fails, the listener is not our user's
// or not the registered process, or the frame was not taken; then a registry row whose process
// is gone is removed.
SendAttempt send_to_listener(std::string_view recipient_id, std::string_view sender_id, std::string_view body,
                             const std::filesystem::path& aviary) {
  if (std::optional<SendAttempt> attempt = send_to_known_listener(recipient_id, sender_id, body, aviary)) {
    return *attempt;
  }
  const LookupBatch lookups;  // address, pid, and the pid again for a stale row: one open
  const std::optional<AgentRoute> route = lookup_agent_route(recipient_id, aviary);
  if (!route || !parse_loopback_address(route->address)) return {};
  Result<platform::Socket> connection = connect_loopback(route->address);
  if (connection) {
    const ReachedListener reached =
        check_reached_listener(*connection, recipient_id, lookup_agent_pid(recipient_id, aviary));
    // A listener of another user on a freed port counts as no listener at all.
    if (reached.ours) {
      SendAttempt attempt = hand_over_message(*connection, route->wire, sender_id, body);
      if (attempt.handover == Handover::taken) {
        if (reached.socket_id) {
          remember_listener(aviary, recipient_id, KnownListener{route->address, route->wire, *reached.socket_id});
        }
        finish_taken(aviary, recipient_id, attempt, *connection);
      }
      return attempt;
    }
  }
  // Nobody listens there: if the registered process is gone too, its row is stale.
  const std::optional<std::uint32_t> pid = lookup_agent_pid(recipient_id, aviary);
  if (pid && !registered_listener_runs(recipient_id, *pid, aviary)) {
    // Only the row of that dead process: the agent may have registered again meanwhile.
    (void)unregister_stale_agent(recipient_id, *pid, aviary);  // another sender may have removed it
  }
  return {};
}

QueueReason why_queued(const SendAttempt& attempt) {
  if (!attempt.reached) return QueueReason::not_listening;
  return attempt.handover == Handover::no_answer ? QueueReason::did_not_answer : QueueReason::refused;
}

Status check_message(std::string_view recipient_id, std::string_view sender_id, std::string_view body) {
  if (Status s = check_agent_id(recipient_id); !s) return s;
  if (!sender_id.empty()) {
    if (Status s = check_agent_id(sender_id); !s) return s;
  }
  // The listener drops a frame that is not UTF-8 without a word, so it is refused here.
  if (!is_valid_utf8(body)) return make_error("message body is not valid UTF-8");
  return {};
}

// A message the listener took is delivered; one it did not take goes into the recipient's
// spool, under the frame's key when it had one.
Result<DeliveryOutcome> settle(const std::filesystem::path& aviary, std::string_view recipient_id,
                               std::string_view sender_id, std::string_view body, const SendAttempt& attempt) {
  if (attempt.handover == Handover::taken) return DeliveryOutcome{Delivery::delivered, QueueReason::none};
  const Result<std::vector<bool>> queued = enqueue_entries_in(
      perch_path_in(aviary, recipient_id), {SpoolEntry{std::string(sender_id), std::string(body), attempt.key, {}}});
  if (!queued) {
    return make_error("Failed to queue message for " + std::string(recipient_id) + ": " + queued.message());
  }
  // The key was there already: the listener took the message after all.
  if (!queued->front()) return DeliveryOutcome{Delivery::delivered, QueueReason::none};
  return DeliveryOutcome{Delivery::queued, why_queued(attempt)};
}

}  // namespace

Result<DeliveryOutcome> deliver_message(std::string_view recipient_id, std::string_view sender_id,
                                        std::string_view body) {
  // Before the home is resolved: a message refused creates nothing.
  if (Status s = check_message(recipient_id, sender_id, body); !s) return s.error();
  // A connection kept from the last message needs no file: the home is looked at, checked and
  // created only when the message has to go another way.
  const std::optional<SendAttempt> kept = send_over_kept_connection(recipient_id, sender_id, body, aviary_location());
  if (kept && kept->handover == Handover::taken) return DeliveryOutcome{Delivery::delivered, QueueReason::none};
  const std::filesystem::path aviary = aviary_dir();
  return settle(aviary, recipient_id, sender_id, body,
                kept ? *kept : send_to_listener(recipient_id, sender_id, body, aviary));
}

Result<DeliveryOutcome> deliver_message_in(const std::filesystem::path& aviary, std::string_view recipient_id,
                                           std::string_view sender_id, std::string_view body) {
  if (Status s = check_message(recipient_id, sender_id, body); !s) return s.error();
  std::optional<SendAttempt> attempt = send_over_kept_connection(recipient_id, sender_id, body, aviary);
  if (!attempt) attempt = send_to_listener(recipient_id, sender_id, body, aviary);
  return settle(aviary, recipient_id, sender_id, body, *attempt);
}

}  // namespace lark
