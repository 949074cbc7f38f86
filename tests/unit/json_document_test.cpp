#include <gtest/gtest.h>

#include <string>

#include "store/aviary.h"
#include "base/json_document.h"
#include "store/project_history.h"
#include "store/pulse_file.h"
#include "support/test_support.h"

namespace lark {
namespace {

using testing::read_text;
using testing::TempHome;
using testing::write_text;

// depth arrays inside each other around the given core.
std::string nested_arrays(std::size_t depth, const std::string& core = "") {
  return std::string(depth, '[') + core + std::string(depth, ']');
}

TEST(ParseJsonDocument, RefusesOnlyWhatIsNotJsonOrTooDeep) {
  struct Case {
    const char* label;
    std::string text;
    bool readable;
  } cases[] = {
      {"a scalar", "5", true},
      {"arrays at the limit", nested_arrays(max_json_depth), true},
      {"arrays one level beyond", nested_arrays(max_json_depth + 1), false},
      {"objects and arrays mixed, beyond the limit",
       "{\"a\":" + nested_arrays(max_json_depth - 1, "{}") + "}", false},
      {"brackets inside a string do not nest", "[\"" + nested_arrays(500) + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + nested_arrays(500) + "\"]", true},
      {"an escaped backslash does end it", "[\"\\\\\"," + nested_arrays(max_json_depth) + "]", false},
      {"a deep array that is closed again and followed by more", "[" +
           nested_arrays(max_json_depth - 1) + "," + nested_arrays(3) + "]", true},
      {"not JSON", "[1,", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(!parse_json_document(c.text).is_discarded(), c.readable);
  }
  EXPECT_EQ(parse_json_document(R"({"b":[1,{"c":null}],"a":"x"})").dump(),
            R"({"b":[1,{"c":null}],"a":"x"})")
      << "what is read keeps its values and key order";
}

// A 400 KB record of nested brackets: copying and printing it back recursively overflowed the
// stack and ended the listener at start-up. It is now refused like any unreadable record.
TEST(ParseJsonDocument, DeeplyNestedRecordIsLeftAlone) {
  TempHome home;
  const std::filesystem::path info = flat_info_path("agent");
  std::filesystem::create_directories(info.parent_path());
  const std::string text = R"({"lark_id":"agent","junk":)" + nested_arrays(200000) + "}";
  write_text(info, text);
  EXPECT_FALSE(update_project_history(flat_info_path("agent"), {"lark"}, std::string("main")));
  EXPECT_EQ(read_text(info), text);
}

// A 100 KB pulse file of nested brackets: written back with its two-space indent on every line,
// it grew to gigabytes. It now counts as a file without alarms, like any unreadable one.
TEST(ParseJsonDocument, DeeplyNestedPulseFileCountsAsEmpty) {
  TempHome home;
  const std::filesystem::path pulse = pulse_file_path("agent");
  write_text(pulse, R"([{"epoch":1,"message":"a"},)" + nested_arrays(50000) + "]");
  EXPECT_TRUE(load_pulse_file(pulse).entries.empty());
  EXPECT_TRUE(create_alarm("agent", 7, "wake").ok());
  EXPECT_EQ(load_pulse_file(pulse).entries, (std::vector<AlarmEntry>{{"wake", 7}}));
  EXPECT_LT(std::filesystem::file_size(pulse), 200u);
}

}  // namespace
}  // namespace lark
