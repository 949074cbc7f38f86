#pragma once
// The wire protocol between agents: length-prefixed frames over a loopback TCP connection,
// from the connecting side to the listening side. A frame is the payload's byte length as 4
// bytes big-endian, then the payload, UTF-8 text. A bare frame is the only one on its
// connection, and nothing is sent back; a keyed one (below) is answered with the
// acknowledgement byte, after which the same connection may carry the sender's next keyed
// frame. Also the textual form of a listener's address as the registry stores it
// ("127.0.0.1:<port>"). Thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/socket.h"
#include "store/reply_header.h"

namespace lark {

// Largest payload a receiver accepts, in bytes.
inline constexpr std::uint32_t max_frame_bytes = 16777216;

// with_reply_header(sender_id, body) and a LF: "__REPLY_TO__:<sender>\n<body>\n", or
// "<body>\n" when the sender id is empty. split_reply_header takes a received one apart.
std::string frame_payload(std::string_view sender_id, std::string_view body);


// A sender whose listener acknowledges (store/registry.h, Wire::acknowledged) puts a key in
// front of the payload: "__MSG_KEY__:" + 32 lower-case hex digits + LF. The copy it queues in
// the spool when the listener does not answer in time carries the same key, so the listener
// can tell that both are one message. Listeners of earlier builds never get such a frame.
inline constexpr std::string_view kMessageKeyPrefix = "__MSG_KEY__:";
inline constexpr std::size_t kMessageKeyDigits = 32;
// The byte such a listener sends back once the message is printed or safe in its spool.
inline constexpr char kAcknowledgement = 'A';

// 128 random bits as 32 lower-case hex digits.
std::string new_message_key();

// The payload with its key in front.
std::string keyed_frame_payload(std::string_view key, std::string_view sender_id, std::string_view body);

// A received payload with a well-formed key lifted off its front; a payload without one
// comes back whole and without a key.
struct KeyedPayload {
  std::optional<std::string> key;
  std::string text;
};
KeyedPayload split_message_key(std::string payload);

// The 4-byte big-endian length prefix.
std::string frame_length_prefix(std::uint32_t length);

// Reads one frame, waiting no later than the deadline. Failures: a stream that ends early, a
// read error or time-out, a length above max_frame_bytes ("Message too large: {} bytes",
// reported before any payload byte is read) and a payload that is not valid UTF-8.
Result<std::string> read_frame(platform::Socket& stream, platform::SteadyTime deadline);

// Builds one frame from a non-blocking stream as its bytes arrive, so that many connections
// can be read at once and a slow one holds up nobody. The same checks as read_frame, in the
// same order. Not thread-safe; one per connection.
class FrameReader {
 public:
  enum class State { Incomplete, Complete, Failed };

  // Reads whatever the stream has now, without waiting.
  State read_available(platform::Socket& stream);
  State state() const { return state_; }
  // Some byte of the frame has come.
  bool started() const { return prefix_have_ > 0; }
  // The payload once Complete; the failure's text once Failed.
  const std::string& payload() const { return payload_; }
  std::string take_payload() { return std::move(payload_); }
  const std::string& error() const { return error_; }

 private:
  State fail(std::string text);

  State state_ = State::Incomplete;
  unsigned char prefix_[4] = {};
  std::size_t prefix_have_ = 0;
  std::size_t payload_have_ = 0;
  std::size_t payload_want_ = 0;
  std::string payload_;
  std::string error_;
};

// Writes frame_payload(sender_id, body) as one frame, waiting no later than the deadline.
// A payload above max_frame_bytes is refused before anything is written, since no receiver
// would take it; the first failure is returned.
Status write_frame(platform::Socket& stream, std::string_view sender_id, std::string_view body,
                   platform::SteadyTime deadline);
// The same for a payload built already (keyed_frame_payload).
Status write_payload(platform::Socket& stream, std::string_view payload, platform::SteadyTime deadline);

// "a.b.c.d:port" with decimal numbers; nothing for any other text.
std::optional<platform::Ipv4Endpoint> parse_socket_address(std::string_view text);
std::string socket_address_text(const platform::Ipv4Endpoint& endpoint);

// parse_socket_address, limited to the loopback network 127.0.0.0/8: the only addresses a
// registry row may name, since agents never listen elsewhere and an edited row must not send
// messages off the machine.
std::optional<platform::Ipv4Endpoint> parse_loopback_address(std::string_view text);

}  // namespace lark
