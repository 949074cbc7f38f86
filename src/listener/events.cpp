#include "listener/events.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "listener/timed_pulse.h"
#include "runtime/clock.h"
#include "runtime/output.h"
#include "base/utf8.h"

namespace lark {
namespace {

constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";

// A part line's fixed text is 39 bytes and its id 8; 8 more bytes leave room for the part
// number and count. The first part adds a blank before its attribute text.
constexpr std::size_t kLaterPartOverhead = 55;
constexpr std::size_t kFirstPartOverhead = 56;
// Below this a part would carry so little of the body that splitting helps nobody.
constexpr std::size_t kMinimumChunkBudget = 32;
constexpr std::uint64_t kPartIdMultiplier = 0x9E3779B97F4A7C15ULL;

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Decodes the scalar value at the start of text. Gives its length, or 0 for an invalid or
// truncated sequence, which callers treat as a character that is not white space.
std::size_t decode_scalar(std::string_view text, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

// The Unicode White_Space property, all of it.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white space at the start of text, in bytes.
std::size_t leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_scalar(text.substr(pos), c);
    if (len == 0 || !is_unicode_white_space(c)) break;
    pos += len;
  }
  return pos;
}

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  // Decoding runs forwards only, so remember where the last non-white character ended.
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t len = decode_scalar(text.substr(pos), c);
    const bool white = len != 0 && is_unicode_white_space(c);
    if (len == 0) len = 1;
    pos += len;
    if (!white) kept = pos;
  }
  return text.substr(0, kept);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The entity a byte becomes, or nothing when it stays as it is.
std::string_view replacement(char c, bool line_breaks) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\n': return line_breaks ? "<br>" : std::string_view();
    default: return {};
  }
}

std::size_t escaped_size(std::string_view text, bool line_breaks) {
  std::size_t size = text.size();
  for (const char c : text) {
    if (const std::string_view r = replacement(c, line_breaks); !r.empty()) size += r.size() - 1;
  }
  return size;
}

// One pass that maps each byte on its own. This equals running the "&", "<", ">", quote
// (and LF) replacements one after another: no replacement emits a character that a later
// pass would rewrite, and the ampersand pass comes first, so entities already present in
// the input get their ampersand escaped while the ones introduced here do not. Appends to
// out, whose caller has reserved escaped_size: a large body is never copied while it grows.
void append_escaped(std::string& out, std::string_view text, bool line_breaks) {
  for (const char c : text) {
    if (const std::string_view r = replacement(c, line_breaks); !r.empty()) {
      out += r;
    } else {
      out += c;
    }
  }
}

std::string escape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(escaped_size(text, line_breaks));
  append_escaped(out, text, line_breaks);
  return out;
}

// A piece of an event: text as it stands, or text to escape as an attribute or a body.
struct Piece {
  enum Kind { raw, attr, body } kind;
  std::string_view text;
};

// The pieces joined in one string of exactly their size plus room for the line end that
// printing adds, so an event of a large frame exists once in memory, not in several copies.
std::string assemble(std::initializer_list<Piece> pieces) {
  std::size_t size = 1;
  for (const Piece& p : pieces) {
    size += p.kind == Piece::raw ? p.text.size() : escaped_size(p.text, p.kind == Piece::body);
  }
  std::string out;
  out.reserve(size);
  for (const Piece& p : pieces) {
    if (p.kind == Piece::raw) {
      out += p.text;
    } else {
      append_escaped(out, p.text, p.kind == Piece::body);
    }
  }
  return out;
}

std::string render_alarm_event(const PulseParts& pulse) {
  return assemble({{Piece::raw, "<EVENT type=\"alarm\" target-time=\""},
                   {Piece::attr, pulse.target},
                   {Piece::raw, "\" current-time=\""},
                   {Piece::attr, pulse.fired},
                   {Piece::raw, "\">"},
                   {Piece::body, pulse.message},
                   {Piece::raw, kEventClose}});
}

std::string render_msg_event(std::string_view sender, std::string_view body) {
  return assemble({{Piece::raw, "<EVENT type=\"msg\" from=\""},
                   {Piece::attr, sender},
                   {Piece::raw, "\">"},
                   {Piece::body, body},
                   {Piece::raw, kEventClose}});
}

// Byte ranges of body, each at most its budget long unless a single character (or a run of
// stray continuation bytes) is longer, never cutting inside a character.
std::vector<std::pair<std::size_t, std::size_t>> cut_body(std::string_view body,
                                                          std::size_t first_budget,
                                                          std::size_t later_budget) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t budget = first_budget;
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = std::min(start + budget, body.size());
    while (end > start && !is_char_boundary(body, end)) --end;
    if (end == start) {
      // Nothing whole fits: take the oversized character rather than stall or break it.
      end = std::min(start + budget, body.size());
      while (end < body.size() && !is_char_boundary(body, end)) ++end;
    }
    ranges.emplace_back(start, end);
    start = end;
    budget = later_budget;
  }
  return ranges;
}

// Hands the lines to print for the event to the sink one at a time, so a long event's parts
// never all exist at once.
template <typename Sink>
void for_each_event_line(std::string_view event, std::size_t limit, const std::optional<std::uint64_t>& nanos,
                         Sink&& sink) {
  if (event.size() <= limit) return sink(event);
  const auto block = parse_event_block(event);
  if (!block) return sink(event);

  const std::size_t later_budget = saturating_sub(limit, kLaterPartOverhead);
  const std::size_t first_budget =
      saturating_sub(limit, block->attributes.size() + kFirstPartOverhead);
  if (first_budget < kMinimumChunkBudget || later_budget < kMinimumChunkBudget) return sink(event);
  const auto ranges = cut_body(block->body, first_budget, later_budget);
  // Only a passed-through block with a lot of white space in its tag gets here with an
  // empty body; printing it unsplit keeps it from vanishing.
  if (ranges.empty()) return sink(event);

  const std::string id = nanos ? event_part_id_from_nanos(*nanos) : new_event_part_id();
  const std::string count = std::to_string(ranges.size());
  std::string line;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    line = "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + count + "\" id=\"" + id + "\"";
    if (i == 0 && !block->attributes.empty()) {
      line += ' ';
      line += block->attributes;
    }
    line += '>';
    line += block->body.substr(start, end - start);
    line += "</EVENT-PART>";
    sink(line);
  }
}

std::vector<std::string> chunk_event_with(std::string_view event, std::size_t limit,
                                          const std::optional<std::uint64_t>& nanos) {
  std::vector<std::string> lines;
  for_each_event_line(event, limit, nanos, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  // One write per line, so a reader never sees half a line.
  write_stdout(line);
}

}  // namespace

void emit_message_event(std::string_view own_id, std::string_view sender,
                        std::string_view body, bool whole) {
  auto event = render_message_event(own_id, sender, body);
  if (!event) return;
  if (whole) {
    // Rendered events have room for the line end; the event is printed without a copy.
    *event += '\n';
    write_stdout(*event);  // one write per line, so a reader never sees half a line
    return;
  }
  for_each_event_line(*event, event_part_limit, std::nullopt, print_line);
}

void EventBatch::add(std::string_view own_id, std::string_view sender, std::string_view body, bool whole) {
  const auto event = render_message_event(own_id, sender, body);
  if (!event) return;
  const auto add_line = [&](std::string_view line) {
    text_ += line;
    text_ += '\n';
  };
  if (whole) return add_line(*event);
  for_each_event_line(*event, event_part_limit, std::nullopt, add_line);
}

void EventBatch::write() {
  if (!text_.empty()) write_stdout(text_);  // whole lines only: a reader never sees half a line
  text_.clear();
}

std::optional<std::string> render_message_event(std::string_view own_id,
                                                std::string_view sender,
                                                std::string_view body) {
  const bool from_self = sender == own_id;
  // Other agents' working-perch notices are meant for the host, not for this agent.
  if (!from_self && body.find(kWorkingPerchNotice) != std::string_view::npos) {
    return std::nullopt;
  }
  if (is_event_block(body)) return assemble({{Piece::raw, body}});
  // Only the agent's own spool entries can be its fired alarms; anyone else's pulse-shaped
  // text is an ordinary message.
  if (from_self) {
    if (const auto pulse = parse_pulse_text(body)) return render_alarm_event(*pulse);
  }
  return render_msg_event(sender, body);
}

std::string render_file_drop_event(std::string_view kind, std::string_view path,
                                   std::string_view sender) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(sender) + "\"></EVENT>";
}

std::optional<PulseParts> parse_pulse_text(std::string_view body) {
  if (!starts_with(body, kTimedPulsePrefix)) return std::nullopt;
  const std::string_view rest = body.substr(kTimedPulsePrefix.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = rest.substr(0, close);
  std::string_view message = rest.substr(close + 1);
  if (starts_with(message, ": ")) message.remove_prefix(2);

  if (!starts_with(inner, kTimedPulseTarget)) return std::nullopt;
  const std::string_view t = inner.substr(kTimedPulseTarget.size());
  const std::size_t semi = t.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view r = t.substr(semi + 1);
  r.remove_prefix(leading_white_space(r));
  if (!starts_with(r, kTimedPulseFired)) return std::nullopt;
  return PulseParts{t.substr(0, semi), r.substr(kTimedPulseFired.size()), message};
}

std::string escape_attr(std::string_view text) { return escape(text, false); }

std::string escape_body(std::string_view text) { return escape(text, true); }

bool is_event_block(std::string_view text) {
  return starts_with(text, kEventOpen) && text.size() >= kEventClose.size() &&
         text.substr(text.size() - kEventClose.size()) == kEventClose;
}

std::optional<EventBlockParts> parse_event_block(std::string_view text) {
  if (!starts_with(text, "<")) return std::nullopt;
  const std::string_view rest = text.substr(1);
  const std::size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(0, gt);
  std::string_view name = head;
  std::string_view attributes;
  if (const std::size_t blank = head.find(' '); blank != std::string_view::npos) {
    name = head.substr(0, blank);
    attributes = trim_white_space(head.substr(blank + 1));
  }
  if (name != "EVENT") return std::nullopt;
  const std::string_view after = rest.substr(gt + 1);
  if (after.size() < kEventClose.size() ||
      after.substr(after.size() - kEventClose.size()) != kEventClose) {
    return std::nullopt;
  }
  return EventBlockParts{name, attributes, after.substr(0, after.size() - kEventClose.size())};
}

std::vector<std::string> chunk_event(std::string_view event, std::size_t limit) {
  return chunk_event_with(event, limit, std::nullopt);
}

std::vector<std::string> chunk_event(std::string_view event, std::size_t limit,
                                     std::uint64_t nanos) {
  return chunk_event_with(event, limit, nanos);
}

std::string new_event_part_id() { return event_part_id_from_nanos(epoch_nanos_or_zero()); }

std::string event_part_id_from_nanos(std::uint64_t nanos) {
  // Unsigned arithmetic wraps modulo 2^64, which is the mixing step wanted here.
  const auto mixed = static_cast<std::uint32_t>(nanos * kPartIdMultiplier);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (int i = 7; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kHex[(mixed >> (4 * (7 - i))) & 0xF];
  }
  return id;
}

}  // namespace lark
