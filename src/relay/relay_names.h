#pragma once
// The names the relay uses on the NATS server. Agent ids are free text, and subjects, consumer
// names and key-value keys each allow only a few characters: an id is carried as a token of
// letters, digits, '_' and '-', every other byte written as '=' and two upper-case hex digits,
// which all three accept and which maps back to the id unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace lark {

inline constexpr std::string_view kRelayStream = "LARK_MSG";
inline constexpr std::string_view kRelaySubjects = "lark.msg.>";
inline constexpr std::string_view kPresenceBucket = "lark_presence";
// Message headers of a relayed message; its body is the message body itself.
inline constexpr std::string_view kFromHeader = "Lark-From";
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

std::string agent_token(std::string_view agent_id);
// Nothing for a text that no agent_token gives.
std::optional<std::string> agent_from_token(std::string_view token);

// "lark.msg.<token>": where messages for the agent are published.
std::string agent_subject(std::string_view agent_id);
// The durable consumer of the agent's messages.
std::string agent_consumer(std::string_view agent_id);

// A name another machine sent (a host, a node, a message id): 1 to `longest` bytes of printable
// ASCII without spaces, so that it cannot move a terminal's cursor or split a line.
bool plain_name(std::string_view text, std::size_t longest);

}  // namespace lark
