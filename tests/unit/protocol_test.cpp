/*
 * Checks the message format used between a sender and the listener: a length of four bytes, most
 * significant first, then that many bytes of UTF-8 text. Frames cross real loopback sockets, so
 * short reads, closed peers and deadlines are tested along with the bytes. Where a test needs the
 * end of the stream, it closes the sender before reading, which lets the reader fail at once
 * instead of waiting for its deadline. The remaining tests cover address texts and the optional
 * key line in front of a payload.
 */
#include "delivery/protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.h"

namespace lark {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds both ends, so a test can close the sender and still read what was sent from the receiver.
struct SocketPair {
  platform::Socket sender;
  platform::Socket receiver;
};

// A connected loopback pair: what deliver_message holds and what the listener accepts.
SocketPair connected_pair() {
  Result<platform::Socket> listening = platform::listen_tcp({0x7F000001, 0}, 1);
  EXPECT_TRUE(listening.ok()) << listening.message();
  Result<platform::Ipv4Endpoint> bound = platform::local_endpoint(*listening);
  EXPECT_TRUE(bound.ok()) << bound.message();
  // Connecting before accepting works on one thread, since the system completes the connection and
  // keeps it in the listener's queue until it is accepted.
  Result<platform::Socket> sender = platform::connect_tcp(*bound, steady_clock::now() + 2s);
  EXPECT_TRUE(sender.ok()) << sender.message();
  EXPECT_TRUE(platform::wait_readable(*listening, 2000));
  Result<platform::Socket> receiver = platform::accept_connection(*listening);
  EXPECT_TRUE(receiver.ok()) << receiver.message();
  return {std::move(sender).value(), std::move(receiver).value()};
}

// Builds the text from a range, so zero bytes are kept. A text made from a plain literal would end
// at the first zero, which most length fields here start with.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

// An empty sender drops the whole header line. The closing LF is added in any case, so even an
// empty body gives a payload of one byte.
TEST(FramePayload, CarriesTheReplyHeaderOnlyForAKnownSender) {
  EXPECT_EQ(frame_payload("a1", "hello"), "__REPLY_TO__:a1\nhello\n");
  EXPECT_EQ(frame_payload("", "hello"), "hello\n");
  EXPECT_EQ(frame_payload("", ""), "\n");
}

TEST(WriteFrame, SendsABigEndianLengthThenThePayload) {
  SocketPair pair = connected_pair();
  ASSERT_TRUE(write_frame(pair.sender, "a1", "hello", steady_clock::now() + 2s).ok());
  pair.sender.close();
  // The header "__REPLY_TO__:a1" and its LF take 16 bytes, "hello" and its LF take 6. The sum is
  // 22, or 0x16, the last byte of the expected length.
  std::string wire(4 + 22, '\0');
  ASSERT_TRUE(platform::read_exact(pair.receiver, wire.data(), wire.size(), steady_clock::now() + 2s).ok());
  EXPECT_EQ(wire.substr(0, 4), bytes({0x00, 0x00, 0x00, 0x16}));
  EXPECT_EQ(wire.substr(4), "__REPLY_TO__:a1\nhello\n");
  char extra;
  EXPECT_FALSE(platform::read_exact(pair.receiver, &extra, 1, steady_clock::now() + 2s).ok())
      << "more than one frame was sent";
}

// Each case: the bytes a peer sends before it closes the connection, and what read_frame makes
// of them.
TEST(ReadFrame, TakesWholeValidFramesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> payload;  // nothing: read_frame fails
    std::string error;                   // checked when not empty
  };
  // The length counts bytes, not characters: the UTF-8 case has 8 characters but 9 bytes. 0xC3
  // opens a sequence of two bytes and 0x28 cannot continue it, so that payload is refused.
  // 0x01000001 is 16777217, one above the limit, and four 0xFF bytes must be reported as
  // 4294967295, not as a negative number.
  const Case cases[] = {
      {"hi and three LFs", bytes({0, 0, 0, 5}) + "hi\n\n\n", "hi\n\n\n", ""},
      {"multi-byte UTF-8", bytes({0, 0, 0, 9}) + "__R\xC3\xA9\nx\n\n", "__R\xC3\xA9\nx\n\n", ""},
      {"empty payload", bytes({0, 0, 0, 0}), "", ""},
      {"bytes after the frame ignored", bytes({0, 0, 0, 2}) + "okNEXT", "ok", ""},
      {"closed after two bytes of the length", bytes({0, 0}), std::nullopt, ""},
      {"payload cut short", bytes({0, 0, 0, 10}) + "abc", std::nullopt, ""},
      {"invalid UTF-8", bytes({0, 0, 0, 2, 0xC3, 0x28}), std::nullopt, ""},
      {"one byte over the limit", bytes({0x01, 0x00, 0x00, 0x01}), std::nullopt,
       "Message too large: 16777217 bytes"},
      {"largest length", bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt,
       "Message too large: 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair = connected_pair();
    // Writing everything before reading needs no second thread here, because these frames are
    // small enough for the socket buffers.
    ASSERT_TRUE(platform::write_all(pair.sender, c.wire, steady_clock::now() + 2s).ok());
    pair.sender.close();
    Result<std::string> got = read_frame(pair.receiver, steady_clock::now() + 5s);
    if (c.payload) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(*got, *c.payload);
    } else {
      ASSERT_FALSE(got.ok()) << "accepted: " << *got;
      if (!c.error.empty()) {
        EXPECT_EQ(got.message(), c.error);
      }
    }
  }
}

TEST(ReadFrame, RefusesAnOversizedLengthWithoutWaitingForThePayload) {
  SocketPair pair = connected_pair();
  // The peer stays connected and silent: a reader that waited for the payload would hang
  // until its deadline.
  ASSERT_TRUE(platform::write_all(pair.sender, bytes({0x01, 0x00, 0x00, 0x01}), steady_clock::now() + 2s).ok());
  const auto start = steady_clock::now();
  Result<std::string> got = read_frame(pair.receiver, start + 30s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "Message too large: 16777217 bytes");
  // Far below the 30 seconds allowed for reading, yet wide enough for a slow machine.
  EXPECT_LT(steady_clock::now() - start, 10s);
}

// Half of the length has arrived and the connection stays open, so nothing but the deadline can
// end the read. The lower bound shows that it did not give up early.
TEST(ReadFrame, GivesUpOnAStalledPeerAtTheDeadline) {
  SocketPair pair = connected_pair();
  ASSERT_TRUE(platform::write_all(pair.sender, bytes({0, 0}), steady_clock::now() + 2s).ok());
  const auto start = steady_clock::now();
  EXPECT_FALSE(read_frame(pair.receiver, start + 300ms).ok());
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
}

TEST(Frame, TheLargestPayloadTravelsWholeAndOneByteMoreIsNotSent) {
  {
    SocketPair pair = connected_pair();
    // The body plus frame_payload's LF is exactly the limit. The writer needs its own thread:
    // the frame is far larger than the socket buffers.
    const std::string body(max_frame_bytes - 1, 'a');
    Status written;
    // The reader must run while this thread writes, or the writer would block on full buffers. The
    // join comes before written is looked at, since until then the other thread may still assign
    // it.
    std::thread writer([&] { written = write_frame(pair.sender, "", body, steady_clock::now() + 30s); });
    Result<std::string> got = read_frame(pair.receiver, steady_clock::now() + 30s);
    writer.join();
    ASSERT_TRUE(written.ok()) << written.message();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), max_frame_bytes);
    EXPECT_EQ(*got, body + "\n");
  }
  {
    SocketPair pair = connected_pair();
    // The body alone has the size of the limit, and the added LF brings the payload to 16777217
    // bytes. The check must therefore count the finished payload and come before the length is
    // sent.
    const Status written =
        write_frame(pair.sender, "", std::string(max_frame_bytes, 'a'), steady_clock::now() + 30s);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), "Message too large: 16777217 bytes");
    pair.sender.close();
    char first;
    EXPECT_FALSE(platform::read_exact(pair.receiver, &first, 1, steady_clock::now() + 5s).ok())
        << "a refused frame must not put a single byte on the wire";
  }
}

TEST(SocketAddress, ParsesOnlyDottedIpv4WithAPort) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> endpoint;
  };
  // The accepted rows include both ends of the range for address and port. Refused are a port
  // above 65535, signs, spaces, a leading zero as in "01", a wrong number of parts, host names and
  // IPv6.
  const Case cases[] = {
      {"127.0.0.1:5000", std::pair{0x7F000001u, std::uint16_t{5000}}},
      {"0.0.0.0:0", std::pair{0u, std::uint16_t{0}}},
      {"255.255.255.255:65535", std::pair{0xFFFFFFFFu, std::uint16_t{65535}}},
      {"", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"127.0.0:80", std::nullopt},
      {"127.0.0.1.5:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"[::1]:80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_socket_address(c.text);
    ASSERT_EQ(got.has_value(), c.endpoint.has_value());
    if (!got) continue;
    EXPECT_EQ(got->address, c.endpoint->first);
    EXPECT_EQ(got->port, c.endpoint->second);
    // Accepted texts have a single spelling, so writing the endpoint out again must give the
    // input.
    EXPECT_EQ(socket_address_text(*got), c.text);
  }
}

// A registry row naming any other network counts as no address: messages stay on the machine.
TEST(ParseLoopbackAddress, OnlyTheLoopbackNetwork) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},   {"127.255.255.254:1", true}, {"128.0.0.1:5000", false},
      {"10.0.0.1:5000", false},   {"0.0.0.0:5000", false},     {"192.168.1.2:80", false},
      {"126.255.255.255:80", false}, {"127.0.0.1", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_loopback_address(text).has_value(), accepted);
  }
}

}  // namespace
}  // namespace lark

namespace lark {
namespace {

TEST(MessageKey, OnlyAWellFormedKeyIsLiftedOff) {
  const std::string key = new_message_key();
  ASSERT_EQ(key.size(), kMessageKeyDigits);
  // Two calls in a row must give different keys.
  EXPECT_NE(key, new_message_key());
  // The key stands in a line before the reply header. Splitting takes off that line with its LF
  // and leaves the payload an unkeyed frame would have had.
  const KeyedPayload keyed = split_message_key(keyed_frame_payload(key, "s", "hi"));
  EXPECT_EQ(keyed.key, key);
  EXPECT_EQ(keyed.text, "__REPLY_TO__:s\nhi\n");
  struct Case {
    const char* name;
    std::string payload;
  };
  // Anything short of the exact form counts as ordinary text: it must come back whole, with no key
  // and no part of the line cut away. The last two cases have enough digits but lack the LF that
  // must follow them.
  const Case untouched[] = {
      {"no key", "__REPLY_TO__:s\nhi\n"},
      {"short key", "__MSG_KEY__:abc\nhi\n"},
      {"upper case digits", "__MSG_KEY__:" + std::string(32, 'A') + "\nhi\n"},
      {"no line end after the key", "__MSG_KEY__:" + std::string(32, 'a') + "hi\n"},
      {"key alone", "__MSG_KEY__:" + std::string(32, 'a')},
  };
  for (const Case& c : untouched) {
    SCOPED_TRACE(c.name);
    const KeyedPayload plain = split_message_key(c.payload);
    EXPECT_EQ(plain.key, std::nullopt);
    EXPECT_EQ(plain.text, c.payload);
  }
}

}  // namespace
}  // namespace lark
