/*
 * Maps agent ids to tokens and back, builds subjects and consumer names from those tokens, and
 * checks names that come from elsewhere. Encoder and decoder share one test for the bytes that
 * stand for themselves; changing it changes the tokens of existing ids.
 */
#include "relay/relay_names.h"

namespace lark {
namespace {

bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Lower-case digits are refused: "=2f" and "=2F" would otherwise be two tokens for one id.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The id "a b/c" becomes "a=20b=2Fc".
std::string agent_token(std::string_view agent_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(agent_id.size());
  for (const char ch : agent_id) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
    const auto c = static_cast<unsigned char>(ch);
    if (plain_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('=');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> agent_from_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto c = static_cast<unsigned char>(token[i]);
    if (plain_byte(c)) {
      out.push_back(token[i]);
      continue;
    }
    if (c != '=' || i + 2 >= token.size()) return std::nullopt;
    const int hi = hex_value(token[i + 1]);
    const int lo = hex_value(token[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    // "=41" is refused, for instance, since the encoder writes that byte as a plain "A".
    if (plain_byte(byte)) return std::nullopt;  // one id, one token
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string agent_subject(std::string_view agent_id) { return "lark.msg." + agent_token(agent_id); }

std::string agent_consumer(std::string_view agent_id) { return "lark_" + agent_token(agent_id); }

bool plain_name(std::string_view text, std::size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  for (const char c : text) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7E
    // where it is not.
    if (c <= 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace lark
