// One rule for agent ids, applied wherever an id enters: the check itself, the path builders
// (which must never turn a bad id into a path) and the library's entry points.
#include <gtest/gtest.h>

#include <string>

#include "delivery/agent_endpoint.h"
#include "runtime/fatal.h"
#include "store/agent_id.h"
#include "store/aviary.h"
#include "store/file_ops.h"
#include "store/perch_path.h"
#include "store/pulse_file.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/test_support.h"

namespace lark {
namespace {

using namespace std::string_literals;

TEST(AgentId, UsableIds) {
  const std::string cases[] = {
      "a1", "alpha-W3", "demo-psyche", "demo-w12", "a.b", "-hello", "_", "x y",
      "COM10", "CONSOLE", "nul-agent", "LPT", "com", "\xC3\xBC" "ber",  // über
      std::string(max_agent_id_bytes, 'a'),
  };
  for (const std::string& id : cases) {
    EXPECT_TRUE(check_agent_id(id).ok()) << '"' << id << "\": " << check_agent_id(id).message();
  }
}

TEST(AgentId, RefusedIdsAreNamedInTheError) {
  struct Case {
    std::string id;
    const char* shown;  // the id as the error text shows it
  };
  const Case cases[] = {
      {"", ""}, {".", "."}, {"..", ".."},
      {"/abs/path", "/abs/path"}, {"a/b", "a/b"}, {"..\\x", "..\\x5Cx"}, {"../x", "../x"},
      {"a\0b"s, "a\\x00b"}, {"a\nb", "a\\x0Ab"}, {"tab\there", "tab\\x09here"}, {"del\x7f", "del\\x7F"},
      {"a<b", "a<b"}, {"a>b", "a>b"}, {"c:x", "c:x"}, {"say\"hi", "say\"hi"}, {"a|b", "a|b"},
      {"why?", "why?"}, {"a*", "a*"},
      {"trailing.", "trailing."}, {"trailing ", "trailing "},
      {"CON", "CON"}, {"con", "con"}, {"Nul.json", "Nul.json"}, {"PRN", "PRN"}, {"aux.x.y", "aux.x.y"},
      {"COM1", "COM1"}, {"lpt9.txt", "lpt9.txt"}, {"CON .txt", "CON .txt"}, {"COM\xC2\xB9", "COM\\xC2\\xB9"},
      {"\xFF", "\\xFF"}, {"a\xC3", "a\\xC3"},
      {std::string(max_agent_id_bytes + 1, 'a'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable_agent_id(c.id));
    const Status s = check_agent_id(c.id);
    ASSERT_FALSE(s.ok());
    if (c.shown != nullptr) {
      EXPECT_EQ(s.message().rfind("invalid agent id \""s + c.shown + "\": ", 0), 0u) << s.message();
    }
  }
}

// A bad id must never become a path: the builders fail instead of escaping the aviary or the
// pulses folder.
TEST(AgentId, PathBuildersRefuseBadIds) {
  testing::TempHome home;
  EXPECT_THROW(perch_path("/abs/path"), FatalError);
  EXPECT_THROW(perch_path(".."), FatalError);
  EXPECT_THROW(flat_info_path("a/../../b"), FatalError);
  EXPECT_THROW(pulse_file_path("../x"), FatalError);
  // The parent of a child id, inferred or given, follows the same rule.
  EXPECT_THROW(perch_path(".-psyche"), FatalError);
  EXPECT_THROW(perch_path("demo-psyche", std::string("..")), FatalError);
  EXPECT_NO_THROW(perch_path("demo-psyche", std::string("demo")));
}

TEST(AgentId, LibraryEntryPointsRefuseBadIdsAndWriteNothing) {
  testing::TempHome home;
  testing::TempDir outside;
  const std::string escaping = (outside.path() / "perch").string();
  EXPECT_FALSE(enqueue_message(escaping, "s", "hi").ok());
  EXPECT_FALSE(deliver_message(escaping, "s", "hi").ok());
  EXPECT_FALSE(deliver_message("b1", "../s", "hi").ok());
  EXPECT_FALSE(register_agent("", "127.0.0.1:1", aviary_dir()).ok());
  EXPECT_FALSE(path_exists(outside.path() / "perch"));

  const Status alarm = create_alarm("../x", 5, "y");
  ASSERT_FALSE(alarm.ok());
  EXPECT_NE(alarm.message().find("\"../x\""), std::string::npos) << alarm.message();
  EXPECT_FALSE(path_exists(home.home() / "x.json"));
}

}  // namespace
}  // namespace lark
