/*
 * Joins a sender id and a body into one text and splits such a text at the first LF after the
 * prefix; the body's trailing LFs do not survive the split.
 */
#include "store/reply_header.h"

namespace lark {
namespace {

std::string_view strip_trailing_lf(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string with_reply_header(std::string_view sender_id, std::string_view body) {
  if (sender_id.empty()) return std::string(body);
  std::string text;
  text.reserve(kReplyPrefix.size() + sender_id.size() + 1 + body.size());
  text.append(kReplyPrefix).append(sender_id).append(1, '\n').append(body);
  return text;
}

ReplySplit split_reply_header(std::string_view text) {
  if (text.substr(0, kReplyPrefix.size()) == kReplyPrefix) {
    const std::string_view rest = text.substr(kReplyPrefix.size());
    const std::size_t lf = rest.find('\n');
    // A prefix with no LF after it is no header: the whole text, prefix included, becomes the
    // body.
    if (lf != std::string_view::npos) {
      return {std::string(rest.substr(0, lf)), std::string(strip_trailing_lf(rest.substr(lf + 1)))};
    }
  }
  return {std::string(), std::string(strip_trailing_lf(text))};
}

}  // namespace lark
