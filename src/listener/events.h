#pragma once
// Event blocks: how the listener tells its agent what happened, one line per block on
// standard output. Renders delivered messages (alarm or msg events), file drops, escapes
// text for use inside a block, and splits long events into numbered EVENT-PART lines.
//
// Every function here is stateless and thread-safe; texts are UTF-8 and every length, limit
// and cut position counts bytes. Views returned by the parse functions point into their
// argument and live as long as it does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/protocol.h"  // split_reply_header, the inverse of frame_payload

namespace lark {

// Events longer than this are split into parts, unless the listener runs in psyche mode.
inline constexpr std::size_t event_part_limit = 400;

// Renders the message and prints it: as one line when whole (psyche mode), otherwise as the
// lines of chunk_event at event_part_limit. Prints nothing for a suppressed message. Each
// line is one write_stdout call with its LF; a failed write is fatal (FatalError).
void emit_message_event(std::string_view own_id, std::string_view sender,
                        std::string_view body, bool whole);

// Message events collected for one write: a delivery of queued messages prints a chunk of them
// at a time, since each write to a pipe costs a system call (under wine a round trip through
// its server) whatever its size. The lines are those emit_message_event prints.
class EventBatch {
 public:
  void add(std::string_view own_id, std::string_view sender, std::string_view body, bool whole);
  // Writes what was added in one write_stdout (a failed write is fatal) and starts afresh.
  void write();

 private:
  std::string text_;
};

// The event for one delivered message, or nothing when the message is suppressed (a
// working-perch notice from anyone but the agent itself). A body that already is an event
// block comes back unchanged; the agent's own fired alarm becomes an alarm event; anything
// else a msg event from the sender.
std::optional<std::string> render_message_event(std::string_view own_id,
                                                std::string_view sender,
                                                std::string_view body);

// The file_drop event (empty body) for a dropped commune or signoff file. Never split.
std::string render_file_drop_event(std::string_view kind, std::string_view path,
                                   std::string_view sender);

// The pieces of a fired alarm's text (listener/timed_pulse.h), untrimmed and unchecked.
struct PulseParts {
  std::string_view target;
  std::string_view fired;
  std::string_view message;
};
std::optional<PulseParts> parse_pulse_text(std::string_view body);

// "&", "<", ">" and the double quote as entities; everything else unchanged.
std::string escape_attr(std::string_view text);
// escape_attr, and then every LF as "<br>".
std::string escape_body(std::string_view text);

// True when the text starts with "<EVENT " and ends with "</EVENT>".
bool is_event_block(std::string_view text);

// The tag name ("EVENT"), the trimmed attribute text and the body of an event block.
struct EventBlockParts {
  std::string_view name;
  std::string_view attributes;
  std::string_view body;
};
std::optional<EventBlockParts> parse_event_block(std::string_view text);

// The lines to print for an event: the event alone when it fits in limit bytes (or cannot
// be split), otherwise EVENT-PART lines whose body chunks concatenate to the event's body.
// The part id comes from the clock, or from `nanos` in the second form.
std::vector<std::string> chunk_event(std::string_view event, std::size_t limit);
std::vector<std::string> chunk_event(std::string_view event, std::size_t limit,
                                     std::uint64_t nanos);

// 8 lowercase hexadecimal digits derived from the clock's nanoseconds since 1970.
std::string new_event_part_id();
std::string event_part_id_from_nanos(std::uint64_t nanos);

}  // namespace lark
