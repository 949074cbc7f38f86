// A delivered text on its way to the agent: split_reply_header, render_message_event and
// chunk_event at the listener's limit. The input's first line is the agent's own id (so the
// fuzzer can make a text come from the agent itself), the rest is the delivered text.
//
// Invariants: no crash, hang or leak;
// - the split gives the text back: "__REPLY_TO__:" + sender + LF + body + LFs, or body + LFs,
//   with no LF in the sender and none at the end of the body;
// - a message is suppressed exactly when another sender's body holds the working-perch notice;
//   a body that is an event block comes back unchanged; any other event parses, its body holds
//   no raw '<', '>', '"' or LF, and unescaping it gives the alarm message or the body;
// - an event of at most 400 bytes, or one that cannot be split (no parse, an attribute text
//   above 312 bytes, an empty body), is one line equal to the event; every other event becomes
//   parts numbered 1/n..n/n with one id, the attribute text on the first part only, and the
//   part bodies concatenated are exactly the event's escaped body;
// - a part line is at most 400 bytes, given that its number and count have at most 8 digits
//   together (always so here: inputs are far too short for 10000 parts). The one exception is
//   a body that is not valid UTF-8: a part may then exceed its budget, but only when its chunk
//   is one byte followed by nothing but continuation bytes (a run too long to cut at a
//   character boundary). With valid UTF-8 no chunk exceeds its budget and each chunk is
//   itself valid UTF-8.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "listener/events.h"

namespace {

using lark::fuzz::check;
using lark::fuzz::fail;
using lark::fuzz::printable;

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";
constexpr std::string_view kNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::uint64_t kNanos = 1715000000123456789ULL;
// Budgets of a part's body chunk at the 400-byte limit: the first part also carries the
// attribute text and a blank.
constexpr std::size_t kLaterBudget = 345;
constexpr std::size_t kFirstBudgetBase = 344;
constexpr std::size_t kLongestSplittableAttributes = 312;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The inverse of escape_body on text that came out of it.
std::string unescape_body(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"<br>", '\n'}};
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    bool matched = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(pos, entity.size()) == entity) {
        out += c;
        pos += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[pos++];
  }
  return out;
}

void check_split(std::string_view delivered, const lark::ReplySplit& split) {
  const std::string shown = printable(delivered);
  check(split.sender.find('\n') == std::string::npos, "the sender holds a LF", shown);
  check(split.body.empty() || split.body.back() != '\n', "the body ends with a LF", shown);
  // delivered == head + body + any number of LFs, for the head the text calls for.
  const bool has_header = delivered.substr(0, kReplyPrefix.size()) == kReplyPrefix &&
                          delivered.find('\n', kReplyPrefix.size()) != std::string_view::npos;
  check(has_header || split.sender.empty(), "a sender came from a text without a reply header",
        shown);
  const std::string rebuilt =
      has_header ? std::string(kReplyPrefix) + split.sender + "\n" + split.body : split.body;
  check(delivered.substr(0, rebuilt.size()) == rebuilt &&
            delivered.substr(std::min(rebuilt.size(), delivered.size()))
                    .find_first_not_of('\n') == std::string_view::npos,
        "the split does not give the delivered text back", shown);
}

// True when the only markup in an escaped body is the line-break tag.
bool no_raw_markup(std::string_view body) {
  for (std::size_t pos = 0; pos < body.size(); ++pos) {
    if (body.substr(pos, 4) == "<br>") {
      pos += 3;
      continue;
    }
    if (body[pos] == '<' || body[pos] == '>' || body[pos] == '"' || body[pos] == '\n') return false;
  }
  return true;
}

// The body chunk of part `number` of `count`, after checking the line's frame around it.
std::string_view part_chunk(std::string_view line, std::size_t number, std::size_t count,
                            const std::string& id, std::string_view attributes) {
  std::string head = "<EVENT-PART seq=\"" + std::to_string(number) + "/" + std::to_string(count) +
                     "\" id=\"" + id + "\"";
  if (number == 1 && !attributes.empty()) head += " " + std::string(attributes);
  head += ">";
  constexpr std::string_view kTail = "</EVENT-PART>";
  check(line.size() >= head.size() + kTail.size() && line.substr(0, head.size()) == head &&
            line.substr(line.size() - kTail.size()) == kTail,
        "a part line does not have the part form", printable(line));
  return line.substr(head.size(), line.size() - head.size() - kTail.size());
}

void check_chunks(const std::string& event) {
  const std::vector<std::string> lines = lark::chunk_event(event, lark::event_part_limit, kNanos);
  const auto block = lark::parse_event_block(event);
  const bool unsplittable = !block || block->attributes.size() > kLongestSplittableAttributes ||
                            block->body.empty();
  if (event.size() <= lark::event_part_limit || unsplittable) {
    check(lines.size() == 1 && lines[0] == event, "an event that stays whole was changed",
          printable(event));
    return;
  }

  const std::string id = lark::event_part_id_from_nanos(kNanos);
  const bool valid_body = lark::fuzz::strict_utf8(block->body);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view chunk = part_chunk(lines[i], i + 1, lines.size(), id, block->attributes);
    check(!chunk.empty(), "an empty part", printable(lines[i]));
    const std::size_t budget =
        i == 0 ? kFirstBudgetBase - block->attributes.size() : kLaterBudget;
    if (chunk.size() <= budget) {
      check(lines[i].size() <= lark::event_part_limit, "a part line is longer than the limit",
            printable(lines[i]));
    } else {
      check(!valid_body, "a chunk of a valid UTF-8 body exceeds its budget", printable(lines[i]));
      check(std::all_of(chunk.begin() + 1, chunk.end(), is_continuation),
            "an oversized chunk holds a place where it could have been cut", printable(lines[i]));
    }
    if (valid_body) {
      check(lark::fuzz::strict_utf8(chunk), "a cut broke a character", printable(lines[i]));
    }
    joined += chunk;
  }
  check(joined == block->body, "the parts do not reassemble to the event's body",
        printable(event));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = lark::fuzz::as_text(data, size);
  const std::size_t first_lf = input.find('\n');
  const std::string_view own_id = first_lf == std::string_view::npos ? "" : input.substr(0, first_lf);
  const std::string_view delivered =
      first_lf == std::string_view::npos ? input : input.substr(first_lf + 1);

  const lark::ReplySplit split = lark::split_reply_header(delivered);
  check_split(delivered, split);

  const std::optional<std::string> event =
      lark::render_message_event(own_id, split.sender, split.body);
  const bool from_self = split.sender == own_id;
  const bool suppressed = !from_self && split.body.find(kNotice) != std::string::npos;
  check(event.has_value() != suppressed, "wrong suppression of a working-perch notice",
        printable(input));
  if (!event) return 0;

  if (lark::is_event_block(split.body)) {
    check(*event == split.body, "a ready event block was not passed through", printable(input));
  } else {
    const auto block = lark::parse_event_block(*event);
    if (!block) fail("a rendered event does not parse", printable(*event));
    check(no_raw_markup(block->body), "raw markup in a rendered body", printable(*event));
    const auto pulse = from_self ? lark::parse_pulse_text(split.body) : std::nullopt;
    const std::string_view shown_text = pulse ? pulse->message : std::string_view(split.body);
    check(unescape_body(block->body) == shown_text, "the rendered body is not the message",
          printable(*event));
  }
  check_chunks(*event);
  return 0;
}
