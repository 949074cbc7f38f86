/*
 * Pins down how an incoming message becomes the text that is printed: a reply header is split off,
 * the body is escaped or recognised as a pulse or a ready-made block, and an over-long event is
 * cut into numbered EVENT-PART lines. Expected events are mostly built by msg_event, while
 * parse_part_line takes part lines to pieces and check_parts uses it to join them again. The
 * splitting tests pass in the nanoseconds themselves, so part ids repeat from run to run. The last
 * tests go through emit_message_event and EventBatch and read the captured output back with
 * split_lines.
 */
#include "listener/events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/output.h"
#include "base/utf8.h"

namespace lark {
namespace {

// The two constants are a pair: kNanosId is the id that event_part_id_from_nanos gives for kNanos,
// as the EventPartId table confirms. If one changes the other must follow, or the literal lines in
// ThousandByteBodyGivesThreeParts stop matching.
constexpr std::uint64_t kNanos = 1700000000123456789ULL;
constexpr std::string_view kNanosId = "8e61feb9";

// Puts its arguments in as they are, so callers must pass text that is already escaped. The markup
// adds 34 bytes and the sender its own length: sender a with a 365-byte body makes an event of
// exactly 400 bytes.
std::string msg_event(std::string_view from, std::string_view escaped_body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(escaped_body) +
         "</EVENT>";
}

// One EVENT-PART line taken apart by its fixed layout.
struct PartLine {
  // Counted from 1, so the first of three parts reads 1/3.
  std::size_t seq = 0;
  std::size_t count = 0;
  std::string id;
  std::string attributes;  // empty when the line carries none
  // Copied from the line without unescaping, so joined chunks give the escaped body, not the
  // original message.
  std::string chunk;
};

// Works from left to right, dropping each piece from rest once it is read, and returns nothing
// where the layout is broken. It calls none of the functions under test, so a mistake in the
// splitter cannot be repeated here and go unnoticed.
std::optional<PartLine> parse_part_line(std::string_view line) {
  constexpr std::string_view open = "<EVENT-PART seq=\"";
  constexpr std::string_view close = "</EVENT-PART>";
  // The length test has to come before the last substr: on a line shorter than the closing tag the
  // subtraction would wrap around and substr would throw. The first substr needs no such guard,
  // since it just returns less when the line is short.
  if (line.substr(0, open.size()) != open || line.size() < open.size() + close.size() ||
      line.substr(line.size() - close.size()) != close) {
    return std::nullopt;
  }
  PartLine part;
  std::string_view rest = line.substr(open.size(), line.size() - open.size() - close.size());
  const std::size_t slash = rest.find('/');
  const std::size_t quote = rest.find('"');
  // The slash must lie inside the quoted seq value. One that first appears after the quote belongs
  // to later text, such as an attribute or the chunk.
  if (slash == std::string_view::npos || quote == std::string_view::npos || slash > quote) {
    return std::nullopt;
  }
  part.seq = std::stoul(std::string(rest.substr(0, slash)));
  part.count = std::stoul(std::string(rest.substr(slash + 1, quote - slash - 1)));
  // The closing quote of seq stays in rest, because id_key begins with it.
  rest.remove_prefix(quote);
  constexpr std::string_view id_key = "\" id=\"";
  // Nine bytes must follow the key, eight for the id and one for its closing quote, so that the
  // fixed-length cuts below stay inside rest.
  if (rest.substr(0, id_key.size()) != id_key || rest.size() < id_key.size() + 9) {
    return std::nullopt;
  }
  part.id = std::string(rest.substr(id_key.size(), 8));
  rest.remove_prefix(id_key.size() + 8);
  if (rest.substr(0, 1) != "\"") return std::nullopt;
  rest.remove_prefix(1);
  // Attribute values are escaped, so the first '>' closes the part's opening tag.
  const std::size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  // When gt is 0 the tag ends right after the id and attributes stays empty, as in the parts after
  // the first. Otherwise a single blank separates the id from the attribute text and is not
  // counted as part of it.
  if (gt > 0) {
    if (rest[0] != ' ') return std::nullopt;
    part.attributes = std::string(rest.substr(1, gt - 1));
  }
  part.chunk = std::string(rest.substr(gt + 1));
  return part;
}

// Checks the invariants every split must keep and returns the reassembled body.
std::string check_parts(const std::vector<std::string>& lines, std::string_view attributes,
                        std::size_t limit) {
  // With no lines the loop checks nothing and the result is empty, so a caller has to compare the
  // result with the body it expects.
  std::string body;
  std::string id;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("part " + std::to_string(i + 1));
    const auto part = parse_part_line(lines[i]);
    // ASSERT macros need a function that returns void, so this one reports the failure and leaves
    // by hand. The caller then compares against the body gathered so far.
    if (!part) {
      ADD_FAILURE() << "not a part line: " << lines[i];
      return body;
    }
    EXPECT_LE(lines[i].size(), limit);
    EXPECT_EQ(part->seq, i + 1);
    // Every part carries the final total, the first one included, so the splitter must know the
    // number of parts before it writes any line.
    EXPECT_EQ(part->count, lines.size());
    EXPECT_EQ(part->attributes, i == 0 ? std::string(attributes) : std::string());
    EXPECT_FALSE(part->chunk.empty());
    // The first part sets the id that the others have to share, so the check also works where no
    // particular id is expected.
    if (i == 0) id = part->id;
    EXPECT_EQ(part->id, id);
    body += part->chunk;
  }
  return body;
}

// Cuts at each LF and leaves it out. A tail without LF is reported and not returned, empty output
// gives no lines, and an empty line comes back as an empty string.
std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t lf = out.find('\n', start);
    if (lf == std::string::npos) {
      ADD_FAILURE() << "output does not end with LF: " << out.substr(start);
      break;
    }
    lines.push_back(out.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

TEST(SplitReplyHeader, SeparatesSenderAndStripsTrailingLineFeeds) {
  struct Case {
    const char* name;
    std::string text, sender, body;
  };
  // The header counts only at the very start and only when an LF ends it. In the case with CRs the
  // sender runs up to the first LF and so keeps its CR; at the end both LFs go, but stripping
  // stops at the CR before them. An empty sender gives the same sender value as no header at all.
  const std::vector<Case> cases = {
      {"header, two extra LFs", "__REPLY_TO__:a1\nhello\n\n", "a1", "hello"},
      {"no header", "hello\n", "", "hello"},
      {"header without LF is taken whole", "__REPLY_TO__:a1", "", "__REPLY_TO__:a1"},
      {"empty sender", "__REPLY_TO__:\nx", "", "x"},
      {"sender kept untrimmed", "__REPLY_TO__: a b \nx", " a b ", "x"},
      {"inner LFs and CRs stay", "__REPLY_TO__:s\r\nl1\nl2\r\n\n", "s\r", "l1\nl2\r"},
      {"prefix not at the start", "x__REPLY_TO__:a\nb", "", "x__REPLY_TO__:a\nb"},
      {"only LFs", "\n\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplySplit split = split_reply_header(c.text);
    EXPECT_EQ(split.sender, c.sender);
    EXPECT_EQ(split.body, c.body);
  }
}

TEST(Escape, ReplacesInOrderWithoutDoubleEscapingItsOwnEntities) {
  struct Case {
    const char* name;
    std::string text, attr, body;
  };
  // The ampersand has to be handled before the other characters: if the less-than sign became its
  // entity first, the ampersand of that entity would be escaped once more. The two functions
  // differ only at LF, which stays in an attribute and becomes a br tag in a body.
  const std::vector<Case> cases = {
      {"all specials", "a<b>&c\"\nd", "a&lt;b&gt;&amp;c&quot;\nd", "a&lt;b&gt;&amp;c&quot;<br>d"},
      {"entity in input is escaped again", "&lt;", "&amp;lt;", "&amp;lt;"},
      {"apostrophe and CR pass", "it's\r", "it's\r", "it's\r"},
      {"multi-byte untouched", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC",
       "\xC3\xA9\xE2\x82\xAC"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_attr(c.text), c.attr);
    EXPECT_EQ(escape_body(c.text), c.body);
  }
}

TEST(ParsePulseText, GivesTheThreePiecesUntrimmed) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> parts;  // target, fired, message
  };
  using V = std::vector<std::string>;
  // Any run of white space after the semicolon is skipped, Unicode blanks included, while the
  // values keep theirs. After the parenthesis exactly one colon and blank are removed, so two
  // blanks before m leave one in the message. Some literals are broken before fired= because f is
  // a hex digit and would otherwise be read as part of the preceding escape.
  const std::vector<Case> cases = {
      {"plain", "TIMED PULSE (target=T; fired=F): wake up", V{"T", "F", "wake up"}},
      {"no blank after ;", "TIMED PULSE (target=T;fired=F): m", V{"T", "F", "m"}},
      {"several blanks", "TIMED PULSE (target=T;   fired=F): m", V{"T", "F", "m"}},
      {"tab and LF", "TIMED PULSE (target=T;\t\n fired=F): m", V{"T", "F", "m"}},
      {"no-break space, em space, ideographic space",
       "TIMED PULSE (target=T;\xC2\xA0\xE2\x80\x83\xE3\x80\x80" "fired=F): m", V{"T", "F", "m"}},
      {"values untrimmed", "TIMED PULSE (target= T ; fired=F ):  m ", V{" T ", "F ", " m "}},
      {"no ': ' keeps all after )", "TIMED PULSE (target=T; fired=F)wake", V{"T", "F", "wake"}},
      {"only ':' kept", "TIMED PULSE (target=T; fired=F):m", V{"T", "F", ":m"}},
      {"empty message", "TIMED PULSE (target=T; fired=F)", V{"T", "F", ""}},
      {"message with parens", "TIMED PULSE (target=T; fired=F): (x)", V{"T", "F", "(x)"}},
      {"no target=", "TIMED PULSE (time=T; fired=F): m", std::nullopt},
      {"no ;", "TIMED PULSE (target=T fired=F): m", std::nullopt},
      {"no fired=", "TIMED PULSE (target=T; at=F): m", std::nullopt},
      {"text before fired=", "TIMED PULSE (target=T; x fired=F): m", std::nullopt},
      {"zero-width space is not white space",
       "TIMED PULSE (target=T;\xE2\x80\x8B" "fired=F): m", std::nullopt},
      {"no )", "TIMED PULSE (target=T; fired=F: m", std::nullopt},
      {"no prefix", "PULSE (target=T; fired=F): m", std::nullopt},
      {"leading blank", " TIMED PULSE (target=T; fired=F): m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = parse_pulse_text(c.body);
    // Both sides must agree on whether there is a result before either is dereferenced. As an
    // ASSERT it ends the whole test, so later cases do not run after a mismatch here.
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->target, (*c.parts)[0]);
    EXPECT_EQ(parts->fired, (*c.parts)[1]);
    EXPECT_EQ(parts->message, (*c.parts)[2]);
  }
}

TEST(RenderMessageEvent, ChoosesTheFormByRuleOrder) {
  struct Case {
    const char* name;
    std::string own, sender, body;
    std::optional<std::string> event;
  };
  const std::string pulse = "TIMED PULSE (target=T; fired=F): wake up";
  // Holds characters that escaping would change, so an unchanged result shows that the block was
  // not escaped.
  const std::string block = "<EVENT type=\"custom\" x=\"1\">raw <b>&\"</EVENT>";
  // The notice is tested before the block form, which is why a block holding the notice text is
  // dropped when it comes from someone else. An empty sender counts as someone else: it loses a
  // notice and cannot raise an alarm. A pulse that does not parse falls through to an ordinary msg
  // event, even from the agent itself.
  const std::vector<Case> cases = {
      {"msg escapes body", "me", "x", "a<b>&c\"\nd",
       msg_event("x", "a&lt;b&gt;&amp;c&quot;<br>d")},
      {"msg escapes sender, LF stays", "me", "a<b>&c\"\nd", "hi",
       msg_event("a&lt;b&gt;&amp;c&quot;\nd", "hi")},
      {"msg without sender", "me", "", "hi", msg_event("", "hi")},
      {"own pulse is an alarm", "me", "me", pulse,
       "<EVENT type=\"alarm\" target-time=\"T\" current-time=\"F\">wake up</EVENT>"},
      {"alarm escapes its parts", "me", "me", "TIMED PULSE (target=<T>; fired=\"F\"): a&b\nc",
       "<EVENT type=\"alarm\" target-time=\"&lt;T&gt;\" current-time=\"&quot;F&quot;\">"
       "a&amp;b<br>c</EVENT>"},
      {"pulse from another agent", "me", "other", pulse, msg_event("other", pulse)},
      {"pulse without sender", "me", "", pulse, msg_event("", pulse)},
      {"own malformed pulse", "me", "me", "TIMED PULSE (target=T fired=F): m",
       msg_event("me", "TIMED PULSE (target=T fired=F): m")},
      {"notice from another agent", "me", "other", "x [WORKING_PERCH_NOTICE] y", std::nullopt},
      {"notice without sender", "me", "", "[WORKING_PERCH_NOTICE]", std::nullopt},
      {"notice from self", "me", "me", "[WORKING_PERCH_NOTICE] <now>",
       msg_event("me", "[WORKING_PERCH_NOTICE] &lt;now&gt;")},
      {"notice inside a block is still dropped", "me", "other",
       "<EVENT type=\"x\">[WORKING_PERCH_NOTICE]</EVENT>", std::nullopt},
      {"block passes unchanged from anyone", "me", "other", block, block},
      {"block passes unchanged from self", "me", "me", block, block},
      {"tag without blank is not a block", "me", "x", "<EVENT>b</EVENT>",
       msg_event("x", "&lt;EVENT&gt;b&lt;/EVENT&gt;")},
      {"sender compared byte for byte", "me", "Me", pulse, msg_event("Me", pulse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_message_event(c.own, c.sender, c.body), c.event);
  }
}

TEST(RenderFileDropEvent, EscapesAllThreeAttributes) {
  // A raw quote in the path would end the attribute early, and a raw greater-than sign would end
  // the tag for a reader that looks for the first one. The event has no body, and empty values
  // still leave their attributes in place.
  EXPECT_EQ(render_file_drop_event("signoff", "C:/p/.claude/a\"b<c>.md", "x&y"),
            "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"C:/p/.claude/a&quot;b&lt;c&gt;.md\""
            " from=\"x&amp;y\"></EVENT>");
  EXPECT_EQ(render_file_drop_event("", "", ""),
            "<EVENT type=\"file_drop\" kind=\"\" path=\"\" from=\"\"></EVENT>");
}

TEST(EventBlock, RecognisesAndParsesBlocks) {
  struct Case {
    const char* name;
    std::string text;
    bool is_block;
    std::optional<std::vector<std::string>> parts;  // attributes, body
  };
  using V = std::vector<std::string>;
  // The two functions differ on a tag without a blank: is_event_block refuses it, while
  // parse_event_block accepts it with empty attributes. The tag ends at the first greater-than
  // sign, but the closing tag is taken from the end of the text, so a closing tag inside the body
  // remains part of the body.
  const std::vector<Case> cases = {
      {"msg", "<EVENT type=\"msg\" from=\"a\">hi</EVENT>", true, V{"type=\"msg\" from=\"a\"", "hi"}},
      {"attributes trimmed", "<EVENT  \t a=\"1\" \t\xE3\x80\x80>b</EVENT>", true, V{"a=\"1\"", "b"}},
      {"empty body", "<EVENT a=\"1\"></EVENT>", true, V{"a=\"1\"", ""}},
      {"no attributes", "<EVENT>b</EVENT>", false, V{"", "b"}},
      {"blank only", "<EVENT >b</EVENT>", true, V{"", "b"}},
      {"body keeps inner tags", "<EVENT a>x</EVENT>y</EVENT>", true, V{"a", "x</EVENT>y"}},
      {"other tag", "<EVENT-PART seq=\"1/2\">b</EVENT>", false, std::nullopt},
      {"tab instead of blank", "<EVENT\ta=\"1\">b</EVENT>", false, std::nullopt},
      {"no closing tag", "<EVENT a=\"1\">b", false, std::nullopt},
      {"no >", "<EVENT a=\"1\"", false, std::nullopt},
      {"only the open tag text", "<EVENT ", false, std::nullopt},
      {"leading blank", " <EVENT a>b</EVENT>", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_event_block(c.text), c.is_block);
    const auto parts = parse_event_block(c.text);
    ASSERT_EQ(parts.has_value(), c.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->name, "EVENT");
    EXPECT_EQ(parts->attributes, (*c.parts)[0]);
    EXPECT_EQ(parts->body, (*c.parts)[1]);
  }
}

TEST(EventPartId, MixesTheNanosecondsIntoEightHexDigits) {
  struct Case {
    std::uint64_t nanos;
    const char* id;
  };
  // The ids behave like a product cut to 32 bits: the id of 2 is twice the id of 1, and the
  // largest input gives the negative of the id of 1. The row for 360 keeps its zeros because
  // parse_part_line and the size budget both rely on a fixed width of eight.
  const std::vector<Case> cases = {
      {0, "00000000"},         {1, "7f4a7c15"},
      {2, "fe94f82a"},         {360, "00be7d88"},  // leading zeros kept
      {~0ULL, "80b583eb"},     {kNanos, "8e61feb9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_part_id_from_nanos(c.nanos), c.id) << "nanos " << c.nanos;
  }
  // No value is expected here, only the shape: eight lower-case hex digits.
  const std::string id = new_event_part_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(ChunkEvent, SplitsOnlyEventsLongerThanTheLimitThatParse) {
  // A msg event from "a" carries 35 bytes around its body.
  struct Case {
    const char* name;
    std::string event;
    std::size_t limit;
    bool split;
  };
  // A first part keeps back 55 bytes for its own markup plus a blank and the attribute text, here
  // 1 + 19, so 75 in all. A limit of 106 leaves 31 bytes and the event stays whole; 107 leaves 32,
  // the smallest budget that is split. With a limit of 10 the subtraction must stop at zero, since
  // an unsigned wrap would look like a huge budget.
  const std::vector<Case> cases = {
      {"exactly 400", msg_event("a", std::string(365, 'x')), 400, false},
      {"401", msg_event("a", std::string(366, 'x')), 400, true},
      {"401 that does not parse", "<NOTE>" + std::string(395, 'x'), 400, false},
      {"401 pass-through without closing tag", "<EVENT a>" + std::string(392, 'x'), 400, false},
      {"first budget 31", msg_event("a", std::string(200, 'x')), 106, false},
      {"first budget 32", msg_event("a", std::string(200, 'x')), 107, true},
      {"limit below the overhead saturates", msg_event("a", std::string(200, 'x')), 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = chunk_event(c.event, c.limit, kNanos);
    // An event that cannot be split comes back as one unchanged line, even when it is longer than
    // the limit. The limit therefore holds for parts, not for every line returned.
    if (!c.split) {
      EXPECT_EQ(lines, std::vector<std::string>{c.event});
      continue;
    }
    EXPECT_GT(lines.size(), 1u);
    const auto block = parse_event_block(c.event);
    ASSERT_TRUE(block);
    EXPECT_EQ(check_parts(lines, block->attributes, c.limit), block->body);
  }
}

TEST(ChunkEvent, ThousandByteBodyGivesThreeParts) {
  // A repeating alphabet makes neighbouring bytes differ, so a chunk that starts one byte early or
  // late does not match.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  const std::string event = msg_event("a", body);
  ASSERT_EQ(event.size(), 1035u);

  const auto lines = chunk_event(event, event_part_limit, kNanos);
  ASSERT_EQ(lines.size(), 3u);
  const std::string id(kNanosId);
  // The first chunk has 325 bytes and the second 345, because only the first part carries the 20
  // bytes of blank and attribute text. The third takes the remaining 330 from offset 670.
  EXPECT_EQ(lines[0], "<EVENT-PART seq=\"1/3\" id=\"" + id + "\" type=\"msg\" from=\"a\">" +
                          body.substr(0, 325) + "</EVENT-PART>");
  EXPECT_EQ(lines[1],
            "<EVENT-PART seq=\"2/3\" id=\"" + id + "\">" + body.substr(325, 345) + "</EVENT-PART>");
  EXPECT_EQ(lines[2],
            "<EVENT-PART seq=\"3/3\" id=\"" + id + "\">" + body.substr(670) + "</EVENT-PART>");
  for (const auto& line : lines) EXPECT_LE(line.size(), event_part_limit);
}

TEST(ChunkEvent, CutMovesBackToTheStartOfAStraddlingCharacter) {
  // The first budget of a msg event from "a" is 325 bytes.
  struct Case {
    const char* name;
    std::string character;
    std::size_t offset;  // bytes of 'x' before the character
    std::size_t first_chunk;
  };
  // A cut at byte 325 is allowed only where a character starts. Three bytes from offset 323 cover
  // 323 to 325, so the cut goes back to 323. Four bytes from 321 end at 324, and the cut stays at
  // 325.
  const std::vector<Case> cases = {
      {"2 bytes over the cut", "\xC3\xA9", 324, 324},
      {"3 bytes, 1 before the cut", "\xE2\x82\xAC", 324, 324},
      {"3 bytes, 2 before the cut", "\xE2\x82\xAC", 323, 323},
      {"4 bytes, 3 before the cut", "\xF0\x9F\x98\x80", 322, 322},
      {"4 bytes ending at the cut", "\xF0\x9F\x98\x80", 321, 325},
      {"4 bytes starting at the cut", "\xF0\x9F\x98\x80", 325, 325},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 300 bytes after the character keep the event over the limit and leave something for a
    // second part in each case.
    const std::string body = std::string(c.offset, 'x') + c.character + std::string(300, 'y');
    const auto lines = chunk_event(msg_event("a", body), event_part_limit, kNanos);
    ASSERT_GE(lines.size(), 2u);
    const auto first = parse_part_line(lines[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunk.size(), c.first_chunk);
    for (const auto& line : lines) {
      const auto part = parse_part_line(line);
      ASSERT_TRUE(part);
      EXPECT_TRUE(is_valid_utf8(part->chunk)) << line;
    }
    EXPECT_EQ(check_parts(lines, "type=\"msg\" from=\"a\"", event_part_limit), body);
  }
}

TEST(ChunkEvent, RunOfStrayContinuationBytesIsTakenWholeRatherThanLost) {
  // No character boundary inside the budget: the cut moves forward to the next one.
  const std::string body = std::string(500, '\x80') + "tail";
  const std::string event = "<EVENT a=\"1\">" + body + "</EVENT>";
  const auto lines = chunk_event(event, event_part_limit, kNanos);
  ASSERT_EQ(lines.size(), 2u);
  std::string joined;
  // The parts are joined by hand because the first line is longer than event_part_limit, which
  // check_parts would report as a failure.
  for (const auto& line : lines) {
    const auto part = parse_part_line(line);
    ASSERT_TRUE(part) << line;
    joined += part->chunk;
  }
  EXPECT_EQ(joined, body);
}

TEST(ChunkEvent, LongAttributeTextKeepsTheEventWhole) {
  // type="msg" from="..." is 18 bytes plus the sender; over 312 bytes the first budget is
  // below 32 and the event stays one line however long it is.
  struct Case {
    std::size_t attribute_length;
    bool split;
  };
  const std::vector<Case> cases = {{312, true}, {313, false}, {2000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("attribute text of " + std::to_string(c.attribute_length) + " bytes");
    // Takes off the 18 bytes of fixed attribute text, so that the whole text has the length named
    // in the case. For 312 the first budget is 400 - 55 - 1 - 312 = 32.
    const std::string sender(c.attribute_length - 18, 's');
    const std::string event = msg_event(sender, std::string(3000, 'b'));
    const auto lines = chunk_event(event, event_part_limit, kNanos);
    if (!c.split) {
      ASSERT_EQ(lines.size(), 1u);
      // Compared with == so that a failure prints the short message instead of two strings of more
      // than 3000 bytes.
      EXPECT_TRUE(lines[0] == event) << "the event was changed";
      continue;
    }
    EXPECT_EQ(check_parts(lines, "type=\"msg\" from=\"" + sender + "\"", event_part_limit),
              std::string(3000, 'b'));
  }
}

TEST(ChunkEvent, PassedThroughBlockSplitsWithItsTrimmedAttributeText) {
  const std::string body(600, 'z');
  // The blanks around the attributes must not reach the first part: check_parts compares its
  // attribute text exactly, with a single blank before it.
  const std::string event = "<EVENT   type=\"custom\" x=\"1\"  >" + body + "</EVENT>";
  const auto lines = chunk_event(event, event_part_limit, kNanos);
  EXPECT_EQ(check_parts(lines, "type=\"custom\" x=\"1\"", event_part_limit), body);
}

TEST(ChunkEvent, LongBlockWithEmptyBodyIsPrintedUnsplit) {
  // The white space in the tag makes the event long, but after trimming the attribute text
  // is short: nothing to cut, and the event must not vanish.
  const std::string event = "<EVENT " + std::string(450, ' ') + "type=\"x\"></EVENT>";
  ASSERT_GT(event.size(), event_part_limit);
  EXPECT_EQ(chunk_event(event, event_part_limit, kNanos), std::vector<std::string>{event});

  // The same event is also sent through the printing path, where a block from another sender
  // passes unchanged.
  OutputCapture capture;
  emit_message_event("me", "other", event, false);
  EXPECT_EQ(capture.out(), event + "\n");
}

TEST(ChunkEvent, RandomBodiesReassembleAndStayWithinTheLimit) {
  // Pieces chosen to hit escapes (which grow the body) and multi-byte characters of every
  // length next to the cuts.
  const std::vector<std::string> pieces = {
      "a", "Z", " ", "<", ">", "&", "\"", "\n", "'", "\r",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE3\x80\x80"};
  // The fixed seed repeats the same rounds with one standard library. Another library may draw
  // different numbers, because the standard does not fix how the distributions use the generator.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 1500);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> ascii_only(0, 2);
  for (int round = 0; round < 300; ++round) {
    const bool ascii = ascii_only(rng) == 0;
    std::string body;
    std::string sender;
    const int n = length(rng);
    // The first ten pieces are the single-byte ones, so the remainder by 10 keeps a round to
    // ASCII. A new piece has to be placed on the right side of that border.
    for (int i = 0; i < n; ++i) body += pieces[ascii ? pick(rng) % 10 : pick(rng)];
    // At most 39 pieces of up to 6 bytes once escaped make 234, and 18 more give 252 bytes of
    // attribute text. That is below the 312 at which splitting stops, so each event over the limit
    // really is split.
    for (int i = 0; i < round % 40; ++i) sender += pieces[pick(rng)];
    SCOPED_TRACE("round " + std::to_string(round) + ", body of " + std::to_string(body.size()) +
                 " bytes");

    // The dereference needs a value, and the pieces guarantee one: they cannot spell the notice
    // that is dropped. Nor can they form a pulse or a block, so the result is a msg event.
    const std::string event = *render_message_event("me", sender, body);
    const auto lines = chunk_event(event, event_part_limit, kNanos + round);
    ASSERT_FALSE(lines.empty());
    if (event.size() <= event_part_limit) {
      EXPECT_EQ(lines, std::vector<std::string>{event});
      continue;
    }
    const std::string attributes = "type=\"msg\" from=\"" + escape_attr(sender) + "\"";
    const std::string joined = check_parts(lines, attributes, event_part_limit);
    // Splitting works on the escaped text, so the chunks are compared with the escaped body.
    EXPECT_EQ(joined, escape_body(body));
    for (const auto& line : lines) {
      EXPECT_TRUE(is_valid_utf8(parse_part_line(line)->chunk)) << line;
    }
  }
}

TEST(EmitMessageEvent, PrintsEachLineWithItsLineFeed) {
  const std::string body(4965, 'w');
  const std::string event = msg_event("a", body);
  ASSERT_EQ(event.size(), 5000u);

  {
    SCOPED_TRACE("psyche mode: whole");
    OutputCapture capture;
    // The last argument chooses the form: true prints all 5000 bytes as one line, false cuts them
    // into parts.
    emit_message_event("me", "a", body, true);
    EXPECT_EQ(capture.out(), event + "\n");
    EXPECT_EQ(capture.err(), "");
  }
  {
    SCOPED_TRACE("chunked");
    OutputCapture capture;
    emit_message_event("me", "a", body, false);
    const auto lines = split_lines(capture.out());
    // After the first 325 bytes 4640 remain, which is 13 full chunks of 345 and one of 155.
    EXPECT_EQ(lines.size(), 15u);  // 325 bytes, then 345 per part
    EXPECT_EQ(check_parts(lines, "type=\"msg\" from=\"a\"", event_part_limit), body);
  }
  {
    SCOPED_TRACE("short event");
    OutputCapture capture;
    emit_message_event("me", "a", "hi\n", false);
    // The LF at the end of the message becomes a br tag, as emit_message_event does not strip it.
    // The LF after the event is the one that ends the printed line.
    EXPECT_EQ(capture.out(), msg_event("a", "hi<br>") + "\n");
  }
  {
    SCOPED_TRACE("suppressed notice");
    OutputCapture capture;
    // A dropped message must leave no trace in either mode, not even an empty line.
    emit_message_event("me", "other", "[WORKING_PERCH_NOTICE]", false);
    emit_message_event("me", "other", "[WORKING_PERCH_NOTICE]", true);
    EXPECT_EQ(capture.out(), "");
  }
  {
    SCOPED_TRACE("long passed-through block is split");
    const std::string block = "<EVENT type=\"custom\">" + std::string(700, 'q') + "</EVENT>";
    OutputCapture capture;
    // The sender does not appear in the output, since a block keeps its own attributes.
    emit_message_event("me", "other", block, false);
    const auto lines = split_lines(capture.out());
    EXPECT_EQ(check_parts(lines, "type=\"custom\"", event_part_limit), std::string(700, 'q'));
  }
}

// A batch prints the lines emit_message_event would, whole or in parts, all in its one write,
// and nothing before it.
TEST(EventBatch, PrintsTheSameLinesInOneWrite) {
  const std::string body(4965, 'w');
  OutputCapture capture;
  EventBatch batch;
  // One message of each kind: whole, in parts, dropped and short. The order of the calls is the
  // order of the printed lines checked below.
  batch.add("me", "a", body, true);
  batch.add("me", "a", body, false);
  batch.add("me", "other", "[WORKING_PERCH_NOTICE]", false);
  batch.add("me", "a", "hi\n", false);
  EXPECT_EQ(capture.out(), "") << "nothing is written before write()";
  batch.write();
  const auto lines = split_lines(capture.out());
  // One whole event, 15 parts, nothing for the notice and one short event make 17. It is an ASSERT
  // because front, back and the range between them need those lines to exist.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines.front(), msg_event("a", body));
  EXPECT_EQ(check_parts(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), "type=\"msg\" from=\"a\"",
                        event_part_limit),
            body);
  EXPECT_EQ(lines.back(), msg_event("a", "hi<br>"));
  // Without clearing, the text of the first write would still be in the capture and hide whether
  // the second one printed anything.
  capture.clear();
  batch.write();
  EXPECT_EQ(capture.out(), "") << "a written batch starts afresh";
}

}  // namespace
}  // namespace lark
