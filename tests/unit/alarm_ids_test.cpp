#include "cli/commands/alarm_ids.h"

#include <gtest/gtest.h>

namespace lark {
namespace {

// Ids are kept by users between listings and builds: the same second and text give the same
// id everywhere, whatever else is in the file.
TEST(AlarmIds, AreTheSameInEveryBuild) {
  struct Case {
    AlarmEntry alarm;
    const char* id;
  } cases[] = {
      {{"far alarm number 0", 1797928253}, "fe8ae9"},
      {{"", 0}, "07fc1e"},
      {{"year one", -62135596800}, "50b69a"},
      {{"r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 \xc3\xbcn\xc3\xaf" "code", 253402300799}, "dc7dcc"},
      {{"a\nb", 42}, "841d03"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alarm_ids({c.alarm}), std::vector<std::string>{c.id}) << c.alarm.message;
  }
}

// Alarms that share an id are told apart by their place in the file; others keep theirs.
TEST(AlarmIds, RepeatsAreNumberedInFileOrder) {
  const AlarmEntry same{"twice", 100};
  const AlarmEntry other{"a1", 0};
  const std::vector<std::string> ids = alarm_ids({same, other, same, same});
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[2], ids[0] + "-2");
  EXPECT_EQ(ids[3], ids[0] + "-3");
  EXPECT_EQ(ids[1], alarm_ids({other})[0]);
}

}  // namespace
}  // namespace lark
