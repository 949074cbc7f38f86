#pragma once
// The reply header of a message text: "__REPLY_TO__:" sender LF body, which names whom the
// agent can answer. One codec for every text that carries it: a loopback frame's payload and a
// spooled row as it is handed out.
#include <string>
#include <string_view>

namespace lark {

inline constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

// kReplyPrefix + sender + LF + body, or the body alone when the sender id is empty.
std::string with_reply_header(std::string_view sender_id, std::string_view body);

// A text taken apart. The sender is empty when the text has no header; every trailing LF is
// removed from the body.
struct ReplySplit {
  std::string sender;
  std::string body;
};
ReplySplit split_reply_header(std::string_view text);

}  // namespace lark
