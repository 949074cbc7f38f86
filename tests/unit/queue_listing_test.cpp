// lark queue as a table: one walk over the spool, and every row laid out exactly as the whole
// table would be if it were held in memory at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/commands/text_format.h"
#include "runtime/output.h"
#include "store/spool.h"
#include "support/test_support.h"

namespace lark {
namespace {

std::string queue_listing(const std::string& agent) {
  OutputCapture capture;
  EXPECT_EQ(run_cli({"lark", "queue", agent}), 0) << capture.err();
  return capture.out();
}

// The table the listing must print for the queued rows, laid out in one go.
std::string table_of(const std::vector<SpoolMessage>& rows) {
  if (rows.empty()) return "";
  std::vector<std::vector<std::string>> table{{"ID", "FROM", "QUEUED", "BODY"}};
  for (const SpoolMessage& m : rows) {
    const std::string body = printable_cut(m.body, 60);
    table.push_back({std::to_string(m.id), m.from_id.empty() ? "-" : printable(m.from_id),
                     local_time_display(m.created_at),
                     m.held ? "HELD (" + printable(*m.held) + ") " + body : body});
  }
  return table_text(table);
}

TEST(QueueListing, EveryRowIsLaidOutInTheWidthsOfTheWholeTable) {
  struct Case {
    const char* name;
    std::vector<SpoolEntry> entries;
  };
  std::vector<SpoolEntry> many;
  for (int i = 0; i < 120; ++i) many.push_back({i == 117 ? "a-much-longer-sender-late-in-the-queue" : "b1", fmt::format("m{}", i)});
  const Case cases[] = {
      {"nothing queued", {}},
      {"one row without a sender", {{"", "hello"}}},
      {"a sender with escapes widens its column", {{"b1", "x"}, {"e\x1b[31m", "y"}, {"c", std::string(100, 'z')}}},
      {"held rows and plain ones", {{"b1", "plain"}, {"", "kept back", std::nullopt, "sender not named: closed (TIME_WAIT)"}}},
      {"ids that grow to three digits and a wide sender near the end", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    if (!c.entries.empty()) {
      ASSERT_TRUE(enqueue_entries("a1", c.entries).ok());
    }
    const std::vector<SpoolMessage> rows = testing::must(peek_undelivered("a1"));
    ASSERT_EQ(rows.size(), c.entries.size());
    EXPECT_EQ(queue_listing("a1"), table_of(rows));
  }
}

}  // namespace
}  // namespace lark
