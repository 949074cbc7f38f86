#include "delivery/protocol.h"

#include <fmt/format.h>

#include <random>

#include "base/utf8.h"

namespace lark {
namespace {

// A decimal number of at most max_digits digits and at most max_value, with no sign and no
// leading zero; the number is consumed from the front of text.
std::optional<std::uint32_t> take_decimal(std::string_view& text, std::size_t max_digits,
                                          std::uint32_t max_value) {
  std::size_t digits = 0;
  std::uint32_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (digits == max_digits) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0') || value > max_value) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

}  // namespace

std::string frame_payload(std::string_view sender_id, std::string_view body) {
  return with_reply_header(sender_id, body) + "\n";
}

std::string new_message_key() {
  // Each call draws afresh from the system's source, so keys do not repeat across processes
  // started in the same instant; only opening the source is done once per thread.
  thread_local std::random_device source;
  std::string key;
  key.reserve(kMessageKeyDigits);
  while (key.size() < kMessageKeyDigits) key += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return key;
}

std::string keyed_frame_payload(std::string_view key, std::string_view sender_id, std::string_view body) {
  return fmt::format("{}{}\n{}", kMessageKeyPrefix, key, frame_payload(sender_id, body));
}

KeyedPayload split_message_key(std::string payload) {
  const std::string_view text = payload;
  const std::size_t end = kMessageKeyPrefix.size() + kMessageKeyDigits;
  const bool keyed = text.substr(0, kMessageKeyPrefix.size()) == kMessageKeyPrefix && text.size() > end &&
                     text[end] == '\n' &&
                     text.substr(kMessageKeyPrefix.size(), kMessageKeyDigits).find_first_not_of("0123456789abcdef") ==
                         std::string_view::npos;
  if (!keyed) return {std::nullopt, std::move(payload)};
  std::string key(text.substr(kMessageKeyPrefix.size(), kMessageKeyDigits));
  payload.erase(0, end + 1);
  return {std::move(key), std::move(payload)};
}

std::string frame_length_prefix(std::uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
}

Result<std::string> read_frame(platform::Socket& stream, platform::SteadyTime deadline) {
  unsigned char prefix[4];
  if (Status s = platform::read_exact(stream, reinterpret_cast<char*>(prefix), 4, deadline); !s) {
    return s.error();
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > max_frame_bytes) return make_error(fmt::format("Message too large: {} bytes", length));
  std::string payload(length, '\0');
  if (Status s = platform::read_exact(stream, payload.data(), length, deadline); !s) {
    return s.error();
  }
  if (!is_valid_utf8(payload)) return make_error("invalid UTF-8 in frame payload");
  return payload;
}

// What a frame's payload gets before its bytes come; it doubles as they do. A message between
// agents is mostly well below this.
constexpr std::size_t kFirstPayloadBuffer = 4096;

FrameReader::State FrameReader::fail(std::string text) {
  error_ = std::move(text);
  payload_.clear();
  return state_ = State::Failed;
}

FrameReader::State FrameReader::read_available(platform::Socket& stream) {
  while (state_ == State::Incomplete) {
    if (prefix_have_ < 4) {
      auto n = platform::read_available(stream, reinterpret_cast<char*>(prefix_) + prefix_have_, 4 - prefix_have_);
      if (!n) return fail(n.message());
      if (*n == 0) return state_;
      prefix_have_ += *n;
      if (prefix_have_ < 4) continue;
      const std::uint32_t length = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                                   (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
      if (length > max_frame_bytes) return fail(fmt::format("Message too large: {} bytes", length));
      // Grown as bytes come rather than all at once: a peer that announces 16 MB and sends
      // nothing must not cost 16 MB, nor ten thousand such peers 64 KB each.
      payload_.resize(std::min<std::size_t>(length, kFirstPayloadBuffer));
      payload_.reserve(payload_.size());
      payload_want_ = length;
    }
    if (payload_have_ == payload_want_) {
      payload_.resize(payload_have_);
      if (!is_valid_utf8(payload_)) return fail("invalid UTF-8 in frame payload");
      return state_ = State::Complete;
    }
    if (payload_.size() == payload_have_) payload_.resize(std::min(payload_want_, payload_.size() * 2));
    auto n = platform::read_available(stream, payload_.data() + payload_have_, payload_.size() - payload_have_);
    if (!n) return fail(n.message());
    if (*n == 0) return state_;
    payload_have_ += *n;
  }
  return state_;
}

// Frames up to this size are copied into one buffer with their length and written at once.
constexpr std::size_t kSingleWriteLimit = 64 * 1024;

Status write_frame(platform::Socket& stream, std::string_view sender_id, std::string_view body,
                   platform::SteadyTime deadline) {
  return write_payload(stream, frame_payload(sender_id, body), deadline);
}

Status write_payload(platform::Socket& stream, std::string_view payload, platform::SteadyTime deadline) {
  // Refused here rather than sent: the receiver would drop it after reading the length, and
  // a sender whose bytes all fit into the socket buffers would take that loss for a delivery.
  if (payload.size() > max_frame_bytes) {
    return make_error(fmt::format("Message too large: {} bytes", payload.size()));
  }
  const std::string prefix = frame_length_prefix(static_cast<std::uint32_t>(payload.size()));
  // A short frame goes out in one write, so the receiver wakes once for the whole of it.
  if (payload.size() <= kSingleWriteLimit) {
    return platform::write_all(stream, prefix + std::string(payload), deadline);
  }
  if (Status s = platform::write_all(stream, prefix, deadline); !s) return s;
  return platform::write_all(stream, payload, deadline);
}

std::optional<platform::Ipv4Endpoint> parse_socket_address(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const auto octet = take_decimal(text, 3, 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
  }
  if (text.empty() || text.front() != ':') return std::nullopt;
  text.remove_prefix(1);
  const auto port = take_decimal(text, 5, 65535);
  if (!port || !text.empty()) return std::nullopt;
  return platform::Ipv4Endpoint{address, static_cast<std::uint16_t>(*port)};
}

std::optional<platform::Ipv4Endpoint> parse_loopback_address(std::string_view text) {
  std::optional<platform::Ipv4Endpoint> endpoint = parse_socket_address(text);
  if (!endpoint || (endpoint->address >> 24) != 127) return std::nullopt;
  return endpoint;
}

std::string socket_address_text(const platform::Ipv4Endpoint& endpoint) {
  return fmt::format("{}.{}.{}.{}:{}", endpoint.address >> 24, (endpoint.address >> 16) & 0xFF,
                     (endpoint.address >> 8) & 0xFF, endpoint.address & 0xFF, endpoint.port);
}

}  // namespace lark
